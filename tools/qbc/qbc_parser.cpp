// qbc_parser.cpp - the parser and code generator of the QB source language.
#include "qbc_lib.h"
#include "qbc_lexer.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qb.h"
#include "qb_tokens.h"

using namespace qbc_impl;

namespace {

// Turns QB source into a unit of global values and script byte code. The lexer first runs to the
// end of the text; the parser then walks the stored tokens with one index, looking ahead where a
// form depends on later tokens. Each top-level entry becomes a file key, a value tree built by
// recursion, or a script whose bytes are written in one pass. Branch offsets point forward, so
// they are reserved as zeros and filled in when the matching keyword arrives. The first error goes
// into the shared error record and false is passed up through the callers.
struct block {
    // Starts as QB_TOK_FAST_IF and is changed to QB_TOK_FAST_ELSE when the else is met, which is
    // how a second else in one block gets refused.
    int kind;  // QB_TOK_FAST_IF, QB_TOK_FAST_ELSE (an if in its else part), QB_TOK_BEGIN
    int line, col;
    // An index into the output, not a pointer, because the vector may move its bytes as it grows.
    size_t if_field;    // position of the fast-if offset field
    size_t else_field;  // position of the fast-else offset field
};

// The caller sets err and file and fills toks through the LX_EOF token before calling unit.
struct parser {
    // Not changed once parsing starts, so references and pointers to its tokens stay valid while i
    // moves on.
    std::vector<lex_tok> toks;
    // The next token not yet consumed; methods move it past what they accept.
    size_t i = 0;
    qbc_error* err;
    const char* file;

    const lex_tok& peek(size_t ahead = 0) const {
        // Looking past the end yields the last token, LX_EOF, so lookahead needs no bounds checks
        // in its callers. The list must not be empty, as size() - 1 would wrap.
        size_t k = i + ahead < toks.size() ? i + ahead : toks.size() - 1;
        return toks[k];
    }
    // Returns false in every case, so callers can report and give up in one return statement.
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
        case LX_INT:
        case LX_FLOAT: return "a number";
        case LX_STRING:
        case LX_LSTRING:
        case LX_WSTRING: return "a text";
        default: return "a name";
        }
    }
    bool is_kw(const lex_tok& t, const char* kw) const { return t.kind == LX_IDENT && keyword_of(t.text) == kw; }
    bool is_punct(const lex_tok& t, const char* p) const { return t.kind == LX_PUNCT && t.text == p; }
    // The keyword test applies to plain identifiers; an LX_KEY token is accepted whatever its
    // text.
    bool is_name(const lex_tok& t) const { return (t.kind == LX_IDENT && !is_keyword(t.text)) || t.kind == LX_KEY; }
    bool end_of_line(const lex_tok& t) const { return t.kind == LX_NEWLINE || t.kind == LX_EOF; }
    // Checks without consuming: the newline is left for the loops in unit and script_body, which
    // skip runs of them.
    bool expect_line_end() {
        if (end_of_line(peek())) return true;
        return fail_at(peek(), "expected the end of the line, found " + describe(peek()));
    }

    // Five bytes: the token code, then the key in little-endian order.
    static void emit_name(std::vector<uint8_t>* out, uint32_t key) {
        out->push_back(QB_TOK_NAME);
        append_le32(out, key);
    }
    static void emit_text(std::vector<uint8_t>* out, uint8_t code, const std::string& s) {
        out->push_back(code);
        // The stored length counts the closing zero: "ab" is written with length 3, then 'a', 'b',
        // 0.
        append_le32(out, (uint32_t)s.size() + 1);
        out->insert(out->end(), s.begin(), s.end());
        out->push_back(0);
    }

    // (n, n) or (n, n, n) of number tokens at the current '('.
    int vector_ahead() const {
        auto num = [&](size_t k) { return peek(k).kind == LX_INT || peek(k).kind == LX_FLOAT; };
        // Counted from the '(' at 0, numbers must stand at 1, 3 and 5 with commas between.
        // Anything else, such as (x, 1), gives 0: a script line then treats the '(' as an ordinary
        // parenthesis, while a global value reports an error.
        if (!num(1) || !is_punct(peek(2), ",") || !num(3)) return 0;
        if (is_punct(peek(4), ")")) return 2;
        if (is_punct(peek(4), ",") && num(5) && is_punct(peek(6), ")")) return 3;
        return 0;
    }
    static float number_value(const lex_tok& t) {
        // An integer's word holds a signed value, so it passes through int32_t: 0xFFFFFFFF becomes
        // -1.0, not about 4.29e9.
        return t.kind == LX_FLOAT ? bits_float(t.word) : (float)(int32_t)t.word;
    }

    // The items of one line (parameters, values, operators) as tokens, up to
    // the end of the line. Brackets must balance within the line.
    bool line_items(std::vector<uint8_t>* out, size_t* count) {
        // Brackets still open, innermost last. The tokens are kept rather than just their
        // characters so that errors can give their positions.
        std::vector<const lex_tok*> open;
        *count = 0;
        for (;;) {
            const lex_tok& t = peek();
            // The newline is not consumed or encoded here; script_body writes the QB_TOK_EOL
            // before the next statement.
            if (end_of_line(t)) {
                if (!open.empty()) return fail_at(*open.back(), "'" + open.back()->text + "' is not closed");
                return true;
            }
            (*count)++;
            bool named = false;  // t is a name or argument that may take ':' or '.'
            switch (t.kind) {
            case LX_IDENT: {
                std::string kw = keyword_of(t.text);
                if (kw == "not") out->push_back(QB_TOK_NOT);
                else if (kw == "and") out->push_back(QB_TOK_AND);
                else if (kw == "or") out->push_back(QB_TOK_OR);
                else if (!kw.empty()) return fail_at(t, "'" + t.text + "' cannot stand here");
                else {
                    emit_name(out, t.word);
                    named = true;
                }
                i++;
                break;
            }
            case LX_KEY:
                emit_name(out, t.word);
                named = true;
                i++;
                break;
            case LX_ARG:
                // An argument is a prefix code followed by a complete name token, six bytes in
                // all; a global is built the same way.
                out->push_back(QB_TOK_ARGUMENT);
                emit_name(out, t.word);
                named = true;
                i++;
                break;
            case LX_ALLARGS:
                out->push_back(QB_TOK_ALL_ARGS);
                i++;
                break;
            case LX_GLOBAL:
                out->push_back(QB_TOK_GLOBAL);
                emit_name(out, t.word);
                named = true;
                i++;
                break;
            case LX_INT:
                out->push_back(QB_TOK_INTEGER);
                append_le32(out, t.word);
                i++;
                break;
            case LX_FLOAT:
                out->push_back(QB_TOK_FLOAT);
                append_le32(out, t.word);
                i++;
                break;
            case LX_STRING:
                emit_text(out, QB_TOK_STRING, t.text);
                i++;
                break;
            case LX_LSTRING:
                // Written from the bytes of the text as they are, whereas a wide string is first
                // decoded to 16-bit units.
                emit_text(out, QB_TOK_LOCAL_STRING, t.text);
                i++;
                break;
            case LX_WSTRING: {
                std::vector<uint16_t> units;
                std::string why;
                if (!utf8_to_units(t.text, &units, &why)) return fail_at(t, why);
                out->push_back(QB_TOK_WIDE_STRING);
                // The length is in bytes and includes the two-byte terminator: two units give 2 *
                // 2 + 2 = 6.
                append_le32(out, (uint32_t)(2 * units.size() + 2));
                for (uint16_t u : units) {
                    // Units go out high byte first, unlike the little-endian length before them:
                    // 0x20AC becomes 20 AC.
                    out->push_back((uint8_t)(u >> 8));
                    out->push_back((uint8_t)u);
                }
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
                        // Number k stands at token 1 + 2k from the '(', so its neighbours, the
                        // commas, are stepped over. Integers are converted, as the token holds
                        // floats alone.
                        for (int k = 0; k < n; k++) append_le32(out, float_bits(number_value(peek(1 + 2 * k))));
                        // Skips the whole literal: (1, 2) has n = 2 and takes 5 tokens, a vector
                        // takes 7.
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
                    // The innermost open bracket has to be the partner, so "( [ )" fails at the
                    // ')' and names the '[' that is still open.
                    if (open.back()->text != want)
                        return fail_at(t, "'" + p + "' does not close the '" + open.back()->text + "' at " +
                                              std::to_string(open.back()->line) + ":" +
                                              std::to_string(open.back()->col));
                    open.pop_back();
                    out->push_back(p == ")" ? QB_TOK_CLOSE_PAREN : p == "}" ? QB_TOK_STRUCT_END : QB_TOK_ARRAY_END);
                } else if (p == ":" || p == ".") {
                    // Valid uses are consumed by the loop after the switch, so one that arrives
                    // here has no name or argument directly before it, for example at the start of
                    // a line or after a number.
                    return fail_at(t, p == ":" ? "':' must stand between an object and a function name"
                                               : "'.' must follow a name or argument");
                } else {
                    static const struct {
                        const char* p;
                        uint8_t code;
                    } ops[] = {{"=", QB_TOK_EQUALS},         {"==", QB_TOK_SAME_AS},    {"!=", QB_TOK_NOT_EQUAL},
                               {"<", QB_TOK_LESS},           {"<=", QB_TOK_LESS_EQUAL}, {">", QB_TOK_GREATER},
                               {">=", QB_TOK_GREATER_EQUAL}, {"+", QB_TOK_ADD},         {"-", QB_TOK_MINUS},
                               {"*", QB_TOK_MULTIPLY},       {"/", QB_TOK_DIVIDE},      {",", QB_TOK_COMMA}};
                    for (const auto& o : ops)
                        if (p == o.p) out->push_back(o.code);
                }
                i++;
                break;
            }
            default: return fail_at(t, "unexpected " + describe(t));
            }
            // object:function and a.member chains
            while (named && (is_punct(peek(), ":") || is_punct(peek(), "."))) {
                bool colon = peek().text == ":";
                const lex_tok& after = peek(1);
                if (!is_name(after))
                    return fail_at(after,
                                   colon ? "expected a function name after ':'" : "expected a member name after '.'");
                out->push_back(colon ? QB_TOK_COLON : QB_TOK_DOT);
                // The loop repeats for longer chains: a.b:c gives name a, dot, name b, colon, name
                // c. The chain has been counted as a single item.
                emit_name(out, after.word);
                i += 2;
            }
        }
    }

    // Stores the distance from the field's own first byte to target, in two little-endian bytes:
    // field 10 and target 40 give 30. Target must not lie before field. A distance that does not
    // fit in 16 bits leaves the field unchanged and returns false.
    static bool patch16(std::vector<uint8_t>* out, size_t field, size_t target) {
        size_t off = target - field;
        if (off > 0xFFFF) return false;
        put_le16(out->data() + field, (uint32_t)off);
        return true;
    }

    // Statements of a script body after its first line, through endscript.
    bool script_body(const lex_tok& head, std::vector<uint8_t>* out) {
        // Open if and begin blocks, innermost last; a closing keyword is matched against the last
        // one.
        std::vector<block> blocks;
        for (;;) {
            while (peek().kind == LX_NEWLINE) i++;
            const lex_tok& t = peek();
            // Reported at the script's own first line, since the end of the file would not tell
            // which script was left open.
            if (t.kind == LX_EOF) return fail_at(head, "script without endscript");
            std::string kw = t.kind == LX_IDENT ? keyword_of(t.text) : "";
            size_t n = 0;
            // The line mark comes before each statement, endscript included. Blank lines were
            // skipped above and leave no bytes.
            out->push_back(QB_TOK_EOL);
            if (kw == "endscript") {
                if (!blocks.empty()) return fail_open(blocks.back());
                i++;
                out->push_back(QB_TOK_END_SCRIPT);
                return expect_line_end();
            } else if (kw == "if") {
                i++;
                out->push_back(QB_TOK_FAST_IF);
                // Taken after the code byte was written, so out->size() is the position of the
                // first of the two placeholder bytes that follow.
                blocks.push_back({QB_TOK_FAST_IF, t.line, t.col, out->size(), 0});
                out->push_back(0);
                out->push_back(0);
                if (!line_items(out, &n)) return false;
                // A bare "if" would otherwise leave a branch token with nothing to test.
                if (!n) return fail_at(peek(), "if needs a condition");
            } else if (kw == "else") {
                if (blocks.empty() || blocks.back().kind != QB_TOK_FAST_IF) return fail_at(t, "else without if");
                i++;
                out->push_back(QB_TOK_FAST_ELSE);
                block& b = blocks.back();
                // The same entry goes on as an else block, so a following endif knows which of the
                // two fields is still to be filled.
                b.kind = QB_TOK_FAST_ELSE;
                b.else_field = out->size();
                out->push_back(0);
                out->push_back(0);
                // Patched after the else's own field is in place, so the offset leads to the first
                // byte of the else part. With the if field at 5 and the else code at 20, the size
                // is now 23 and 18 is stored.
                if (!patch16(out, b.if_field, out->size())) return fail_at(t, "if branch longer than 65535 bytes");
                if (!expect_line_end()) return false;
            } else if (kw == "endif") {
                if (blocks.empty() || blocks.back().kind == QB_TOK_BEGIN) return fail_at(t, "endif without if");
                i++;
                out->push_back(QB_TOK_END_IF);
                // A copy, because pop_back ends the life of the entry a reference would name.
                block b = blocks.back();
                blocks.pop_back();
                // With an else present the if field is already filled and the else field is what
                // remains. Either way the target is the byte after QB_TOK_END_IF.
                size_t field = b.kind == QB_TOK_FAST_ELSE ? b.else_field : b.if_field;
                if (!patch16(out, field, out->size())) return fail_at(t, "if block longer than 65535 bytes");
                if (!expect_line_end()) return false;
            } else if (kw == "begin") {
                i++;
                out->push_back(QB_TOK_BEGIN);
                // Loops carry no offset, so both positions are 0 and are not read.
                blocks.push_back({QB_TOK_BEGIN, t.line, t.col, 0, 0});
                if (!expect_line_end()) return false;
            } else if (kw == "repeat") {
                if (blocks.empty() || blocks.back().kind != QB_TOK_BEGIN) {
                    // An if left open inside the loop is the real cause here, so it is reported at
                    // its own line instead of blaming the repeat.
                    if (!blocks.empty()) return fail_open(blocks.back());
                    return fail_at(t, "repeat without begin");
                }
                blocks.pop_back();
                i++;
                out->push_back(QB_TOK_REPEAT);
                // The item count is not checked: a bare "repeat" is accepted, as is one followed
                // by a count. A bare "return" is treated alike.
                if (!line_items(out, &n)) return false;
            } else if (kw == "break") {
                bool in_loop = false;
                // Looks through all open blocks, not just the innermost, because a break usually
                // stands in an if within the loop.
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
                // Stops at the next definition when an endscript was forgotten, instead of
                // encoding it as part of this body.
                return fail_at(t, "'" + t.text + "' inside a script (missing endscript?)");
            } else {
                // Calls, assignments and other lines are encoded token by token; apart from
                // brackets and ':' or '.' chains, their grammar is not checked.
                if (!line_items(out, &n)) return false;
            }
        }
    }

    // Uses the position saved in the block, so the message points at the opening keyword and not
    // at where the mismatch was noticed.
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
        // Limits the recursion through nested structs and arrays. Top-level values have depth 0
        // and each nesting adds one, so depth QB_MAX_DEPTH itself is still allowed.
        if (depth > QB_MAX_DEPTH) return fail_at(t, "values nested too deep");
        std::string why;
        switch (t.kind) {
        case LX_INT:
            v->type = QB_TYPE_INT;
            v->word = t.word;
            i++;
            return true;
        case LX_FLOAT:
            v->type = QB_TYPE_FLOAT;
            v->word = t.word;
            i++;
            return true;
        case LX_STRING:
            v->type = QB_TYPE_STRING;
            v->text = t.text;
            i++;
            return true;
        case LX_LSTRING:
        case LX_WSTRING:
            v->type = t.kind == LX_LSTRING ? QB_TYPE_LOCALSTRING : QB_TYPE_WSTRING;
            v->text = t.text;
            // Both forms are kept, the UTF-8 text and its units; text that cannot be expressed in
            // 16-bit units fails at this token.
            if (!utf8_to_units(t.text, &v->units, &why)) return fail_at(t, why);
            i++;
            return true;
        case LX_KEY:
            v->type = QB_TYPE_NAME;
            v->word = t.word;
            i++;
            return true;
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
                    // Commas are optional separators: runs of them, and leading or trailing ones,
                    // are skipped before this test, so {a = 1,, b = 2,} holds two items.
                    if (is_punct(peek(), "}")) {
                        i++;
                        return true;
                    }
                    if (peek().kind == LX_EOF) return fail_at(t, "'{' is not closed");
                    qbc_item item;
                    // The '=' after it decides what a name means: {x = 1 y} holds x with value 1,
                    // then an unnamed item whose value is the name y.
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
                    if (is_punct(peek(), "]")) {
                        i++;
                        return true;
                    }
                    if (peek().kind == LX_EOF) return fail_at(t, "'[' is not closed");
                    const lex_tok& at = peek();
                    qbc_value e;
                    if (!value(&e, depth + 1)) return false;
                    // The first element sets the type and later ones must match it, without
                    // conversion: [1, 2.5] is refused as an integer and a float. For nested arrays
                    // and structs the type code alone is compared, not their contents.
                    if (!v->elems.empty() && e.type != v->elem_type)
                        return fail_at(at, std::string("array elements must have one type (") +
                                               qb_type_name(v->elem_type) + " and " + qb_type_name(e.type) + ")");
                    v->elem_type = e.type;
                    v->elems.push_back(std::move(e));
                }
            }
            return fail_at(t, "expected a value, found " + describe(t));
        default: return fail_at(t, "expected a value, found " + describe(t));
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
                // A number and a name both carry their 32 bits in word, so either can serve
                // directly as the key.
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
                // Parameters on the script line are encoded by the same routine as statements and
                // open the body. Without parameters or statements the body is just QB_TOK_EOL and
                // QB_TOK_END_SCRIPT.
                if (!line_items(&sym.value.body, &n)) return false;
                // The script keyword's token is passed on so that a missing endscript can be
                // reported there.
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
            // Scripts and other globals share one set of keys, so a script and a value of the same
            // name collide. Keys are compared, not spellings.
            for (const qbc_symbol& s : u->symbols)
                if (s.key == sym.key) {
                    return fail_at(t, qb_key_text(sym.key) + " is already defined on line " + std::to_string(s.line));
                }
            u->symbols.push_back(std::move(sym));
        }
    }
};

}  // namespace

// Clears both results first, then reads all tokens before parsing. A lexical error anywhere is
// therefore reported ahead of a grammar error on an earlier line. After a failure, out may hold
// the symbols completed before the error.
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
        // The LX_EOF token is stored before the loop ends, because peek and the parsing loops rely
        // on it as the last token.
        ps.toks.push_back(t);
        if (t.kind == LX_EOF) break;
    }
    return ps.unit(out) ? 0 : -1;
}

// With a name, picks the script of that key; without one, the unit must hold exactly one script.
// On failure body is left as it was.
int qbc_script_body(const qbc_unit& u, const char* name, std::vector<uint8_t>* body, std::string* err) {
    const qbc_symbol* found = nullptr;
    int scripts = 0;
    uint32_t key = name ? qb_key(name) : 0;
    uint32_t literal;
    // A name that is itself a key literal stands for that key, which replaces the hash of its
    // characters.
    if (name && qb_key_literal(name, strlen(name), &literal)) key = literal;
    for (const qbc_symbol& s : u.symbols) {
        // Values of other types are passed over, so naming a plain global ends in "no script
        // named".
        if (s.value.type != QB_TYPE_SCRIPT) continue;
        scripts++;
        if (!name || s.key == key) found = &s;
    }
    if (name && !found) {
        *err = std::string("no script named ") + name;
        return -1;
    }
    // A count of exactly 1 also guarantees that found is set before it is used below.
    if (!name && scripts != 1) {
        *err = scripts ? "the source holds several scripts: name one" : "the source holds no script";
        return -1;
    }
    *body = found->value.body;
    return 0;
}
