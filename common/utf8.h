// utf8.h - UTF-8 encoding of one code point (below 0x110000; surrogates are encoded as
// they come).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the 1 to 4 bytes of cp to out; how many.
inline size_t utf8_put(char* out, uint32_t cp) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | cp >> 6);
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | cp >> 12);
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | cp >> 18);
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

inline void utf8_append(std::string* s, uint32_t cp) {
    char b[4];
    s->append(b, utf8_put(b, cp));
}
