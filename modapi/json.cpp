// json.cpp - lenient JSON reader (BOM, // comments, trailing commas) and a
// sorted-key writer with cycle detection, both working on the Lua stack.
#include "json.h"

#include <lua.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utf8.h"

// Converts JSON text to Lua values and back, and offers both directions to scripts. Reading is a
// recursive descent over one json_reader that leaves its result on the Lua stack; writing walks a
// value and collects the text in the buffer of a json_writer. Both run inside lua_pcall, so an
// error raised by Lua comes back as a message and the buffers can still be released. The first
// failure is kept in msg and ends the work. Reader and writer share the depth limit and the budget
// callback.
enum { JSON_MAX_DEPTH = 64 };

// Null is a light userdata with a null pointer, since nil can't be stored in a table and would
// leave holes in arrays.
void json_push_null(lua_State* L) { lua_pushlightuserdata(L, nullptr); }

// Asked during long work: NULL means go on, a text means stop with that message. Without a
// callback there is no limit. The text is kept by pointer, so it must outlive the call that
// returned it.
static json_budget_fn g_budget;
void json_set_budget(json_budget_fn fn) { g_budget = fn; }

enum { BUDGET_EVERY = 256 };  // values between two budget questions

// ---- reader ---------------------------------------------------------------

struct json_reader {
    const char* text;
    size_t len;
    size_t pos;
    const char* msg;      // first error, NULL while fine
    std::string scratch;  // unescaped string bytes
    unsigned values;      // values read (budget)
};

// A comment is skipped up to its newline, which the next round takes as a blank; one that runs to
// the end of the text is accepted too.
static void skip_space(json_reader* r) {
    while (r->pos < r->len) {
        char c = r->text[r->pos];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            r->pos++;
        } else if (c == '/' && r->pos + 1 < r->len && r->text[r->pos + 1] == '/') {
            while (r->pos < r->len && r->text[r->pos] != '\n') r->pos++;
        } else {
            break;
        }
    }
}

// Keeps the first message and returns false, so callers can pass it straight up. The position is
// left alone, because json_decode derives line and column from it.
static bool fail(json_reader* r, const char* msg) {
    if (!r->msg) r->msg = msg;
    return false;
}

// Needs four readable bytes, which the callers check first. Gives -1 on a character that isn't a
// hex digit; "00e9" gives 233.
static int hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; i++) {
        char c = p[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        v = v * 16 + d;
    }
    return v;
}

// Reads a string at the opening quote; pushes it.
static bool read_string(json_reader* r, lua_State* L) {
    size_t start = ++r->pos;
    // Fast path: no escapes.
    while (r->pos < r->len) {
        char c = r->text[r->pos];
        if (c == '"') {
            // A string without escapes is pushed directly from the input, with no copy through
            // scratch.
            lua_pushlstring(L, r->text + start, r->pos - start);
            r->pos++;
            return true;
        }
        if (c == '\\') break;
        r->pos++;
    }
    if (r->pos >= r->len) return fail(r, "unterminated string");
    std::string& s = r->scratch;
    // Starts with the part already scanned, and pos now stands on the first backslash.
    s.assign(r->text + start, r->pos - start);
    while (r->pos < r->len) {
        char c = r->text[r->pos];
        if (c == '"') {
            lua_pushlstring(L, s.data(), s.size());
            r->pos++;
            return true;
        }
        if (c != '\\') {
            s.push_back(c);
            r->pos++;
            continue;
        }
        if (r->pos + 1 >= r->len) {
            // A backslash as the last byte has nothing to escape; pos moves to the end so that the
            // error points there.
            r->pos = r->len;
            return fail(r, "unterminated string");
        }
        char e = r->text[r->pos + 1];
        switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
            // Six bytes are needed: the backslash, the u and four digits. A shorter rest counts as
            // a bad escape and is not read.
            int v = r->pos + 6 <= r->len ? hex4(r->text + r->pos + 2) : -1;
            if (v < 0) return fail(r, "bad \\u escape");
            r->pos += 6;
            if (v >= 0xD800 && v <= 0xDBFF && r->pos + 1 < r->len && r->text[r->pos] == '\\' &&
                r->text[r->pos + 1] == 'u') {
                int lo = r->pos + 6 <= r->len ? hex4(r->text + r->pos + 2) : -1;
                // This also catches the -1 of a failed hex4, as it is below 0xDC00.
                if (lo < 0xDC00 || lo > 0xDFFF) return fail(r, "bad surrogate pair");
                r->pos += 6;
                // Joins two halves of 10 bits each: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                utf8_append(&s, 0x10000 + (((uint32_t)v - 0xD800) << 10) + ((uint32_t)lo - 0xDC00));
            } else {
                utf8_append(&s, (uint32_t)v);
            }
            // Skips the step of two bytes below, because this case has already moved pos past its
            // digits.
            continue;
        }
        default: return fail(r, "bad escape");
        }
        r->pos += 2;
    }
    return fail(r, "unterminated string");
}

static bool is_num_char(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

static bool read_number(json_reader* r, lua_State* L) {
    size_t start = r->pos;
    while (r->pos < r->len && is_num_char(r->text[r->pos])) r->pos++;
    size_t n = r->pos - start;
    // Leaves one byte of buf for the terminator that strtoll and strtod need, as the input itself
    // is bounded only by len.
    if (n > 63) return fail(r, "bad number");
    char buf[64];
    memcpy(buf, r->text + start, n);
    buf[n] = 0;
    // Decides the Lua type: 12 becomes an integer, while 12.0 and 1e3 become floats. A lone minus
    // is no integer either and fails further down.
    bool digits_only = true;
    size_t i = buf[0] == '-' ? 1 : 0;
    if (i == n) digits_only = false;
    for (; i < n; i++)
        if (buf[i] < '0' || buf[i] > '9') digits_only = false;
    char* end = nullptr;
    if (digits_only) {
        errno = 0;
        // So 9223372036854775808 becomes 9223372036854775807 and stays an integer.
        long long v = strtoll(buf, &end, 10);  // saturates on overflow
        if (end == buf + n) {
            lua_pushinteger(L, (lua_Integer)v);
            return true;
        }
    }
    double d = strtod(buf, &end);
    // The characters were collected without regard to their order, so text such as 1-2 is caught
    // here, where strtod stops before the end.
    if (n == 0 || end != buf + n) return fail(r, "bad number");
    lua_pushnumber(L, d);
    return true;
}

static bool read_literal(json_reader* r, const char* word) {
    size_t n = strlen(word);
    if (r->pos + n > r->len || memcmp(r->text + r->pos, word, n) != 0) {
        // Tells cut-off text from wrong text: "tru" at the end of the input is an unexpected end,
        // "trux" an unexpected character.
        if (r->pos + n > r->len && memcmp(r->text + r->pos, word, r->len - r->pos) == 0) {
            r->pos = r->len;
            return fail(r, "unexpected end");
        }
        return fail(r, "unexpected character");
    }
    r->pos += n;
    return true;
}

// Reads one value and pushes it; a null member value is pushed as nil.
static bool read_value(json_reader* r, lua_State* L, int depth);

static bool read_object(json_reader* r, lua_State* L, int depth) {
    r->pos++;
    lua_createtable(L, 0, 4);
    skip_space(r);
    if (r->pos < r->len && r->text[r->pos] == '}') {
        r->pos++;
        return true;
    }
    for (;;) {
        skip_space(r);
        if (r->pos >= r->len) return fail(r, "unexpected end");
        if (r->text[r->pos] != '"') return fail(r, "expected a key");
        // From here the key lies above the object and the value goes above the key, so one rawset
        // at -3 stores the pair and leaves the object on top.
        if (!read_string(r, L)) return false;
        skip_space(r);
        if (r->pos >= r->len) return fail(r, "unexpected end");
        if (r->text[r->pos] != ':') return fail(r, "expected ':'");
        r->pos++;
        if (!read_value(r, L, depth + 1)) return false;
        if (lua_islightuserdata(L, -1) && lua_touserdata(L, -1) == nullptr) {
            // Removes the value and its key. An earlier member of the same name stays, so
            // {"a":1,"a":null} keeps 1, while a second value other than null replaces the first.
            lua_pop(L, 2);  // a null member is not stored
        } else {
            lua_rawset(L, -3);
        }
        skip_space(r);
        if (r->pos >= r->len) return fail(r, "unexpected end");
        char c = r->text[r->pos++];
        if (c == '}') return true;
        if (c != ',') {
            // Steps back onto the offending character, so that the reported column is its own and
            // not the next one's.
            r->pos--;
            return fail(r, "expected ',' or '}'");
        }
        // Allows a comma before the closing brace. This is tested only after a member, so {,}
        // still fails for want of a key.
        skip_space(r);
        if (r->pos < r->len && r->text[r->pos] == '}') {
            r->pos++;
            return true;
        }
    }
}

static bool read_array(json_reader* r, lua_State* L, int depth) {
    r->pos++;
    lua_createtable(L, 4, 0);
    skip_space(r);
    if (r->pos < r->len && r->text[r->pos] == ']') {
        r->pos++;
        return true;
    }
    lua_Integer n = 0;
    for (;;) {
        if (!read_value(r, L, depth + 1)) return false;
        // Null is stored like any other element, so [1,null,3] keeps its length of 3 and the 3
        // stays at index 3.
        lua_rawseti(L, -2, ++n);
        skip_space(r);
        if (r->pos >= r->len) return fail(r, "unexpected end");
        char c = r->text[r->pos++];
        if (c == ']') return true;
        if (c != ',') {
            r->pos--;
            return fail(r, "expected ',' or ']'");
        }
        skip_space(r);
        if (r->pos < r->len && r->text[r->pos] == ']') {
            r->pos++;
            return true;
        }
    }
}

static bool read_value(json_reader* r, lua_State* L, int depth) {
    // Counts only while a callback is set, and asks it at the 256th value, the 512th and so on, to
    // keep the cost per value low.
    if (g_budget && (++r->values % BUDGET_EVERY) == 0) {
        const char* stop = g_budget(L);
        if (stop) return fail(r, stop);
    }
    skip_space(r);
    if (r->pos >= r->len) return fail(r, "unexpected end");
    // Bounds the recursion on the C stack. The outermost value has depth 1, so 64 nested arrays
    // pass if the innermost is empty; a value inside that one has depth 65 and fails.
    if (depth > JSON_MAX_DEPTH) return fail(r, "nested too deep");
    // Reserves room for a table, a key and a value before they are pushed; the reader itself
    // pushes without further checks.
    if (!lua_checkstack(L, 4)) return fail(r, "nested too deep");
    char c = r->text[r->pos];
    switch (c) {
    case '{': return read_object(r, L, depth);
    case '[': return read_array(r, L, depth);
    case '"': return read_string(r, L);
    case 't':
        if (!read_literal(r, "true")) return false;
        lua_pushboolean(L, 1);
        return true;
    case 'f':
        if (!read_literal(r, "false")) return false;
        lua_pushboolean(L, 0);
        return true;
    case 'n':
        if (!read_literal(r, "null")) return false;
        json_push_null(L);
        return true;
    default:
        // A leading plus or point is refused here, although is_num_char accepts both later in a
        // number.
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(r, L);
        return fail(r, "unexpected character");
    }
}

static int decode_protected(lua_State* L) {
    json_reader* r = (json_reader*)lua_touserdata(L, 1);
    // Drops the reader's pointer from the stack so that the decoded value is the only thing left.
    // The reader lives in json_decode's frame, so its scratch string is destroyed normally even
    // when Lua raises an error here.
    lua_settop(L, 0);
    if (r->len >= 3 && memcmp(r->text, "\xEF\xBB\xBF", 3) == 0) r->pos = 3;
    if (!read_value(r, L, 1)) return 0;
    skip_space(r);
    // Only blanks and comments may follow the value, so "1 2" is an error and not a 1.
    if (r->pos < r->len) {
        fail(r, "trailing characters");
        return 0;
    }
    return 1;
}

bool json_decode(lua_State* L, const char* text, size_t len, char* err, size_t err_size) {
    json_reader r{text, len, 0, nullptr, {}, 0};
    int top = lua_gettop(L);
    lua_pushcfunction(L, decode_protected);
    lua_pushlightuserdata(L, &r);
    int rc = lua_pcall(L, 1, 1, 0);
    // A failed parse also ends with LUA_OK, having returned nothing, which lua_pcall fills up with
    // nil; msg is what tells it from a success.
    if (rc == LUA_OK && !r.msg) return true;
    lua_settop(L, top);
    if (rc != LUA_OK && !r.msg) r.msg = rc == LUA_ERRMEM ? "out of memory" : "error";
    size_t pos = std::min(r.pos, len);
    size_t line = 1, col_start = 0;
    for (size_t i = 0; i < pos; i++)
        if (text[i] == '\n') {
            line++;
            col_start = i + 1;
        }
    if (err && err_size) snprintf(err, err_size, "%s at line %zu col %zu", r.msg, line, pos - col_start + 1);
    return false;
}

// ---- writer ---------------------------------------------------------------

struct json_writer {
    // Taken from the Lua state's allocator, so a memory limit set there covers the text as well.
    // It has to be released through alloc with cap as the old size.
    char* data;  // from the state's allocator
    size_t len;
    size_t cap;
    // Means that memory ran out, while msg holds failures of structure and budget stops.
    bool failed;
    const char* msg;                       // structural failure
    const void* path[JSON_MAX_DEPTH + 2];  // tables being written, outermost first
    int path_len;
    bool pretty;
    lua_Alloc alloc;
    void* alloc_ud;
    unsigned values;  // values written (budget)
};

// Grows by doubling from 256: with 250 bytes used and 300 to add, 256 goes to 512 and then to
// 1024. When the allocator fails, the old block stays valid and later calls do nothing, so
// json_encode can still release it.
static void put(json_writer* w, const char* s, size_t n) {
    if (w->failed) return;
    if (w->len + n > w->cap) {
        size_t cap = w->cap ? w->cap : 256;
        while (cap < w->len + n) cap *= 2;
        char* p = (char*)w->alloc(w->alloc_ud, w->data, w->cap, cap);
        if (!p) {
            w->failed = true;
            return;
        }
        w->data = p;
        w->cap = cap;
    }
    memcpy(w->data + w->len, s, n);
    w->len += n;
}
static void put_c(json_writer* w, char c) {
    // Writes directly while there is room; an empty buffer has cap 0 and takes the way through
    // put, which allocates.
    if (!w->failed && w->len < w->cap) w->data[w->len++] = c;
    else put(w, &c, 1);
}

static void put_string(json_writer* w, const char* s, size_t n) {
    put_c(w, '"');
    // Start of the stretch not yet copied. Plain bytes are copied in one piece up to the next
    // escape: for a"b that is a, then the escape, then b. Bytes from 0x80 up pass unchanged.
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        const char* esc = nullptr;
        char ubuf[8];
        if (c == '"') esc = "\\\"";
        else if (c == '\\') esc = "\\\\";
        else if (c == '\n') esc = "\\n";
        else if (c == '\r') esc = "\\r";
        else if (c == '\t') esc = "\\t";
        else if (c < 0x20) {
            snprintf(ubuf, sizeof ubuf, "\\u%04x", c);
            esc = ubuf;
        }
        if (esc) {
            put(w, s + run, i - run);
            put(w, esc, strlen(esc));
            run = i + 1;
        }
    }
    put(w, s + run, n - run);
    put_c(w, '"');
}

static void put_indent(json_writer* w, int level) {
    put_c(w, '\n');
    for (int i = 0; i < level; i++) put(w, "  ", 2);
}

// An object key: its text (anchored in a Lua table while the object is written)
// and the key itself to look the value up again.
struct json_key {
    const char* text;
    size_t len;
    int type;  // LUA_TSTRING or LUA_TNUMBER
    // Selects which of i and d is used to look up a number key.
    bool is_int;
    lua_Integer i;
    lua_Number d;
};

static void write_value(json_writer* w, lua_State* L, int idx, int depth);

// 17 significant digits are enough to restore any double. A float without a fraction, such as 2.0,
// is printed as 2 and reads back as an integer.
static void write_number_text(char* buf, size_t size, lua_State* L, int idx) {
    double d = (double)lua_tonumber(L, idx);
    if (lua_isinteger(L, idx)) snprintf(buf, size, "%lld", (long long)lua_tointeger(L, idx));
    else if (d == 0 && std::signbit(d)) snprintf(buf, size, "-0.0");  // "-0" reads as the integer 0
    else snprintf(buf, size, "%.17g", d);
}

static void write_table(json_writer* w, lua_State* L, int idx, int depth) {
    // Only tables on the way down to this one count as a cycle, so a table that appears twice side
    // by side is simply written twice.
    const void* self = lua_topointer(L, idx);
    for (int i = 0; i < w->path_len; i++)
        if (w->path[i] == self) {
            if (!w->msg) w->msg = "cycle in table";
            return;
        }
    if (depth > JSON_MAX_DEPTH || w->path_len >= JSON_MAX_DEPTH + 1) {
        if (!w->msg) w->msg = "nested too deep";
        return;
    }
    // Raises a Lua error if the stack can't grow, which the lua_pcall in json_encode turns into a
    // message.
    luaL_checkstack(L, 6, "json");
    w->path[w->path_len++] = self;
    lua_Integer n = (lua_Integer)lua_rawlen(L, idx);
    lua_Integer count = 0;
    bool array = true;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        // Removes only the value; lua_next needs the key to stay on top for its next step.
        lua_pop(L, 1);
        count++;
        if (array) {
            if (!lua_isinteger(L, -1)) array = false;
            else {
                lua_Integer k = lua_tointeger(L, -1);
                if (k < 1 || k > n) array = false;
            }
        }
    }
    // An array needs integer keys from 1 to n without a gap. With elements 1, 2 and 4 the length
    // may come out as 4 or 2; the first differs from the count of 3, the second puts key 4 out of
    // range, so both give an object. An empty table is written as {}.
    if (count == 0 || count != n) array = false;
    if (array) {
        put_c(w, '[');
        for (lua_Integer i = 1; i <= n && !w->msg; i++) {
            if (i > 1) put_c(w, ',');
            lua_rawgeti(L, idx, i);
            // The index is passed as an absolute one, because write_value pushes more onto the
            // stack while it still uses it.
            write_value(w, L, lua_gettop(L), depth + 1);
            lua_pop(L, 1);
        }
        put_c(w, ']');
    } else {
        // keys and their texts live on the Lua stack: their memory is the state's
        json_key* keys = (json_key*)lua_newuserdatauv(L, sizeof(json_key) * (size_t)count, 0);
        int keys_at = lua_gettop(L);
        lua_createtable(L, (int)std::min<lua_Integer>(count, 1 << 24), 0);
        int texts_at = lua_gettop(L);
        size_t nkeys = 0;
        lua_pushnil(L);
        while (lua_next(L, idx) && nkeys < (size_t)count) {
            lua_pop(L, 1);
            int t = lua_type(L, -1);
            json_key k{};
            k.type = t;
            if (t == LUA_TSTRING) {
                lua_pushvalue(L, -1);
            } else if (t == LUA_TNUMBER) {
                char buf[64];
                // The number is formatted in a buffer, not by lua_tolstring on the key itself,
                // which would turn the key into a string in place and confuse lua_next.
                write_number_text(buf, sizeof buf, L, -1);
                k.is_int = lua_isinteger(L, -1);
                k.i = lua_tointeger(L, -1);
                k.d = lua_tonumber(L, -1);
                lua_pushstring(L, buf);
            } else {
                // Keys of other types, such as booleans, have no JSON form and are left out with
                // their values.
                continue;
            }
            // The pointer stays valid because the next line stores the string in the texts table,
            // which keeps it from being collected.
            k.text = lua_tolstring(L, -1, &k.len);
            lua_rawseti(L, texts_at, (lua_Integer)nkeys + 1);
            keys[nkeys++] = k;
        }
        // Sorting makes the output independent of the table's internal order. It compares bytes,
        // with a shorter text before its extension: "ab" before "abc", and the number key 10
        // before 2.
        std::sort(keys, keys + nkeys, [](const json_key& a, const json_key& b) {
            int c = memcmp(a.text, b.text, std::min(a.len, b.len));
            return c < 0 || (c == 0 && a.len < b.len);
        });
        put_c(w, '{');
        bool first = true;
        for (size_t n = 0; n < nkeys; n++) {
            const json_key& k = keys[n];
            if (w->msg) break;
            if (!first) put_c(w, ',');
            first = false;
            // Only objects are broken into lines; an array puts no line breaks between its
            // elements, even in pretty mode.
            if (w->pretty) put_indent(w, depth + 1);
            put_string(w, k.text, k.len);
            if (w->pretty) put(w, ": ", 2);
            else put_c(w, ':');
            // The key is rebuilt in its original type, since Lua treats 1 and "1" as different
            // keys. Raw access then reads the table without calling metamethods.
            if (k.type == LUA_TSTRING) lua_pushlstring(L, k.text, k.len);
            else if (k.is_int) lua_pushinteger(L, k.i);
            else lua_pushnumber(L, k.d);
            lua_rawget(L, idx);
            write_value(w, L, lua_gettop(L), depth + 1);
            lua_pop(L, 1);
        }
        if (w->pretty && nkeys) put_indent(w, depth);
        put_c(w, '}');
        // Drops the key list and the texts table together, so no json_key may be used after this.
        lua_settop(L, keys_at - 1);
    }
    // Takes the table off the path, so that a sibling may refer to it again without being reported
    // as a cycle.
    w->path_len--;
}

static void write_value(json_writer* w, lua_State* L, int idx, int depth) {
    if (w->msg) return;
    if (g_budget && (++w->values % BUDGET_EVERY) == 0) {
        const char* stop = g_budget(L);
        if (stop) {
            w->msg = stop;
            return;
        }
    }
    switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN:
        if (lua_toboolean(L, idx)) put(w, "true", 4);
        else put(w, "false", 5);
        break;
    case LUA_TNUMBER: {
        if (!lua_isinteger(L, idx)) {
            double d = lua_tonumber(L, idx);
            // JSON has no form for NaN and infinity, so both become null; as an object member such
            // a value is missing after reading back.
            if (std::isnan(d) || std::isinf(d)) {
                put(w, "null", 4);
                break;
            }
        }
        char buf[64];
        write_number_text(buf, sizeof buf, L, idx);
        put(w, buf, strlen(buf));
        break;
    }
    case LUA_TSTRING: {
        size_t n;
        const char* s = lua_tolstring(L, idx, &n);
        put_string(w, s, n);
        break;
    }
    case LUA_TTABLE: write_table(w, L, idx, depth); break;
    case LUA_TUSERDATA:
        // A userdata that can describe itself is written as that text in quotes, others as null.
        // The method is script-callable code and may raise an error, which the protected call
        // catches.
        if (luaL_getmetafield(L, idx, "__tostring") != LUA_TNIL) {
            lua_pop(L, 1);
            size_t n;
            const char* s = luaL_tolstring(L, idx, &n);
            put_string(w, s, n);
            lua_pop(L, 1);
            break;
        }
        put(w, "null", 4);
        break;
    // The null value of json_push_null lands here too, as light userdata has its own type, so
    // nulls in arrays survive a decode and encode.
    default: put(w, "null", 4); break;
    }
}

static int encode_protected(lua_State* L) {
    json_writer* w = (json_writer*)lua_touserdata(L, 2);
    write_value(w, L, 1, 0);
    return 0;
}

bool json_encode(lua_State* L, int idx, bool pretty, char* err, size_t err_size) {
    // Made absolute before anything is pushed, since a negative index would shift with the pushes
    // below.
    idx = lua_absindex(L, idx);
    json_writer w{};
    w.pretty = pretty;
    w.alloc = lua_getallocf(L, &w.alloc_ud);
    lua_pushcfunction(L, encode_protected);
    lua_pushvalue(L, idx);
    lua_pushlightuserdata(L, &w);
    int rc = lua_pcall(L, 2, 0, 0);
    const char* msg = w.msg;
    std::string lua_msg;
    if (rc != LUA_OK) {
        if (rc == LUA_ERRMEM) msg = "out of memory";
        else {
            const char* m = lua_tostring(L, -1);
            // Copied into a C++ string, because the pop below may let Lua collect the original. An
            // error value that isn't a string becomes "error".
            lua_msg = m ? m : "error";
            msg = lua_msg.c_str();
        }
        lua_pop(L, 1);
    }
    if (!msg && w.failed) msg = "out of memory";
    bool ok = !msg;
    if (ok) {
        ok = lua_checkstack(L, 1);
        if (ok) {
            // pushing may raise on memory; do it protected
            lua_pushcfunction(L, [](lua_State* S) -> int {
                json_writer* pw = (json_writer*)lua_touserdata(S, 1);
                lua_pushlstring(S, pw->data ? pw->data : "", pw->len);
                return 1;
            });
            lua_pushlightuserdata(L, &w);
            if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
                lua_pop(L, 1);
                ok = false;
                msg = "out of memory";
            }
        } else {
            msg = "out of memory";
        }
    }
    // Reached on success and on failure, because the calls that may raise ran protected. A new
    // size of 0 tells the allocator to free the block.
    if (w.data) w.alloc(w.alloc_ud, w.data, w.cap, 0);
    if (!ok && err && err_size) snprintf(err, err_size, "%s", msg);
    return ok;
}

// ---- json module ----------------------------------------------------------

static int l_json_encode(lua_State* L) {
    luaL_checkany(L, 1);
    char err[256];
    if (!json_encode(L, 1, lua_toboolean(L, 2), err, sizeof err)) {
        // The budget is asked again because json_encode returns only text. A stop is raised as it
        // is, without the json.encode prefix of ordinary failures.
        const char* stop = g_budget ? g_budget(L) : nullptr;
        if (stop) {
            lua_pushstring(L, stop);
            return lua_error(L);
        }
        return luaL_error(L, "json.encode: %s", err);
    }
    return 1;
}

static int l_json_decode(lua_State* L) {
    size_t n;
    const char* s = luaL_checklstring(L, 1, &n);
    char err[256];
    if (json_decode(L, s, n, err, sizeof err)) return 1;
    // Bad text is an ordinary result, nil and a message, which a script may handle. A budget stop
    // is raised as an error instead, so that it isn't mistaken for bad input.
    const char* stop = g_budget ? g_budget(L) : nullptr;
    if (stop) {
        lua_pushstring(L, stop);
        return lua_error(L);
    }
    lua_pushnil(L);
    lua_pushstring(L, err);
    return 2;
}

const luaL_Reg json_funcs[] = {
    {"encode", l_json_encode},
    {"decode", l_json_decode},
    {nullptr, nullptr},
};
