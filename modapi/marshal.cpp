// marshal.cpp - "qb.key" and the table kinds, Lua values to compiled QB
// parameter bytes, and QB values in guest memory to Lua values.
#include "marshal.h"
#include "modapi.h"
#include "qb.h"

#include "qb_tokens.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// ---- buffer -------------------------------------------------------------------

void pbuf_init(param_buf* b) { memset(b, 0, sizeof *b); }
// Clears only the pointer, which makes a second call harmless. len and cap keep their old values,
// so the buffer has to go through pbuf_init before it is filled again.
void pbuf_free(param_buf* b) {
    free(b->data);
    b->data = nullptr;
}

// The first failure wins: later calls return at once, so msg keeps the root cause. Setting failed
// also turns every later pbuf_put into a no-op, which lets the encoders write several parts in a
// row and leave the check to the end.
void pbuf_fail(param_buf* b, const char* fmt, ...) {
    if (b->failed) return;
    b->failed = true;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b->msg, sizeof b->msg, fmt, ap);
    va_end(ap);
}

// Appends n bytes, or nothing at all after a failure. Capacity starts at 256 and doubles until the
// data fits, so 300 bytes in a new buffer give a capacity of 512.
void pbuf_put(param_buf* b, const void* p, size_t n) {
    if (b->failed) return;
    if (b->len + n > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (cap < b->len + n) cap *= 2;
        // Capacity stays a power of two, so the largest buffer is 1048576 bytes; one byte more
        // would double it past the limit and fail.
        if (cap > (1u << 20)) {
            pbuf_fail(b, "parameters too large");
            return;
        }
        // The result goes to a local first because a failed realloc leaves the old block
        // allocated. b->data still owns that block, and pbuf_free releases it.
        uint8_t* d = (uint8_t*)realloc(b->data, cap);
        if (!d) {
            pbuf_fail(b, "out of memory");
            return;
        }
        b->data = d;
        b->cap = cap;
    }
    memcpy(b->data + b->len, p, n);
    b->len += n;
}
void pbuf_u8(param_buf* b, uint8_t v) { pbuf_put(b, &v, 1); }
// Low byte first whatever the byte order of the host: 0x1234 is written as 34 12.
void pbuf_u16(param_buf* b, uint16_t v) {
    uint8_t x[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    pbuf_put(b, x, 2);
}
void pbuf_u32(param_buf* b, uint32_t v) {
    uint8_t x[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    pbuf_put(b, x, 4);
}
// Narrows to a 32-bit float and writes its bit pattern low byte first, so 1.0 (0x3F800000) becomes
// 00 00 80 3F. memcpy reads the bits without breaking aliasing rules.
static void pbuf_f32(param_buf* b, double d) {
    float f = (float)d;
    uint32_t u;
    memcpy(&u, &f, 4);
    pbuf_u32(b, u);
}
void pbuf_name(param_buf* b, uint32_t key) {
    pbuf_u8(b, QB_TOK_NAME);
    pbuf_u32(b, key);
}

// ---- kinds ----------------------------------------------------------------------

static const char* const k_kinds[] = {"qb.vec", "qb.pair", "qb.float", "qb.wstr", "qb.global", "qb.struct"};

// The array is static, so the caller must not free it. "qb.key" is absent because it is a userdata
// type, while these kinds are tagged tables.
const char* const* marshal_kinds(size_t* count) {
    *count = sizeof k_kinds / sizeof k_kinds[0];
    return k_kinds;
}

static int key_tostring(lua_State* L) {
    uint32_t k = *(uint32_t*)luaL_checkudata(L, 1, "qb.key");
    const char* n = name_registry_find(k);
    char hex[16];
    snprintf(hex, sizeof hex, "#%08x", k);
    lua_pushstring(L, n ? n : hex);
    return 1;
}

// Lua calls __eq only for two distinct objects of the same basic type, so a key compared with a
// string by == never gets here. It matters when two userdata hold the same checksum, as push_key
// can create when its cache is not there.
static int key_eq(lua_State* L) {
    uint32_t a, b;
    lua_pushboolean(L, to_key(L, 1, &a) && to_key(L, 2, &b) && a == b);
    return 1;
}

// "key" gives the checksum as an integer and "name" gives the registered text. A checksum without
// known text, like any other field, gives nil.
static int key_index(lua_State* L) {
    uint32_t k = *(uint32_t*)luaL_checkudata(L, 1, "qb.key");
    const char* f = lua_tostring(L, 2);
    if (f && strcmp(f, "key") == 0) lua_pushinteger(L, k);
    else if (f && strcmp(f, "name") == 0 && name_registry_find(k)) lua_pushstring(L, name_registry_find(k));
    else lua_pushnil(L);
    return 1;
}

// Serves both qb.vec and qb.pair; a nil z is what marks a pair. The fields land in stack slots 2
// to 4 and are read by absolute index, because the buffer may put its own values above them. A
// pair with x=1, y=2 prints as "(1.0, 2.0)".
static int vec_tostring(lua_State* L) {
    lua_getfield(L, 1, "x");
    lua_getfield(L, 1, "y");
    bool three = lua_getfield(L, 1, "z") != LUA_TNIL;
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    luaL_addchar(&b, '(');
    for (int i = 2; i <= (three ? 4 : 3); i++) {
        if (i > 2) luaL_addstring(&b, ", ");
        lua_pushnumber(L, lua_tonumber(L, i));
        luaL_addvalue(&b);
    }
    luaL_addchar(&b, ')');
    luaL_pushresult(&b);
    return 1;
}

// __index of "qb.struct": case-insensitive member lookup through the checksum.
static int struct_index(lua_State* L) {
    // Returning 0 results makes the lookup yield nil. Lua calls this only after the plain lookup
    // of the same key has missed.
    if (lua_type(L, 2) != LUA_TSTRING) return 0;
    size_t n;
    const char* s = lua_tolstring(L, 2, &n);
    if (n == 0 || s[0] == '#') return 0;
    uint32_t k = qb_key(s, n);
    // struct_member_to_lua stores members whose name it doesn't know under this "#%08x" form, so
    // the asked-for name is tried in that form first.
    char hex[16];
    snprintf(hex, sizeof hex, "#%08x", k);
    lua_pushstring(L, hex);
    if (lua_rawget(L, 1) != LUA_TNIL) {
        // The hit proves that this text belongs to the checksum, so it is registered and later
        // conversions can show the name instead of the hex form.
        name_registry_add(k, s, n);
        return 1;
    }
    lua_pop(L, 1);
    // Second try: a member stored under readable text in another spelling. The text of each key is
    // hashed and compared, so the cost grows with the number of members.
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        if (lua_type(L, -2) == LUA_TSTRING) {
            size_t kl;
            const char* ks = lua_tolstring(L, -2, &kl);
            // Keys starting with '#' are skipped because the raw lookup above has already covered
            // the hex form. On a match the value is on top of the stack, ready to be returned.
            if (kl && ks[0] != '#' && qb_key(ks, kl) == k) return 1;
        }
        lua_pop(L, 1);
    }
    return 0;
}

// Expects the new object on top of the stack and leaves it there. Lua marks an object for
// finalization when it is given a metatable that holds __gc, so an entry found there is removed
// before lua_setmetatable. Raw access keeps metamethods of the metatable itself out of this.
void set_kind_metatable(lua_State* L, const char* kind) {
    luaL_getmetatable(L, kind);
    lua_pushliteral(L, "__gc");
    if (lua_rawget(L, -2) != LUA_TNIL) {
        lua_pushliteral(L, "__gc");
        lua_pushnil(L);
        lua_rawset(L, -4);
    }
    lua_pop(L, 1);
    lua_setmetatable(L, -2);
}

// Has to run before values are converted, since set_kind_metatable looks these metatables up in
// the registry by name. luaL_newmetatable also stores the name in __name, which kind_of reads
// back.
void marshal_init(lua_State* L) {
    luaL_newmetatable(L, "qb.key");
    lua_pushcfunction(L, key_tostring);
    lua_setfield(L, -2, "__tostring");
    lua_pushcfunction(L, key_eq);
    lua_setfield(L, -2, "__eq");
    lua_pushcfunction(L, key_index);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
    for (const char* k : k_kinds) {
        luaL_newmetatable(L, k);
        if (strcmp(k, "qb.vec") == 0 || strcmp(k, "qb.pair") == 0) {
            lua_pushcfunction(L, vec_tostring);
            lua_setfield(L, -2, "__tostring");
        } else if (strcmp(k, "qb.struct") == 0) {
            lua_pushcfunction(L, struct_index);
            lua_setfield(L, -2, "__index");
        }
        metatables_seal(L, -1);
        lua_pop(L, 1);
    }
    // The key cache maps a checksum to its userdata. Weak values let a key be collected once no
    // script holds it, so the cache doesn't keep every key alive.
    lua_newtable(L);
    lua_newtable(L);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, "modapi.keys");
}

// Pushes one shared userdata per checksum for as long as it is alive. Sharing matters beyond ==,
// because Lua tables index userdata by identity: two separate objects with the same checksum would
// be two different table keys.
void push_key(lua_State* L, uint32_t key) {
    luaL_checkstack(L, 4, "qb.key");
    // Without the cache table the key still works, but each call makes a new object.
    if (lua_getfield(L, LUA_REGISTRYINDEX, "modapi.keys") != LUA_TTABLE) {
        lua_pop(L, 1);
        *(uint32_t*)lua_newuserdatauv(L, 4, 0) = key;
        set_kind_metatable(L, "qb.key");
        return;
    }
    if (lua_rawgeti(L, -1, key) == LUA_TUSERDATA) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    *(uint32_t*)lua_newuserdatauv(L, 4, 0) = key;
    set_kind_metatable(L, "qb.key");
    lua_pushvalue(L, -1);
    // The stack holds cache, userdata, copy, so -3 is the cache. Storing the copy leaves the
    // original to be returned once the cache is removed from under it.
    lua_rawseti(L, -3, key);
    lua_remove(L, -2);
}

// Tries three readings in order: a '#' literal accepted by qb_key_literal, a 0x number with or
// without a leading '#', and otherwise a name to hash. It returns true for any text.
static bool text_to_key(const char* s, size_t n, uint32_t* key) {
    if (qb_key_literal(s, n, key)) return true;  // other nine-byte '#' texts lose the '#' below
    const char* t = s;
    size_t tn = n;
    if (tn && t[0] == '#') {
        t++;
        tn--;
    }
    if (tn > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        uint64_t v = 0;
        // Ten characters are "0x" plus eight digits, the most that fit in 32 bits. Longer text, or
        // text with a character that is not a hex digit, is hashed as a name. "0x1F" runs v
        // through 1 and then 1 * 16 + 15 = 31.
        bool ok = tn <= 10;
        for (size_t i = 2; i < tn && ok; i++) {
            char c = t[i];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) ok = false;
            else v = v * 16 + (uint64_t)d;
        }
        if (ok) {
            *key = (uint32_t)v;
            return true;
        }
    }
    *key = qb_key(t, tn);
    // Registers the text without its '#', so key_tostring can print the name later.
    name_registry_add(*key, t, tn);
    return true;
}

// Accepts integers, strings and qb.key userdata. Integers keep their low 32 bits, so -1 becomes
// 0xFFFFFFFF. Floats are refused, even whole ones such as 3.0, and *key is left unwritten when the
// result is false.
bool to_key(lua_State* L, int idx, uint32_t* key) {
    switch (lua_type(L, idx)) {
    case LUA_TNUMBER:
        if (!lua_isinteger(L, idx)) return false;
        *key = (uint32_t)lua_tointeger(L, idx);
        return true;
    case LUA_TSTRING: {
        size_t n;
        const char* s = lua_tolstring(L, idx, &n);
        return text_to_key(s, n, key);
    }
    case LUA_TUSERDATA: {
        uint32_t* p = (uint32_t*)luaL_testudata(L, idx, "qb.key");
        if (!p) return false;
        *key = *p;
        return true;
    }
    default: return false;
    }
}

uint32_t check_key(lua_State* L, int arg) {
    uint32_t k = 0;
    // luaL_argerror does not return, so the line after it is reached only with a converted key.
    if (!to_key(L, arg, &k)) luaL_argerror(L, arg, "name (string) or qb.key");
    return k;
}

// ---- Lua to compiled bytes ---------------------------------------------------------

static const char* kind_of(lua_State* L, int idx) {
    if (!lua_getmetatable(L, idx)) return nullptr;
    lua_getfield(L, -1, "__name");
    const char* n = lua_tostring(L, -1);
    // The text is copied because the Lua string may be collected after the pop. Each call on the
    // thread overwrites the buffer, so callers must finish comparing the kind before they convert
    // nested values.
    static thread_local char buf[32];
    if (n) snprintf(buf, sizeof buf, "%s", n);
    lua_pop(L, 2);
    return n ? buf : nullptr;
}

// A missing field or one that can't be read as a number counts as 0.
static double num_field(lua_State* L, int idx, const char* f) {
    lua_getfield(L, idx, f);
    double d = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return d;
}

// Turns UTF-8 into 16-bit units with a zero unit at the end. The bytes C3 A9 give (3 << 6) | 0x29
// = 0xE9, which is written as length 4 and then 00 E9 00 00.
static void wstr_bytes(param_buf* b, const char* s, size_t n) {
    std::vector<uint16_t> units;
    for (size_t i = 0; i < n;) {
        uint8_t c = (uint8_t)s[i];
        uint32_t cp;
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // A sequence cut off by the end of the text is taken byte by byte, so s[i + 1] to s[i + 3]
        // are never read past n.
        if (i + len > n) len = 1;
        if (len == 1) cp = c;
        else if (len == 2) cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        else if (len == 3) cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        else cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
        // A code point above 0xFFFF doesn't fit in one unit and becomes '?'; no surrogate pairs
        // are written.
        units.push_back(cp >= 0x10000 ? (uint16_t)'?' : (uint16_t)cp);
        i += len;
    }
    units.push_back(0);
    pbuf_u8(b, QB_TOK_WIDE_STRING);
    // The length is in bytes and includes the terminating unit.
    pbuf_u32(b, (uint32_t)(units.size() * 2));
    for (uint16_t u : units) {
        // The units go out high byte first, unlike the length before them and the other numbers in
        // the buffer.
        uint8_t x[2] = {(uint8_t)(u >> 8), (uint8_t)u};
        pbuf_put(b, x, 2);
    }
}

static void members_to_bytes(param_buf* b, lua_State* L, int idx, int depth);

// The smallest border: items 1..n are present and n + 1 is not.
static lua_Integer border_len(lua_State* L, int idx) {
    lua_Integer n = 0;
    // Counts from 1 because Lua's own length may be any border when a table has holes. {1, 2, nil,
    // 4} gives 2 here. Raw reads keep __index from supplying items.
    while (lua_rawgeti(L, idx, n + 1) != LUA_TNIL) {
        lua_pop(L, 1);
        n++;
    }
    lua_pop(L, 1);
    return n;
}

// Encodes the value on top of the stack and leaves it there. Tables recurse through
// members_to_bytes or the array loop with a higher depth, and the limit also ends tables that
// contain themselves.
void value_to_bytes(param_buf* b, lua_State* L, int depth) {
    if (b->failed) return;
    if (depth > 16) {
        pbuf_fail(b, "parameters nested too deep");
        return;
    }
    int idx = lua_gettop(L);
    switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN:
        pbuf_u8(b, QB_TOK_INTEGER);
        pbuf_u32(b, lua_toboolean(L, idx) ? 1 : 0);
        return;
    case LUA_TNUMBER:
        if (lua_isinteger(L, idx)) {
            lua_Integer v = lua_tointeger(L, idx);
            // Signed and unsigned 32-bit values both pass, so -1 and 4294967295 produce the same
            // four bytes. An integer outside the range is written as a float and may lose
            // precision.
            if (v >= -2147483648LL && v <= 4294967295LL) {
                pbuf_u8(b, QB_TOK_INTEGER);
                pbuf_u32(b, (uint32_t)v);
                return;
            }
        }
        pbuf_u8(b, QB_TOK_FLOAT);
        pbuf_f32(b, lua_tonumber(L, idx));
        return;
    case LUA_TSTRING: {
        size_t n;
        const char* s = lua_tolstring(L, idx, &n);
        // One '#' marks a name: "#foo" is written as the checksum of "foo". A doubled '#' escapes
        // it, so "##foo" becomes the string "#foo", and a lone "#" stays a string.
        if (n > 1 && s[0] == '#' && s[1] != '#') {
            uint32_t k;
            if (!qb_key_literal(s, n, &k)) {
                k = qb_key(s + 1, n - 1);
                name_registry_add(k, s + 1, n - 1);
            }
            pbuf_name(b, k);
            return;
        }
        if (n > 1 && s[0] == '#' && s[1] == '#') {
            s++;
            n--;
        }
        pbuf_u8(b, QB_TOK_STRING);
        // The length includes the zero byte written last: "abc" is stored with length 4.
        pbuf_u32(b, (uint32_t)n + 1);
        pbuf_put(b, s, n);
        pbuf_u8(b, 0);
        return;
    }
    case LUA_TTABLE: {
        const char* kind = kind_of(L, idx);
        if (kind && strcmp(kind, "qb.vec") == 0) {
            pbuf_u8(b, QB_TOK_VECTOR);
            pbuf_f32(b, num_field(L, idx, "x"));
            pbuf_f32(b, num_field(L, idx, "y"));
            pbuf_f32(b, num_field(L, idx, "z"));
            return;
        }
        if (kind && strcmp(kind, "qb.pair") == 0) {
            pbuf_u8(b, QB_TOK_PAIR);
            pbuf_f32(b, num_field(L, idx, "x"));
            pbuf_f32(b, num_field(L, idx, "y"));
            return;
        }
        if (kind && strcmp(kind, "qb.float") == 0) {
            pbuf_u8(b, QB_TOK_FLOAT);
            pbuf_f32(b, num_field(L, idx, "v"));
            return;
        }
        if (kind && strcmp(kind, "qb.global") == 0) {
            lua_getfield(L, idx, "k");
            uint32_t k = (uint32_t)lua_tointeger(L, -1);
            lua_pop(L, 1);
            pbuf_u8(b, QB_TOK_GLOBAL);
            pbuf_name(b, k);
            return;
        }
        if (kind && strcmp(kind, "qb.wstr") == 0) {
            lua_getfield(L, idx, "s");
            size_t n = 0;
            const char* s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &n) : "";
            wstr_bytes(b, s, n);
            // The pop has to come after wstr_bytes, because s points into the string held in that
            // stack slot.
            lua_pop(L, 1);
            return;
        }
        lua_Integer n = border_len(L, idx);
        // A table is an array when item 1 exists and every key is a number. One string key makes
        // it a structure, and so does being empty. Only keys are tested, so items of mixed types
        // still form an array.
        bool all_numbers = n > 0;
        if (all_numbers) {
            lua_pushnil(L);
            while (lua_next(L, idx)) {
                lua_pop(L, 1);
                if (lua_type(L, -1) != LUA_TNUMBER) all_numbers = false;
            }
        }
        if (all_numbers) {
            pbuf_u8(b, QB_TOK_ARRAY_START);
            for (lua_Integer i = 1; i <= n && !b->failed; i++) {
                lua_rawgeti(L, idx, i);
                value_to_bytes(b, L, depth + 1);
                lua_pop(L, 1);
            }
            pbuf_u8(b, QB_TOK_ARRAY_END);
        } else {
            pbuf_u8(b, QB_TOK_STRUCT_START);
            members_to_bytes(b, L, idx, depth + 1);
            pbuf_u8(b, QB_TOK_STRUCT_END);
        }
        return;
    }
    case LUA_TUSERDATA: {
        uint32_t* p = (uint32_t*)luaL_testudata(L, idx, "qb.key");
        if (p) {
            pbuf_name(b, *p);
            return;
        }
        break;
    }
    default: break;
    }
    // Reached by nil, functions, threads and userdata other than qb.key.
    pbuf_fail(b, "cannot pass a %s to QB", luaL_typename(L, idx));
}

static void members_to_bytes(param_buf* b, lua_State* L, int idx, int depth) {
    luaL_checkstack(L, 6, "params");
    lua_Integer n = border_len(L, idx);
    // Unnamed items come first, in index order, and the named members follow.
    for (lua_Integer i = 1; i <= n && !b->failed; i++) {
        lua_rawgeti(L, idx, i);
        value_to_bytes(b, L, depth);
        lua_pop(L, 1);
    }
    std::vector<std::string> keys;
    bool bad_key = false;
    lua_pushnil(L);
    // The value is popped at once, which leaves the key on top both for the tests and for the next
    // lua_next. Key texts are copied because they are used after the traversal.
    while (lua_next(L, idx)) {
        lua_pop(L, 1);
        if (lua_type(L, -1) == LUA_TSTRING) {
            size_t kl;
            const char* ks = lua_tolstring(L, -1, &kl);
            keys.emplace_back(ks, kl);
        } else if (!(lua_isinteger(L, -1) && lua_tointeger(L, -1) >= 1 && lua_tointeger(L, -1) <= n)) {
            bad_key = true;
        }
    }
    if (!keys.empty() && bad_key) {
        pbuf_fail(b, "parameter keys must be names (or 1..n for unnamed items)");
        return;
    }
    // lua_next visits keys in no fixed order; sorting makes equal tables produce equal bytes.
    std::stable_sort(keys.begin(), keys.end());
    for (const std::string& k : keys) {
        if (b->failed) return;
        uint32_t key = qb_key_of_text(k.data(), k.size());
        lua_pushlstring(L, k.data(), k.size());
        lua_rawget(L, idx);
        if (lua_type(L, -1) == LUA_TBOOLEAN) {
            // A named true is a flag: only the name is written, with no equals token or value. A
            // named false is left out. Booleans among the unnamed items go through value_to_bytes
            // instead and become the integers 1 and 0.
            if (lua_toboolean(L, -1)) pbuf_name(b, key);
        } else {
            pbuf_name(b, key);
            pbuf_u8(b, QB_TOK_EQUALS);
            value_to_bytes(b, L, depth);
        }
        lua_pop(L, 1);
    }
}

// Writes the members without the start and end tokens that a nested structure gets. nil or a
// missing argument means no parameters and is not a failure.
void params_to_bytes(param_buf* b, lua_State* L, int idx) {
    idx = lua_absindex(L, idx);
    if (lua_isnoneornil(L, idx)) return;
    if (!lua_istable(L, idx)) {
        pbuf_fail(b, "params must be a table");
        return;
    }
    members_to_bytes(b, L, idx, 1);
}

// ---- QB values to Lua -------------------------------------------------------------

static void push_std(lua_State* L, const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }

// Reads count floats from guest memory; count must be 2 or 3, the size of v and f.
static void push_floats(lua_State* L, uint32_t addr, int count, const char* kind) {
    static const char* f[3] = {"x", "y", "z"};
    float v[3];
    qb_read_floats(addr, count, v);
    lua_createtable(L, 0, count);
    for (int i = 0; i < count; i++) {
        lua_pushnumber(L, v[i]);
        lua_setfield(L, -2, f[i]);
    }
    set_kind_metatable(L, kind);
}

// Pushes exactly one value on every path, which the callers rely on when they store the result
// with lua_rawseti or lua_rawset.
void qb_to_lua(lua_State* L, uint32_t type, uint32_t value, int depth) {
    luaL_checkstack(L, 8, "qb value");
    std::string text;
    switch (type) {
    // Integers come back signed: 0xFFFFFFFF becomes -1.
    case QB_TYPE_INT: lua_pushinteger(L, (int32_t)value); return;
    case QB_TYPE_FLOAT: {
        float f;
        memcpy(&f, &value, 4);
        lua_pushnumber(L, f);
        return;
    }
    case QB_TYPE_STRING:
    case QB_TYPE_LOCALSTRING:
        qb_read_string(value, &text);
        push_std(L, text);
        return;
    case QB_TYPE_PAIR: push_floats(L, value, 2, "qb.pair"); return;
    case QB_TYPE_VECTOR: push_floats(L, value, 3, "qb.vec"); return;
    case QB_TYPE_SCRIPT:
    case QB_TYPE_CFUNC:
    case QB_TYPE_MEMBER:
    case QB_TYPE_NAME: push_key(L, value); return;
    case QB_TYPE_STRUCT: struct_to_lua(L, value, 0, 0, depth + 1); return;
    case QB_TYPE_ARRAY: {
        lua_newtable(L);
        qb_array a;
        // The empty table is already pushed, so an unreadable or too deeply nested array still
        // yields a value.
        if (depth > QB_MAX_DEPTH || qb_array_read(value, &a) != 0) return;
        // Limits the work when the count in guest memory is very large; elements past
        // QB_MAX_ELEMENTS are dropped.
        uint32_t count = a.count < QB_MAX_ELEMENTS ? a.count : QB_MAX_ELEMENTS;
        if (count > 1 && !qb_ptr_valid(a.word)) return;
        for (uint32_t i = 0; i < count; i++) {
            qb_to_lua(L, a.elem_type, qb_array_element(&a, i), depth + 1);
            lua_rawseti(L, -2, (lua_Integer)i + 1);
        }
        return;
    }
    case QB_TYPE_WSTRING:
        qb_read_wstring(value, &text);
        push_std(L, text);
        return;
    default: {
        char buf[48];
        // An unknown type becomes readable text instead of an error: type 99 with value 16 gives
        // "<qb type 99: 00000010>".
        snprintf(buf, sizeof buf, "<qb type %d: %08x>", (int)type, value);
        lua_pushstring(L, buf);
        return;
    }
    }
}

struct struct_walk_state {
    lua_State* L;
    // Member names to leave out of the result; 0 means nothing to skip.
    uint32_t skip1, skip2;
    int depth;
    lua_Integer next;  // index of the next unnamed item
};

// Expects the table being filled on top of the stack and leaves it there. Raw sets keep the
// metatable, which struct_to_lua has already attached, from taking part.
static int struct_member_to_lua(const qb_member* m, void* user) {
    struct_walk_state* w = (struct_walk_state*)user;
    lua_State* L = w->L;
    if (m->name == 0) {
        qb_to_lua(L, m->type, m->value, w->depth);
        lua_rawseti(L, -2, w->next++);
    } else if (!(w->skip1 && m->name == w->skip1) && !(w->skip2 && m->name == w->skip2)) {
        const char* text = name_registry_find(m->name);
        char hex[16];
        if (!text) {
            // The text must match the format used in struct_index, which finds such members by
            // this form.
            snprintf(hex, sizeof hex, "#%08x", m->name);
            text = hex;
        }
        lua_pushstring(L, text);
        qb_to_lua(L, m->type, m->value, w->depth);
        lua_rawset(L, -3);
    }
    return 0;
}

void struct_to_lua(lua_State* L, uint32_t structure, uint32_t skip1, uint32_t skip2, int depth) {
    lua_newtable(L);
    set_kind_metatable(L, "qb.struct");
    // A bad pointer or too much depth gives an empty qb.struct table, so the caller still gets a
    // table to index.
    if (depth > QB_MAX_DEPTH || !qb_ptr_valid(structure)) return;
    struct_walk_state w = {L, skip1, skip2, depth, 1};
    struct_walk(structure, struct_member_to_lua, &w);
}

// ---- Lua table to a guest structure --------------------------------------------------

struct struct_fill {
    lua_State* L;
    // Belongs to the caller of table_to_struct; messages are cut to err_size.
    char* err;
    size_t err_size;
    bool failed;
};

// Keeps the first message, as pbuf_fail does, and the failed flag stops the loops in fill_members
// at every level.
static void fill_fail(struct_fill* f, const char* fmt, ...) {
    if (f->failed) return;
    f->failed = true;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(f->err, f->err_size, fmt, ap);
    va_end(ap);
}

// Calls a guest "add member" function with the structure, the member name and the value, in that
// order.
static void guest2(uint32_t fn, uint32_t s, uint32_t name, uint64_t v) {
    const uint64_t a[3] = {s, name, v};
    modapi_guest_call(fn, 3, a);
}

static bool fill_members(struct_fill* f, int idx, uint32_t s, int depth);

// Adds the value at idx as member `name` (0: unnamed) of structure s.
static void fill_value(struct_fill* f, int idx, uint32_t s, uint32_t name, int depth) {
    lua_State* L = f->L;
    switch (lua_type(L, idx)) {
    // Reached for unnamed items; fill_members handles named booleans itself.
    case LUA_TBOOLEAN: guest2(QB_FN_STRUCT_ADD_INT, s, name, lua_toboolean(L, idx) ? 1 : 0); return;
    case LUA_TNUMBER:
        if (lua_isinteger(L, idx)) {
            guest2(QB_FN_STRUCT_ADD_INT, s, name, (uint32_t)lua_tointeger(L, idx));
        } else {
            const uint64_t a[2] = {s, name};
            // The cast rounds to 32-bit precision before the value is passed as a double.
            const double d = (float)lua_tonumber(L, idx);
            modapi_guest_call(QB_FN_STRUCT_ADD_FLOAT, 2, a, 1, &d);
        }
        return;
    case LUA_TSTRING: {
        size_t n;
        const char* t = lua_tolstring(L, idx, &n);
        if (n > 1 && t[0] == '#' && t[1] != '#') {
            uint32_t k;
            if (!qb_key_literal(t, n, &k)) {
                k = qb_key(t + 1, n - 1);
                name_registry_add(k, t + 1, n - 1);
            }
            guest2(QB_FN_STRUCT_ADD_NAME, s, name, k);
            return;
        }
        if (n > 1 && t[0] == '#') {
            t++;
            n--;
        }
        ps3mod_host* h = g_modapi.host;
        // The limit keeps n + 1, with its zero byte, inside 32 bits. Longer text takes the same
        // failure path as a full heap.
        uint32_t block = n < 0x7FFFFFFF ? h->guest_alloc(h, (uint32_t)n + 1, 16) : 0;
        if (!block) {
            fill_fail(f, "guest heap full");
            return;
        }
        h->write_bytes(block, t, (uint32_t)n);
        h->write_u8(block + (uint32_t)n, 0);
        guest2(QB_FN_STRUCT_ADD_STRING, s, name, block);
        // The block lives only for the duration of the add call, so its address must not be kept.
        h->guest_free(h, block);
        return;
    }
    case LUA_TUSERDATA: {
        uint32_t* p = (uint32_t*)luaL_testudata(L, idx, "qb.key");
        if (p) {
            guest2(QB_FN_STRUCT_ADD_NAME, s, name, *p);
            return;
        }
        break;
    }
    case LUA_TTABLE: {
        const char* kind = kind_of(L, idx);
        if (kind && strcmp(kind, "qb.float") == 0) {
            const uint64_t a[2] = {s, name};
            const double d = (float)num_field(L, idx, "v");
            modapi_guest_call(QB_FN_STRUCT_ADD_FLOAT, 2, a, 1, &d);
            return;
        }
        if (kind && strcmp(kind, "qb.wstr") == 0) {
            lua_getfield(L, idx, "s");
            lua_replace(L, idx);  // idx is a scratch copy (see fill_members)
            if (lua_type(L, idx) != LUA_TSTRING) {
                lua_pushliteral(L, "");
                lua_replace(L, idx);
            }
            // The slot now holds a plain string, so the call takes the string branch above.
            fill_value(f, idx, s, name, depth);
            return;
        }
        if (kind && (strcmp(kind, "qb.vec") == 0 || strcmp(kind, "qb.pair") == 0)) {
            fill_fail(f, "returning vectors/pairs from a Lua CFunction is not supported yet (use x/y/z numbers)");
            return;
        }
        lua_Integer n = border_len(L, idx);
        bool all_numbers = n > 0;
        if (all_numbers) lua_pushnil(L);
        while (all_numbers && lua_next(L, idx)) {
            lua_pop(L, 1);
            if (lua_type(L, -1) != LUA_TNUMBER) {
                all_numbers = false;
                // Stopping early leaves the key on the stack, so it is popped here. When lua_next
                // runs to its end it has already removed the key.
                lua_pop(L, 1);
            }
        }
        if (all_numbers) {
            fill_fail(f, "returning arrays from a Lua CFunction is not supported yet");
            return;
        }
        const uint64_t alloc_args[2] = {8, 1};
        uint32_t sub = (uint32_t)modapi_guest_call(QB_FN_STRUCT_ALLOC, 2, alloc_args);
        if (!sub) {
            fill_fail(f, "guest allocation failed");
            return;
        }
        const uint64_t one[1] = {sub};
        modapi_guest_call(QB_FN_STRUCT_CONSTRUCT, 1, one);
        // Until it is added to s, the new structure is owned here. If filling it fails it is
        // destroyed and freed before returning; after the add below this code doesn't free it.
        if (!fill_members(f, idx, sub, depth + 1)) {
            modapi_guest_call(QB_FN_STRUCT_DESTROY, 1, one);
            modapi_guest_call(QB_FN_STRUCT_FREE, 1, one);
            return;
        }
        guest2(QB_FN_STRUCT_ADD_STRUCT, s, name, sub);
        return;
    }
    default: break;
    }
    fill_fail(f, "cannot pass a %s to QB", luaL_typename(L, idx));
}

// Every value is converted from a scratch copy on top of the stack.
static bool fill_members(struct_fill* f, int idx, uint32_t s, int depth) {
    lua_State* L = f->L;
    if (depth > QB_MAX_DEPTH) {
        fill_fail(f, "table nested too deep");
        return false;
    }
    // lua_checkstack reports failure where luaL_checkstack would raise an error. Returning
    // normally lets fill_value release the half-filled structures on the way out.
    if (!lua_checkstack(L, 8)) {
        fill_fail(f, "out of memory");
        return false;
    }
    lua_Integer n = border_len(L, idx);
    for (lua_Integer i = 1; i <= n && !f->failed; i++) {
        lua_rawgeti(L, idx, i);
        // The copy is on top, so fill_value may replace it without changing the table being read.
        fill_value(f, lua_gettop(L), s, 0, depth);
        lua_pop(L, 1);
    }
    int base = lua_gettop(L);
    lua_pushnil(L);
    // Members are added in lua_next's order, which is not fixed; nothing is sorted here as it is
    // in members_to_bytes.
    while (!f->failed && lua_next(L, idx)) {
        // The type is tested before lua_tolstring because that call turns a number key into a
        // string in place, which would break the next lua_next.
        int key_type = lua_type(L, -2);
        if (key_type == LUA_TSTRING) {
            size_t kl;
            const char* ks = lua_tolstring(L, -2, &kl);
            uint32_t key = qb_key_of_text(ks, kl);
            if (lua_type(L, -1) == LUA_TBOOLEAN) {
                // A named true becomes an unnamed member whose value is the name, matching the
                // bare name in members_to_bytes. A named false adds nothing.
                if (lua_toboolean(L, -1)) guest2(QB_FN_STRUCT_ADD_NAME, s, 0, key);
            } else {
                fill_value(f, lua_gettop(L), s, key, depth);
            }
        } else if (!(lua_isinteger(L, -2) && lua_tointeger(L, -2) >= 1 && lua_tointeger(L, -2) <= n)) {
            // Integer keys 1..n were added by the first loop and are passed over; any other
            // non-string key ends the conversion.
            fill_fail(f, "table keys must be strings (or 1..n for unnamed items)");
        }
        lua_pop(L, 1);
    }
    lua_settop(L, base);  // a stop in the middle leaves the key
    return !f->failed;
}

// Fills an existing guest structure. A failure does not undo members already added, so on false
// the structure may be partly filled and err holds the first reason. The Lua stack is back at its
// old height either way.
bool table_to_struct(lua_State* L, int idx, uint32_t structure, char* err, size_t err_size) {
    idx = lua_absindex(L, idx);
    int top = lua_gettop(L);
    if (err_size) err[0] = 0;
    if (!lua_istable(L, idx)) {
        snprintf(err, err_size, "expected a table");
        return false;
    }
    struct_fill f = {L, err, err_size, false};
    fill_members(&f, idx, structure, 1);
    lua_settop(L, top);
    return !f.failed;
}
