// ll_json.cpp - the live link's JSON reader, getters, writer and dumper.
// Numbers are converted with std::from_chars / std::to_chars: the same bytes and
// values as strtod and printf in the "C" locale, whatever the process locale.
#include "ll_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "log_text.h"
#include "utf8.h"

namespace {

// Turns JSON text into a flat array of nodes linked by index, and builds JSON text in a growable
// buffer. Parsing copies the text, then walks the copy by recursive descent with one shared
// cursor; strings are decoded inside the copy, so nodes and strings live until ll_json_free. The
// first failure is recorded in the doc and a -1 travels up through the callers. Writer calls
// append through put and reserve, which refuse all work after a failed allocation, while a single
// need_comma flag places the separators. The dumper writes parsed nodes back out through that same
// buffer.
enum { MAX_DEPTH = 64, FIRST_NODES = 64, MAX_NUMBER_RUN = 63 };

// State of one parse, passed by pointer through the whole recursion. The cursor only moves
// forward; nothing is ever read twice through it after a value is accepted.
struct parser {
    ll_json_doc* doc;
    char* p;                   // cursor in doc->text
    char* end;                 // doc->text + len (the NUL terminator)
    char* error_at = nullptr;  // where the first failure was found
};

// Bytes a number run may hold: digits and "+-.eE".
struct number_bytes {
    // Indexed by byte value, so a plain char has to be cast to unsigned char first or bytes from
    // 0x80 up could give a negative index.
    bool in[256];
    constexpr number_bytes() : in() {
        for (int c = '0'; c <= '9'; c++) in[c] = true;
        in[(unsigned char)'+'] = in[(unsigned char)'-'] = in[(unsigned char)'.'] = true;
        in[(unsigned char)'e'] = in[(unsigned char)'E'] = true;
    }
};
constexpr number_bytes k_number_bytes;

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline void skip_space(parser* ps) {
    while (ps->p < ps->end && is_space(*ps->p)) ps->p++;
}

// Keeps only the first message and position, so a second call while the failure travels up changes
// nothing. The -1 it returns lets a caller report and leave in one statement.
inline int fail(parser* ps, const char* msg) {
    if (!ps->doc->error) {
        ps->doc->error = msg;
        ps->error_at = ps->p;
    }
    return -1;
}

// Line of the first failure: newlines before it, plus one.
int32_t line_of(const char* text, const char* at) {
    int32_t line = 1;
    for (const char* c = text; c < at; c++) line += (*c == '\n');
    return line;
}

// Appends a node; its index, or -1 ("out of memory").
int32_t add_node(parser* ps, int32_t kind, int32_t parent, const char* member) {
    ll_json_doc* d = ps->doc;
    if (d->used == d->cap) {
        // Capacity goes 64, 128, 256 and so on. Growing may move the array, so a node pointer must
        // not be held across a call that can add a node; keep the index instead.
        int32_t cap = d->cap ? d->cap * 2 : FIRST_NODES;
        void* grown = (cap > d->cap) ? realloc(d->nodes, (size_t)cap * sizeof(ll_json_node)) : nullptr;
        if (!grown) return fail(ps, "out of memory");
        // Assigned only once realloc has succeeded: after a failure the old array is still in the
        // doc and ll_json_free releases it.
        d->nodes = (ll_json_node*)grown;
        d->cap = cap;
    }
    int32_t i = d->used++;
    ll_json_node* n = &d->nodes[i];
    n->kind = kind;
    n->member = member;
    n->str = nullptr;
    n->len = 0;
    n->num = 0;
    n->parent = parent;
    // Missing links are -1 because 0 is a real index, that of the root.
    n->next = -1;
    n->first = -1;
    n->count = 0;
    return i;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the four hex digits after "\u" at s (s points at the 'u'); -1 when bad.
long read_u4(const char* s, const char* end) {
    if (end - (s + 1) < 4) return -1;
    long v = 0;
    for (int i = 1; i <= 4; i++) {
        int h = hex_value(s[i]);
        if (h < 0) return -1;
        v = (v << 4) | h;
    }
    return v;
}

// Decodes the string whose opening quote was just passed, in place; returns
// its start (NUL-terminated) or NULL on failure.
char* decode_string(parser* ps, uint32_t* len = nullptr) {
    char* start = ps->p;
    char* r = start;
    char* end = ps->end;
    // Fast path: no escape means nothing moves.
    while (r < end && *r != '"' && *r != '\\') r++;
    char* w = r;
    while (r < end) {
        char c = *r;
        if (c == '"') {
            *w = 0;
            // The length comes from the write position, so it counts decoded bytes, including a
            // NUL made by an escape, which strlen would stop at.
            if (len) *len = (uint32_t)(w - start);
            ps->p = r + 1;
            return start;
        }
        if (c != '\\') {
            *w++ = c;
            r++;
            continue;
        }
        // A backslash as the last byte has no escape letter after it, so the string counts as
        // unterminated.
        if (r + 1 >= end) break;
        char e = r[1];
        switch (e) {
        case '"':
            *w++ = '"';
            r += 2;
            continue;
        case '\\':
            *w++ = '\\';
            r += 2;
            continue;
        case '/':
            *w++ = '/';
            r += 2;
            continue;
        case 'b':
            *w++ = '\b';
            r += 2;
            continue;
        case 'f':
            *w++ = '\f';
            r += 2;
            continue;
        case 'n':
            *w++ = '\n';
            r += 2;
            continue;
        case 'r':
            *w++ = '\r';
            r += 2;
            continue;
        case 't':
            *w++ = '\t';
            r += 2;
            continue;
        case 'u': break;
        default: fail(ps, "bad escape"); return nullptr;
        }
        long cp = read_u4(r + 1, end);
        if (cp < 0) {
            fail(ps, "bad \\u escape");
            return nullptr;
        }
        r += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF && end - r >= 6 && r[0] == '\\' && r[1] == 'u') {
            long lo = read_u4(r + 1, end);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                r += 6;
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate is no character
        w += utf8_put(w, (uint32_t)cp);
    }
    fail(ps, "unterminated string");
    return nullptr;
}

// Decimal exponent of the leading non-zero digit of a number text: tells an
// overflow from an underflow when from_chars reports the result out of range.
long decimal_magnitude(const char* s, const char* e) {
    if (s < e && *s == '-') s++;
    // Only the sign of the result matters to the caller. "1e400" gives 1 + 400 = 401, an overflow;
    // "1e-400" gives 1 - 400 = -399, an underflow. Zeros before the first non-zero digit count
    // only after the point, each lowering the result by one.
    long mag = 0;
    bool seen = false, point = false;
    for (; s < e && ((*s >= '0' && *s <= '9') || *s == '.'); s++) {
        if (*s == '.') {
            point = true;
            continue;
        }
        if (!seen && *s == '0') {
            if (point) mag--;
            continue;
        }
        if (!seen) {
            seen = true;
            if (point) mag--;
        }
        if (!point) mag++;
    }
    if (s < e && (*s == 'e' || *s == 'E')) {
        s++;
        bool neg = s < e && *s == '-';
        if (s < e && (*s == '-' || *s == '+')) s++;
        // The exponent stops growing once it reaches 100000, so a long run of exponent digits
        // cannot overflow the long, and the sign of the result is already settled.
        long x = 0;
        for (; s < e && *s >= '0' && *s <= '9'; s++)
            if (x < 100000) x = x * 10 + (*s - '0');
        mag += neg ? -x : x;
    }
    return mag;
}

// Characters below '0' wrap round to large unsigned values, so one comparison covers both ends of
// the range.
inline bool is_digit(char c) { return (unsigned char)(c - '0') < 10; }

// Numbers of at most 19 digits (so well inside the number run's limit) whose value is at
// most 2^53 with a decimal exponent of at most 22 either way: one exact product or
// quotient, so the same double as strtod. Reads what strtod would read from s (the text is
// NUL-terminated); its end, or NULL for every other number (and for no number at all).
const char* short_decimal(const char* s, double* out) {
    static const double k_pow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // The digit loops have no end pointer and rely on the terminating NUL to stop them. Digits on
    // both sides of the point gather in m, and scale remembers how many came after it: "0.25"
    // gives m = 25 and scale = 2, then 25 / 10^2.
    const char* p = s + (*s == '-');
    uint64_t m = 0;  // wraps only past 19 digits, which are refused
    const char* d = p;
    while (is_digit(*p)) m = m * 10 + (uint64_t)(*p++ - '0');
    long digits = p - d, scale = 0;
    if (*p == '.') {
        const char* f = ++p;
        while (is_digit(*p)) m = m * 10 + (uint64_t)(*p++ - '0');
        scale = p - f;
        digits += scale;
    }
    // Leading zeros count as digits here, so a long but small number may be refused; that only
    // sends it to from_chars.
    if (digits == 0 || digits > 19) return nullptr;
    long exp10 = 0;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        bool eneg = *q == '-';
        q += (*q == '-' || *q == '+');
        const char* e = q;
        while (is_digit(*q) && q - e < 4) exp10 = exp10 * 10 + (*q++ - '0');
        // A fifth exponent digit is left to from_chars rather than accumulated.
        if (is_digit(*q)) return nullptr;
        // Without digits after the 'e' the number ends before it, as with strtod: "1e" reads as 1
        // and the 'e' is left for the caller to reject.
        if (q > e) {
            p = q;
            if (eneg) exp10 = -exp10;
        } else {
            exp10 = 0;
        }
    }
    // Joins the written exponent with the digits after the point: "12.5e1" has m = 125 and 1 - 1 =
    // 0, hence 125.
    exp10 -= scale;
    if (m > ((uint64_t)1 << 53) || exp10 < -22 || exp10 > 22) return nullptr;
    // The sign is applied after the arithmetic, so "-0" comes out as negative zero.
    double v = (double)m;
    v = exp10 < 0 ? v / k_pow10[-exp10] : v * k_pow10[exp10];
    *out = *s == '-' ? -v : v;
    return p;
}

int32_t parse_value(parser* ps, int depth, int32_t parent, const char* member);

int32_t parse_container(parser* ps, int depth, int32_t parent, const char* member, bool object) {
    // The container is added before its children, which gives a parent a lower index than anything
    // inside it and makes the outermost value node 0.
    int32_t self = add_node(ps, object ? LL_JSON_OBJECT : LL_JSON_ARRAY, parent, member);
    if (self < 0) return -1;
    ps->p++;
    char close = object ? '}' : ']';
    const char* sep_msg = object ? "expected ',' or '}'" : "expected ',' or ']'";
    skip_space(ps);
    // An empty container is handled only here. Inside the loop a closing bracket is not accepted
    // in place of a value, so "[1,]" fails with "unexpected character" and "{"a":1,}" with
    // "expected member name".
    if (ps->p < ps->end && *ps->p == close) {
        ps->p++;
        return self;
    }
    int32_t last = -1;
    for (;;) {
        skip_space(ps);
        const char* name = nullptr;
        if (object) {
            if (ps->p >= ps->end || *ps->p != '"') return fail(ps, "expected member name");
            ps->p++;
            name = decode_string(ps);
            if (!name) return -1;
            skip_space(ps);
            if (ps->p >= ps->end || *ps->p != ':') return fail(ps, "expected ':'");
            ps->p++;
        }
        int32_t child = parse_value(ps, depth + 1, self, name);
        if (child < 0) return -1;
        // Fetched afresh after each child, because parse_value may have grown and moved the array.
        ll_json_node* nodes = ps->doc->nodes;
        // The child is linked only after it parsed completely, so a failed one is in the array but
        // not in its parent's list.
        if (last < 0) nodes[self].first = child;
        else nodes[last].next = child;
        nodes[self].count++;
        last = child;
        skip_space(ps);
        if (ps->p >= ps->end) return fail(ps, sep_msg);
        char c = *ps->p++;
        if (c == ',') continue;
        if (c == close) return self;
        return fail(ps, sep_msg);
    }
}

int32_t parse_value(parser* ps, int depth, int32_t parent, const char* member) {
    // Bounds the recursion here and in dump_node. The root has depth 0, so a value at depth 64 is
    // accepted and one at depth 65 is refused.
    if (depth > MAX_DEPTH) return fail(ps, "nested too deep");
    skip_space(ps);
    if (ps->p >= ps->end) return fail(ps, "unexpected end");
    char c = *ps->p;
    if (c == '"') {
        // Added before the text is decoded: after a bad escape the doc keeps a string node with a
        // null str and a len of 0.
        int32_t self = add_node(ps, LL_JSON_STRING, parent, member);
        if (self < 0) return -1;
        ps->p++;
        uint32_t len = 0;
        char* s = decode_string(ps, &len);
        if (!s) return -1;
        ps->doc->nodes[self].str = s;
        ps->doc->nodes[self].len = len;
        return self;
    }
    if (c == '[' || c == '{') return parse_container(ps, depth, parent, member, c == '{');
    if (ps->end - ps->p >= 4) {
        // The copy is NUL-terminated, so comparing five bytes for "false" is safe.
        int32_t kind = -1;
        size_t n = 4;
        if (memcmp(ps->p, "true", 4) == 0) kind = LL_JSON_TRUE;
        else if (memcmp(ps->p, "null", 4) == 0) kind = LL_JSON_NULL;
        else if (memcmp(ps->p, "false", 5) == 0) {
            kind = LL_JSON_FALSE;
            n = 5;
        }
        // What follows the word is not checked here. In "truex" the x is left for the caller,
        // which wants a separator, a closing bracket or the end of the text.
        if (kind >= 0) {
            int32_t self = add_node(ps, kind, parent, member);
            if (self >= 0) ps->p += n;
            return self;
        }
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        const char* s = ps->p;
        double v = 0;
        // The fast path takes the common short numbers; a null result means from_chars must
        // decide, whether the text is long, has a large exponent or is no number.
        const char* stop = short_decimal(s, &v);
        if (!stop) {
            // Limiting the run to number bytes also keeps from_chars from accepting words it
            // knows: "-inf" is cut to "-", which is a bad number.
            const char* run = s;
            while (run < ps->end && run - s < MAX_NUMBER_RUN && k_number_bytes.in[(unsigned char)*run]) run++;
            std::from_chars_result r = std::from_chars(s, run, v);
            if (r.ec == std::errc::invalid_argument || r.ptr == s) return fail(ps, "bad number");
            // from_chars leaves v unchanged when the result is out of range, so the value is
            // chosen from the text: "1e400" becomes HUGE_VAL and "1e-400" becomes 0.
            if (r.ec == std::errc::result_out_of_range) {
                // strtod gives +-HUGE_VAL on overflow and +-0 on underflow.
                v = decimal_magnitude(s, r.ptr) > 0 ? HUGE_VAL : 0.0;
                if (*s == '-') v = -v;
            }
            stop = r.ptr;
        }
        // Unlike a string, a number gets its node after conversion, so a bad number adds none.
        int32_t self = add_node(ps, LL_JSON_NUMBER, parent, member);
        if (self < 0) return -1;
        ps->doc->nodes[self].num = v;
        ps->p = (char*)stop;
        return self;
    }
    return fail(ps, "unexpected character");
}

// Every getter starts here, which lets calls be chained: a failed ll_json_get returns -1 and the
// next getter turns that into its fallback. A freed doc has used at 0, so no index passes.
inline bool valid(const ll_json_doc* doc, int32_t node) { return doc && node >= 0 && node < doc->used; }

// ---- writer internals ----

// Makes room for n more bytes plus the terminator; false (and failed) when it cannot.
bool reserve(ll_jw* w, size_t n) {
    // Failure is sticky, so callers can make a whole series of writes and test failed once at the
    // end.
    if (w->failed) return false;
    size_t need = w->len + n + 1;
    if (need <= w->cap) return true;
    // Starts at 256 and doubles until the request fits: with len 250 and n 10, need is 261 and the
    // capacity becomes 512. The test in the loop stops the doubling before it would overflow
    // size_t.
    size_t cap = w->cap ? w->cap : 256;
    while (cap < need) {
        if (cap > SIZE_MAX / 2) {
            w->failed = 1;
            return false;
        }
        cap *= 2;
    }
    void* grown = realloc(w->buf, cap);
    if (!grown) {
        w->failed = 1;
        return false;
    }
    w->buf = (char*)grown;
    w->cap = cap;
    return true;
}

// The bytes must not lie in w's own buffer, since reserve may move it before the copy. A zero n
// may come with a null pointer, so memcpy is skipped then.
inline void put(ll_jw* w, const void* bytes, size_t n) {
    if (!reserve(w, n)) return;
    if (n) memcpy(w->buf + w->len, bytes, n);
    w->len += n;
    w->buf[w->len] = 0;
}

inline void put_char(ll_jw* w, char c) { put(w, &c, 1); }

inline void comma(ll_jw* w) {
    if (w->need_comma) put_char(w, ',');
}

// A string value; bytes that are not well-formed UTF-8 go out as U+FFFD, so every line
// written is UTF-8.
void put_escaped(ll_jw* w, const char* s) {
    put_char(w, '"');
    if (s) {
        // run marks the first byte not yet written. Plain bytes are only stepped over and go out
        // in one put when an escape, a bad byte or the end is reached.
        const char* run = s;
        for (const char* p = s;;) {
            unsigned char c = (unsigned char)*p;
            if (c >= 0x80) {
                // strnlen keeps the check from reading past the terminator when a sequence is cut
                // short at the end of the string.
                size_t n = qv_utf8_len((const unsigned char*)p, strnlen(p, 4));
                if (n) {
                    p += n;
                    continue;
                }
                put(w, run, (size_t)(p - run));
                put(w, "\xEF\xBF\xBD", 3);
                // Skips one byte only, so each bad byte yields its own U+FFFD and the scan picks
                // up at the very next byte.
                run = ++p;
                continue;
            }
            if (c >= 0x20 && c != '"' && c != '\\') {
                p++;
                continue;
            }
            put(w, run, (size_t)(p - run));
            if (c == 0) break;
            char esc[8];
            size_t n = 2;
            esc[0] = '\\';
            if (c == '"') esc[1] = '"';
            else if (c == '\\') esc[1] = '\\';
            else if (c == '\t') esc[1] = 't';
            else if (c == '\n') esc[1] = 'n';
            else if (c == '\r') esc[1] = 'r';
            else {
                static const char hex[] = "0123456789abcdef";
                esc[1] = 'u';
                esc[2] = '0';
                esc[3] = '0';
                esc[4] = hex[c >> 4];
                esc[5] = hex[c & 15];
                n = 6;
            }
            put(w, esc, n);
            run = ++p;
        }
    }
    put_char(w, '"');
}

// A double with the given significant digits ("%.<digits>g"); non-finite as null.
void put_double(ll_jw* w, double x, int digits) {
    if (!std::isfinite(x)) {
        put(w, "null", 4);
        return;
    }
    // The callers ask for 9 or 17 digits, and either form fits in 64 bytes with sign, point and
    // exponent, so the result's error code needs no test.
    char tmp[64];
    std::to_chars_result r = std::to_chars(tmp, tmp + sizeof tmp, x, std::chars_format::general, digits);
    put(w, tmp, (size_t)(r.ptr - tmp));
}

void dump_node(const ll_json_doc* doc, int32_t i, ll_jw* w) {
    const ll_json_node* n = &doc->nodes[i];
    switch (n->kind) {
    case LL_JSON_NULL: put(w, "null", 4); return;
    case LL_JSON_FALSE: put(w, "false", 5); return;
    case LL_JSON_TRUE: put(w, "true", 4); return;
    // Seventeen digits bring back the same double when read again, at the price of longer text:
    // 0.1 is written as 0.10000000000000001.
    case LL_JSON_NUMBER: put_double(w, n->num, 17); return;
    case LL_JSON_STRING: put_escaped(w, n->str); return;
    default: break;
    }
    bool object = n->kind == LL_JSON_OBJECT;
    put_char(w, object ? '{' : '[');
    // Commas are placed by position among the siblings and need_comma is neither read nor set, so
    // a dump in the middle of writer calls leaves separators to the caller.
    for (int32_t c = n->first; c >= 0; c = doc->nodes[c].next) {
        if (c != n->first) put_char(w, ',');
        if (object) {
            put_escaped(w, doc->nodes[c].member);
            put_char(w, ':');
        }
        dump_node(doc, c, w);
    }
    put_char(w, object ? '}' : ']');
}

}  // namespace

// ---- reader ----------------------------------------------------------------

int ll_json_parse(ll_json_doc* doc, const char* text, size_t len) {
    // Overwrites the doc without freeing anything, so one that still holds an earlier result must
    // go through ll_json_free first.
    memset(doc, 0, sizeof *doc);
    doc->text = (char*)malloc(len + 1);
    if (!doc->text) {
        doc->error = "out of memory";
        return -1;
    }
    if (len) memcpy(doc->text, text, len);
    doc->text[len] = 0;
    parser ps{doc, doc->text, doc->text + len};
    if (parse_value(&ps, 0, -1, nullptr) < 0) {
        if (!doc->error) doc->error = "parse error";
        doc->error_line = line_of(doc->text, ps.error_at ? ps.error_at : ps.p);
        return -1;
    }
    // White space may follow the root value, but nothing else: "{} x" fails although its nodes are
    // already built.
    skip_space(&ps);
    if (ps.p < ps.end) {
        doc->error = "trailing characters";
        doc->error_line = line_of(doc->text, ps.p);
        return -1;
    }
    return 0;
}

// Leaves the doc zeroed, so freeing it twice is harmless. Strings and member names obtained from
// it become invalid.
void ll_json_free(ll_json_doc* doc) {
    if (!doc) return;
    free(doc->nodes);
    free(doc->text);
    memset(doc, 0, sizeof *doc);
}

int32_t ll_json_get(const ll_json_doc* doc, int32_t node, const char* name) {
    if (!valid(doc, node) || doc->nodes[node].kind != LL_JSON_OBJECT || !name) return -1;
    // A linear walk over the members, comparing decoded names. With duplicates the first one wins.
    for (int32_t c = doc->nodes[node].first; c >= 0; c = doc->nodes[c].next)
        if (strcmp(doc->nodes[c].member, name) == 0) return c;
    return -1;
}

int32_t ll_json_at(const ll_json_doc* doc, int32_t node, int32_t i) {
    if (!valid(doc, node) || doc->nodes[node].kind != LL_JSON_ARRAY || i < 0) return -1;
    // Each call walks from the first element, so visiting a long array is cheaper by following
    // next. An index past the end runs off the list and returns its closing -1.
    int32_t c = doc->nodes[node].first;
    while (c >= 0 && i-- > 0) c = doc->nodes[c].next;
    return c;
}

const char* ll_json_str(const ll_json_doc* doc, int32_t node, const char* fallback) {
    if (!valid(doc, node) || doc->nodes[node].kind != LL_JSON_STRING) return fallback;
    return doc->nodes[node].str;
}

double ll_json_num(const ll_json_doc* doc, int32_t node, double fallback) {
    if (!valid(doc, node) || doc->nodes[node].kind != LL_JSON_NUMBER) return fallback;
    return doc->nodes[node].num;
}

// Null, strings and containers give the fallback, not false; any non-zero number, such as 0.5,
// gives 1.
int ll_json_bool(const ll_json_doc* doc, int32_t node, int fallback) {
    if (!valid(doc, node)) return fallback;
    const ll_json_node* n = &doc->nodes[node];
    if (n->kind == LL_JSON_FALSE) return 0;
    if (n->kind == LL_JSON_TRUE) return 1;
    if (n->kind == LL_JSON_NUMBER) return n->num != 0;
    return fallback;
}

// Entries of out past the returned count are left as they were.
int ll_json_nums(const ll_json_doc* doc, int32_t node, double* out, int max) {
    if (!valid(doc, node) || doc->nodes[node].kind != LL_JSON_ARRAY || max <= 0) return 0;
    int got = 0;
    for (int32_t c = doc->nodes[node].first; c >= 0 && got < max; c = doc->nodes[c].next) {
        if (doc->nodes[c].kind != LL_JSON_NUMBER) break;
        out[got++] = doc->nodes[c].num;
    }
    return got;
}

void ll_json_dump(const ll_json_doc* doc, int32_t node, ll_jw* w) {
    if (!valid(doc, node)) return;
    dump_node(doc, node, w);
}

// ---- writer ----------------------------------------------------------------

void ll_jw_obj_begin(ll_jw* w) {
    // The flag is cleared because the first member needs no comma. No stack of flags is needed: a
    // container that has just closed is itself an element of its parent, so the end calls can
    // simply set the flag again.
    comma(w);
    put_char(w, '{');
    w->need_comma = 0;
}

void ll_jw_obj_end(ll_jw* w) {
    put_char(w, '}');
    w->need_comma = 1;
}

void ll_jw_arr_begin(ll_jw* w, const char* key) {
    // The key writes the comma itself, so only an array without one asks for it here.
    if (key) ll_jw_key(w, key);
    else comma(w);
    put_char(w, '[');
    w->need_comma = 0;
}

void ll_jw_arr_end(ll_jw* w) {
    put_char(w, ']');
    w->need_comma = 1;
}

void ll_jw_key(ll_jw* w, const char* key) {
    comma(w);
    put_escaped(w, key);
    put_char(w, ':');
    // The value follows the colon directly and must not put a comma before itself.
    w->need_comma = 0;
}

void ll_jw_str(ll_jw* w, const char* s) {
    comma(w);
    put_escaped(w, s);
    w->need_comma = 1;
}

void ll_jw_num(ll_jw* w, double x) {
    comma(w);
    put_double(w, x, 9);
    w->need_comma = 1;
}

void ll_jw_kstr(ll_jw* w, const char* key, const char* s) {
    ll_jw_key(w, key);
    ll_jw_str(w, s);
}

void ll_jw_knum(ll_jw* w, const char* key, double x) {
    ll_jw_key(w, key);
    ll_jw_num(w, x);
}

void ll_jw_kint(ll_jw* w, const char* key, long long n) {
    ll_jw_key(w, key);
    // Integers avoid put_double, whose nine digits would turn 1234567890 into 1.23456789e+09. The
    // longest value, the smallest long long, takes 20 characters.
    char tmp[24];
    std::to_chars_result r = std::to_chars(tmp, tmp + sizeof tmp, n);
    put(w, tmp, (size_t)(r.ptr - tmp));
    w->need_comma = 1;
}

void ll_jw_kbool(ll_jw* w, const char* key, int b) {
    ll_jw_key(w, key);
    if (b) put(w, "true", 4);
    else put(w, "false", 5);
    w->need_comma = 1;
}

void ll_jw_knums(ll_jw* w, const char* key, const double* xs, int n) {
    ll_jw_arr_begin(w, key);
    for (int i = 0; i < n; i++) ll_jw_num(w, xs[i]);
    ll_jw_arr_end(w);
}

void ll_jw_newline(ll_jw* w) {
    put_char(w, '\n');
    // The next value starts a new line of its own and so gets no comma.
    w->need_comma = 0;
}

// Does not touch need_comma: after raw text that stands for a value, the next separator depends on
// what the caller does.
void ll_jw_raw(ll_jw* w, const void* bytes, size_t n) { put(w, bytes, n); }

// Also clears failed, so the writer can be used again from empty.
void ll_jw_free(ll_jw* w) {
    if (!w) return;
    free(w->buf);
    memset(w, 0, sizeof *w);
}
