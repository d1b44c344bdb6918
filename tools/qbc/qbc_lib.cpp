// qbc_lib.cpp - error texts and the helpers the compiler's parts share.
#include "qbc_lib.h"
#include "qbc_internal.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qb.h"
#include "qb_tokens.h"

// Converts between the compiler's in-memory data and its spelling as text. Keyword tests,
// character tests and UTF-8 decoding serve the reading side, while the float, string and name
// functions write source forms meant to be read back as the same value. The functions keep no
// state between calls. Decoding reports failure through its return value and a reason, leaving the
// source position to the caller. Name output depends on the name registry, so a key can be spelled
// differently once its name has been entered.
std::string qbc_error_text(const qbc_error& e) {
    char pos[48] = "";
    if (e.line > 0) snprintf(pos, sizeof pos, ":%d:%d", e.line, e.col);
    return e.file + pos + ": " + e.message;
}

namespace qbc_impl {

const char* const keywords[] = {"script", "endscript", "if",  "else", "endif", "begin",  "repeat",
                                "break",  "return",    "not", "and",  "or",    "filekey"};

// The keyword s spells (letters in any case), or "".
std::string keyword_of(const std::string& s) {
    for (const char* k : keywords) {
        size_t n = strlen(k), i = 0;
        while (i < n && i < s.size() && tolower((unsigned char)s[i]) == k[i]) i++;
        // Both lengths must agree: "IF" matches "if", but "iffy" stops after two letters with n =
        // 2 against size 4.
        if (i == n && n == s.size()) return k;
    }
    return "";
}

bool is_keyword(const std::string& s) { return !keyword_of(s).empty(); }

bool ident_start(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(int c) { return ident_start(c) || (c >= '0' && c <= '9'); }
int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_le32(std::vector<uint8_t>* b, uint32_t v) {
    uint8_t w[4];
    put_le32(w, v);
    b->insert(b->end(), w, w + 4);
}

// UTF-8 (1 to 3 byte sequences, surrogates allowed) to 16-bit units.
bool utf8_to_units(const std::string& s, std::vector<uint16_t>* out, std::string* why) {
    out->clear();
    for (size_t i = 0; i < s.size();) {
        uint8_t c = (uint8_t)s[i];
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            // The lead byte's marker bits are masked off, leaving its payload as the top bits of
            // cp.
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            *why = "a character above U+FFFF cannot stand in a 16-bit text";
            return false;
        } else {
            *why = "invalid UTF-8 in a 16-bit text";
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end of s is
        // refused instead of read past.
        if (i + n > s.size()) {
            *why = "invalid UTF-8 in a 16-bit text";
            return false;
        }
        for (size_t k = 1; k < n; k++) {
            uint8_t d = (uint8_t)s[i + k];
            if ((d & 0xC0) != 0x80) {
                *why = "invalid UTF-8 in a 16-bit text";
                return false;
            }
            // Each continuation byte adds six low bits: E2 82 AC gives 0x2, then 0x82, then
            // 0x20AC.
            cp = cp << 6 | (d & 0x3F);
        }
        // Refuses overlong forms, such as C0 80 for 0, so that each unit has a single accepted
        // spelling.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800)) {
            *why = "invalid UTF-8 in a 16-bit text";
            return false;
        }
        out->push_back((uint16_t)cp);
        i += n;
    }
    return true;
}

// Shortest decimal form that reads back as the same single, always with '.'
// or 'e'; plain digits for everyday magnitudes.
std::string float_text(float f) {
    char buf[64];
    double a = fabs((double)f);
    // -0.0f compares equal to 0.0f, so the sign has to be taken from the sign bit.
    if (f == 0.0f) return signbit(f) ? "-0.0" : "0.0";
    if (a >= 1e-4 && a < 1e9) {
        // Twelve decimals are enough from 1e-4 up: the first significant digit is then no later
        // than the fourth decimal, leaving nine digits, which identify any single. Starting at one
        // decimal gives 100 as "100.0".
        for (int k = 1; k <= 12; k++) {
            snprintf(buf, sizeof buf, "%.*f", k, (double)f);
            if (float_bits(strtof(buf, nullptr)) == float_bits(f)) return buf;
        }
    }
    for (int prec = 1; prec <= 9; prec++) {
        snprintf(buf, sizeof buf, "%.*g", prec, (double)f);
        if (float_bits(strtof(buf, nullptr)) == float_bits(f)) break;
    }
    std::string s = buf;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Quoted source form of text bytes; a backslash stays single unless it would
// start an escape.
std::string quote_bytes(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); i++) {
        uint8_t c = (uint8_t)s[i];
        if (c == '"') out += "\\\"";
        else if (c == '\\') {
            char next = i + 1 < s.size() ? s[i + 1] : 0;
            // A last backslash is doubled because a single one would join the closing quote. A
            // backslash before n is doubled too, or it would read as a newline escape; before q it
            // stays single.
            out += (next == 0 || strchr("\\\"nrtxu", next)) ? "\\\\" : "\\";
        } else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else out.push_back((char)c);
    }
    return out + "\"";
}

// Source bytes of 16-bit units: printable units as UTF-8, others as \uXXXX.
std::string units_source(const std::vector<uint16_t>& units) {
    std::string bytes;
    std::string out = "\"";
    for (size_t i = 0; i < units.size(); i++) {
        uint16_t u = units[i];
        if (u < 0x20 || u == 0x7F || (u >= 0xD800 && u <= 0xDFFF)) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04X", u);
            out += b;
        } else if (u == '"') {
            out += "\\\"";
        } else if (u == '\\') {
            uint16_t next = i + 1 < units.size() ? units[i + 1] : 0;
            // The limit of 0x80 comes before the cast to char: unit 0x016E would otherwise be cut
            // to 0x6E, 'n', and be taken for an escape letter.
            out += (next == 0 || (next < 0x80 && strchr("\\\"nrtxu", (char)next))) ? "\\\\" : "\\";
        } else {
            utf8_append(&out, u);
        }
    }
    return out + "\"";
}

// Source form of a key: its registered name when that reads back as an
// identifier, #"text" for other names, else #xxxxxxxx.
std::string name_source(uint32_t key) {
    const char* name = name_registry_find(key);
    if (!name) {
        char b[16];
        // Zero padding keeps eight digits: key 0x1234 becomes #00001234.
        snprintf(b, sizeof b, "#%08x", key);
        return b;
    }
    std::string s = name;
    // A name that spells a keyword goes to the quoted form, since the bare word would be parsed as
    // the keyword.
    bool ident = !s.empty() && ident_start((uint8_t)s[0]) && !is_keyword(s);
    for (char c : s) ident = ident && ident_char((uint8_t)c);
    return ident ? s : "#" + quote_bytes(s);
}

}  // namespace qbc_impl
