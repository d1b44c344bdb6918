// gqb_vm.cpp - script instances and the interpreter of compiled QB bytes: calls of
// scripts and CFunctions with inline parameters, expressions, if / else, loops, return,
// waits; the script call / start entries, spawn-script-now and the built-in CFunctions.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <unordered_set>

#include "gqb_internal.h"

namespace {

// A borrowed word belongs to a structure, array or global and may be used until that owner
// changes. An owned one has to end in exactly one place: store, an array or drop. Copying a val
// does not copy its payload, so just one of the copies may be dropped.
struct val {
    uint8_t type = 0;  // QB_TYPE_*, 0: no value
    uint32_t word = 0;
    bool owned = false;  // word is a payload made here: freed unless stored
};

// b points at the first byte of a script body in guest memory and pc counts from there. The cursor
// is a working copy: a frame moves on when pc is written back to it.
struct cur {
    const uint8_t* b;
    uint32_t size, pc;
};

// State of one stretch of execution, from run_instance being entered until the instance waits,
// ends or fails. The registers in c are reused for the calls made on the way, and a non-empty err
// ends the main loop.
struct run {
    gqb_instance* in;
    ps3mod_ctx c;
    uint32_t steps = 0;
    std::string err;
    uint32_t err_pc = 0;
    bool stop_logic = false;  // a call's parameters end at and / or (inside a condition)
};

std::unordered_set<uint32_t> g_unknown_logged;  // keys of calls of unknown names already logged

// Little-endian words of the compiled QB bytes.
uint32_t read_le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t read_le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
float as_float(uint32_t w) {
    float f;
    memcpy(&f, &w, 4);
    return f;
}
uint32_t float_bits(float f) {
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
}

// Keeps the first error, with its offset, and ignores later ones, so a message from deep in the
// parser is not replaced while its callers unwind. It returns false so that callers can pass it
// straight on.
bool fail(run& R, const cur& k, const char* fmt, ...) {
    if (!R.err.empty()) return false;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    R.err = buf;
    R.err_pc = k.pc;
    return false;
}

// Leaves v without a value, so a second drop does nothing.
void drop(val& v) {
    if (v.owned) gqb_value_free(v.type, v.word, 1);
    v = val();
}

// Stores v in s under name (adopting an owned payload, copying a borrowed one).
bool store(uint32_t s, uint32_t name, val& v) {
    int rc = v.owned ? gqb_struct_put(s, name, v.type, v.word) : gqb_struct_put_copy(s, name, v.type, v.word);
    // On failure the payload is freed here; in both cases v is empty afterwards and the caller has
    // nothing left to clean up.
    if (rc != 0) drop(v);
    v = val();
    return rc == 0;
}

// Sizes of the tokens whose code alone gives their size (0: unknown or sized by its operand).
struct fixed_sizes {
    // Filled once by asking qb_token_size about a buffer that holds just the token code, with zero
    // operand bytes. Text and checksum tokens are left at 0 since their size depends on the bytes
    // that follow, and so are codes that are not in the table.
    uint8_t n[256] = {};
    fixed_sizes() {
        for (const qb_token_info& t : qb_token_table)
            if (t.operand != QB_OPND_TEXT && t.operand != QB_OPND_CHECKSUM) {
                uint8_t b[16] = {t.code};
                n[t.code] = (uint8_t)qb_token_size(b, sizeof b);
            }
    }
};
const fixed_sizes g_fixed;

// Size of the token at the cursor by its operand, or 0 with an error.
__attribute__((noinline)) uint32_t token_sized(run& R, cur& k) {
    if (k.pc >= k.size) return fail(R, k, "runs past the end of the body"), 0;
    long n = qb_token_size(k.b + k.pc, k.size - k.pc);
    if (n == QB_TOKEN_UNKNOWN) return fail(R, k, "unknown token 0x%02X", k.b[k.pc]), 0;
    if (n < 0) return fail(R, k, "truncated operand of token 0x%02X", k.b[k.pc]), 0;
    R.steps++;
    return (uint32_t)n;
}

// Size of the token at the cursor, or 0 with an error.
inline uint32_t token(run& R, cur& k) {
    if (k.pc < k.size) {
        uint32_t f = g_fixed.n[k.b[k.pc]];
        if (f && f <= k.size - k.pc) {
            R.steps++;
            return f;
        }
    }
    return token_sized(R, k);
}

// The end of the script counts as a line end too, so a last line without an end-of-line token
// still finishes its statement.
bool line_end(uint8_t code) { return code == QB_TOK_EOL || code == QB_TOK_EOL_NUMBER || code == QB_TOK_END_SCRIPT; }

// Fetch this again after anything that may push or pop a frame: a script call makes another frame
// the top one, and a return removes it.
gqb_frame& top(run& R) { return R.in->frames.back(); }

bool parse_value(run& R, cur& k, val* out, int depth);
bool parse_expr(run& R, cur& k, val* out, int depth);
bool parse_items(run& R, cur& k, uint32_t s, uint8_t until, int depth);

// 16-bit big-endian units of bytes (a local string) or of big-endian units (a wide string).
uint32_t units_new(const uint8_t* p, uint32_t n, bool wide) {
    uint32_t count = wide ? n / 2 : n;
    std::vector<uint8_t> b(2 * count + 2, 0);
    for (uint32_t i = 0; i < count; i++) {
        if (wide) {
            b[2 * i] = p[2 * i];
            b[2 * i + 1] = p[2 * i + 1];
        } else {
            b[2 * i + 1] = p[i];
        }
    }
    // reuse the text allocator for an owned block of the right size
    uint32_t a = gqb_string_new((const char*)b.data(), b.size() - 1);
    return a;
}

// Value of a parameter of the running script (borrowed), or no value.
val argument(run& R, uint32_t key) {
    val v;
    uint32_t t, w;
    if (gqb_member_find(top(R).params, key, &t, &w)) v = {(uint8_t)t, w, false};
    return v;
}

bool array_of(run& R, cur& k, std::vector<val>& elems, val* out);

// Starts behind the opening bracket and consumes the closing one. Commas and line ends just
// separate. The collected elements are owned or plain words, so a failure can drop them all and a
// success hands them to array_of.
bool parse_array(run& R, cur& k, val* out, int depth) {
    std::vector<val> elems;
    bool ok = true;
    for (;;) {
        if (!token(R, k)) {
            ok = false;
            break;
        }
        uint8_t code = k.b[k.pc];
        if (code == QB_TOK_ARRAY_END) {
            k.pc++;
            break;
        }
        if (code == QB_TOK_COMMA || code == QB_TOK_EOL) {
            k.pc++;
            continue;
        }
        if (code == QB_TOK_EOL_NUMBER) {
            // The code byte and its four-byte line number.
            k.pc += 5;
            continue;
        }
        val v;
        if (!parse_value(R, k, &v, depth + 1)) {
            ok = false;
            break;
        }
        // An element without a value, such as an argument that was not passed, is left out: [1 <x>
        // 2] without x becomes an array of two.
        if (!v.type) continue;
        // The element type is stored once for the whole array, so the first element fixes it.
        if (!elems.empty() && v.type != elems[0].type) {
            ok = fail(R, k, "array of mixed types (%s and %s)", qb_type_name(elems[0].type), qb_type_name(v.type));
            drop(v);
            break;
        }
        if (elems.size() >= QB_MAX_ELEMENTS) {
            drop(v);
            ok = fail(R, k, "array of more than %u elements", QB_MAX_ELEMENTS);
            break;
        }
        // a borrowed payload becomes the array's own
        if (!v.owned && qb_type_is_pointer(v.type)) v = {v.type, gqb_value_copy(v.type, v.word, 1), true};
        elems.push_back(v);
    }
    if (!ok) {
        for (val& v : elems) drop(v);
        return false;
    }
    return array_of(R, k, elems, out);
}

// An owned array of the elements (each owned by it from now on).
bool array_of(run& R, cur& k, std::vector<val>& elems, val* out) {
    uint32_t n = (uint32_t)elems.size();
    std::vector<uint8_t> blk(12 + (n > 1 ? 4 * n : 0), 0);
    uint32_t a = gqb_string_new((const char*)blk.data(), blk.size() - 1);  // owned block of that size
    if (!a) {
        for (val& v : elems) drop(v);
        return fail(R, k, "guest heap full");
    }
    // Same layout as in gqb_value_copy: one element inline at +8, more in a run at +12 of the same
    // block, which gqb_value_free relies on. An empty array gets element type 0.
    gm_write_u32(a, qb_array_info(n ? (uint32_t)elems[0].type : 0));
    gm_write_u32(a + 4, n);
    if (n == 1) gm_write_u32(a + 8, elems[0].word);
    else if (n > 1) {
        gm_write_u32(a + 8, a + 12);
        for (uint32_t i = 0; i < n; i++) gm_write_u32(a + 12 + 4 * i, elems[i].word);
    }
    *out = {QB_TYPE_ARRAY, a, true};
    return true;
}

// One value: a literal, <arg>, $global, { }, [ ], ( expr ), a name; then any .member.
bool parse_value(run& R, cur& k, val* out, int depth) {
    *out = val();
    if (depth > QB_MAX_DEPTH) return fail(R, k, "values nested too deep");
    uint32_t n = token(R, k);
    if (!n) return false;
    const uint8_t* p = k.b + k.pc;
    switch (p[0]) {
    case QB_TOK_INTEGER:
    case QB_TOK_HEX_INTEGER:
        *out = {QB_TYPE_INT, read_le32(p + 1), false};
        k.pc += n;
        break;
    case QB_TOK_FLOAT:
        *out = {QB_TYPE_FLOAT, read_le32(p + 1), false};
        k.pc += n;
        break;
    case QB_TOK_NAME:
        *out = {QB_TYPE_NAME, read_le32(p + 1), false};
        k.pc += n;
        break;
    case QB_TOK_STRING: {
        uint32_t len = read_le32(p + 1);
        // The stored length counts the terminator, so at most len - 1 bytes are taken, and fewer
        // when a 0 comes earlier. A length of 6 around a five-letter text gives 5.
        uint32_t a = gqb_string_new((const char*)p + 5, len ? strnlen((const char*)p + 5, len - 1) : 0);
        if (!a) return fail(R, k, "guest heap full");
        *out = {QB_TYPE_STRING, a, true};
        k.pc += n;
        break;
    }
    case QB_TOK_LOCAL_STRING:
    case QB_TOK_WIDE_STRING: {
        bool wide = p[0] == QB_TOK_WIDE_STRING;
        uint32_t len = read_le32(p + 1);
        // Takes the terminator off the length: one byte for a local string, two for a wide one. A
        // wide length of 8 leaves 6 bytes, that is 3 units. A length too short for a terminator
        // counts as an empty text.
        uint32_t body = len >= (wide ? 2u : 1u) ? len - (wide ? 2 : 1) : 0;
        uint32_t a = units_new(p + 5, body, wide);
        if (!a) return fail(R, k, "guest heap full");
        *out = {(uint8_t)(wide ? QB_TYPE_WSTRING : QB_TYPE_LOCALSTRING), a, true};
        k.pc += n;
        break;
    }
    case QB_TOK_VECTOR:
    case QB_TOK_PAIR: {
        int cnt = p[0] == QB_TOK_VECTOR ? 3 : 2;
        float f[3] = {0, 0, 0};
        for (int i = 0; i < cnt; i++) f[i] = as_float(read_le32(p + 1 + 4 * i));
        uint32_t a = gqb_floats_new(f, cnt);
        if (!a) return fail(R, k, "guest heap full");
        *out = {(uint8_t)(cnt == 3 ? QB_TYPE_VECTOR : QB_TYPE_PAIR), a, true};
        k.pc += n;
        break;
    }
    case QB_TOK_ARGUMENT:
    case QB_TOK_GLOBAL: {
        // The marker and the name behind it are two tokens. An unknown name is not an error: the
        // value keeps type 0, and the callers leave such an item out or treat it as missing.
        bool arg = p[0] == QB_TOK_ARGUMENT;
        k.pc += n;
        uint32_t m = token(R, k);
        if (!m) return false;
        if (k.b[k.pc] != QB_TOK_NAME) return fail(R, k, "%s without a name", arg ? "argument" : "global reference");
        uint32_t key = read_le32(k.b + k.pc + 1);
        k.pc += m;
        // fields one by one: the value is read back soon, wider than it would have been written
        uint32_t t = 0, w = 0;
        if (arg) {
            if (!gqb_member_find(top(R).params, key, &t, &w)) t = w = 0;
        } else {
            uint8_t et;
            uint32_t ew;
            if (gqb_symbol(key, &et, &ew)) {
                t = et;
                // Scripts, CFunctions and members are represented by their key, not by the word of
                // the symbol table.
                w = (t == QB_TYPE_SCRIPT || t == QB_TYPE_CFUNC || t == QB_TYPE_MEMBER) ? key : ew;
            }
        }
        out->type = (uint8_t)t;
        out->word = w;
        out->owned = false;
        break;
    }
    case QB_TOK_STRUCT_START: {
        k.pc += n;
        uint32_t s = gqb_struct_new();
        if (!s) return fail(R, k, "guest heap full");
        // The structure is filled directly and is still ours until it is put into out, so a failed
        // item list has to free it together with the members stored so far.
        if (!parse_items(R, k, s, QB_TOK_STRUCT_END, depth + 1)) {
            gqb_struct_free(s);
            return false;
        }
        *out = {QB_TYPE_STRUCT, s, true};
        break;
    }
    case QB_TOK_ARRAY_START:
        k.pc += n;
        if (!parse_array(R, k, out, depth)) return false;
        break;
    case QB_TOK_OPEN_PAREN: {
        k.pc += n;
        // Parentheses are the one way from a value back to a full expression, which is why
        // operators in parameter lists must stand inside them.
        if (!parse_expr(R, k, out, depth + 1)) return false;
        uint32_t m = token(R, k);
        if (!m || k.b[k.pc] != QB_TOK_CLOSE_PAREN) {
            drop(*out);
            return m ? fail(R, k, "expected ')'") : false;
        }
        k.pc += m;
        break;
    }
    default: return fail(R, k, "unexpected token 0x%02X in a value", p[0]);
    }
    // <a>.b.c
    while (k.pc < k.size && k.b[k.pc] == QB_TOK_DOT) {
        k.pc++;
        uint32_t m = token(R, k);
        if (!m || k.b[k.pc] != QB_TOK_NAME) {
            drop(*out);
            return m ? fail(R, k, "'.' without a member name") : false;
        }
        uint32_t key = read_le32(k.b + k.pc + 1);
        k.pc += m;
        // Stays without a value when the left side is no structure or has no such member, so a
        // longer path through it ends the same way instead of failing.
        val member;
        uint32_t t, w;
        if (out->type == QB_TYPE_STRUCT && gqb_member_find(out->word, key, &t, &w)) {
            member = {(uint8_t)t, w, false};
            // An owned parent is dropped right below and takes its members along, so the member is
            // copied first. With a borrowed parent the member can stay borrowed.
            if (out->owned) member = {(uint8_t)t, gqb_value_copy((uint8_t)t, w, 1), qb_type_is_pointer((uint8_t)t)};
        }
        drop(*out);
        *out = member;
    }
    return true;
}

// ---- expressions ----------------------------------------------------------------

bool is_number(const val& v) { return v.type == QB_TYPE_INT || v.type == QB_TYPE_FLOAT; }
// A double holds each 32-bit integer exactly, so comparing an integer with a float loses nothing
// on the integer side.
double number(const val& v) { return v.type == QB_TYPE_INT ? (double)(int32_t)v.word : (double)as_float(v.word); }
// False are a missing value, the integer 0, the float 0 and the name key 0. Texts, arrays and
// structures count as true, empty ones included.
bool truth(const val& v) {
    if (v.type == QB_TYPE_INT) return v.word != 0;
    if (v.type == QB_TYPE_FLOAT) return as_float(v.word) != 0.0f;
    return v.type != 0 && !(v.type == QB_TYPE_NAME && v.word == 0);
}
val boolean(bool b) { return {QB_TYPE_INT, b ? 1u : 0u, false}; }

// Numbers compare by value, so the integer 1 equals the float 1.0. A missing value equals nothing,
// not even another missing one. Strings compare by text; the remaining types compare by word,
// which for a payload is its address.
bool equal(const val& a, const val& b) {
    if (is_number(a) && is_number(b)) return number(a) == number(b);
    if (a.type != b.type || !a.type) return false;
    if (a.type == QB_TYPE_STRING) return gm_read_string(a.word, QB_MAX_TEXT) == gm_read_string(b.word, QB_MAX_TEXT);
    return a.word == b.word;
}

// A look at the next code that neither counts a step nor checks the operand; 0xFF stands for the
// end of the body.
uint8_t peek(const cur& k) { return k.pc < k.size ? k.b[k.pc] : 0xFF; }

// Signs and nots are applied here before a binary operator is looked at, so -a * b is (-a) * b.
// The recursion handles chains of them, and its depth is limited because each one costs a level of
// the host stack.
bool parse_unary(run& R, cur& k, val* out, int depth) {
    uint8_t c = peek(k);
    if (c == QB_TOK_NOT || c == QB_TOK_MINUS) {
        if (depth > QB_MAX_DEPTH * 4) return fail(R, k, "expression nested too deep");
        if (!token(R, k)) return false;
        k.pc++;
        val v;
        if (!parse_unary(R, k, &v, depth + 1)) return false;
        if (c == QB_TOK_NOT) *out = boolean(!truth(v));
        else if (v.type == QB_TYPE_INT) *out = {QB_TYPE_INT, (uint32_t) - (int64_t)(int32_t)v.word, false};
        else if (v.type == QB_TYPE_FLOAT) *out = {QB_TYPE_FLOAT, float_bits(-as_float(v.word)), false};
        else {
            fail(R, k, "'-' of a %s", v.type ? qb_type_name(v.type) : "missing value");
            drop(v);
            return false;
        }
        drop(v);
        return true;
    }
    return parse_value(R, k, out, depth);
}

// Computes a new value and leaves a and b for parse_level to drop, on success and on failure. The
// result therefore must not share a payload with either operand.
bool arith(run& R, cur& k, uint8_t op, val& a, val& b, val* out) {
    if (op == QB_TOK_ADD && a.type == QB_TYPE_STRING && b.type == QB_TYPE_STRING) {
        std::string s = gm_read_string(a.word, QB_MAX_TEXT) + gm_read_string(b.word, QB_MAX_TEXT);
        uint32_t w = gqb_string_new(s.data(), s.size());
        if (!w) return fail(R, k, "guest heap full");
        *out = {QB_TYPE_STRING, w, true};
        return true;
    }
    if (op == QB_TOK_ADD && a.type == QB_TYPE_ARRAY && b.type == QB_TYPE_ARRAY) {
        // the elements of both, copied; an empty side takes the other's element type
        qb_array x{}, y{};
        game_qb_array(a.word, &x);
        game_qb_array(b.word, &y);
        if (x.count && y.count && x.elem_type != y.elem_type)
            return fail(R, k, "'+' of arrays of %s and %s", qb_type_name(x.elem_type), qb_type_name(y.elem_type));
        // Added in 64 bits so that two large counts cannot wrap around below the limit.
        if ((uint64_t)x.count + y.count > QB_MAX_ELEMENTS)
            return fail(R, k, "array of more than %u elements", QB_MAX_ELEMENTS);
        std::vector<val> elems;
        for (const qb_array* s : {&x, &y})
            for (uint32_t i = 0; i < s->count; i++) {
                uint8_t t = (uint8_t)s->elem_type;
                uint32_t w = game_qb_array_element(s, i);
                // Pointer elements are copied because both operands may be dropped right after the
                // operation; plain words can be taken as they are.
                elems.push_back(qb_type_is_pointer(t) ? val{t, gqb_value_copy(t, w, 1), true} : val{t, w, false});
            }
        return array_of(R, k, elems, out);
    }
    if (!is_number(a) || !is_number(b))
        return fail(R, k, "arithmetic on a %s and a %s", a.type ? qb_type_name(a.type) : "missing value",
                    b.type ? qb_type_name(b.type) : "missing value");
    if (a.type == QB_TYPE_INT && b.type == QB_TYPE_INT) {
        // Calculated in 64 bits and cut to 32, so an overflow wraps: 2147483647 + 1 becomes the
        // bit pattern 0x80000000. Division drops the fraction: 7 / 2 is 3 and -7 / 2 is -3.
        int64_t x = (int32_t)a.word, y = (int32_t)b.word, z = 0;
        switch (op) {
        case QB_TOK_ADD: z = x + y; break;
        case QB_TOK_MINUS: z = x - y; break;
        case QB_TOK_MULTIPLY: z = x * y; break;
        default:
            if (y == 0) return fail(R, k, "division by zero");
            z = (x == INT32_MIN && y == -1) ? x : x / y;
        }
        *out = {QB_TYPE_INT, (uint32_t)z, false};
        return true;
    }
    // Reached when at least one side is a float. The work is done in double and the result
    // narrowed to the 32 bits that a value word holds.
    double x = number(a), y = number(b), z;
    switch (op) {
    case QB_TOK_ADD: z = x + y; break;
    case QB_TOK_MINUS: z = x - y; break;
    case QB_TOK_MULTIPLY: z = x * y; break;
    default:
        if (y == 0) return fail(R, k, "division by zero");
        z = x / y;
    }
    *out = {QB_TYPE_FLOAT, float_bits((float)z), false};
    return true;
}

// Binary levels: 0 or, 1 and, 2 comparison, 3 + -, 4 * /.
int level_of(uint8_t c) {
    switch (c) {
    case QB_TOK_OR: return 0;
    case QB_TOK_AND: return 1;
    case QB_TOK_EQUALS:
    case QB_TOK_SAME_AS:
    case QB_TOK_NOT_EQUAL:
    case QB_TOK_LESS:
    case QB_TOK_LESS_EQUAL:
    case QB_TOK_GREATER:
    case QB_TOK_GREATER_EQUAL: return 2;
    case QB_TOK_ADD:
    case QB_TOK_MINUS: return 3;
    case QB_TOK_MULTIPLY:
    case QB_TOK_DIVIDE: return 4;
    }
    return -1;
}

// Operators of this level and above, left to right, each taking the operators above it
// first. depth counts as if every level down to the operand were a call of its own.
bool parse_level(run& R, cur& k, val* out, int level, int depth) {
    if (depth + (5 - level) > QB_MAX_DEPTH * 4) return fail(R, k, "expression nested too deep");
    val a;
    if (!parse_unary(R, k, &a, depth + (5 - level))) return false;
    for (int lv; (lv = level_of(peek(k))) >= level;) {
        uint8_t op = peek(k);
        if (!token(R, k)) {
            drop(a);
            return false;
        }
        k.pc++;
        val b, c;
        // Starting one level above the operator makes operators of equal rank group to the left.
        // The right side is parsed even when the left already decides an and / or, since the
        // cursor has to get past it.
        if (!parse_level(R, k, &b, lv + 1, depth + (lv + 1 - level))) {
            drop(a);
            return false;
        }
        bool ok = true;
        if (lv == 0) c = boolean(truth(a) || truth(b));
        else if (lv == 1) c = boolean(truth(a) && truth(b));
        else if (lv == 2) {
            if (op == QB_TOK_EQUALS || op == QB_TOK_SAME_AS) c = boolean(equal(a, b));
            else if (op == QB_TOK_NOT_EQUAL) c = boolean(!equal(a, b));
            else if (!is_number(a) || !is_number(b))
                ok = fail(R, k, "comparison of a %s and a %s", a.type ? qb_type_name(a.type) : "missing value",
                          b.type ? qb_type_name(b.type) : "missing value");
            else {
                double x = number(a), y = number(b);
                c = boolean(op == QB_TOK_LESS         ? x < y
                            : op == QB_TOK_LESS_EQUAL ? x <= y
                            : op == QB_TOK_GREATER    ? x > y
                                                      : x >= y);
            }
        } else ok = arith(R, k, op, a, b, &c);
        // Both operands are finished with: c is a plain word or a payload of its own. When the
        // operation failed, c holds nothing and needs no drop.
        drop(a);
        drop(b);
        if (!ok) return false;
        a = c;
    }
    *out = a;
    return true;
}

bool parse_expr(run& R, cur& k, val* out, int depth) { return parse_level(R, k, out, 0, depth); }

// ---- parameter lists ----------------------------------------------------------------

// Items up to until (QB_TOK_STRUCT_END, consumed) or, for until = 0, the end of the line
// (left at the cursor). An unnamed structure is merged into s.
bool parse_items(run& R, cur& k, uint32_t s, uint8_t until, int depth) {
    for (;;) {
        uint32_t n = token(R, k);
        if (!n) return false;
        uint8_t code = k.b[k.pc];
        if (until && code == until) {
            k.pc += n;
            return true;
        }
        if (!until && (line_end(code) || (R.stop_logic && (code == QB_TOK_AND || code == QB_TOK_OR)))) {
            // The token is left for the caller, who will measure and count it again, so the step
            // counted here is taken back.
            R.steps--;
            return true;
        }
        if (code == QB_TOK_COMMA || (until && (code == QB_TOK_EOL || code == QB_TOK_EOL_NUMBER))) {
            k.pc += n;
            continue;
        }
        if (code == QB_TOK_ALL_ARGS) {
            k.pc += n;
            // Copies in the parameters of the running script, so the call it makes cannot change
            // them through this structure.
            gqb_struct_merge(s, top(R).params, false);
            continue;
        }
        if (code == QB_TOK_NAME) {
            uint32_t key = read_le32(k.b + k.pc + 1);
            k.pc += n;
            if (peek(k) == QB_TOK_EQUALS) {
                if (!token(R, k)) return false;
                k.pc++;
                val v;
                if (!parse_value(R, k, &v, depth + 1)) return false;
                // A name whose value is missing is not stored, so the script called sees the
                // parameter as not given and can use its default.
                if (v.type && !store(s, key, v)) return fail(R, k, "guest heap full");
            } else if (peek(k) != QB_TOK_DOT) {
                // A bare name becomes an unnamed member of type name, the form in which flags
                // travel.
                if (gqb_struct_put(s, 0, QB_TYPE_NAME, key) != 0) return fail(R, k, "guest heap full");
            } else {
                return fail(R, k, "'.' after a bare name");
            }
            continue;
        }
        if (level_of(code) >= 0) return fail(R, k, "unexpected token 0x%02X in parameters", code);
        val v;
        if (!parse_value(R, k, &v, depth + 1)) return false;
        if (v.type == QB_TYPE_STRUCT) {
            // The merge copies the members, so the structure itself can be dropped whether it was
            // owned or borrowed.
            gqb_struct_merge(s, v.word, false);
            drop(v);
        } else if (v.type && !store(s, 0, v)) {
            return fail(R, k, "guest heap full");
        }
    }
}

// Skips tokens to the end of the line (the cursor stops at the end-of-line token).
bool skip_line(run& R, cur& k) {
    for (;;) {
        uint32_t n = token(R, k);
        if (!n) return false;
        if (line_end(k.b[k.pc])) {
            R.steps--;
            return true;
        }
        k.pc += n;
    }
}

// ---- instances and frames -----------------------------------------------------------

void sync_instance(gqb_instance* in) {
    const gqb_frame* f = in->frames.empty() ? nullptr : &in->frames.back();
    const uint32_t at[3] = {GAME_QB_INSTANCE_PARAMS, GAME_QB_INSTANCE_OBJECT, GAME_QB_INSTANCE_SCRIPT_KEY};
    const uint32_t word[3] = {f ? f->params : 0, f ? f->object : 0, f ? f->key : 0};
    uint8_t* p = (uint8_t*)gm_ptr(in->addr, GAME_QB_INSTANCE_SIZE);
    for (int i = 0; i < 3; i++)
        if (p) put_be32(p + at[i], word[i]);
        else gm_write_u32(in->addr + at[i], word[i]);
}

// Pops the top frame; a return structure is merged into the new top frame's parameters.
void pop_frame(gqb_instance* in, uint32_t ret) {
    // Saved before pop_back destroys the frame, as the structure must be freed afterwards. The
    // merge makes copies, so ret still belongs to the caller.
    uint32_t params = in->frames.back().params;
    in->frames.pop_back();
    if (ret && !in->frames.empty()) gqb_struct_merge(in->frames.back().params, ret, false);
    gqb_struct_free(params);
    sync_instance(in);
}

// Frees the frames with their parameters, takes the instance out of the list, the address map and
// the lookup cache, and deletes it. in is dangling afterwards, so whoever ran an instance has to
// look it up again by address.
void end_instance(gqb_instance* in) {
    while (!in->frames.empty()) pop_frame(in, 0);
    g_gqb.by_addr.erase(in->addr);
    if (g_gqb.last_instance == in) g_gqb.last_instance = nullptr;
    for (size_t i = 0; i < g_gqb.instances.size(); i++)
        if (g_gqb.instances[i] == in) {
            g_gqb.instances.erase(g_gqb.instances.begin() + (long)i);
            break;
        }
    gm_write_u32(in->addr, 0);
    gm_free(in->addr);
    delete in;
}

// Body of QB_FN_SCRIPT_CALL and QB_FN_SCRIPT_START: (instance, key, record, params, object).
void push_frame_body(ps3mod_ctx* c, bool start) {
    uint32_t addr = (uint32_t)c->gpr[3], key = (uint32_t)c->gpr[4], rec = (uint32_t)c->gpr[5];
    uint32_t params = (uint32_t)c->gpr[6], object = (uint32_t)c->gpr[7];
    // Set to 0 after the arguments are read, so the early returns below answer failure on their
    // own.
    c->gpr[3] = 0;
    gqb_instance* in = gqb_instance_of(addr);
    // A start needs an instance without frames; a call adds a frame on top of those there are.
    if (!in || in->dead || (start && !in->frames.empty())) return;
    if (!qb_ptr_valid(rec)) {
        // Without a usable record the key is looked up, and the entry must be of type script. The
        // record holds the body size at +4 and the body from +12.
        uint32_t e = game_qb_find(key);
        rec = e && gm_read_u8(e + 2) == QB_TYPE_SCRIPT ? gm_read_u32(e + 12) : 0;
    }
    uint32_t size = qb_ptr_valid(rec) && gm_mapped(rec, 12) ? gm_read_u32(rec + 4) : 0;
    if (!size || !gm_mapped(rec + 12, size)) {
        host_logf(PS3MOD_LOG_WARN, "QB script call of %s: no script record", qb_key_text(key).c_str());
        return;
    }
    if (in->frames.size() >= GQB_MAX_FRAMES) {
        host_logf(PS3MOD_LOG_WARN, "QB script call of %s: more than %d calls deep (not called)",
                  qb_key_text(key).c_str(), GQB_MAX_FRAMES);
        return;
    }
    if (!qb_ptr_valid(params) || !gm_mapped(params, 8)) params = gqb_struct_new();
    if (!params) return;
    gqb_frame f;
    f.key = key;
    f.record = rec;
    f.body = rec + 12;
    f.size = size;
    f.pc = 0;
    f.params = params;
    f.object = object;
    in->frames.push_back(std::move(f));
    sync_instance(in);
    c->gpr[3] = 1;
}

void fn_script_call(ps3mod_ctx* c, void*) { push_frame_body(c, false); }
void fn_script_start(ps3mod_ctx* c, void*) { push_frame_body(c, true); }

// Calls fkey with the rest of the line as its parameters; *result its answer.
bool do_call(run& R, cur& k, uint32_t fkey, bool has_object, uint32_t object, bool* result) {
    *result = false;
    // The parameters are gathered first and belong to this function until a pushed frame takes
    // them; the other ways out free them.
    uint32_t s = gqb_struct_new();
    if (!s) return fail(R, k, "guest heap full");
    if (!parse_items(R, k, s, 0, 0)) {
        gqb_struct_free(s);
        return false;
    }
    // The resume point is saved before the call: a script called here gets its own frame, and this
    // one must go on behind the line once that frame is popped.
    top(R).pc = k.pc;
    g_gqb.stats.calls++;
    gqb_instance* in = R.in;
    uint8_t type;
    uint32_t value;
    gqb_symbol(fkey, &type, &value);
    if (type == QB_TYPE_CFUNC) {
        const uint8_t* d = (const uint8_t*)gm_ptr(value, 8);  // the descriptor: entry, TOC
        if (!d) {
            gqb_struct_free(s);
            return true;
        }
        // For a call on an object the instance shows that object just while the CFunction runs,
        // and then the old one again.
        uint32_t old = has_object ? gm_read_u32(in->addr + GAME_QB_INSTANCE_OBJECT) : 0;
        if (has_object) gm_write_u32(in->addr + GAME_QB_INSTANCE_OBJECT, object);
        // The descriptor gives the entry address and the TOC value, which goes into r2. The
        // CFunction gets the parameters in r3 and the instance in r4, and the lowest bit of its
        // answer is the result.
        R.c.gpr[2] = get_be32(d + 4);
        R.c.gpr[3] = s;
        R.c.gpr[4] = in->addr;
        *result = host_call(&R.c, get_be32(d), GAME_QB_RA_INTERP) & 1;
        if (has_object && !in->dead) gm_write_u32(in->addr + GAME_QB_INSTANCE_OBJECT, old);
        // The parameters are lent for the length of the call, so a CFunction that wants to keep
        // them has to copy them.
        gqb_struct_free(s);
        return true;
    }
    if (type == QB_TYPE_SCRIPT) {
        // The outcome is read from the number of frames. If one was added, it owns s and the call
        // counts as true, although none of the script has run yet; otherwise s is freed here.
        size_t before = in->frames.size();
        R.c.gpr[3] = in->addr;
        R.c.gpr[4] = fkey;
        R.c.gpr[5] = value;
        R.c.gpr[6] = s;
        R.c.gpr[7] = has_object ? object : top(R).object;
        host_call(&R.c, QB_FN_SCRIPT_CALL, GAME_QB_RA_INTERP);
        if (in->frames.size() > before) *result = true;
        else gqb_struct_free(s);
        return true;
    }
    gqb_struct_free(s);
    // insert tells whether the key is new, so an unknown name called in a loop is logged once
    // until the VM is reset.
    if (g_unknown_logged.insert(fkey).second)
        host_logf(PS3MOD_LOG_DETAIL, "QB script %s: %s is not a script or CFunction (call answers false)",
                  qb_key_text(top(R).key).c_str(), qb_key_text(fkey).c_str());
    return true;
}

// A statement that starts with a name or an argument: assignment, call, object call.
bool statement(run& R, cur& k, bool* result) {
    *result = false;
    uint32_t n = token(R, k);
    if (!n) return false;
    bool arg = k.b[k.pc] == QB_TOK_ARGUMENT;
    if (arg) {
        k.pc += n;
        if (!(n = token(R, k))) return false;
        if (k.b[k.pc] != QB_TOK_NAME) return fail(R, k, "argument without a name");
    }
    uint32_t key = read_le32(k.b + k.pc + 1);
    k.pc += n;
    uint8_t next = peek(k);
    if (next == QB_TOK_EQUALS) {
        token(R, k);
        k.pc++;
        val v;
        if (!parse_value(R, k, &v, 1)) return false;
        // Assignments go into the frame's parameters, which thus serve as its local variables and
        // are what <name> reads. Assigning a missing value leaves the old one in place.
        if (v.type && !store(top(R).params, key, v)) return fail(R, k, "guest heap full");
        if (!skip_line(R, k)) return false;
        top(R).pc = k.pc;
        *result = true;
        return true;
    }
    if (next == QB_TOK_COLON) {
        token(R, k);
        k.pc++;
        uint32_t object = key;
        // An argument before the colon supplies its integer or name as the object, and 0 when it
        // has another type or is missing. A bare name is the object key itself.
        if (arg) {
            val v = argument(R, key);
            object = v.type == QB_TYPE_INT || v.type == QB_TYPE_NAME ? v.word : 0;
        }
        if (!(n = token(R, k))) return false;
        if (k.b[k.pc] != QB_TOK_NAME) return fail(R, k, "':' without a function name");
        uint32_t fkey = read_le32(k.b + k.pc + 1);
        k.pc += n;
        return do_call(R, k, fkey, true, object, result);
    }
    if (arg) return fail(R, k, "argument at the start of a line");
    return do_call(R, k, key, false, 0, result);
}

// One operand of a fast-if condition: leading nots, then a call (up to and / or or the
// end of the line) or a comparison-level expression.
bool cond_operand(run& R, cur& k, size_t fi, bool* out) {
    int nots = 0;
    // The nots are taken off before the operand is parsed, so in a condition not <x> = 1 negates
    // the whole comparison, while inside parentheses parse_unary negates <x> alone.
    while (peek(k) == QB_TOK_NOT) {
        if (!token(R, k)) return false;
        k.pc++;
        nots++;
    }
    uint8_t c = peek(k);
    // An argument token takes 1 byte and the name behind it 5, so a colon at +6 marks a call on an
    // object. Other arguments start an expression.
    if (c == QB_TOK_NAME || (c == QB_TOK_ARGUMENT && k.pc + 6 < k.size && k.b[k.pc + 6] == QB_TOK_COLON)) {
        // An earlier operand that called a script has left a frame on top, and that frame has not
        // run. Another call would save its position and look up its arguments in the wrong frame,
        // so it is refused.
        if (R.in->frames.size() != fi + 1) return fail(R, k, "a script call in a condition must come last");
        R.stop_logic = true;
        bool ok = statement(R, k, out);
        R.stop_logic = false;
        if (!ok) return false;
    } else {
        val v;
        // Level 2 stops before and / or, which condition joins itself.
        if (!parse_level(R, k, &v, 2, 0)) return false;
        *out = truth(v);
        drop(v);
    }
    if (nots & 1) *out = !*out;
    return true;
}

// The condition of a fast if: operands joined by and / or (and binding tighter); every
// call in it is made. The frame at fi continues after the line.
bool condition(run& R, cur& k, size_t fi, bool* result) {
    // group is the and-chain being read, any tells whether an earlier chain was true. For false or
    // true and true, the or stores false in any and restarts group with true, the and keeps it
    // true, and the result is true.
    bool any = false, group;
    if (!cond_operand(R, k, fi, &group)) return false;
    while (peek(k) == QB_TOK_AND || peek(k) == QB_TOK_OR) {
        uint8_t op = peek(k);
        if (!token(R, k)) return false;
        k.pc++;
        bool b;
        if (!cond_operand(R, k, fi, &b)) return false;
        if (op == QB_TOK_AND) group = group && b;
        else {
            any = any || group;
            group = b;
        }
    }
    *result = any || group;
    if (!skip_line(R, k)) return false;
    // Addressed by index, because a script called in the condition may now be the top frame.
    R.in->frames[fi].pc = k.pc;
    return true;
}

// Jump target of the u16 / u32 offset at field; false when it leaves the body.
bool jump(run& R, cur& k, uint32_t field, uint32_t off) {
    // The offset counts from its own field, not from the token code: a field at 11 with an offset
    // of 20 leads to 31. The sum is made in 64 bits so that a large offset cannot wrap back into
    // the body.
    uint64_t t = (uint64_t)field + off;
    if (t >= k.size)
        return fail(R, k, "jump to offset %llu outside the body (%u bytes)", (unsigned long long)t, k.size);
    k.pc = (uint32_t)t;
    return true;
}

// Merges the default parameters (items before the first end of line) of a new frame.
bool defaults(run& R, cur& k) {
    gqb_frame& f = top(R);
    // Cleared first, so the main loop does not come back here for the same frame.
    f.fresh = false;
    if (k.pc < k.size && line_end(k.b[k.pc])) return true;
    uint32_t d = gqb_struct_new();
    if (!d) return fail(R, k, "guest heap full");
    bool ok = parse_items(R, k, d, 0, 0);
    // Only missing names are filled in, so what the caller passed wins. The defaults were parsed
    // with those passed parameters already visible through <name>.
    if (ok) gqb_struct_merge(top(R).params, d, true);
    gqb_struct_free(d);
    top(R).pc = k.pc;
    return ok;
}

// Runs the instance until it waits, ends, or fails (then it is stopped with a log line).
void run_instance(gqb_instance* in, const ps3mod_ctx* base) {
    // A CFunction may lead back to the instance that is calling it; the running flag keeps a
    // second loop from working on the same frames.
    if (in->running || in->dead) return;
    in->running = true;
    g_gqb.nest++;
    run R;
    R.in = in;
    R.c = *base;
    in->wait_pending = false;
    uint32_t max = g_gqb.opt.max_steps;
    uint8_t* mem = gm_base();
    while (!in->frames.empty() && !in->dead && R.err.empty()) {
        // Steps are tokens, counted over the frames of this stretch, so a loop without a wait is
        // stopped even if it keeps calling scripts.
        if (R.steps > max) {
            fail(R, {nullptr, 0, top(R).pc}, "more than %u instructions without a wait (runaway)", max);
            break;
        }
        gqb_frame& f = top(R);
        // Built anew for each statement, as the one before may have changed the top frame or its
        // pc.
        cur k{mem + f.body, f.size, f.pc};
        if (f.fresh) {
            if (!defaults(R, k)) break;
            continue;
        }
        uint32_t n = token(R, k);
        if (!n) break;
        uint8_t code = k.b[k.pc];
        bool result;
        switch (code) {
        case QB_TOK_EOL:
        case QB_TOK_EOL_NUMBER:
        case QB_TOK_END_IF: f.pc += n; break;
        case QB_TOK_END_SCRIPT: pop_frame(in, 0); break;
        case QB_TOK_FAST_IF: {
            uint32_t field = k.pc + 1, off = read_le16(k.b + field);
            // Worked out and checked before the condition runs, since the condition moves the
            // cursor. It counts from the offset field, as in jump.
            uint32_t target = field + off;
            if (target >= k.size) {
                fail(R, k, "jump to offset %u outside the body (%u bytes)", target, k.size);
                break;
            }
            k.pc += n;
            f.pc = k.pc;
            size_t fi = in->frames.size() - 1;  // a script call in the condition pushes a frame above it
            if (!condition(R, k, fi, &result)) break;
            // A true condition goes on behind its line. A script called there sits on top and runs
            // first; the frame at fi then continues at the place stored here.
            if (!result && fi < in->frames.size()) in->frames[fi].pc = target;
            break;
        }
        case QB_TOK_FAST_ELSE:
        case QB_TOK_SHORT_JUMP:
            // This else is reached after the true branch has run, and the jump leads past the
            // other branch.
            if (jump(R, k, k.pc + 1, read_le16(k.b + k.pc + 1))) f.pc = k.pc;
            break;
        case QB_TOK_JUMP:
            if (jump(R, k, k.pc + 1, read_le32(k.b + k.pc + 1))) f.pc = k.pc;
            break;
        case QB_TOK_BEGIN:
            if (f.loops.size() >= GQB_MAX_LOOPS) {
                fail(R, k, "more than %d loops open", GQB_MAX_LOOPS);
                break;
            }
            f.pc += n;
            // The loop starts behind the begin token. left is -2 until its repeat is met, then -1
            // for a loop without a count, or the number of passes still to come.
            f.loops.push_back({f.pc, -2});
            break;
        case QB_TOK_REPEAT: {
            if (f.loops.empty()) {
                fail(R, k, "repeat without begin");
                break;
            }
            k.pc += n;
            gqb_loop& L = f.loops.back();
            // The count is evaluated at the first arrival alone; later changes to its variables
            // have no effect, and skip_line passes over it.
            if (L.left == -2) {
                if (line_end(peek(k))) L.left = -1;
                else {
                    val v;
                    if (!parse_expr(R, k, &v, 0)) break;
                    if (!is_number(v)) {
                        drop(v);
                        fail(R, k, "repeat count is not a number");
                        break;
                    }
                    int64_t cnt = (int64_t)number(v);
                    // One pass is already done here. For a count of 3, left becomes 2 and the body
                    // runs twice more; a count of 0 or below still means the one pass made.
                    L.left = cnt > 1 ? cnt - 1 : 0;
                }
            }
            if (!skip_line(R, k)) break;
            if (L.left == -1) f.pc = L.start;
            else if (L.left > 0) {
                L.left--;
                f.pc = L.start;
            } else {
                f.loops.pop_back();
                f.pc = k.pc;
            }
            break;
        }
        case QB_TOK_BREAK: {
            if (f.loops.empty()) {
                fail(R, k, "break outside a loop");
                break;
            }
            k.pc += n;
            int depth = 0;
            bool found = false;
            // Searches forward for the repeat of this loop. An inner begin raises depth to 1 and
            // its repeat brings it back to 0, so the next repeat met is the right one. Tokens
            // passed over here count as steps.
            while (!found) {
                uint32_t m = token(R, k);
                if (!m) break;
                uint8_t t = k.b[k.pc];
                k.pc += m;
                if (t == QB_TOK_BEGIN) depth++;
                else if (t == QB_TOK_REPEAT && depth-- == 0) found = true;
            }
            if (!found || !skip_line(R, k)) break;
            f.loops.pop_back();
            f.pc = k.pc;
            break;
        }
        case QB_TOK_RETURN: {
            k.pc += n;
            uint32_t s = gqb_struct_new();
            if (!s) {
                fail(R, k, "guest heap full");
                break;
            }
            // The returned items become parameters of the calling frame, or vanish when there is
            // none. pop_frame copies them, so s is freed in both cases.
            if (parse_items(R, k, s, 0, 0)) pop_frame(in, s);
            gqb_struct_free(s);
            break;
        }
        case QB_TOK_NAME:
        case QB_TOK_ARGUMENT: statement(R, k, &result); break;
        default: fail(R, k, "unexpected token 0x%02X at the start of a line", code);
        }
        // Tested after the statement is complete, so the frame already stands behind the wait when
        // the instance is resumed.
        if (in->wait_pending) break;
    }
    g_gqb.stats.tokens += R.steps;
    g_gqb.nest--;
    in->running = false;
    // Keeps gqb_vm_frame from running this instance a second time in the same frame.
    in->last_run = g_gqb.frame;
    if (!R.err.empty()) {
        uint32_t key = in->frames.empty() ? gm_read_u32(in->addr + GAME_QB_INSTANCE_ROOT_KEY) : top(R).key;
        host_logf(PS3MOD_LOG_WARN, "QB script %s stopped: %s (offset %u)", qb_key_text(key).c_str(), R.err.c_str(),
                  R.err_pc);
        g_gqb.stats.stopped++;
        // An error is handled like a kill: the instance is marked dead and removed below, and it
        // counts as stopped, not as finished.
        in->dead = true;
    }
    if (in->dead || in->frames.empty()) {
        if (!in->dead) g_gqb.stats.finished++;
        end_instance(in);
    }
}

// ---- spawn and built-in CFunctions ----------------------------------------------------

void fn_spawn_now(ps3mod_ctx* c, void*) {
    uint32_t params = (uint32_t)c->gpr[3], calling = (uint32_t)c->gpr[4];
    uint32_t key = 0, m = qb_ptr_valid(params) ? gm_read_u32(params + 4) : 0;
    for (uint32_t n = 0; qb_ptr_valid(m) && n < QB_MAX_MEMBERS && !key; n++, m = gm_read_u32(m + 12))
        if (gm_read_u32(m + 4) == 0 && (gm_read_u8(m + 1) & 0x7F) == QB_TYPE_NAME) key = gm_read_u32(m + 8);
    c->gpr[3] = key ? gqb_spawn(c, key, params, calling, true) : 0;
}

// Only sets the conditions; run_instance stops after the statement, and gqb_vm_frame resumes once
// both are met. An amount of 30 waits 30 frames, 0.5 with seconds waits for the later of the next
// frame and half a second of simulation time, and no amount means one frame.
bool cf_wait(const game_qb_cfunc_call* call, void*) {
    gqb_instance* in = gqb_instance_of(call->script);
    if (!in) return true;
    double amount = 1;
    uint32_t t, w;
    bool seconds = false;
    for (uint32_t m = qb_ptr_valid(call->params) ? gm_read_u32(call->params + 4) : 0, n = 0; qb_ptr_valid(m) && n < 64;
         n++, m = gm_read_u32(m + 12)) {
        if (gm_read_u32(m + 4) != 0) continue;
        t = gm_read_u8(m + 1) & 0x7F;
        w = gm_read_u32(m + 8);
        if (t == QB_TYPE_INT) amount = (int32_t)w;
        else if (t == QB_TYPE_FLOAT) amount = as_float(w);
        else if (t == QB_TYPE_NAME && (w == g_gqb.key_seconds || w == g_gqb.key_second)) seconds = true;
    }
    in->wait_pending = true;
    in->wait_frame = g_gqb.frame + 1;
    in->wait_until = 0;
    if (seconds) in->wait_until = host_sim_time() + amount;
    else if (amount > 1) in->wait_frame = g_gqb.frame + (uint64_t)amount;
    return true;
}

bool cf_spawn_script_now(const game_qb_cfunc_call* call, void*) {
    // Works on a copy of the registers, so the arguments set here do not disturb the context of
    // the call being served.
    ps3mod_ctx c = *call->ctx;
    c.gpr[3] = call->params;
    c.gpr[4] = call->script;
    c.gpr[5] = 1;
    host_call(&c, QB_FN_SPAWN_NOW, GAME_QB_RA_INTERP);
    return true;
}

}  // namespace

gqb_instance* gqb_instance_of(uint32_t addr) {
    // The last hit is kept because the same instance is asked for many times in a row.
    // end_instance and gqb_vm_reset have to clear it before the object goes away.
    if (g_gqb.last_instance && g_gqb.last_instance->addr == addr) return g_gqb.last_instance;
    auto it = g_gqb.by_addr.find(addr);
    if (it == g_gqb.by_addr.end()) return nullptr;
    g_gqb.last_instance = it->second;
    return it->second;
}

// Creates an instance and runs it at once until its first wait. params are copied and stay with
// the caller. The answer is the address of the instance, or 0 when it could not start or has
// already run to its end.
uint32_t gqb_spawn(ps3mod_ctx* base, uint32_t key, uint32_t params, uint32_t calling, bool skip_name) {
    // A spawned script runs inside the statement that spawned it, so scripts that spawn each other
    // nest on the host stack; this bounds the depth.
    if (g_gqb.nest >= GQB_MAX_NEST) {
        host_logf(PS3MOD_LOG_WARN, "QB spawn of %s: more than %d spawns nested (not started)", qb_key_text(key).c_str(),
                  GQB_MAX_NEST);
        return 0;
    }
    uint32_t e = game_qb_find(key);
    if (!e || gm_read_u8(e + 2) != QB_TYPE_SCRIPT) {
        host_logf(PS3MOD_LOG_WARN, "QB spawn of %s: not a script (not started)", qb_key_text(key).c_str());
        return 0;
    }
    uint32_t addr = gm_alloc(GAME_QB_INSTANCE_SIZE, 16);
    uint32_t p = gqb_struct_new();
    if (!addr || !p) {
        if (addr) gm_free(addr);
        gqb_struct_free(p);
        host_logf(PS3MOD_LOG_ERROR, "QB spawn of %s: guest heap full", qb_key_text(key).c_str());
        return 0;
    }
    // the spawned script's parameters: the given ones but the script's name; a `params`
    // structure among them gives its members instead
    bool name_skipped = !skip_name;
    uint32_t m = qb_ptr_valid(params) ? gm_read_u32(params + 4) : 0;
    for (uint32_t n = 0; qb_ptr_valid(m) && n < QB_MAX_MEMBERS; n++, m = gm_read_u32(m + 12)) {
        uint32_t name = gm_read_u32(m + 4), t = gm_read_u8(m + 1) & 0x7F, w = gm_read_u32(m + 8);
        if (!name_skipped && !name && t == QB_TYPE_NAME && w == key) {
            name_skipped = true;
            continue;
        }
        if (name == g_gqb.key_params && t == QB_TYPE_STRUCT) gqb_struct_merge(p, w, false);
        else gqb_struct_put_copy(p, name, (uint8_t)t, w);
    }
    std::vector<uint8_t> zero(GAME_QB_INSTANCE_SIZE, 0);
    // The fields that are not set below must read as 0, since the heap block may hold old bytes.
    gm_write_bytes(addr, zero.data(), GAME_QB_INSTANCE_SIZE);
    gqb_instance* in = new gqb_instance;
    in->addr = addr;
    in->id = g_gqb.next_id++;
    gm_write_u32(addr, GAME_QB_INSTANCE_TAG);
    gm_write_u32(addr + GAME_QB_INSTANCE_ID, in->id);
    gm_write_u32(addr + GAME_QB_INSTANCE_ROOT_KEY, key);
    g_gqb.instances.push_back(in);
    g_gqb.by_addr[addr] = in;
    // The new script works on the same object as the one that spawned it, or on none when there is
    // no caller.
    uint32_t object = qb_ptr_valid(calling) && gm_mapped(calling + GAME_QB_INSTANCE_OBJECT, 4)
                          ? gm_read_u32(calling + GAME_QB_INSTANCE_OBJECT)
                          : 0;
    ps3mod_ctx c = *base;
    c.gpr[3] = addr;
    c.gpr[4] = key;
    c.gpr[5] = gm_read_u32(e + 12);
    c.gpr[6] = p;
    c.gpr[7] = object;
    host_call(&c, QB_FN_SCRIPT_START, GAME_QB_RA_SPAWN);
    // No frame means the start was refused, so p has not been adopted and is freed here. Otherwise
    // p belongs to the frame and must not be touched again.
    if (in->frames.empty()) {
        gqb_struct_free(p);
        end_instance(in);
        return 0;
    }
    run_instance(in, base);
    // Looked up again by address, because in may have been deleted during the run.
    return gqb_instance_of(addr) ? addr : 0;
}

// Resumes the instances whose wait is over. Those that have already run in this frame are passed
// over, so a script spawned by another one just now waits until the next frame.
void gqb_vm_frame() {
    // by address and serial: instances may end or start while others run
    std::vector<std::pair<uint32_t, uint32_t>> now;
    for (gqb_instance* in : g_gqb.instances) now.push_back({in->addr, in->id});
    double t = host_sim_time();
    for (const auto& it : now) {
        gqb_instance* in = gqb_instance_of(it.first);
        // An address can be taken by a new instance after the old one ended; the serial tells them
        // apart.
        if (!in || in->id != it.second) continue;
        if (in->dead || in->running || in->last_run >= g_gqb.frame) continue;
        if (g_gqb.frame < in->wait_frame || t < in->wait_until) continue;
        run_instance(in, &g_gqb.ctx);
    }
}

// Drops the host-side records and leaves guest memory alone: no block is freed and no frame is
// popped.
void gqb_vm_reset() {
    for (gqb_instance* in : g_gqb.instances) delete in;
    g_gqb.instances.clear();
    g_gqb.by_addr.clear();
    g_gqb.last_instance = nullptr;
    g_unknown_logged.clear();
    g_gqb.nest = 0;
}

// The keys are worked out once here because cf_wait and gqb_spawn compare them with member words
// while scripts run.
void gqb_register_vm_fns() {
    host_function_register(QB_FN_SCRIPT_CALL, fn_script_call, nullptr, 0);
    host_function_register(QB_FN_SCRIPT_START, fn_script_start, nullptr, 0);
    host_function_register(QB_FN_SPAWN_NOW, fn_spawn_now, nullptr, 0);
    g_gqb.key_wait = qb_key("Wait");
    g_gqb.key_seconds = qb_key("seconds");
    g_gqb.key_second = qb_key("second");
    g_gqb.key_params = qb_key("params");
}

void gqb_vm_install_cfuncs() {
    game_qb_cfunc_register("Wait", cf_wait, nullptr);
    game_qb_cfunc_register("SpawnScriptNow", cf_spawn_script_now, nullptr);
}

// ---- public -------------------------------------------------------------------------

uint32_t game_qb_spawn(uint32_t key, uint32_t params, uint32_t object) {
    if (!g_gqb.installed) return 0;
    ps3mod_ctx c = g_gqb.ctx;
    uint32_t scratch = 0;
    if (object) {
        // gqb_spawn reads the object out of a calling instance, so a scratch block stands in for
        // one with just that field set. It is read during the spawn and can be freed right after.
        scratch = gm_alloc(GAME_QB_INSTANCE_SIZE, 16);
        if (scratch) gm_write_u32(scratch + GAME_QB_INSTANCE_OBJECT, object);
    }
    uint32_t a = gqb_spawn(&c, key, params, scratch, false);
    if (scratch) gm_free(scratch);
    return a;
}

size_t game_qb_running() { return g_gqb.instances.size(); }
uint32_t game_qb_instance(size_t i) { return i < g_gqb.instances.size() ? g_gqb.instances[i]->addr : 0; }
// Instances are listed in the order they were spawned, so of several with this root script the
// oldest is returned. The root key stays the same while other scripts are called.
uint32_t game_qb_find_instance(uint32_t root_key) {
    for (gqb_instance* in : g_gqb.instances)
        if (!in->dead && gm_read_u32(in->addr + GAME_QB_INSTANCE_ROOT_KEY) == root_key) return in->addr;
    return 0;
}
bool game_qb_instance_alive(uint32_t instance) {
    gqb_instance* in = gqb_instance_of(instance);
    return in && !in->dead;
}
// The parameters of the script on top at this moment, still owned by its frame; a call or a return
// puts another structure here.
uint32_t game_qb_instance_params(uint32_t instance) {
    return gqb_instance_of(instance) ? gm_read_u32(instance + GAME_QB_INSTANCE_PARAMS) : 0;
}
void game_qb_kill(uint32_t instance) {
    gqb_instance* in = gqb_instance_of(instance);
    if (!in) return;
    // A running instance is only marked, since run_instance is still using it: its loop stops
    // after the current statement and removes it. One that is not running is removed at once, and
    // the address is then no longer an instance.
    in->dead = true;
    if (!in->running) end_instance(in);
}
