// marshal.cpp - "qb.key" and the table kinds, Lua values to compiled QB
// parameter bytes, and QB values in guest memory to Lua values.
#include "marshal.h"
#include "modapi.h"
#include "qb_access.h"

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
void pbuf_free(param_buf* b) {
    free(b->data);
    b->data = nullptr;
}

void pbuf_fail(param_buf* b, const char* fmt, ...) {
    if (b->failed) return;
    b->failed = true;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b->msg, sizeof b->msg, fmt, ap);
    va_end(ap);
}

void pbuf_put(param_buf* b, const void* p, size_t n) {
    if (b->failed) return;
    if (b->len + n > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (cap < b->len + n) cap *= 2;
        if (cap > (1u << 20)) {
            pbuf_fail(b, "parameters too large");
            return;
        }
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
void pbuf_u16(param_buf* b, uint16_t v) {
    uint8_t x[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    pbuf_put(b, x, 2);
}
void pbuf_u32(param_buf* b, uint32_t v) {
    uint8_t x[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    pbuf_put(b, x, 4);
}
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

static int key_tostring(lua_State* L) {
    uint32_t k = *(uint32_t*)luaL_checkudata(L, 1, "qb.key");
    const char* n = qba_name_find(k);
    char hex[16];
    snprintf(hex, sizeof hex, "#%08x", k);
    lua_pushstring(L, n ? n : hex);
    return 1;
}

static int key_eq(lua_State* L) {
    uint32_t a, b;
    lua_pushboolean(L, to_key(L, 1, &a) && to_key(L, 2, &b) && a == b);
    return 1;
}

static int key_index(lua_State* L) {
    uint32_t k = *(uint32_t*)luaL_checkudata(L, 1, "qb.key");
    const char* f = lua_tostring(L, 2);
    if (f && strcmp(f, "key") == 0) lua_pushinteger(L, k);
    else if (f && strcmp(f, "name") == 0 && qba_name_find(k)) lua_pushstring(L, qba_name_find(k));
    else lua_pushnil(L);
    return 1;
}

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
    if (lua_type(L, 2) != LUA_TSTRING) return 0;
    size_t n;
    const char* s = lua_tolstring(L, 2, &n);
    if (n == 0 || s[0] == '#') return 0;
    uint32_t k = qba_key(s, n);
    char hex[16];
    snprintf(hex, sizeof hex, "#%08x", k);
    lua_pushstring(L, hex);
    if (lua_rawget(L, 1) != LUA_TNIL) {
        qba_name_add(k, s, n);
        return 1;
    }
    lua_pop(L, 1);
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        if (lua_type(L, -2) == LUA_TSTRING) {
            size_t kl;
            const char* ks = lua_tolstring(L, -2, &kl);
            if (kl && ks[0] != '#' && qba_key(ks, kl) == k) return 1;
        }
        lua_pop(L, 1);
    }
    return 0;
}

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
        lua_pop(L, 1);
    }
    lua_newtable(L);
    lua_newtable(L);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, "modapi.keys");
}

void push_key(lua_State* L, uint32_t key) {
    luaL_checkstack(L, 4, "qb.key");
    if (lua_getfield(L, LUA_REGISTRYINDEX, "modapi.keys") != LUA_TTABLE) {
        lua_pop(L, 1);
        *(uint32_t*)lua_newuserdatauv(L, 4, 0) = key;
        luaL_setmetatable(L, "qb.key");
        return;
    }
    if (lua_rawgeti(L, -1, key) == LUA_TUSERDATA) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    *(uint32_t*)lua_newuserdatauv(L, 4, 0) = key;
    luaL_setmetatable(L, "qb.key");
    lua_pushvalue(L, -1);
    lua_rawseti(L, -3, key);
    lua_remove(L, -2);
}

static bool text_to_key(const char* s, size_t n, uint32_t* key) {
    if (n == 9 && s[0] == '#') {
        *key = qba_key_of_text(s, n);
        return true;
    }
    const char* t = s;
    size_t tn = n;
    if (tn && t[0] == '#') {
        t++;
        tn--;
    }
    if (tn > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        uint64_t v = 0;
        bool ok = tn <= 10;
        for (size_t i = 2; i < tn && ok; i++) {
            char c = t[i];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) ok = false;
            else v = v * 16 + (uint64_t)d;
        }
        if (ok) {
            *key = (uint32_t)v;
            return true;
        }
    }
    *key = qba_key(t, tn);
    qba_name_add(*key, t, tn);
    return true;
}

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
    default:
        return false;
    }
}

uint32_t check_key(lua_State* L, int arg) {
    uint32_t k = 0;
    if (!to_key(L, arg, &k)) luaL_argerror(L, arg, "name (string) or qb.key");
    return k;
}

// ---- Lua to compiled bytes ---------------------------------------------------------

static const char* kind_of(lua_State* L, int idx) {
    if (!lua_getmetatable(L, idx)) return nullptr;
    lua_getfield(L, -1, "__name");
    const char* n = lua_tostring(L, -1);
    static thread_local char buf[32];
    if (n) snprintf(buf, sizeof buf, "%s", n);
    lua_pop(L, 2);
    return n ? buf : nullptr;
}

static double num_field(lua_State* L, int idx, const char* f) {
    lua_getfield(L, idx, f);
    double d = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return d;
}

static void wstr_bytes(param_buf* b, const char* s, size_t n) {
    std::vector<uint16_t> units;
    for (size_t i = 0; i < n;) {
        uint8_t c = (uint8_t)s[i];
        uint32_t cp;
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (i + len > n) len = 1;
        if (len == 1) cp = c;
        else if (len == 2) cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        else if (len == 3) cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        else cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
        units.push_back(cp >= 0x10000 ? (uint16_t)'?' : (uint16_t)cp);
        i += len;
    }
    units.push_back(0);
    pbuf_u8(b, QB_TOK_WIDE_STRING);
    pbuf_u32(b, (uint32_t)(units.size() * 2));
    for (uint16_t u : units) {
        uint8_t x[2] = {(uint8_t)(u >> 8), (uint8_t)u};
        pbuf_put(b, x, 2);
    }
}

static void members_to_bytes(param_buf* b, lua_State* L, int idx, int depth);

// The smallest border: items 1..n are present and n + 1 is not.
static lua_Integer border_len(lua_State* L, int idx) {
    lua_Integer n = 0;
    while (lua_rawgeti(L, idx, n + 1) != LUA_TNIL) {
        lua_pop(L, 1);
        n++;
    }
    lua_pop(L, 1);
    return n;
}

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
        if (n > 1 && s[0] == '#' && s[1] != '#') {
            uint32_t k;
            if (n == 9) text_to_key(s, n, &k);
            else {
                k = qba_key(s + 1, n - 1);
                qba_name_add(k, s + 1, n - 1);
            }
            pbuf_name(b, k);
            return;
        }
        if (n > 1 && s[0] == '#' && s[1] == '#') {
            s++;
            n--;
        }
        pbuf_u8(b, QB_TOK_STRING);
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
            lua_pop(L, 1);
            return;
        }
        lua_Integer n = border_len(L, idx);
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
    default:
        break;
    }
    pbuf_fail(b, "cannot pass a %s to QB", luaL_typename(L, idx));
}

static void members_to_bytes(param_buf* b, lua_State* L, int idx, int depth) {
    luaL_checkstack(L, 6, "params");
    lua_Integer n = border_len(L, idx);
    for (lua_Integer i = 1; i <= n && !b->failed; i++) {
        lua_rawgeti(L, idx, i);
        value_to_bytes(b, L, depth);
        lua_pop(L, 1);
    }
    std::vector<std::string> keys;
    bool bad_key = false;
    lua_pushnil(L);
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
    std::stable_sort(keys.begin(), keys.end());
    for (const std::string& k : keys) {
        if (b->failed) return;
        uint32_t key = qba_key_of_text(k.data(), k.size());
        lua_pushlstring(L, k.data(), k.size());
        lua_rawget(L, idx);
        if (lua_type(L, -1) == LUA_TBOOLEAN) {
            if (lua_toboolean(L, -1)) pbuf_name(b, key);
        } else {
            pbuf_name(b, key);
            pbuf_u8(b, QB_TOK_EQUALS);
            value_to_bytes(b, L, depth);
        }
        lua_pop(L, 1);
    }
}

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

static void push_guest_text(lua_State* L, uint32_t addr) {
    ps3mod_host* h = g_modapi.host;
    if (!qba_ptr_ok(addr) || !h) {
        lua_pushliteral(L, "");
        return;
    }
    std::string s;
    for (uint32_t i = 0; i < 65536; i++) {
        if (!h->guest_ptr(addr + i, 1)) break;
        uint8_t c = h->read_u8(addr + i);
        if (!c) break;
        s.push_back((char)c);
    }
    lua_pushlstring(L, s.data(), s.size());
}

static void push_wide_text(lua_State* L, uint32_t addr) {
    ps3mod_host* h = g_modapi.host;
    std::vector<uint16_t> raw;  // as stored: first byte in the high half
    if (h && qba_ptr_ok(addr)) {
        for (uint32_t i = 0; i < 32768; i++) {
            if (!h->guest_ptr(addr + 2 * i, 2)) break;
            uint16_t u = h->read_u16(addr + 2 * i);
            if (!u) break;
            raw.push_back(u);
        }
    }
    int le = 0, be = 0;
    for (size_t i = 0; i < raw.size() && i < 64; i++) {
        uint8_t first = (uint8_t)(raw[i] >> 8), second = (uint8_t)raw[i];
        if (first && !second) le++;
        else if (!first && second) be++;
    }
    std::string s;
    for (uint16_t u : raw) {
        uint32_t cp = le > be ? (uint32_t)((u >> 8) | ((u & 0xFF) << 8)) : u;
        if (cp < 0x80) s.push_back((char)cp);
        else if (cp < 0x800) {
            s.push_back((char)(0xC0 | (cp >> 6)));
            s.push_back((char)(0x80 | (cp & 0x3F)));
        } else {
            s.push_back((char)(0xE0 | (cp >> 12)));
            s.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back((char)(0x80 | (cp & 0x3F)));
        }
    }
    lua_pushlstring(L, s.data(), s.size());
}

static void push_floats(lua_State* L, uint32_t addr, int count, const char* kind) {
    ps3mod_host* h = g_modapi.host;
    static const char* f[3] = {"x", "y", "z"};
    lua_createtable(L, 0, count);
    for (int i = 0; i < count; i++) {
        double v = qba_ptr_ok(addr) && h ? h->read_f32(addr + 4 + 4 * (uint32_t)i) : 0.0;
        lua_pushnumber(L, v);
        lua_setfield(L, -2, f[i]);
    }
    luaL_setmetatable(L, kind);
}

void qb_to_lua(lua_State* L, uint32_t type, uint32_t value, int depth) {
    luaL_checkstack(L, 8, "qb value");
    ps3mod_host* h = g_modapi.host;
    switch (type) {
    case QB_T_INT: lua_pushinteger(L, (int32_t)value); return;
    case QB_T_FLOAT: {
        float f;
        memcpy(&f, &value, 4);
        lua_pushnumber(L, f);
        return;
    }
    case QB_T_STRING:
    case QB_T_LOCALSTRING: push_guest_text(L, value); return;
    case QB_T_PAIR: push_floats(L, value, 2, "qb.pair"); return;
    case QB_T_VECTOR: push_floats(L, value, 3, "qb.vec"); return;
    case QB_T_SCRIPT:
    case QB_T_CFUNC:
    case QB_T_MEMBER:
    case QB_T_NAME: push_key(L, value); return;
    case QB_T_STRUCT: struct_to_lua(L, value, 0, 0, depth + 1); return;
    case QB_T_ARRAY: {
        lua_newtable(L);
        if (depth > 16 || !qba_ptr_ok(value) || !h) return;
        uint32_t et = h->read_u8(value + 2) & 0x7F;
        uint32_t count = h->read_u32(value + 4);
        if (count > 65536) count = 65536;
        uint32_t word = h->read_u32(value + 8);
        for (uint32_t i = 0; i < count; i++) {
            uint32_t v = count == 1 ? word : h->read_u32(word + 4 * i);
            if (count != 1 && !qba_ptr_ok(word)) break;
            qb_to_lua(L, et, v, depth + 1);
            lua_rawseti(L, -2, (lua_Integer)i + 1);
        }
        return;
    }
    case QB_T_WSTRING: push_wide_text(L, value); return;
    default: {
        char buf[48];
        snprintf(buf, sizeof buf, "<qb type %d: %08x>", (int)type, value);
        lua_pushstring(L, buf);
        return;
    }
    }
}

void struct_to_lua(lua_State* L, uint32_t structure, uint32_t skip1, uint32_t skip2, int depth) {
    ps3mod_host* h = g_modapi.host;
    lua_newtable(L);
    luaL_setmetatable(L, "qb.struct");
    if (depth > 16 || !qba_ptr_ok(structure) || !h) return;
    uint32_t m = h->read_u32(structure + 4);
    lua_Integer next = 1;
    for (int n = 0; n < 4096 && qba_ptr_ok(m); n++) {
        uint32_t type = h->read_u8(m + 1) & 0x7F;
        uint32_t name = h->read_u32(m + 4);
        uint32_t value = h->read_u32(m + 8);
        if (name == 0) {
            qb_to_lua(L, type, value, depth);
            lua_rawseti(L, -2, next++);
        } else if (!(skip1 && name == skip1) && !(skip2 && name == skip2)) {
            const char* text = qba_name_find(name);
            char hex[16];
            if (!text) {
                snprintf(hex, sizeof hex, "#%08x", name);
                text = hex;
            }
            lua_pushstring(L, text);
            qb_to_lua(L, type, value, depth);
            lua_rawset(L, -3);
        }
        m = h->read_u32(m + 12);
    }
}
