// qbc_disasm.cpp - the disassembler: compiled bodies and file images back to QB source.
#include "qbc_lib.h"
#include "qbc_internal.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qb.h"
#include "qb_tokens.h"

using namespace qbc_impl;

namespace {

// Turns compiled script bodies and whole file images back into source text, and accepts that text
// only if compiling it again gives the same bytes. For a body, scan first cuts the bytes into
// token_view entries (code, position, size); print then walks that list line by line and calls
// items for what stands inside a line. An image is read into a unit, whose scripts go through
// body_printer and whose other values go through the recursive value_source. Both entry points
// clear the output first and fill it after the comparison, so a failure leaves it empty and the
// reason in err.
struct token_view {
    uint8_t code;
    size_t pos, size;
};

// Holds one body while it is printed. The bytes and the error string are borrowed from the caller
// and must outlive it, and scan must have filled toks before items runs.
struct body_printer {
    const uint8_t* b;
    size_t n;
    std::vector<token_view> toks;
    std::string* err;

    // The result is false in every case, so a caller can record the error and leave in one
    // statement.
    bool fail(size_t pos, const std::string& what) {
        *err = "byte " + std::to_string(pos) + ": " + what;
        return false;
    }

    // Checks the whole body before any text is made: a token that is unknown, cut short or without
    // a source form ends the scan. Because sizes are settled here, items reads operands without
    // testing them against n again.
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
            // Stepping by the token's full size keeps operand bytes from being taken for token
            // codes.
            p += (size_t)sz;
        }
        return true;
    }

    // Source text of the items from token k to the next end of line.
    bool items(size_t* k, std::string* line) {
        std::string out;
        bool glue = true;  // no space before the next piece
        // Puts one space before a piece unless the line is still empty or an opening bracket came
        // just before. Closing brackets, commas, ':' and '.' bypass this and go straight to out,
        // so they stay attached to what precedes them: the tokens ( a , b ) come out as "(a, b)".
        auto piece = [&](const std::string& s, bool space_before = true) {
            if (!glue && space_before) out += ' ';
            out += s;
            glue = false;
        };
        while (*k < toks.size() && toks[*k].code != QB_TOK_EOL) {
            const token_view& t = toks[*k];
            const uint8_t* op = b + t.pos + 1;
            // Takes the name that must follow and moves *k onto it; the increment at the end of
            // the loop then passes it. t still refers to the token before the name. The result is
            // 64 bits wide so that -1 differs from every 32-bit key, 0xFFFFFFFF included.
            auto next_name = [&](const char* what) -> int64_t {
                if (*k + 1 >= toks.size() || toks[*k + 1].code != QB_TOK_NAME) {
                    fail(t.pos, std::string(what) + " without a name after it");
                    return -1;
                }
                (*k)++;
                return get_le32(b + toks[*k].pos + 1);
            };
            switch (t.code) {
            case QB_TOK_NAME: piece(name_source(get_le32(op))); break;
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
            // Printed as signed, so the word 0xFFFFFFFF becomes -1, which the lexer turns back
            // into the same word. Spacing keeps operators apart from signs: 5 followed by the
            // integer -1 gives "5 -1", while a minus token between 5 and 1 gives "5 - 1".
            case QB_TOK_INTEGER: piece(std::to_string((int32_t)get_le32(op))); break;
            case QB_TOK_FLOAT: {
                float f = bits_float(get_le32(op));
                // The lexer refuses a number that overflows to infinity and has no literal for
                // NaN, so such a value could not be read back.
                if (!isfinite(f)) return fail(t.pos, "a float that is not finite has no source form");
                piece(float_text(f));
                break;
            }
            case QB_TOK_STRING:
            case QB_TOK_LOCAL_STRING: {
                uint32_t len = get_le32(op);
                // The stored length counts the closing NUL: "ab" has length 3 and the empty text
                // length 1. Zero is tested first because len - 1 would wrap around.
                if (len == 0 || op[4 + len - 1] != 0) return fail(t.pos, "text without its NUL");
                std::string s((const char*)op + 4, len - 1);
                piece((t.code == QB_TOK_LOCAL_STRING ? "l" : "") + quote_bytes(s));
                break;
            }
            case QB_TOK_WIDE_STRING: {
                uint32_t len = get_le32(op);
                // The length is in bytes and includes a terminator of two zero bytes, so it must
                // be even and at least 2.
                if (len < 2 || len % 2 || op[4 + len - 1] || op[4 + len - 2])
                    return fail(t.pos, "wide text without its terminator");
                std::vector<uint16_t> units;
                // Units are stored high byte first, although the length before them is
                // little-endian. With len 6 the loop takes a = 0 and a = 2 and stops ahead of the
                // terminator at 4.
                for (uint32_t a = 0; a + 2 < len; a += 2) units.push_back((uint16_t)(op[4 + a] << 8 | op[5 + a]));
                piece("w" + units_source(units));
                break;
            }
            case QB_TOK_VECTOR:
            case QB_TOK_PAIR: {
                int cnt = t.code == QB_TOK_VECTOR ? 3 : 2;
                std::string s = "(";
                for (int c = 0; c < cnt; c++) {
                    float f = bits_float(get_le32(op + 4 * c));
                    if (!isfinite(f)) return fail(t.pos, "a float that is not finite has no source form");
                    s += (c ? ", " : "") + float_text(f);
                }
                piece(s + ")");
                break;
            }
            case QB_TOK_STRUCT_START:
                piece("{");
                glue = true;
                break;
            case QB_TOK_ARRAY_START:
                piece("[");
                glue = true;
                break;
            case QB_TOK_OPEN_PAREN:
                piece("(");
                glue = true;
                break;
            case QB_TOK_STRUCT_END:
                out += "}";
                glue = false;
                break;
            case QB_TOK_ARRAY_END:
                out += "]";
                glue = false;
                break;
            case QB_TOK_CLOSE_PAREN:
                out += ")";
                glue = false;
                break;
            case QB_TOK_COMMA:
                out += ",";
                glue = false;
                break;
            default: {
                // Codes missing from this table are refused inside a line. Block words such as if
                // or repeat are among them, because print accepts those as the first token of a
                // line and steps over them before calling items.
                static const struct {
                    uint8_t code;
                    const char* text;
                } ops[] = {{QB_TOK_EQUALS, "="},         {QB_TOK_SAME_AS, "=="},    {QB_TOK_NOT_EQUAL, "!="},
                           {QB_TOK_LESS, "<"},           {QB_TOK_LESS_EQUAL, "<="}, {QB_TOK_GREATER, ">"},
                           {QB_TOK_GREATER_EQUAL, ">="}, {QB_TOK_ADD, "+"},         {QB_TOK_MINUS, "-"},
                           {QB_TOK_MULTIPLY, "*"},       {QB_TOK_DIVIDE, "/"},      {QB_TOK_NOT, "not"},
                           {QB_TOK_AND, "and"},          {QB_TOK_OR, "or"}};
                const char* text = nullptr;
                for (const auto& o : ops)
                    if (o.code == t.code) text = o.text;
                if (!text)
                    return fail(t.pos, std::string("'") + qb_token_find(t.code)->name + "' cannot stand inside a line");
                piece(text);
            }
            }
            (*k)++;
        }
        *line = out;
        return true;
    }

    // The tokens before the first end of line follow the script name; after that each line is
    // printed at 4 * depth spaces. before changes depth ahead of the line, after changes it behind
    // the line. A begin at depth 1 gets 4 spaces and raises depth to 2, its contents get 8, and
    // repeat lowers depth to 1 before it is printed, so it lines up with begin.
    bool print(const std::string& name, const std::string& indent0, std::string* out) {
        if (!scan()) return false;
        size_t k = 0;
        std::string head = indent0 + "script " + name, line;
        if (!items(&k, &line)) return false;
        if (!line.empty()) head += " " + line;
        *out += head + "\n";
        int depth = 1;
        for (;;) {
            // items stops at an end of line or at the end of the list. Running out of tokens here
            // or just after the step means that no end of script was met.
            if (k >= toks.size()) return fail(n, "the body does not end with end of script");
            k++;  // the end of line
            if (k >= toks.size()) return fail(n, "the body does not end with end of script");
            const token_view& t = toks[k];
            std::string word;
            int before = 0, after = 0;
            switch (t.code) {
            case QB_TOK_END_SCRIPT:
                if (k + 1 != toks.size()) return fail(toks[k + 1].pos, "bytes after the end of script");
                // Depth 1 is the level of the script's own lines, so any other value means that a
                // begin, if or else was not closed.
                if (depth != 1) return fail(t.pos, "end of script inside an open block");
                *out += indent0 + "endscript\n";
                return true;
            case QB_TOK_FAST_IF:
                word = "if";
                after = 1;
                break;
            case QB_TOK_FAST_ELSE:
                word = "else";
                before = -1;
                after = 1;
                break;
            case QB_TOK_END_IF:
                word = "endif";
                before = -1;
                break;
            case QB_TOK_BEGIN:
                word = "begin";
                after = 1;
                break;
            case QB_TOK_REPEAT:
                word = "repeat";
                before = -1;
                break;
            case QB_TOK_BREAK: word = "break"; break;
            case QB_TOK_RETURN: word = "return"; break;
            }
            // A recognised word is stepped over; any other first token belongs to the line and is
            // left for items. Operand bytes of the word itself are not printed, so the byte
            // comparison in the two entry points has to show that compiling reproduces them.
            if (!word.empty()) k++;
            depth += before;
            // Further block ends would otherwise drive depth below zero, and the negative indent
            // length would convert to a huge count.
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

// Declared ahead because item_source and value_source call each other for nested structures.
std::string value_source(const qbc_value& v, int depth);

// An item whose name is 0 is written as a bare value, without "name =".
std::string item_source(const qbc_item& it, int depth) {
    std::string s = value_source(it.value, depth);
    return it.name ? name_source(it.name) + " = " + s : s;
}

// depth is the level of the line on which the value starts. The first line gets no indent here,
// since the caller has already placed it; inner lines and the closing bracket of a longer value
// are indented from depth.
std::string value_source(const qbc_value& v, int depth) {
    switch (v.type) {
    case QB_TYPE_INT: return std::to_string((int32_t)v.word);
    case QB_TYPE_FLOAT: return float_text(bits_float(v.word));
    case QB_TYPE_NAME: return name_source(v.word);
    case QB_TYPE_STRING: return quote_bytes(v.text);
    case QB_TYPE_LOCALSTRING: return "l" + units_source(v.units);
    case QB_TYPE_WSTRING: return "w" + units_source(v.units);
    case QB_TYPE_PAIR: return "(" + float_text(v.f[0]) + ", " + float_text(v.f[1]) + ")";
    case QB_TYPE_VECTOR: return "(" + float_text(v.f[0]) + ", " + float_text(v.f[1]) + ", " + float_text(v.f[2]) + ")";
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
        // A non-empty list of scalars stays on one line if it and its indent fit in 96 characters.
        // len counts each part plus one, and the finished text is one longer: [1 2 3] has len 6
        // and 7 characters. A name in front of the list is not counted. Nested structures or
        // arrays force one part per line, which reads back the same because the lexer drops
        // newlines inside brackets.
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

// Returns 0 with the source in *out, or -1. A null or empty name becomes "body"; the comparison
// covers the body bytes, so the name does not affect it.
int qbc_disasm_body(const uint8_t* body, size_t size, const char* name, std::string* out, std::string* err) {
    out->clear();
    std::string nm = name && *name ? name : "body";
    body_printer p = {body, size, {}, err};
    std::string text;
    if (!p.print(nm, "", &text)) return -1;
    qbc_unit u;
    qbc_error e;
    std::vector<uint8_t> again;
    // Compiling the text again is the proof that it is exact: whatever printing dropped or altered
    // shows up as differing bytes below.
    if (qbc_compile("disassembly", text, &u, &e) != 0 || qbc_script_body(u, nullptr, &again, err) != 0) {
        *err = "the disassembly does not compile (" + qbc_error_text(e) + ")";
        return -1;
    }
    if (again.size() != size || memcmp(again.data(), body, size) != 0) {
        // Finds the first differing offset for the message. If one body is the beginning of the
        // other, this is the length of the shorter one.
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
    // The key has to be in the text, because the rebuild below passes 0 as its file key and so
    // takes the key from this line.
    snprintf(head, sizeof head, "filekey 0x%08X\n", u.file_key);
    std::string text = head;
    bool spaced = true;  // blank lines around scripts and multi-line values
    for (const qbc_symbol& s : u.symbols) {
        std::string one;
        if (s.value.type == QB_TYPE_SCRIPT) {
            body_printer p = {s.value.body.data(), s.value.body.size(), {}, err};
            std::string script;
            // The body carries no name, so the script is named from its symbol's key.
            if (!p.print(name_source(s.key), "", &script)) {
                *err = name_source(s.key) + ": " + *err;
                return -1;
            }
            one = script;
        } else {
            one = name_source(s.key) + " = " + value_source(s.value, 0) + "\n";
        }
        // An entry is big if it is a script or its first newline is not its last character: "a =
        // 1\n" has 6 characters with the newline at 5, so it is small. A blank line goes before an
        // entry that is big or follows a big one, which keeps runs of one-line values together.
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
    // The comparison takes in the layout as well as the values: an image whose payloads are
    // arranged differently from what image_writer produces is refused even if each value was read
    // correctly.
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
        // The second test skips identifier characters in a run that began with one that cannot
        // start an identifier, so the tail of such a run is not taken for a name.
        if (!ident_start((uint8_t)text[i]) || (i > 0 && ident_char((uint8_t)text[i - 1]))) {
            i++;
            continue;
        }
        size_t start = i;
        while (i < text.size() && ident_char((uint8_t)text[i])) i++;
        // i already stands behind the run, so the whole identifier is passed. The returned key is
        // not needed here.
        qb_key_of_text(text.data() + start, i - start);
    }
}
