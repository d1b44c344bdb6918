// qbc_lexer.h - the lexer of the QB source language: source text to tokens.
#pragma once

#include <stdint.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qb.h"
#include "qb_tokens.h"
#include "qbc_internal.h"

namespace qbc_impl {

// Cuts source text into tokens, one per call of next, which skips blanks, picks the kind from the
// first characters and hands names, numbers and quoted text to the read methods. These share the
// position in pos, line and line_start, and depth tracks open brackets so that newlines inside
// them vanish. Names leave the lexer with their key and numbers with their 32-bit word. A method
// that returns false has filled the caller's qbc_error; next restores the earlier error when it
// gives up reading '<' as an argument.
enum lex_kind {
    LX_EOF,
    LX_NEWLINE,
    LX_IDENT,
    LX_KEY,
    LX_INT,
    LX_FLOAT,
    LX_STRING,
    LX_LSTRING,
    LX_WSTRING,
    LX_ARG,
    LX_ALLARGS,
    LX_GLOBAL,
    LX_PUNCT
};

// word is filled for names, arguments, global references and numbers; quoted text and punctuation
// use text alone. A key written as #xxxxxxxx leaves text empty.
struct lex_tok {
    lex_kind kind = LX_EOF;
    int line = 0, col = 0;
    std::string text;   // identifier, text bytes, or punctuation
    uint32_t word = 0;  // key, integer or float bits
};

struct lexer {
    // A reference, so the source string must outlive the lexer.
    const std::string& src;
    size_t pos = 0;
    int line = 1;
    size_t line_start = 0;
    std::vector<int> depth;  // open brackets: newlines inside are spaces
    qbc_error* err;
    const char* file;

    lexer(const std::string& s, qbc_error* e, const char* f) : src(s), err(e), file(f) {}

    // Columns count bytes from 1, so a tab is one column and a multi-byte character is several.
    int col_of(size_t p) const { return (int)(p - line_start) + 1; }
    // Returns -1 past the end, which keeps a zero byte in the source distinct from the end. The
    // cast stops bytes above 127 from coming out negative.
    int peekc(size_t ahead = 0) const { return pos + ahead < src.size() ? (uint8_t)src[pos + ahead] : -1; }

    // Pairs the current line with the column of at, so at must lie on that line.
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
            if (c == ' ' || c == '\t' || c == '\r') {
                pos++;
                continue;
            }
            // Outside brackets a newline is left in place, and next turns it into a token.
            if (c == '\n' && !depth.empty()) {
                pos++;
                line++;
                line_start = pos;
                continue;
            }
            if (c == '/' && peekc(1) == '/') {
                while (peekc() != -1 && peekc() != '\n') pos++;
                continue;
            }
            // Newlines inside a block comment are counted but yield no token, so text before and
            // after the comment belongs to one source line.
            if (c == '/' && peekc(1) == '*') {
                size_t at = pos;
                int at_line = line;
                size_t at_start = line_start;
                pos += 2;
                while (peekc() != -1 && !(peekc() == '*' && peekc(1) == '/')) {
                    if (peekc() == '\n') {
                        line++;
                        line_start = pos + 1;
                    }
                    pos++;
                }
                if (peekc() == -1) {
                    // Goes back to the line where the comment began, so that the error points to
                    // its opening and not to the end of the source.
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
        // Relies on pos standing just past the opening quote, so that errors can point to the
        // quote.
        size_t open = pos - 1;
        for (;;) {
            int c = peekc();
            if (c == -1 || c == '\n') return fail(open, "unterminated text");
            pos++;
            if (c == '"') return true;
            if (c != '\\') {
                out->push_back((char)c);
                continue;
            }
            int e = peekc();
            if (e == '\\' || e == '"') {
                out->push_back((char)e);
                pos++;
            } else if (e == 'n') {
                out->push_back('\n');
                pos++;
            } else if (e == 'r') {
                out->push_back('\r');
                pos++;
            } else if (e == 't') {
                out->push_back('\t');
                pos++;
            } else if (e == 'x' || e == 'u') {
                int digits = e == 'x' ? 2 : 4;
                uint32_t v = 0;
                for (int i = 0; i < digits; i++) {
                    int h = hex_value(peekc(1 + i));
                    if (h < 0)
                        return fail(pos - 1, e == 'x' ? "\\x needs two hex digits" : "\\u needs four hex digits");
                    v = v << 4 | (uint32_t)h;
                }
                pos += 1 + digits;
                if (e == 'x') out->push_back((char)v);
                else utf8_append(out, v);
            } else {
                // Takes the backslash alone; the character after it goes through the loop as
                // usual, so \q stays two characters.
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
            // With fewer than nine characters left the length passed is 0. The test of the tenth
            // character refuses a literal that runs on into more identifier characters instead of
            // splitting it.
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

    // Expects a digit, or a minus sign with a digit behind it, at pos. The word does not keep the
    // way a number was written: -1 and 4294967295 both give 0xFFFFFFFF.
    bool read_number(lex_tok* t) {
        size_t start = pos;
        if (peekc() == '-') pos++;
        if (peekc() == '0' && (peekc(1) == 'x' || peekc(1) == 'X')) {
            pos += 2;
            size_t digits = pos;
            uint64_t v = 0;
            while (hex_value(peekc()) >= 0) {
                v = v << 4 | (uint64_t)hex_value(peekc());
                // Tested after each digit, so v cannot overflow its 64 bits however many digits
                // follow.
                if (v > 0xFFFFFFFFull) return fail(start, "integer out of range");
                pos++;
            }
            if (pos == digits || ident_char(peekc())) return fail(start, "bad hex number");
            bool neg = src[start] == '-';
            if (neg && v > 0x80000000ull) return fail(start, "integer out of range");
            t->kind = LX_INT;
            // Negation is done in 32 bits: -0x10 gives 0xFFFFFFF0, and the lowest accepted value,
            // -0x80000000, gives 0x80000000.
            t->word = neg ? (uint32_t)(0 - (uint32_t)v) : (uint32_t)v;
            return true;
        }
        bool is_float = false;
        while (isdigit(peekc())) pos++;
        // A point counts only with a digit behind it: 1.5 is a float, while "1." stops at the
        // point and is refused below as a bad number.
        if (peekc() == '.' && isdigit(peekc(1))) {
            is_float = true;
            pos++;
            while (isdigit(peekc())) pos++;
        }
        if ((peekc() == 'e' || peekc() == 'E') &&
            (isdigit(peekc(1)) || ((peekc(1) == '+' || peekc(1) == '-') && isdigit(peekc(2))))) {
            is_float = true;
            // Passes the e and either the sign or the first digit; the condition has made sure
            // that at least one digit is there, as in 2e-3 or 1e5.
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
            // The range spans signed and unsigned 32-bit values. Text of more than 12 characters
            // is refused whatever its value, so long zero padding is an error too.
            if (text.size() > 12 || v < -2147483648LL || v > 4294967295LL) return fail(start, "integer out of range");
            t->kind = LX_INT;
            t->word = (uint32_t)v;
        }
        return true;
    }

    // At the end of the source it returns true with LX_EOF and does so again on further calls,
    // since pos stays put.
    bool next(lex_tok* t) {
        *t = lex_tok();
        if (!skip_space()) return false;
        t->line = line;
        t->col = col_of(pos);
        int c = peekc();
        if (c == -1) {
            t->kind = LX_EOF;
            return true;
        }
        if (c == '\n') {
            pos++;
            t->kind = LX_NEWLINE;
            line++;
            line_start = pos;
            return true;
        }
        // Has to come before the identifier test, which would take the l or w as a name.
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
        if (c == '-' && (isdigit(peekc(1)))) {
            int prev = pos > 0 ? (uint8_t)src[pos - 1] : '\n';
            // The minus joins the number after a blank, newline, opening bracket, '=' or ',', and
            // at the start of the source. So "a -1" gives a name and the number -1, while "a-1"
            // gives a name, an operator and 1. prev must be non-zero because strchr also matches
            // the terminating NUL.
            if (prev && strchr(" \t\r\n([{=,", prev)) return read_number(t);
        }
        if (c == '<') {
            if (src.compare(pos, 5, "<...>") == 0) {
                pos += 5;
                t->kind = LX_ALLARGS;
                return true;
            }
            // Tries an argument and falls back to the operator: in "a <b> c" the middle is one
            // LX_ARG, but "a <b" finds no '>' and rewinds to the '<'. In "a < b" the blank after
            // '<' rules the attempt out.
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
        // The two-character signs come first; otherwise "<=" would be read as "<" and "=".
        static const char* const puncts[] = {"==", "!=", "<=", ">=", "=", "<", ">", "+", "-", "*",
                                             "/",  "(",  ")",  "{",  "}", "[", "]", ",", ":", "."};
        for (const char* p : puncts) {
            size_t n = strlen(p);
            if (src.compare(pos, n, p) == 0) {
                pos += n;
                t->kind = LX_PUNCT;
                t->text = p;
                if (n == 1 && strchr("([{", p[0])) depth.push_back(p[0]);
                // A closing bracket with nothing open still yields its token and leaves depth
                // empty.
                if (n == 1 && strchr(")]}", p[0]) && !depth.empty()) depth.pop_back();
                return true;
            }
        }
        return fail(pos, std::string("unexpected character '") + (char)c + "'");
    }
};

}  // namespace qbc_impl
