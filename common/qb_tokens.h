// qb_tokens.h - the one table of compiled QB script tokens, shared by the plug-ins,
// the simulated game's interpreter and the qbc compiler.
//
// A script body is a byte stream: one code byte per token, then its operand.
// Every multi-byte operand is little-endian, except the 16-bit units of a wide
// string, which are big-endian. `known` marks codes whose meaning and operand
// are fixed for the game build; the other rows are the kit's reading of the
// game's instruction set and are to be checked against the game.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum qb_token_code : uint8_t {
    QB_TOK_END_OF_FILE = 0x00,    // end of a compiled file's token stream (assumed)
    QB_TOK_EOL = 0x01,            // end of line: every statement starts with one
    QB_TOK_EOL_NUMBER = 0x02,     // end of line carrying a u32 source line number (assumed)
    QB_TOK_STRUCT_START = 0x03,   // {
    QB_TOK_STRUCT_END = 0x04,     // }
    QB_TOK_ARRAY_START = 0x05,    // [
    QB_TOK_ARRAY_END = 0x06,      // ]
    QB_TOK_EQUALS = 0x07,         // name = value; also '=' compare inside ( )
    QB_TOK_DOT = 0x08,            // member access: <a>.b (assumed)
    QB_TOK_COMMA = 0x09,          // separator (assumed)
    QB_TOK_MINUS = 0x0A,          // - (assumed)
    QB_TOK_ADD = 0x0B,            // + (assumed)
    QB_TOK_DIVIDE = 0x0C,         // / (assumed)
    QB_TOK_MULTIPLY = 0x0D,       // * (assumed)
    QB_TOK_OPEN_PAREN = 0x0E,     // ( (assumed)
    QB_TOK_CLOSE_PAREN = 0x0F,    // ) (assumed)
    QB_TOK_SAME_AS = 0x11,        // == (assumed)
    QB_TOK_LESS = 0x12,           // < (assumed)
    QB_TOK_LESS_EQUAL = 0x13,     // <= (assumed)
    QB_TOK_GREATER = 0x14,        // > (assumed)
    QB_TOK_GREATER_EQUAL = 0x15,  // >= (assumed)
    QB_TOK_NAME = 0x16,           // u32 key
    QB_TOK_INTEGER = 0x17,        // i32
    QB_TOK_HEX_INTEGER = 0x18,    // u32, an integer written in hex (assumed)
    QB_TOK_FLOAT = 0x1A,          // IEEE single
    QB_TOK_STRING = 0x1B,         // u32 length with NUL, bytes, NUL
    QB_TOK_LOCAL_STRING = 0x1C,   // as QB_TOK_STRING (assumed)
    QB_TOK_VECTOR = 0x1E,         // three singles x, y, z
    QB_TOK_PAIR = 0x1F,           // two singles x, y
    QB_TOK_BEGIN = 0x20,          // loop start (assumed)
    QB_TOK_REPEAT = 0x21,         // loop end; an optional count follows on the line (assumed)
    QB_TOK_BREAK = 0x22,          // leaves the innermost begin/repeat (assumed)
    QB_TOK_SCRIPT = 0x23,         // script keyword of a compiled file (assumed)
    QB_TOK_END_SCRIPT = 0x24,     // end of script
    QB_TOK_IF = 0x25,             // if without offset, the game's older form (assumed)
    QB_TOK_ELSE = 0x26,           // else without offset (assumed)
    QB_TOK_ELSE_IF = 0x27,        // elseif without offset (assumed)
    QB_TOK_END_IF = 0x28,         // end of if
    QB_TOK_RETURN = 0x29,         // return; parameters on the line go to the caller (assumed)
    QB_TOK_CHECKSUM_NAME = 0x2B,  // u32 key, NUL-terminated name text: debug name table (assumed)
    QB_TOK_ALL_ARGS = 0x2C,       // <...>: all parameters of the running script
    QB_TOK_ARGUMENT = 0x2D,       // <name>: the next name token is a parameter of the running script (assumed)
    QB_TOK_JUMP = 0x2E,           // u32 forward offset (assumed)
    QB_TOK_NOT = 0x39,            // not (assumed)
    QB_TOK_AND = 0x3A,            // and (assumed)
    QB_TOK_OR = 0x3B,             // or (assumed)
    QB_TOK_SWITCH = 0x3C,         // switch (assumed)
    QB_TOK_END_SWITCH = 0x3D,     // endswitch (assumed)
    QB_TOK_CASE = 0x3E,           // case (assumed)
    QB_TOK_DEFAULT = 0x3F,        // default (assumed)
    QB_TOK_COLON = 0x42,          // object:function
    QB_TOK_FAST_IF = 0x47,        // u16 offset to the else branch (or past end of if)
    QB_TOK_FAST_ELSE = 0x48,      // u16 offset past the end of if
    QB_TOK_SHORT_JUMP = 0x49,     // u16 forward offset (assumed)
    QB_TOK_GLOBAL = 0x4B,         // the next name token refers to the global of that name
    QB_TOK_WIDE_STRING = 0x4C,    // u32 byte length with the 2-byte terminator, units big-endian, 0x0000
    QB_TOK_NOT_EQUAL = 0x4D       // != (assumed)
};

// Operand shapes.
enum qb_operand_kind : uint8_t {
    QB_OPND_NONE = 0,
    QB_OPND_U32,       // 4 bytes (key, integer, float bits, line number, jump offset)
    QB_OPND_U16,       // 2 bytes (fast if / else / short jump offset)
    QB_OPND_TEXT,      // u32 length n (NUL included), n bytes
    QB_OPND_CHECKSUM,  // u32 key, then text up to and including a NUL
    QB_OPND_VEC2,      // 8 bytes
    QB_OPND_VEC3       // 12 bytes
};

struct qb_token_info {
    uint8_t code;
    uint8_t operand;   // qb_operand_kind
    uint8_t known;     // 1: code fixed for the game build; 0: assumed, check against the game
    uint8_t emitted;   // 1: the kit's compiler writes it
    const char* name;  // short name for logs and listings
};

// Ordered by code; codes not listed are unknown (a reader stops at them).
inline constexpr qb_token_info qb_token_table[] = {
    {0x00, QB_OPND_NONE, 0, 0, "end_of_file"},
    {0x01, QB_OPND_NONE, 1, 1, "eol"},
    {0x02, QB_OPND_U32, 0, 0, "eol_number"},
    {0x03, QB_OPND_NONE, 1, 1, "struct_start"},
    {0x04, QB_OPND_NONE, 1, 1, "struct_end"},
    {0x05, QB_OPND_NONE, 1, 1, "array_start"},
    {0x06, QB_OPND_NONE, 1, 1, "array_end"},
    {0x07, QB_OPND_NONE, 1, 1, "equals"},
    {0x08, QB_OPND_NONE, 0, 1, "dot"},
    {0x09, QB_OPND_NONE, 0, 1, "comma"},
    {0x0A, QB_OPND_NONE, 0, 1, "minus"},
    {0x0B, QB_OPND_NONE, 0, 1, "add"},
    {0x0C, QB_OPND_NONE, 0, 1, "divide"},
    {0x0D, QB_OPND_NONE, 0, 1, "multiply"},
    {0x0E, QB_OPND_NONE, 0, 1, "open_paren"},
    {0x0F, QB_OPND_NONE, 0, 1, "close_paren"},
    {0x11, QB_OPND_NONE, 0, 1, "same_as"},
    {0x12, QB_OPND_NONE, 0, 1, "less"},
    {0x13, QB_OPND_NONE, 0, 1, "less_equal"},
    {0x14, QB_OPND_NONE, 0, 1, "greater"},
    {0x15, QB_OPND_NONE, 0, 1, "greater_equal"},
    {0x16, QB_OPND_U32, 1, 1, "name"},
    {0x17, QB_OPND_U32, 1, 1, "integer"},
    {0x18, QB_OPND_U32, 0, 0, "hex_integer"},
    {0x1A, QB_OPND_U32, 1, 1, "float"},
    {0x1B, QB_OPND_TEXT, 1, 1, "string"},
    {0x1C, QB_OPND_TEXT, 0, 1, "local_string"},
    {0x1E, QB_OPND_VEC3, 1, 1, "vector"},
    {0x1F, QB_OPND_VEC2, 1, 1, "pair"},
    {0x20, QB_OPND_NONE, 0, 1, "begin"},
    {0x21, QB_OPND_NONE, 0, 1, "repeat"},
    {0x22, QB_OPND_NONE, 0, 1, "break"},
    {0x23, QB_OPND_NONE, 0, 0, "script"},
    {0x24, QB_OPND_NONE, 1, 1, "end_script"},
    {0x25, QB_OPND_NONE, 0, 0, "if"},
    {0x26, QB_OPND_NONE, 0, 0, "else"},
    {0x27, QB_OPND_NONE, 0, 0, "else_if"},
    {0x28, QB_OPND_NONE, 1, 1, "end_if"},
    {0x29, QB_OPND_NONE, 0, 1, "return"},
    {0x2B, QB_OPND_CHECKSUM, 0, 0, "checksum_name"},
    {0x2C, QB_OPND_NONE, 1, 1, "all_args"},
    {0x2D, QB_OPND_NONE, 0, 1, "argument"},
    {0x2E, QB_OPND_U32, 0, 0, "jump"},
    {0x39, QB_OPND_NONE, 0, 1, "not"},
    {0x3A, QB_OPND_NONE, 0, 1, "and"},
    {0x3B, QB_OPND_NONE, 0, 1, "or"},
    {0x3C, QB_OPND_NONE, 0, 0, "switch"},
    {0x3D, QB_OPND_NONE, 0, 0, "end_switch"},
    {0x3E, QB_OPND_NONE, 0, 0, "case"},
    {0x3F, QB_OPND_NONE, 0, 0, "default"},
    {0x42, QB_OPND_NONE, 1, 1, "colon"},
    {0x47, QB_OPND_U16, 1, 1, "fast_if"},
    {0x48, QB_OPND_U16, 1, 1, "fast_else"},
    {0x49, QB_OPND_U16, 0, 0, "short_jump"},
    {0x4B, QB_OPND_NONE, 1, 1, "global"},
    {0x4C, QB_OPND_TEXT, 1, 1, "wide_string"},
    {0x4D, QB_OPND_NONE, 0, 1, "not_equal"},
};

inline constexpr size_t qb_token_count = sizeof(qb_token_table) / sizeof(qb_token_table[0]);

// The row of a code, or NULL when the code is unknown.
inline const qb_token_info* qb_token_find(uint8_t code) {
    size_t lo = 0, hi = qb_token_count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (qb_token_table[mid].code == code) return &qb_token_table[mid];
        if (qb_token_table[mid].code < code) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

// Result codes of qb_token_size.
enum { QB_TOKEN_UNKNOWN = -1, QB_TOKEN_TRUNCATED = -2 };

// Bytes taken by the token at p (code and operand) when avail bytes remain,
// or QB_TOKEN_UNKNOWN / QB_TOKEN_TRUNCATED.
inline long qb_token_size(const uint8_t* p, size_t avail) {
    if (avail == 0) return QB_TOKEN_TRUNCATED;
    const qb_token_info* t = qb_token_find(p[0]);
    if (!t) return QB_TOKEN_UNKNOWN;
    size_t n = 1;
    switch (t->operand) {
    case QB_OPND_NONE: break;
    case QB_OPND_U32: n += 4; break;
    case QB_OPND_U16: n += 2; break;
    case QB_OPND_VEC2: n += 8; break;
    case QB_OPND_VEC3: n += 12; break;
    case QB_OPND_TEXT: {
        if (avail < 5) return QB_TOKEN_TRUNCATED;
        uint32_t len = (uint32_t)p[1] | (uint32_t)p[2] << 8 | (uint32_t)p[3] << 16 | (uint32_t)p[4] << 24;
        if (len > avail - 5) return QB_TOKEN_TRUNCATED;
        n += 4 + len;
        break;
    }
    case QB_OPND_CHECKSUM: {
        n += 4;
        while (n < avail && p[n] != 0) n++;
        if (n >= avail) return QB_TOKEN_TRUNCATED;
        n++;
        break;
    }
    }
    return n > avail ? (long)QB_TOKEN_TRUNCATED : (long)n;
}
