// qbc_lib.cpp - lexer, parser and code generator of the QB source language,
// the file-image builder and reader, and the disassembler.
#include "qbc_lib.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qb.h"
#include "qb_tokens.h"

std::string qbc_error_text(const qbc_error& e) {
    char pos[48] = "";
    if (e.line > 0) snprintf(pos, sizeof pos, ":%d:%d", e.line, e.col);
    return e.file + pos + ": " + e.message;
}

namespace {

// ==== shared helpers =========================================================

const char* const keywords[] = {"script", "endscript", "if", "else", "endif", "begin", "repeat",
                                "break", "return", "not", "and", "or", "filekey"};

// The keyword s spells (letters in any case), or "".
std::string keyword_of(const std::string& s) {
    for (const char* k : keywords) {
        size_t n = strlen(k), i = 0;
        while (i < n && i < s.size() && tolower((unsigned char)s[i]) == k[i]) i++;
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

void put_le32(std::vector<uint8_t>* b, uint32_t v) {
    for (int i = 0; i < 4; i++) b->push_back((uint8_t)(v >> (8 * i)));
}
void put_le16_at(std::vector<uint8_t>* b, size_t at, uint32_t v) {
    (*b)[at] = (uint8_t)v;
    (*b)[at + 1] = (uint8_t)(v >> 8);
}
uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put_be32_at(std::vector<uint8_t>* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = (uint8_t)(v >> (24 - 8 * i));
}
uint32_t float_bits(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }
float bits_float(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }

void append_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back((char)cp);
    } else if (cp < 0x800) {
        out->push_back((char)(0xC0 | cp >> 6));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        out->push_back((char)(0xE0 | cp >> 12));
        out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// UTF-8 (1 to 3 byte sequences, surrogates allowed) to 16-bit units.
bool utf8_to_units(const std::string& s, std::vector<uint16_t>* out, std::string* why) {
    out->clear();
    for (size_t i = 0; i < s.size();) {
        uint8_t c = (uint8_t)s[i];
        uint32_t cp;
        size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
        else if ((c & 0xF8) == 0xF0) { *why = "a character above U+FFFF cannot stand in a 16-bit text"; return false; }
        else { *why = "invalid UTF-8 in a 16-bit text"; return false; }
        if (i + n > s.size()) { *why = "invalid UTF-8 in a 16-bit text"; return false; }
        for (size_t k = 1; k < n; k++) {
            uint8_t d = (uint8_t)s[i + k];
            if ((d & 0xC0) != 0x80) { *why = "invalid UTF-8 in a 16-bit text"; return false; }
            cp = cp << 6 | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800)) { *why = "invalid UTF-8 in a 16-bit text"; return false; }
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
    if (f == 0.0f) return signbit(f) ? "-0.0" : "0.0";
    if (a >= 1e-4 && a < 1e9) {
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
            out += (next == 0 || strchr("\\\"nrtxu", next)) ? "\\\\" : "\\";
        }
        else if (c == '\n') out += "\\n";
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
            out += (next == 0 || (next < 0x80 && strchr("\\\"nrtxu", (char)next))) ? "\\\\" : "\\";
        } else {
            append_utf8(&out, u);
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
        snprintf(b, sizeof b, "#%08x", key);
        return b;
    }
    std::string s = name;
    bool ident = !s.empty() && ident_start((uint8_t)s[0]) && !is_keyword(s);
    for (char c : s) ident = ident && ident_char((uint8_t)c);
    return ident ? s : "#" + quote_bytes(s);
}

// ==== lexer ==================================================================

enum lex_kind {
    LX_EOF, LX_NEWLINE, LX_IDENT, LX_KEY, LX_INT, LX_FLOAT, LX_STRING, LX_LSTRING, LX_WSTRING,
    LX_ARG, LX_ALLARGS, LX_GLOBAL, LX_PUNCT
};

struct lex_tok {
    lex_kind kind = LX_EOF;
    int line = 0, col = 0;
    std::string text;     // identifier, text bytes, or punctuation
    uint32_t word = 0;    // key, integer or float bits
};

struct lexer {
    const std::string& src;
    size_t pos = 0;
    int line = 1;
    size_t line_start = 0;
    std::vector<int> depth;   // open brackets: newlines inside are spaces
    qbc_error* err;
    const char* file;

    lexer(const std::string& s, qbc_error* e, const char* f) : src(s), err(e), file(f) {}

    int col_of(size_t p) const { return (int)(p - line_start) + 1; }
    int peekc(size_t ahead = 0) const { return pos + ahead < src.size() ? (uint8_t)src[pos + ahead] : -1; }

    bool fail(size_t at, const std::string& msg) {
        err->file = file;
        err->line = line;
        err->col = col_of(at);
        err->message = msg;
        return false;
    }

    // Skips blanks and comments; stops at a newline that counts.
    bool skip_space() {
        for (;;) {
            int c = peekc();
            if (c == ' ' || c == '\t' || c == '\r') { pos++; continue; }
            if (c == '\n' && !depth.empty()) { pos++; line++; line_start = pos; continue; }
            if (c == '/' && peekc(1) == '/') {
                while (peekc() != -1 && peekc() != '\n') pos++;
                continue;
            }
            if (c == '/' && peekc(1) == '*') {
                size_t at = pos;
                int at_line = line;
                size_t at_start = line_start;
                pos += 2;
                while (peekc() != -1 && !(peekc() == '*' && peekc(1) == '/')) {
                    if (peekc() == '\n') { line++; line_start = pos + 1; }
                    pos++;
                }
                if (peekc() == -1) {
                    line = at_line;
                    line_start = at_start;
                    return fail(at, "unterminated comment");
                }
                pos += 2;
                continue;
            }
            return true;
        }
    }

    // Text after an opening quote at pos; escapes \\ \" \n \r \t \xHH \uXXXX
    // (as UTF-8); any other backslash is kept as it stands.
    bool read_text(std::string* out) {
        size_t open = pos - 1;
        for (;;) {
            int c = peekc();
            if (c == -1 || c == '\n') return fail(open, "unterminated text");
            pos++;
            if (c == '"') return true;
            if (c != '\\') { out->push_back((char)c); continue; }
            int e = peekc();
            if (e == '\\' || e == '"') { out->push_back((char)e); pos++; }
            else if (e == 'n') { out->push_back('\n'); pos++; }
            else if (e == 'r') { out->push_back('\r'); pos++; }
            else if (e == 't') { out->push_back('\t'); pos++; }
            else if (e == 'x' || e == 'u') {
                int digits = e == 'x' ? 2 : 4;
                uint32_t v = 0;
                for (int i = 0; i < digits; i++) {
                    int h = hex_value(peekc(1 + i));
                    if (h < 0) return fail(pos - 1, e == 'x' ? "\\x needs two hex digits" : "\\u needs four hex digits");
                    v = v << 4 | (uint32_t)h;
                }
                pos += 1 + digits;
                if (e == 'x') out->push_back((char)v);
                else append_utf8(out, v);
            } else {
                out->push_back('\\');
            }
        }
    }

    // A name after '<', '$' or at a '#': identifier, #xxxxxxxx or #"text".
    bool read_name(lex_tok* t) {
        size_t start = pos;
        if (peekc() == '#') {
            if (peekc(1) == '"') {
                pos += 2;
                std::string text;
                if (!read_text(&text)) return false;
                if (text.empty()) return fail(start, "empty name");
                t->kind = LX_KEY;
                t->text = text;
                t->word = qb_key(text.data(), text.size());
                name_registry_add(t->word, text.data(), text.size());
                return true;
            }
            uint32_t key;
            if (qb_key_literal(src.data() + pos, src.size() - pos < 9 ? 0 : 9, &key) && !ident_char(peekc(9))) {
                pos += 9;
                t->kind = LX_KEY;
                t->word = key;
                return true;
            }
            return fail(start, "'#' must be followed by eight hex digits or a quoted name");
        }
        if (!ident_start(peekc())) return fail(start, "expected a name");
        while (ident_char(peekc())) pos++;
        t->kind = LX_IDENT;
        t->text = src.substr(start, pos - start);
        t->word = qb_key_of_text(t->text.data(), t->text.size());
        return true;
    }

    bool read_number(lex_tok* t) {
        size_t start = pos;
        if (peekc() == '-') pos++;
        if (peekc() == '0' && (peekc(1) == 'x' || peekc(1) == 'X')) {
            pos += 2;
            size_t digits = pos;
            uint64_t v = 0;
            while (hex_value(peekc()) >= 0) {
                v = v << 4 | (uint64_t)hex_value(peekc());
                if (v > 0xFFFFFFFFull) return fail(start, "integer out of range");
                pos++;
            }
            if (pos == digits || ident_char(peekc())) return fail(start, "bad hex number");
            bool neg = src[start] == '-';
            if (neg && v > 0x80000000ull) return fail(start, "integer out of range");
            t->kind = LX_INT;
            t->word = neg ? (uint32_t)(0 - (uint32_t)v) : (uint32_t)v;
            return true;
        }
        bool is_float = false;
        while (isdigit(peekc())) pos++;
        if (peekc() == '.' && isdigit(peekc(1))) {
            is_float = true;
            pos++;
            while (isdigit(peekc())) pos++;
        }
        if ((peekc() == 'e' || peekc() == 'E') &&
            (isdigit(peekc(1)) || ((peekc(1) == '+' || peekc(1) == '-') && isdigit(peekc(2))))) {
            is_float = true;
            pos += 2;
            while (isdigit(peekc())) pos++;
        }
        if (ident_char(peekc()) || peekc() == '.') return fail(start, "bad number");
        std::string text = src.substr(start, pos - start);
        if (is_float) {
            float f = strtof(text.c_str(), nullptr);
            if (!isfinite(f)) return fail(start, "float out of range");
            t->kind = LX_FLOAT;
            t->word = float_bits(f);
        } else {
            long long v = strtoll(text.c_str(), nullptr, 10);
            if (text.size() > 12 || v < -2147483648LL || v > 4294967295LL) return fail(start, "integer out of range");
            t->kind = LX_INT;
            t->word = (uint32_t)v;
        }
        return true;
    }

    bool next(lex_tok* t) {
        *t = lex_tok();
        if (!skip_space()) return false;
        t->line = line;
        t->col = col_of(pos);
        int c = peekc();
        if (c == -1) { t->kind = LX_EOF; return true; }
        if (c == '\n') {
            pos++;
            t->kind = LX_NEWLINE;
            line++;
            line_start = pos;
            return true;
        }
        if ((c == 'l' || c == 'w') && peekc(1) == '"') {
            pos += 2;
            t->kind = c == 'l' ? LX_LSTRING : LX_WSTRING;
            return read_text(&t->text);
        }
        if (c == '"') {
            pos++;
            t->kind = LX_STRING;
            return read_text(&t->text);
        }
        if (ident_start(c) || c == '#') return read_name(t);
        if (isdigit(c)) return read_number(t);
        if (c == '-' && (isdigit(peekc(1)) )) {
            int prev = pos > 0 ? (uint8_t)src[pos - 1] : '\n';
            if (prev && strchr(" \t\r\n([{=,", prev)) return read_number(t);
        }
        if (c == '<') {
            if (src.compare(pos, 5, "<...>") == 0) {
                pos += 5;
                t->kind = LX_ALLARGS;
                return true;
            }
            if (ident_start(peekc(1)) || peekc(1) == '#') {
                size_t save = pos;
                pos++;
                lex_tok n;
                qbc_error keep = *err;
                if (read_name(&n) && peekc() == '>') {
                    pos++;
                    t->kind = LX_ARG;
                    t->text = n.text;
                    t->word = n.word;
                    return true;
                }
                *err = keep;
                pos = save;
            }
        }
        if (c == '$') {
            pos++;
            lex_tok n;
            if (!read_name(&n)) return false;
            t->kind = LX_GLOBAL;
            t->text = n.text;
            t->word = n.word;
            return true;
        }
        static const char* const puncts[] = {"==", "!=", "<=", ">=", "=", "<", ">", "+", "-", "*", "/",
                                             "(", ")", "{", "}", "[", "]", ",", ":", "."};
        for (const char* p : puncts) {
            size_t n = strlen(p);
            if (src.compare(pos, n, p) == 0) {
                pos += n;
                t->kind = LX_PUNCT;
                t->text = p;
                if (n == 1 && strchr("([{", p[0])) depth.push_back(p[0]);
                if (n == 1 && strchr(")]}", p[0]) && !depth.empty()) depth.pop_back();
                return true;
            }
        }
        return fail(pos, std::string("unexpected character '") + (char)c + "'");
    }
};

// ==== parser and code generator ==============================================

struct block {
    int kind;             // QB_TOK_FAST_IF, QB_TOK_FAST_ELSE (an if in its else part), QB_TOK_BEGIN
    int line, col;
    size_t if_field;      // position of the fast-if offset field
    size_t else_field;    // position of the fast-else offset field
};

struct parser {
    std::vector<lex_tok> toks;
    size_t i = 0;
    qbc_error* err;
    const char* file;

    const lex_tok& peek(size_t ahead = 0) const {
        size_t k = i + ahead < toks.size() ? i + ahead : toks.size() - 1;
        return toks[k];
    }
    bool fail_at(const lex_tok& t, const std::string& msg) {
        err->file = file;
        err->line = t.line;
        err->col = t.col;
        err->message = msg;
        return false;
    }
    static std::string describe(const lex_tok& t) {
        switch (t.kind) {
        case LX_EOF: return "end of file";
        case LX_NEWLINE: return "end of line";
        case LX_IDENT: return "'" + t.text + "'";
        case LX_PUNCT: return "'" + t.text + "'";
        case LX_INT: case LX_FLOAT: return "a number";
        case LX_STRING: case LX_LSTRING: case LX_WSTRING: return "a text";
        default: return "a name";
        }
    }
    bool is_kw(const lex_tok& t, const char* kw) const {
        return t.kind == LX_IDENT && keyword_of(t.text) == kw;
    }
    bool is_punct(const lex_tok& t, const char* p) const { return t.kind == LX_PUNCT && t.text == p; }
    bool is_name(const lex_tok& t) const {
        return (t.kind == LX_IDENT && !is_keyword(t.text)) || t.kind == LX_KEY;
    }
    bool end_of_line(const lex_tok& t) const { return t.kind == LX_NEWLINE || t.kind == LX_EOF; }
    bool expect_line_end() {
        if (end_of_line(peek())) return true;
        return fail_at(peek(), "expected the end of the line, found " + describe(peek()));
    }

    static void emit_name(std::vector<uint8_t>* out, uint32_t key) {
        out->push_back(QB_TOK_NAME);
        put_le32(out, key);
    }
    static void emit_text(std::vector<uint8_t>* out, uint8_t code, const std::string& s) {
        out->push_back(code);
        put_le32(out, (uint32_t)s.size() + 1);
        out->insert(out->end(), s.begin(), s.end());
        out->push_back(0);
    }

    // (n, n) or (n, n, n) of number tokens at the current '('.
    int vector_ahead() const {
        auto num = [&](size_t k) { return peek(k).kind == LX_INT || peek(k).kind == LX_FLOAT; };
        if (!num(1) || !is_punct(peek(2), ",") || !num(3)) return 0;
        if (is_punct(peek(4), ")")) return 2;
        if (is_punct(peek(4), ",") && num(5) && is_punct(peek(6), ")")) return 3;
        return 0;
    }
    static float number_value(const lex_tok& t) {
        return t.kind == LX_FLOAT ? bits_float(t.word) : (float)(int32_t)t.word;
    }

    // The items of one line (parameters, values, operators) as tokens, up to
    // the end of the line. Brackets must balance within the line.
    bool line_items(std::vector<uint8_t>* out, size_t* count) {
        std::vector<const lex_tok*> open;
        *count = 0;
        for (;;) {
            const lex_tok& t = peek();
            if (end_of_line(t)) {
                if (!open.empty()) return fail_at(*open.back(), "'" + open.back()->text + "' is not closed");
                return true;
            }
            (*count)++;
            bool named = false;   // t is a name or argument that may take ':' or '.'
            switch (t.kind) {
            case LX_IDENT: {
                std::string kw = keyword_of(t.text);
                if (kw == "not") out->push_back(QB_TOK_NOT);
                else if (kw == "and") out->push_back(QB_TOK_AND);
                else if (kw == "or") out->push_back(QB_TOK_OR);
                else if (!kw.empty()) return fail_at(t, "'" + t.text + "' cannot stand here");
                else { emit_name(out, t.word); named = true; }
                i++;
                break;
            }
            case LX_KEY: emit_name(out, t.word); named = true; i++; break;
            case LX_ARG:
                out->push_back(QB_TOK_ARGUMENT);
                emit_name(out, t.word);
                named = true;
                i++;
                break;
            case LX_ALLARGS: out->push_back(QB_TOK_ALL_ARGS); i++; break;
            case LX_GLOBAL:
                out->push_back(QB_TOK_GLOBAL);
                emit_name(out, t.word);
                named = true;
                i++;
                break;
            case LX_INT: out->push_back(QB_TOK_INTEGER); put_le32(out, t.word); i++; break;
            case LX_FLOAT: out->push_back(QB_TOK_FLOAT); put_le32(out, t.word); i++; break;
            case LX_STRING: emit_text(out, QB_TOK_STRING, t.text); i++; break;
            case LX_LSTRING: emit_text(out, QB_TOK_LOCAL_STRING, t.text); i++; break;
            case LX_WSTRING: {
                std::vector<uint16_t> units;
                std::string why;
                if (!utf8_to_units(t.text, &units, &why)) return fail_at(t, why);
                out->push_back(QB_TOK_WIDE_STRING);
                put_le32(out, (uint32_t)(2 * units.size() + 2));
                for (uint16_t u : units) { out->push_back((uint8_t)(u >> 8)); out->push_back((uint8_t)u); }
                out->push_back(0);
                out->push_back(0);
                i++;
                break;
            }
            case LX_PUNCT: {
                const std::string& p = t.text;
                if (p == "(") {
                    int n = vector_ahead();
                    if (n) {
                        out->push_back(n == 3 ? QB_TOK_VECTOR : QB_TOK_PAIR);
                        for (int k = 0; k < n; k++) put_le32(out, float_bits(number_value(peek(1 + 2 * k))));
                        i += 2 * n + 1;
                        break;
                    }
                    out->push_back(QB_TOK_OPEN_PAREN);
                    open.push_back(&t);
                } else if (p == "{") {
                    out->push_back(QB_TOK_STRUCT_START);
                    open.push_back(&t);
                } else if (p == "[") {
                    out->push_back(QB_TOK_ARRAY_START);
                    open.push_back(&t);
                } else if (p == ")" || p == "}" || p == "]") {
                    const char* want = p == ")" ? "(" : p == "}" ? "{" : "[";
                    if (open.empty()) return fail_at(t, "'" + p + "' without a matching '" + want + "'");
                    if (open.back()->text != want)
                        return fail_at(t, "'" + p + "' does not close the '" + open.back()->text + "' at " +
                                              std::to_string(open.back()->line) + ":" + std::to_string(open.back()->col));
                    open.pop_back();
                    out->push_back(p == ")" ? QB_TOK_CLOSE_PAREN : p == "}" ? QB_TOK_STRUCT_END : QB_TOK_ARRAY_END);
                } else if (p == ":" || p == ".") {
                    return fail_at(t, p == ":" ? "':' must stand between an object and a function name"
                                               : "'.' must follow a name or argument");
                } else {
                    static const struct { const char* p; uint8_t code; } ops[] = {
                        {"=", QB_TOK_EQUALS},  {"==", QB_TOK_SAME_AS}, {"!=", QB_TOK_NOT_EQUAL},
                        {"<", QB_TOK_LESS},    {"<=", QB_TOK_LESS_EQUAL}, {">", QB_TOK_GREATER},
                        {">=", QB_TOK_GREATER_EQUAL}, {"+", QB_TOK_ADD}, {"-", QB_TOK_MINUS},
                        {"*", QB_TOK_MULTIPLY}, {"/", QB_TOK_DIVIDE}, {",", QB_TOK_COMMA}};
                    for (const auto& o : ops)
                        if (p == o.p) out->push_back(o.code);
                }
                i++;
                break;
            }
            default:
                return fail_at(t, "unexpected " + describe(t));
            }
            // object:function and a.member chains
            while (named && (is_punct(peek(), ":") || is_punct(peek(), "."))) {
                bool colon = peek().text == ":";
                const lex_tok& after = peek(1);
                if (!is_name(after))
                    return fail_at(after, colon ? "expected a function name after ':'" : "expected a member name after '.'");
                out->push_back(colon ? QB_TOK_COLON : QB_TOK_DOT);
                emit_name(out, after.word);
                i += 2;
            }
        }
    }

    static bool patch16(std::vector<uint8_t>* out, size_t field, size_t target) {
        size_t off = target - field;
        if (off > 0xFFFF) return false;
        put_le16_at(out, field, (uint32_t)off);
        return true;
    }

    // Statements of a script body after its first line, through endscript.
    bool script_body(const lex_tok& head, std::vector<uint8_t>* out) {
        std::vector<block> blocks;
        for (;;) {
            while (peek().kind == LX_NEWLINE) i++;
            const lex_tok& t = peek();
            if (t.kind == LX_EOF) return fail_at(head, "script without endscript");
            std::string kw = t.kind == LX_IDENT ? keyword_of(t.text) : "";
            size_t n = 0;
            out->push_back(QB_TOK_EOL);
            if (kw == "endscript") {
                if (!blocks.empty()) return fail_open(blocks.back());
                i++;
                out->push_back(QB_TOK_END_SCRIPT);
                return expect_line_end();
            } else if (kw == "if") {
                i++;
                out->push_back(QB_TOK_FAST_IF);
                blocks.push_back({QB_TOK_FAST_IF, t.line, t.col, out->size(), 0});
                out->push_back(0);
                out->push_back(0);
                if (!line_items(out, &n)) return false;
                if (!n) return fail_at(peek(), "if needs a condition");
            } else if (kw == "else") {
                if (blocks.empty() || blocks.back().kind != QB_TOK_FAST_IF)
                    return fail_at(t, "else without if");
                i++;
                out->push_back(QB_TOK_FAST_ELSE);
                block& b = blocks.back();
                b.kind = QB_TOK_FAST_ELSE;
                b.else_field = out->size();
                out->push_back(0);
                out->push_back(0);
                if (!patch16(out, b.if_field, out->size())) return fail_at(t, "if branch longer than 65535 bytes");
                if (!expect_line_end()) return false;
            } else if (kw == "endif") {
                if (blocks.empty() || blocks.back().kind == QB_TOK_BEGIN) return fail_at(t, "endif without if");
                i++;
                out->push_back(QB_TOK_END_IF);
                block b = blocks.back();
                blocks.pop_back();
                size_t field = b.kind == QB_TOK_FAST_ELSE ? b.else_field : b.if_field;
                if (!patch16(out, field, out->size())) return fail_at(t, "if block longer than 65535 bytes");
                if (!expect_line_end()) return false;
            } else if (kw == "begin") {
                i++;
                out->push_back(QB_TOK_BEGIN);
                blocks.push_back({QB_TOK_BEGIN, t.line, t.col, 0, 0});
                if (!expect_line_end()) return false;
            } else if (kw == "repeat") {
                if (blocks.empty() || blocks.back().kind != QB_TOK_BEGIN) {
                    if (!blocks.empty()) return fail_open(blocks.back());
                    return fail_at(t, "repeat without begin");
                }
                blocks.pop_back();
                i++;
                out->push_back(QB_TOK_REPEAT);
                if (!line_items(out, &n)) return false;
            } else if (kw == "break") {
                bool in_loop = false;
                for (const block& b : blocks) in_loop = in_loop || b.kind == QB_TOK_BEGIN;
                if (!in_loop) return fail_at(t, "break outside begin ... repeat");
                i++;
                out->push_back(QB_TOK_BREAK);
                if (!expect_line_end()) return false;
            } else if (kw == "return") {
                i++;
                out->push_back(QB_TOK_RETURN);
                if (!line_items(out, &n)) return false;
            } else if (kw == "script" || kw == "filekey") {
                return fail_at(t, "'" + t.text + "' inside a script (missing endscript?)");
            } else {
                if (!line_items(out, &n)) return false;
            }
        }
    }

    bool fail_open(const block& b) {
        err->file = file;
        err->line = b.line;
        err->col = b.col;
        err->message = b.kind == QB_TOK_BEGIN ? "begin without repeat" : "if without endif";
        return false;
    }

    // ---- global values ----

    bool value(qbc_value* v, int depth) {
        const lex_tok& t = peek();
        if (depth > QB_MAX_DEPTH) return fail_at(t, "values nested too deep");
        std::string why;
        switch (t.kind) {
        case LX_INT: v->type = QB_TYPE_INT; v->word = t.word; i++; return true;
        case LX_FLOAT: v->type = QB_TYPE_FLOAT; v->word = t.word; i++; return true;
        case LX_STRING: v->type = QB_TYPE_STRING; v->text = t.text; i++; return true;
        case LX_LSTRING:
        case LX_WSTRING:
            v->type = t.kind == LX_LSTRING ? QB_TYPE_LOCALSTRING : QB_TYPE_WSTRING;
            v->text = t.text;
            if (!utf8_to_units(t.text, &v->units, &why)) return fail_at(t, why);
            i++;
            return true;
        case LX_KEY: v->type = QB_TYPE_NAME; v->word = t.word; i++; return true;
        case LX_IDENT:
            if (is_keyword(t.text)) return fail_at(t, "expected a value, found " + describe(t));
            v->type = QB_TYPE_NAME;
            v->word = t.word;
            i++;
            return true;
        case LX_PUNCT:
            if (t.text == "(") {
                int n = vector_ahead();
                if (!n) return fail_at(t, "expected a pair (x, y) or a vector (x, y, z) of numbers");
                v->type = n == 3 ? QB_TYPE_VECTOR : QB_TYPE_PAIR;
                for (int k = 0; k < n; k++) v->f[k] = number_value(peek(1 + 2 * k));
                i += 2 * n + 1;
                return true;
            }
            if (t.text == "{") {
                v->type = QB_TYPE_STRUCT;
                i++;
                for (;;) {
                    while (is_punct(peek(), ",")) i++;
                    if (is_punct(peek(), "}")) { i++; return true; }
                    if (peek().kind == LX_EOF) return fail_at(t, "'{' is not closed");
                    qbc_item item;
                    if (is_name(peek()) && is_punct(peek(1), "=")) {
                        item.name = peek().word;
                        i += 2;
                    }
                    if (!value(&item.value, depth + 1)) return false;
                    v->items.push_back(std::move(item));
                }
            }
            if (t.text == "[") {
                v->type = QB_TYPE_ARRAY;
                i++;
                for (;;) {
                    while (is_punct(peek(), ",")) i++;
                    if (is_punct(peek(), "]")) { i++; return true; }
                    if (peek().kind == LX_EOF) return fail_at(t, "'[' is not closed");
                    const lex_tok& at = peek();
                    qbc_value e;
                    if (!value(&e, depth + 1)) return false;
                    if (!v->elems.empty() && e.type != v->elem_type)
                        return fail_at(at, std::string("array elements must have one type (") +
                                               qb_type_name(v->elem_type) + " and " + qb_type_name(e.type) + ")");
                    v->elem_type = e.type;
                    v->elems.push_back(std::move(e));
                }
            }
            return fail_at(t, "expected a value, found " + describe(t));
        default:
            return fail_at(t, "expected a value, found " + describe(t));
        }
    }

    // ---- file ----

    bool unit(qbc_unit* u) {
        for (;;) {
            while (peek().kind == LX_NEWLINE) i++;
            const lex_tok& t = peek();
            if (t.kind == LX_EOF) return true;
            if (is_kw(t, "filekey")) {
                i++;
                const lex_tok& k = peek();
                if (k.kind == LX_INT || is_name(k)) u->file_key = k.word;
                else return fail_at(k, "filekey needs a number or a name");
                if (u->has_file_key) return fail_at(t, "filekey given twice");
                u->has_file_key = true;
                i++;
                if (!expect_line_end()) return false;
                continue;
            }
            qbc_symbol sym;
            sym.line = t.line;
            if (is_kw(t, "script")) {
                i++;
                const lex_tok& name = peek();
                if (!is_name(name)) return fail_at(name, "expected the script's name");
                sym.key = name.word;
                i++;
                sym.value.type = QB_TYPE_SCRIPT;
                size_t n;
                if (!line_items(&sym.value.body, &n)) return false;
                if (!script_body(t, &sym.value.body)) return false;
            } else if (is_name(t)) {
                sym.key = t.word;
                i++;
                if (!is_punct(peek(), "=")) return fail_at(peek(), "expected '=' after the global's name");
                i++;
                if (!value(&sym.value, 0)) return false;
                if (!expect_line_end()) return false;
            } else {
                return fail_at(t, "expected script, a global (name = value) or filekey, found " + describe(t));
            }
            for (const qbc_symbol& s : u->symbols)
                if (s.key == sym.key) {
                    return fail_at(t, qb_key_text(sym.key) + " is already defined on line " + std::to_string(s.line));
                }
            u->symbols.push_back(std::move(sym));
        }
    }
};

}  // namespace

int qbc_compile(const char* file, const std::string& source, qbc_unit* out, qbc_error* err) {
    *out = qbc_unit();
    *err = qbc_error();
    lexer lx(source, err, file);
    parser ps;
    ps.err = err;
    ps.file = file;
    for (;;) {
        lex_tok t;
        if (!lx.next(&t)) return -1;
        ps.toks.push_back(t);
        if (t.kind == LX_EOF) break;
    }
    return ps.unit(out) ? 0 : -1;
}

int qbc_script_body(const qbc_unit& u, const char* name, std::vector<uint8_t>* body, std::string* err) {
    const qbc_symbol* found = nullptr;
    int scripts = 0;
    uint32_t key = name ? qb_key(name) : 0;
    uint32_t literal;
    if (name && qb_key_literal(name, strlen(name), &literal)) key = literal;
    for (const qbc_symbol& s : u.symbols) {
        if (s.value.type != QB_TYPE_SCRIPT) continue;
        scripts++;
        if (!name || s.key == key) found = &s;
    }
    if (name && !found) { *err = std::string("no script named ") + name; return -1; }
    if (!name && scripts != 1) {
        *err = scripts ? "the source holds several scripts: name one" : "the source holds no script";
        return -1;
    }
    *body = found->value.body;
    return 0;
}

// ==== file images ============================================================

namespace {

struct image_writer {
    std::vector<uint8_t> b;

    void align() { while (b.size() % 4) b.push_back(0); }
    size_t reserve(size_t n) { size_t at = b.size(); b.resize(at + n, 0); return at; }
    void be32_at(size_t at, uint32_t v) { put_be32_at(&b, at, v); }

    static uint32_t scalar(const qbc_value& v) { return v.word; }

    // Writes the payload of a pointer-typed value; returns its offset.
    uint32_t payload(const qbc_value& v) {
        align();
        size_t off = b.size();
        switch (v.type) {
        case QB_TYPE_STRING:
            b.insert(b.end(), v.text.begin(), v.text.end());
            b.push_back(0);
            break;
        case QB_TYPE_LOCALSTRING:
        case QB_TYPE_WSTRING:
            for (uint16_t u : v.units) { b.push_back((uint8_t)(u >> 8)); b.push_back((uint8_t)u); }
            b.push_back(0);
            b.push_back(0);
            break;
        case QB_TYPE_PAIR:
        case QB_TYPE_VECTOR: {
            int n = v.type == QB_TYPE_VECTOR ? 3 : 2;
            reserve(4 + 4 * n);
            for (int k = 0; k < n; k++) be32_at(off + 4 + 4 * k, float_bits(v.f[k]));
            break;
        }
        case QB_TYPE_SCRIPT:
            reserve(12);
            be32_at(off, qb_crc32(v.body.data(), v.body.size()));
            be32_at(off + 4, (uint32_t)v.body.size());
            be32_at(off + 8, (uint32_t)v.body.size());
            b.insert(b.end(), v.body.begin(), v.body.end());
            break;
        case QB_TYPE_STRUCT: {
            reserve(8);
            be32_at(off, 0x00000100u);
            size_t n = v.items.size(), members = reserve(16 * n);
            if (n) be32_at(off + 4, (uint32_t)members);
            for (size_t k = 0; k < n; k++) {
                size_t m = members + 16 * k;
                b[m + 1] = (uint8_t)(0x80 | v.items[k].value.type);
                be32_at(m + 4, v.items[k].name);
                if (k + 1 < n) be32_at(m + 12, (uint32_t)(m + 16));
            }
            for (size_t k = 0; k < n; k++) be32_at(members + 16 * k + 8, word_of(v.items[k].value));
            break;
        }
        case QB_TYPE_ARRAY: {
            reserve(12);
            b[off + 1] = 1;
            b[off + 2] = v.elem_type;
            size_t n = v.elems.size();
            be32_at(off + 4, (uint32_t)n);
            if (n == 1) {
                uint32_t w = word_of(v.elems[0]);
                be32_at(off + 8, w);
            } else if (n > 1) {
                size_t run = reserve(4 * n);
                be32_at(off + 8, (uint32_t)run);
                for (size_t k = 0; k < n; k++) be32_at(run + 4 * k, word_of(v.elems[k]));
            }
            break;
        }
        }
        align();
        return (uint32_t)off;
    }

    uint32_t word_of(const qbc_value& v) {
        if (qb_type_is_pointer(v.type) || v.type == QB_TYPE_SCRIPT) return payload(v);
        return scalar(v);
    }
};

}  // namespace

bool qbc_is_image(const uint8_t* data, size_t size) {
    return size >= QB_IMAGE_HEADER && data[0] == 0 && be32(data + 4) == size &&
           memcmp(data + 8, qb_image_magic, sizeof qb_image_magic) == 0;
}

int qbc_image_build(const qbc_unit& u, uint32_t file_key, std::vector<uint8_t>* image, std::string* err) {
    if (!file_key) {
        if (!u.has_file_key) { *err = "no file key: give a filekey line or --file-key"; return -1; }
        file_key = u.file_key;
    }
    image_writer w;
    w.reserve(QB_IMAGE_HEADER);
    memcpy(w.b.data() + 8, qb_image_magic, sizeof qb_image_magic);
    for (const qbc_symbol& s : u.symbols) {
        if (s.value.type == QB_TYPE_CFUNC || s.value.type == 0) { *err = "a root symbol of no storable type"; return -1; }
        size_t rec = w.reserve(QB_ENTRY_SIZE);
        w.b[rec + 1] = QB_ENTRY_FLAGS;
        w.b[rec + 2] = s.value.type;
        w.be32_at(rec + 4, s.key);
        w.be32_at(rec + 8, file_key);
        uint32_t value = w.word_of(s.value);
        w.be32_at(rec + 12, value);
    }
    if (w.b.size() > 0xFFFFFFF0u) { *err = "image too large"; return -1; }
    w.be32_at(4, (uint32_t)w.b.size());
    *image = std::move(w.b);
    return 0;
}

namespace {

struct image_reader {
    const uint8_t* img;
    size_t size;
    std::string* err;

    bool fail(uint32_t off, const char* what) {
        char b[96];
        snprintf(b, sizeof b, "byte %u: %s", off, what);
        *err = b;
        return false;
    }
    bool in(uint32_t off, size_t n) const { return off <= size && n <= size - off; }

    bool read(uint8_t type, uint32_t word, qbc_value* v, int depth) {
        v->type = type;
        if (depth > QB_MAX_DEPTH) return fail(word, "values nested too deep");
        switch (type) {
        case QB_TYPE_INT: case QB_TYPE_FLOAT: case QB_TYPE_NAME:
            v->word = word;
            return true;
        case QB_TYPE_STRING: {
            if (!in(word, 1)) return fail(word, "text outside the image");
            const uint8_t* p = img + word;
            const void* z = memchr(p, 0, size - word);
            if (!z) return fail(word, "text without its NUL");
            v->text.assign((const char*)p, (const uint8_t*)z - p);
            return true;
        }
        case QB_TYPE_LOCALSTRING:
        case QB_TYPE_WSTRING:
            for (uint32_t a = word;; a += 2) {
                if (!in(a, 2)) return fail(word, "16-bit text without its terminator");
                uint16_t u = (uint16_t)(img[a] << 8 | img[a + 1]);
                if (!u) return true;
                v->units.push_back(u);
            }
        case QB_TYPE_PAIR:
        case QB_TYPE_VECTOR: {
            int n = type == QB_TYPE_VECTOR ? 3 : 2;
            if (!in(word, 4 + 4 * n)) return fail(word, "pair or vector outside the image");
            for (int k = 0; k < n; k++) v->f[k] = bits_float(be32(img + word + 4 + 4 * k));
            return true;
        }
        case QB_TYPE_SCRIPT: {
            if (!in(word, 12) || !in(word + 12, be32(img + word + 4))) return fail(word, "script outside the image");
            v->body.assign(img + word + 12, img + word + 12 + be32(img + word + 4));
            return true;
        }
        case QB_TYPE_STRUCT: {
            if (!in(word, 8)) return fail(word, "structure outside the image");
            uint32_t m = be32(img + word + 4);
            for (uint32_t n = 0; m; n++) {
                if (n >= QB_MAX_MEMBERS || !in(m, 16)) return fail(m, "member outside the image");
                qbc_item item;
                item.name = be32(img + m + 4);
                uint8_t t = img[m + 1] & 0x7F;
                if (!valid_member_type(t)) return fail(m, "member of a type with no source form");
                if (!read(t, be32(img + m + 8), &item.value, depth + 1)) return false;
                v->items.push_back(std::move(item));
                m = be32(img + m + 12);
            }
            return true;
        }
        case QB_TYPE_ARRAY: {
            if (!in(word, 12)) return fail(word, "array outside the image");
            uint8_t t = img[word + 2] & 0x7F;
            uint32_t count = be32(img + word + 4), w = be32(img + word + 8);
            v->elem_type = t;
            if (count && !valid_member_type(t)) return fail(word, "array of a type with no source form");
            if (count == 1) {
                v->elems.emplace_back();
                return read(t, w, &v->elems.back(), depth + 1);
            }
            if (count > QB_MAX_ELEMENTS || (count && !in(w, 4 * (size_t)count))) return fail(word, "array outside the image");
            for (uint32_t k = 0; k < count; k++) {
                v->elems.emplace_back();
                if (!read(t, be32(img + w + 4 * k), &v->elems.back(), depth + 1)) return false;
            }
            return true;
        }
        default:
            return fail(word, "a value of a type with no source form");
        }
    }

    static bool valid_member_type(uint8_t t) {
        return t == QB_TYPE_INT || t == QB_TYPE_FLOAT || t == QB_TYPE_NAME || qb_type_is_pointer(t);
    }
};

void collect_record(void* user, uint32_t off) { ((std::vector<uint32_t>*)user)->push_back(off); }

}  // namespace

int qbc_image_read(const uint8_t* image, size_t size, qbc_unit* out, std::string* err) {
    *out = qbc_unit();
    std::vector<uint32_t> records;
    qb_image_visitor v = {collect_record, nullptr, &records};
    if (!qbc_is_image(image, size) || qb_image_walk(image, size, &v) != 0) {
        *err = "not a well-formed QB file image";
        return -1;
    }
    image_reader r = {image, size, err};
    for (uint32_t rec : records) {
        qbc_symbol s;
        uint8_t type = image[rec + 2];
        s.key = be32(image + rec + 4);
        uint32_t file_key = be32(image + rec + 8);
        if (!out->has_file_key) {
            out->has_file_key = true;
            out->file_key = file_key;
        } else if (file_key != out->file_key) {
            return r.fail(rec, "root records carry different file keys") ? 0 : -1;
        }
        if (type != QB_TYPE_SCRIPT && !image_reader::valid_member_type(type))
            return r.fail(rec, "root record of a type with no source form") ? 0 : -1;
        if (!r.read(type, be32(image + rec + 12), &s.value, 0)) return -1;
        out->symbols.push_back(std::move(s));
    }
    return 0;
}

// ==== disassembler ===========================================================

namespace {

struct token_view {
    uint8_t code;
    size_t pos, size;
};

struct body_printer {
    const uint8_t* b;
    size_t n;
    std::vector<token_view> toks;
    std::string* err;

    bool fail(size_t pos, const std::string& what) {
        *err = "byte " + std::to_string(pos) + ": " + what;
        return false;
    }

    bool scan() {
        for (size_t p = 0; p < n;) {
            long sz = qb_token_size(b + p, n - p);
            char code[8];
            snprintf(code, sizeof code, "0x%02X", b[p]);
            if (sz == QB_TOKEN_UNKNOWN) return fail(p, std::string("unknown token ") + code);
            if (sz < 0) return fail(p, std::string("truncated operand of token ") + code);
            const qb_token_info* t = qb_token_find(b[p]);
            if (!t->emitted) return fail(p, std::string("token ") + code + " (" + t->name + ") has no source form");
            toks.push_back({b[p], p, (size_t)sz});
            p += (size_t)sz;
        }
        return true;
    }

    // Source text of the items from token k to the next end of line.
    bool items(size_t* k, std::string* line) {
        std::string out;
        bool glue = true;   // no space before the next piece
        auto piece = [&](const std::string& s, bool space_before = true) {
            if (!glue && space_before) out += ' ';
            out += s;
            glue = false;
        };
        while (*k < toks.size() && toks[*k].code != QB_TOK_EOL) {
            const token_view& t = toks[*k];
            const uint8_t* op = b + t.pos + 1;
            auto next_name = [&](const char* what) -> int64_t {
                if (*k + 1 >= toks.size() || toks[*k + 1].code != QB_TOK_NAME) {
                    fail(t.pos, std::string(what) + " without a name after it");
                    return -1;
                }
                (*k)++;
                return le32(b + toks[*k].pos + 1);
            };
            switch (t.code) {
            case QB_TOK_NAME: piece(name_source(le32(op))); break;
            case QB_TOK_ARGUMENT: {
                int64_t key = next_name("argument");
                if (key < 0) return false;
                piece("<" + name_source((uint32_t)key) + ">");
                break;
            }
            case QB_TOK_GLOBAL: {
                int64_t key = next_name("global reference");
                if (key < 0) return false;
                piece("$" + name_source((uint32_t)key));
                break;
            }
            case QB_TOK_COLON:
            case QB_TOK_DOT: {
                int64_t key = next_name(t.code == QB_TOK_COLON ? "':'" : "'.'");
                if (key < 0) return false;
                out += (t.code == QB_TOK_COLON ? ":" : ".") + name_source((uint32_t)key);
                break;
            }
            case QB_TOK_ALL_ARGS: piece("<...>"); break;
            case QB_TOK_INTEGER: piece(std::to_string((int32_t)le32(op))); break;
            case QB_TOK_FLOAT: {
                float f = bits_float(le32(op));
                if (!isfinite(f)) return fail(t.pos, "a float that is not finite has no source form");
                piece(float_text(f));
                break;
            }
            case QB_TOK_STRING:
            case QB_TOK_LOCAL_STRING: {
                uint32_t len = le32(op);
                if (len == 0 || op[4 + len - 1] != 0) return fail(t.pos, "text without its NUL");
                std::string s((const char*)op + 4, len - 1);
                piece((t.code == QB_TOK_LOCAL_STRING ? "l" : "") + quote_bytes(s));
                break;
            }
            case QB_TOK_WIDE_STRING: {
                uint32_t len = le32(op);
                if (len < 2 || len % 2 || op[4 + len - 1] || op[4 + len - 2])
                    return fail(t.pos, "wide text without its terminator");
                std::vector<uint16_t> units;
                for (uint32_t a = 0; a + 2 < len; a += 2) units.push_back((uint16_t)(op[4 + a] << 8 | op[5 + a]));
                piece("w" + units_source(units));
                break;
            }
            case QB_TOK_VECTOR:
            case QB_TOK_PAIR: {
                int cnt = t.code == QB_TOK_VECTOR ? 3 : 2;
                std::string s = "(";
                for (int c = 0; c < cnt; c++) {
                    float f = bits_float(le32(op + 4 * c));
                    if (!isfinite(f)) return fail(t.pos, "a float that is not finite has no source form");
                    s += (c ? ", " : "") + float_text(f);
                }
                piece(s + ")");
                break;
            }
            case QB_TOK_STRUCT_START: piece("{"); glue = true; break;
            case QB_TOK_ARRAY_START: piece("["); glue = true; break;
            case QB_TOK_OPEN_PAREN: piece("("); glue = true; break;
            case QB_TOK_STRUCT_END: out += "}"; glue = false; break;
            case QB_TOK_ARRAY_END: out += "]"; glue = false; break;
            case QB_TOK_CLOSE_PAREN: out += ")"; glue = false; break;
            case QB_TOK_COMMA: out += ","; glue = false; break;
            default: {
                static const struct { uint8_t code; const char* text; } ops[] = {
                    {QB_TOK_EQUALS, "="}, {QB_TOK_SAME_AS, "=="}, {QB_TOK_NOT_EQUAL, "!="},
                    {QB_TOK_LESS, "<"}, {QB_TOK_LESS_EQUAL, "<="}, {QB_TOK_GREATER, ">"},
                    {QB_TOK_GREATER_EQUAL, ">="}, {QB_TOK_ADD, "+"}, {QB_TOK_MINUS, "-"},
                    {QB_TOK_MULTIPLY, "*"}, {QB_TOK_DIVIDE, "/"}, {QB_TOK_NOT, "not"},
                    {QB_TOK_AND, "and"}, {QB_TOK_OR, "or"}};
                const char* text = nullptr;
                for (const auto& o : ops)
                    if (o.code == t.code) text = o.text;
                if (!text) return fail(t.pos, std::string("'") + qb_token_find(t.code)->name + "' cannot stand inside a line");
                piece(text);
            }
            }
            (*k)++;
        }
        *line = out;
        return true;
    }

    bool print(const std::string& name, const std::string& indent0, std::string* out) {
        if (!scan()) return false;
        size_t k = 0;
        std::string head = indent0 + "script " + name, line;
        if (!items(&k, &line)) return false;
        if (!line.empty()) head += " " + line;
        *out += head + "\n";
        int depth = 1;
        for (;;) {
            if (k >= toks.size()) return fail(n, "the body does not end with end of script");
            k++;  // the end of line
            if (k >= toks.size()) return fail(n, "the body does not end with end of script");
            const token_view& t = toks[k];
            std::string word;
            int before = 0, after = 0;
            switch (t.code) {
            case QB_TOK_END_SCRIPT:
                if (k + 1 != toks.size()) return fail(toks[k + 1].pos, "bytes after the end of script");
                if (depth != 1) return fail(t.pos, "end of script inside an open block");
                *out += indent0 + "endscript\n";
                return true;
            case QB_TOK_FAST_IF: word = "if"; after = 1; break;
            case QB_TOK_FAST_ELSE: word = "else"; before = -1; after = 1; break;
            case QB_TOK_END_IF: word = "endif"; before = -1; break;
            case QB_TOK_BEGIN: word = "begin"; after = 1; break;
            case QB_TOK_REPEAT: word = "repeat"; before = -1; break;
            case QB_TOK_BREAK: word = "break"; break;
            case QB_TOK_RETURN: word = "return"; break;
            }
            if (!word.empty()) k++;
            depth += before;
            if (depth < 1) return fail(t.pos, "block end without its start");
            if (!items(&k, &line)) return false;
            std::string text = word;
            if (!line.empty()) text += (text.empty() ? "" : " ") + line;
            if (text.empty()) return fail(t.pos, "an empty line has no source form");
            *out += indent0 + std::string(4 * depth, ' ') + text + "\n";
            depth += after;
        }
    }
};

bool is_scalar(const qbc_value& v) { return v.type != QB_TYPE_STRUCT && v.type != QB_TYPE_ARRAY; }

std::string value_source(const qbc_value& v, int depth);

std::string item_source(const qbc_item& it, int depth) {
    std::string s = value_source(it.value, depth);
    return it.name ? name_source(it.name) + " = " + s : s;
}

std::string value_source(const qbc_value& v, int depth) {
    switch (v.type) {
    case QB_TYPE_INT: return std::to_string((int32_t)v.word);
    case QB_TYPE_FLOAT: return float_text(bits_float(v.word));
    case QB_TYPE_NAME: return name_source(v.word);
    case QB_TYPE_STRING: return quote_bytes(v.text);
    case QB_TYPE_LOCALSTRING: return "l" + units_source(v.units);
    case QB_TYPE_WSTRING: return "w" + units_source(v.units);
    case QB_TYPE_PAIR: return "(" + float_text(v.f[0]) + ", " + float_text(v.f[1]) + ")";
    case QB_TYPE_VECTOR:
        return "(" + float_text(v.f[0]) + ", " + float_text(v.f[1]) + ", " + float_text(v.f[2]) + ")";
    case QB_TYPE_STRUCT:
    case QB_TYPE_ARRAY: {
        bool st = v.type == QB_TYPE_STRUCT;
        size_t count = st ? v.items.size() : v.elems.size();
        std::vector<std::string> parts;
        bool flat = true;
        size_t len = 0;
        for (size_t k = 0; k < count; k++) {
            const qbc_value& e = st ? v.items[k].value : v.elems[k];
            flat = flat && is_scalar(e);
            parts.push_back(st ? item_source(v.items[k], depth + 1) : value_source(e, depth + 1));
            len += parts.back().size() + 1;
        }
        const char* open = st ? "{" : "[";
        const char* close = st ? "}" : "]";
        if (flat && len + 4 * depth < 96) {
            std::string s = open;
            for (size_t k = 0; k < parts.size(); k++) s += (k ? " " : "") + parts[k];
            return s + close;
        }
        std::string pad(4 * (depth + 1), ' '), s = std::string(open) + "\n";
        for (const std::string& p : parts) s += pad + p + "\n";
        return s + std::string(4 * depth, ' ') + close;
    }
    default: return "?";
    }
}

}  // namespace

int qbc_disasm_body(const uint8_t* body, size_t size, const char* name, std::string* out, std::string* err) {
    out->clear();
    std::string nm = name && *name ? name : "body";
    body_printer p = {body, size, {}, err};
    std::string text;
    if (!p.print(nm, "", &text)) return -1;
    qbc_unit u;
    qbc_error e;
    std::vector<uint8_t> again;
    if (qbc_compile("disassembly", text, &u, &e) != 0 || qbc_script_body(u, nullptr, &again, err) != 0) {
        *err = "the disassembly does not compile (" + qbc_error_text(e) + ")";
        return -1;
    }
    if (again.size() != size || memcmp(again.data(), body, size) != 0) {
        size_t at = 0;
        while (at < size && at < again.size() && again[at] == body[at]) at++;
        *err = "byte " + std::to_string(at) + ": these bytes have no exact source form";
        return -1;
    }
    *out = text;
    return 0;
}

int qbc_disasm_image(const uint8_t* image, size_t size, std::string* out, std::string* err) {
    out->clear();
    qbc_unit u;
    if (qbc_image_read(image, size, &u, err) != 0) return -1;
    char head[48];
    snprintf(head, sizeof head, "filekey 0x%08X\n", u.file_key);
    std::string text = head;
    bool spaced = true;   // blank lines around scripts and multi-line values
    for (const qbc_symbol& s : u.symbols) {
        std::string one;
        if (s.value.type == QB_TYPE_SCRIPT) {
            body_printer p = {s.value.body.data(), s.value.body.size(), {}, err};
            std::string script;
            if (!p.print(name_source(s.key), "", &script)) {
                *err = name_source(s.key) + ": " + *err;
                return -1;
            }
            one = script;
        } else {
            one = name_source(s.key) + " = " + value_source(s.value, 0) + "\n";
        }
        bool big = s.value.type == QB_TYPE_SCRIPT || one.find('\n') + 1 != one.size();
        text += (big || spaced ? "\n" : "") + one;
        spaced = big;
    }
    qbc_unit again;
    qbc_error e;
    std::vector<uint8_t> rebuilt;
    if (qbc_compile("disassembly", text, &again, &e) != 0) {
        *err = "the disassembly does not compile (" + qbc_error_text(e) + ")";
        return -1;
    }
    if (qbc_image_build(again, 0, &rebuilt, err) != 0) return -1;
    if (rebuilt.size() != size || memcmp(rebuilt.data(), image, size) != 0) {
        size_t at = 0;
        while (at < size && at < rebuilt.size() && rebuilt[at] == image[at]) at++;
        *err = "byte " + std::to_string(at) + ": this image has no exact source form";
        return -1;
    }
    *out = text;
    return 0;
}

void qbc_register_names(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        if (!ident_start((uint8_t)text[i]) || (i > 0 && ident_char((uint8_t)text[i - 1]))) { i++; continue; }
        size_t start = i;
        while (i < text.size() && ident_char((uint8_t)text[i])) i++;
        qb_key_of_text(text.data() + start, i - start);
    }
}
