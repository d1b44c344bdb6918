// log_text.h - text made fit for one log line: UTF-8 checks and the escaping every log
// path uses, so no input can start a line of its own or drive a terminal.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

// Bytes of the well-formed UTF-8 sequence at s[0..n) (no overlong forms, surrogates or
// code points past U+10FFFF), or 0 when s does not start one.
inline size_t qv_utf8_len(const unsigned char* s, size_t n) {
    if (!n) return 0;
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else return 0;
    if (n < len || s[1] < lo || s[1] > hi) return 0;
    for (size_t i = 2; i < len; i++)
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    return len;
}

// True when s[0..n) is well-formed UTF-8 throughout.
inline bool qv_utf8_valid(const char* s, size_t n) {
    const unsigned char* u = (const unsigned char*)s;
    for (size_t i = 0; i < n;) {
        size_t k = qv_utf8_len(u + i, n - i);
        if (!k) return false;
        i += k;
    }
    return true;
}

// Copies s[0..len) into out (always NUL-terminated when size > 0) with control bytes
// (below 0x20 but tab, and DEL), C1 controls (U+0080..U+009F) and bytes that are not well-formed
// UTF-8 written as \xHH; line breaks at the end are dropped. Stops before a character
// that does not fit whole. Returns out.
inline const char* qv_log_text(const char* s, size_t len, char* out, size_t size) {
    static const char hex[] = "0123456789abcdef";
    const unsigned char* u = (const unsigned char*)s;
    while (u && len && (u[len - 1] == '\n' || u[len - 1] == '\r')) len--;
    size_t o = 0;
    for (size_t i = 0; u && i < len && o + 1 < size;) {
        size_t n = qv_utf8_len(u + i, len - i);
        bool control =
            n == 1 ? (u[i] < 0x20 && u[i] != '\t') || u[i] == 0x7F : n == 2 && u[i] == 0xC2 && u[i + 1] < 0xA0;
        if (n && !control) {
            if (o + n + 1 > size) break;
            for (size_t k = 0; k < n; k++) out[o++] = (char)u[i + k];
            i += n;
            continue;
        }
        if (!n) n = 1;
        if (o + 4 * n + 1 > size) break;
        for (size_t k = 0; k < n; k++) {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[u[i + k] >> 4];
            out[o++] = hex[u[i + k] & 15];
        }
        i += n;
    }
    if (size) out[o] = 0;
    return out;
}

// The same escaping into a string of any length.
inline std::string qv_log_string(const char* s, size_t len) {
    std::string out(4 * len + 1, '\0');
    qv_log_text(s, len, &out[0], out.size());
    out.resize(strlen(out.c_str()));
    return out;
}

enum { QV_LOG_TEXT_MAX = 2048, QV_LOG_LINE_MAX = 4 * QV_LOG_TEXT_MAX };

// text[0..full) cut to fit text[size] (NUL included), at a character boundary, ending in
// " [... N more bytes]" with N the bytes left out; the new length. text holds at least
// the first size - 1 bytes; full > size - 1.
inline size_t qv_log_cut(char* text, size_t full, size_t size) {
    const size_t room = sizeof " [...  more bytes]" - 1 + 20;  // the mark with any count
    size_t keep = size - 1 > room ? size - 1 - room : 0;
    while (keep > 0 && ((unsigned char)text[keep] & 0xC0) == 0x80) keep--;
    int m = snprintf(text + keep, size - keep, " [... %zu more bytes]", full - keep);
    return keep + (m < 0 ? 0 : (size_t)m);
}

// A plug-in's log line: the message formatted (a longer one cut and marked as above at
// QV_LOG_TEXT_MAX - 1 bytes) and escaped as above into out[QV_LOG_LINE_MAX]. Returns out.
inline const char* qv_log_vformat(char* out, const char* fmt, va_list ap) {
    char text[QV_LOG_TEXT_MAX];
    int n = vsnprintf(text, sizeof text, fmt ? fmt : "(null)", ap);
    size_t len = n < 0 ? 0 : (size_t)n;
    if (len >= sizeof text) len = qv_log_cut(text, len, sizeof text);
    return qv_log_text(text, len, out, QV_LOG_LINE_MAX);
}
