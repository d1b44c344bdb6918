// lua_api.cpp - the C modules of every mod state: qb (values, globals,
// fields), mod, json, save, mem, log, livelink, game, and the prelude's
// host functions print, error and find_module.
#include "debug.h"
#include "modapi.h"
#include "api_docs.h"
#include "bridge.h"
#include "json.h"
#include "marshal.h"
#include "qb.h"
#include "services.h"

#include "platform/platform.h"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#define SEP '\\'
#else
#define SEP '/'
#endif

static ps3mod_host* H() { return g_modapi.host; }

// The result is either the registry's text or buf, so buf must live as long as the result is used.
// An unnamed key 0x1234 reads "#00001234".
static const char* key_text(uint32_t key, char* buf, size_t size) {
    const char* n = name_registry_find(key);
    if (n) return n;
    snprintf(buf, size, "#%08x", key);
    return buf;
}

// Source and line of the Lua function `level` up the stack.
static void where(lua_State* L, int level, std::string* file, int* line) {
    lua_Debug ar;
    *line = 0;
    if (lua_getstack(L, level, &ar) && lua_getinfo(L, "Sl", &ar)) {
        *file = ar.source[0] == '@' ? ar.source + 1 : ar.short_src;
        *line = ar.currentline;
    }
}

// Joins the arguments from first on with tabs. Each goes through luaL_tolstring, which honours
// __tostring and pushes its result, hence the pop per round.
static std::string join_args(lua_State* L, int first) {
    std::string out;
    int n = lua_gettop(L);
    for (int i = first; i <= n; i++) {
        size_t len;
        const char* s = luaL_tolstring(L, i, &len);
        if (i > first) out.push_back('\t');
        out.append(s, len);
        lua_pop(L, 1);
    }
    return out;
}

// ---- qb -------------------------------------------------------------------------

static int l_qb_key(lua_State* L) {
    push_key(L, check_key(L, 1));
    return 1;
}

// Uses to_key, not check_key: an argument that is no key makes the answer false where check_key
// would raise.
static int l_qb_is(lua_State* L) {
    uint32_t a, b;
    lua_pushboolean(L, to_key(L, 1, &a) && to_key(L, 2, &b) && a == b);
    return 1;
}

// Builds a table of up to three number fields, the size of v, and gives it the kind's metatable.
// Missing arguments become 0, so qb.vec(1) is x = 1, y = 0, z = 0.
static int make_kind(lua_State* L, const char* kind, const char* const* fields, int count, int first) {
    lua_Number v[3];
    for (int i = 0; i < count; i++) v[i] = luaL_optnumber(L, first + i, 0);  // before the table takes a slot
    lua_createtable(L, 0, count);
    for (int i = 0; i < count; i++) {
        lua_pushnumber(L, v[i]);
        lua_setfield(L, -2, fields[i]);
    }
    set_kind_metatable(L, kind);
    return 1;
}
static const char* const k_xyz[] = {"x", "y", "z"};
static int l_qb_vec(lua_State* L) { return make_kind(L, "qb.vec", k_xyz, 3, 1); }
static int l_qb_pair(lua_State* L) { return make_kind(L, "qb.pair", k_xyz, 2, 1); }
static int l_qb_float(lua_State* L) {
    lua_Number v = luaL_checknumber(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushnumber(L, v);
    lua_setfield(L, -2, "v");
    set_kind_metatable(L, "qb.float");
    return 1;
}
static int l_qb_wstr(lua_State* L) {
    // luaL_checkstring converts a number argument in place, so the value copied into the field
    // below is a string either way.
    luaL_checkstring(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushvalue(L, 1);
    lua_setfield(L, -2, "s");
    set_kind_metatable(L, "qb.wstr");
    return 1;
}
static int l_qb_global(lua_State* L) {
    uint32_t k = check_key(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushinteger(L, k);
    lua_setfield(L, -2, "k");
    set_kind_metatable(L, "qb.global");
    return 1;
}

// Returns the type name of the global, which also serves as a true value, or nil when there is
// none.
static int l_qb_exists(lua_State* L) {
    uint32_t e = symbol_find(check_key(L, 1));
    if (!e) lua_pushnil(L);
    else lua_pushstring(L, qb_type_name(symbol_type(e)));
    return 1;
}

// Reads the element type from the low 7 bits of byte 2, the count at offset 4 and a data word at
// offset 8. With one element the data word is the element itself; with more it is the address of
// the element words. A count of 3 and word 0x40001000 reads 0x40001000, 0x40001004 and 0x40001008.
// A bad pointer gives an empty table.
static void push_array_raw(lua_State* L, uint32_t arr) {
    lua_newtable(L);
    ps3mod_host* h = H();
    if (!qb_ptr_valid(arr)) return;
    uint32_t et = h->read_u8(arr + 2) & 0x7F, count = h->read_u32(arr + 4), word = h->read_u32(arr + 8);
    // Bounds the loop when the count read from game memory is not sensible.
    if (count > 65536) count = 65536;
    for (uint32_t i = 0; i < count; i++) {
        if (count != 1 && !qb_ptr_valid(word)) break;
        uint32_t v = count == 1 ? word : h->read_u32(word + 4 * i);
        // Types outside these four are pushed as their raw word, which for pointer types is the
        // guest address.
        if (et == QB_TYPE_INT || et == QB_TYPE_FLOAT || et == QB_TYPE_STRUCT || et == QB_TYPE_NAME)
            qb_to_lua(L, et, v, 1);
        else lua_pushinteger(L, v);
        lua_rawseti(L, -2, (lua_Integer)i + 1);
    }
}

// Returns nothing for a missing global, the value for types with a Lua form, and nil plus the type
// name for the rest, so a script can tell the cases apart.
static int l_qb_get_global(lua_State* L) {
    uint32_t e = symbol_find(check_key(L, 1));
    if (!e) return 0;
    uint32_t t = symbol_type(e), v = symbol_value(e);
    switch (t) {
    case QB_TYPE_INT:
    case QB_TYPE_FLOAT:
    case QB_TYPE_STRUCT:
    case QB_TYPE_NAME: qb_to_lua(L, t, v, 0); return 1;
    case QB_TYPE_STRING:
    case QB_TYPE_LOCALSTRING:
        // Checks that the text's first byte is mapped before the conversion reads it; otherwise
        // the global counts as missing.
        if (!qb_ptr_valid(v) || !H()->guest_ptr(v, 1)) return 0;
        qb_to_lua(L, t, v, 0);
        return 1;
    case QB_TYPE_ARRAY: push_array_raw(L, v); return 1;
    default:
        lua_pushnil(L);
        lua_pushstring(L, qb_type_name(t));
        return 2;
    }
}

// The bit pattern of the value as a 32-bit float, for storing through write_u32: 1.0 becomes
// 0x3F800000.
static uint32_t float_bits(double d) {
    float f = (float)d;
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Changes existing globals only. The type already stored in the symbol decides how the Lua value
// is read, and it is not altered.
static int l_qb_set_global(lua_State* L) {
    uint32_t k = check_key(L, 1);
    luaL_checkany(L, 2);
    char buf[16];
    uint32_t e = symbol_find(k);
    if (!e) return luaL_error(L, "qb.set_global: no global '%s'", key_text(k, buf, sizeof buf));
    uint32_t t = symbol_type(e), v;
    if (t == QB_TYPE_NAME) v = check_key(L, 2);
    else if (t == QB_TYPE_FLOAT) v = float_bits(luaL_checknumber(L, 2));
    else if (t == QB_TYPE_INT) {
        // Integers keep their low 32 bits, so -1 is stored as 0xFFFFFFFF. Other numbers round to
        // the nearest whole one with halves going up: 2.5 becomes 3 and -2.5 becomes -2. The step
        // through int64_t lets negative results wrap the same way.
        if (lua_isinteger(L, 2)) v = (uint32_t)lua_tointeger(L, 2);
        else v = (uint32_t)(int64_t)floor(luaL_checknumber(L, 2) + 0.5);
    } else
        return luaL_error(L,
                          "qb.set_global: '%s' is a %s; only int / float / name globals can be set here (use "
                          "qb.call(\"change\", ...) style scripts for the rest)",
                          key_text(k, buf, sizeof buf), qb_type_name(t));
    // The value word sits at offset 12 of the symbol entry.
    H()->write_u32(e + 12, v);
    return 0;
}

// Resolves a struct global's member: its address, type and value word.
static uint32_t field_of(lua_State* L, uint32_t* type, uint32_t* value) {
    // luaL_error does not return, so each step below can rely on the one before, and callers get a
    // nonzero member address with type and value filled in.
    uint32_t sk = check_key(L, 1), mk = check_key(L, 2);
    char b1[16], b2[16];
    uint32_t e = symbol_find(sk);
    if (!e) luaL_error(L, "no global '%s'", key_text(sk, b1, sizeof b1));
    if (symbol_type(e) != QB_TYPE_STRUCT)
        luaL_error(L, "'%s' is a %s, not a struct", key_text(sk, b1, sizeof b1), qb_type_name(symbol_type(e)));
    uint32_t m = struct_find_member(symbol_value(e), mk, type, value);
    // Two names appear in one message, so each needs its own buffer.
    if (!m) luaL_error(L, "struct '%s' has no member '%s'", key_text(sk, b1, sizeof b1), key_text(mk, b2, sizeof b2));
    return m;
}

static int l_qb_get_field(lua_State* L) {
    uint32_t t, v;
    field_of(L, &t, &v);
    if (t == QB_TYPE_INT || t == QB_TYPE_FLOAT || t == QB_TYPE_STRUCT || t == QB_TYPE_NAME) {
        qb_to_lua(L, t, v, 0);
        return 1;
    }
    // Same convention as qb.get_global: nil and the type name for a member that has no direct Lua
    // form here.
    lua_pushnil(L);
    lua_pushstring(L, qb_type_name(t));
    return 2;
}

static int l_qb_set_field(lua_State* L) {
    uint32_t t, v;
    uint32_t m = field_of(L, &t, &v);
    luaL_checkany(L, 3);
    // Unlike qb.set_global this does not round: 2.0 is accepted as 2, while 2.5 raises an error.
    if (t == QB_TYPE_INT) v = (uint32_t)luaL_checkinteger(L, 3);
    else if (t == QB_TYPE_FLOAT) v = float_bits(luaL_checknumber(L, 3));
    else if (t == QB_TYPE_NAME) v = check_key(L, 3);
    else {
        char buf[16];
        return luaL_error(L, "member '%s' is a %s; only int / float / name members can be set",
                          key_text(check_key(L, 2), buf, sizeof buf), qb_type_name(t));
    }
    // A member's value word is at offset 8, where a symbol entry has it at 12.
    H()->write_u32(m + 8, v);
    return 0;
}

static const luaL_Reg qb_funcs[] = {
    {"key", l_qb_key},
    {"is", l_qb_is},
    {"vec", l_qb_vec},
    {"pair", l_qb_pair},
    {"float", l_qb_float},
    {"wstr", l_qb_wstr},
    {"global", l_qb_global},
    {"exists", l_qb_exists},
    {"get_global", l_qb_get_global},
    {"set_global", l_qb_set_global},
    {"get_field", l_qb_get_field},
    {"set_field", l_qb_set_field},
    {"register", bridge_register},
    {"override", bridge_override},
    {"script", bridge_script},
    {nullptr, nullptr},
};

// ---- mod ------------------------------------------------------------------------

static std::string mod_file(mod_record* m, const char* rel) {
    // Only joins and converts separators. The callers run mod_path_ok on the relative path before
    // and mod_file_inside on the result after.
    std::string r = rel;
    for (char& c : r)
        if (c == '/' || c == '\\') c = SEP;
    return std::string(m->path) + SEP + r;
}

static int l_mod_read(lua_State* L) {
    const char* p = luaL_checkstring(L, 1);
    mod_record* m = mod_of_state(L);
    // An empty string stands for a path that mod_path_ok refused, so both checks can share one
    // error.
    std::string file = mod_path_ok(p) ? mod_file(m, p) : std::string();
    if (file.empty() || !mod_file_inside(m, file))
        return luaL_error(L, "mod.read: '%s' is not a path inside the mod folder", p);
    char* data = nullptr;
    size_t len = 0;
    // A bad path raises, but a file that cannot be read gives nil and a message, so a mod can
    // probe for optional files.
    if (mod_read_file(file.c_str(), &data, &len) != 0) {
        lua_pushnil(L);
        lua_pushfstring(L, "cannot read %s", p);
        return 2;
    }
    lua_pushlstring(L, data, len);
    // lua_pushlstring has made its own copy, so the buffer can go.
    free(data);
    return 1;
}

static int l_mod_json(lua_State* L) {
    const char* p = luaL_checkstring(L, 1);
    // Runs on the same stack, so the file text ends up on top. Two results mean nil and a message,
    // which are passed on unchanged.
    int n = l_mod_read(L);
    if (n == 2) return 2;
    size_t len;
    const char* text = lua_tolstring(L, -1, &len);
    char err[256];
    if (json_decode(L, text, len, err, sizeof err)) return 1;
    // Decoding can also fail because the time budget ran out. That is checked before the failure
    // is reported as an ordinary nil and message.
    modapi_check_time(L);
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %s", p, err);
    return 2;
}

static int l_mod_list(lua_State* L) {
    const char* p = luaL_optstring(L, 1, "");
    mod_record* m = mod_of_state(L);
    // No argument or an empty one lists the mod folder itself; other paths go through the same
    // checks as mod.read.
    std::string folder = !p[0] ? std::string(m->path) : mod_path_ok(p) ? mod_file(m, p) : std::string();
    if (folder.empty() || !mod_file_inside(m, folder))
        return luaL_error(L, "mod.list: '%s' is not a path inside the mod folder", p);
    std::vector<plat_dir_entry> list;
    lua_newtable(L);
    // A folder that cannot be listed gives an empty table, not an error.
    if (plat_list_dir(folder.c_str(), &list) != 0) return 1;
    lua_Integer i = 0;
    for (const plat_dir_entry& e : list) {
        if (e.name.empty() || e.name[0] == '.') continue;
        // Folders are marked by a trailing slash, as in "maps/"; names starting with a dot were
        // skipped above.
        lua_pushstring(L, (e.name + (e.is_dir ? "/" : "")).c_str());
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

static const luaL_Reg mod_funcs[] = {
    {"read", l_mod_read}, {"json", l_mod_json}, {"list", l_mod_list}, {"call", modapi_mod_call}, {nullptr, nullptr}};

// ---- save -----------------------------------------------------------------------

static std::string save_path(mod_record* m) {
    // Save data lives beside the mod folders under the mod's id, not in the folder that mod.read
    // can reach.
    return std::string(g_modapi.mods_root) + SEP + "_modsave" + SEP + m->id + SEP + "save.json";
}

// Pushes the save table, loading it on first use.
static void save_table(lua_State* L, mod_record* m) {
    // Later calls get the same table through its registry reference, so changes made through
    // save.data are seen by save.get and save_write.
    if (m->save_loaded) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, m->save_ref);
        return;
    }
    std::string path = save_path(m);
    // The fixture call receives the path by address and may change it, so the file's existence is
    // tested again below.
    if (!plat_file_exists(path.c_str())) test_fixture_save(m, &path);
    char* text = nullptr;
    size_t len = 0;
    bool have = false;
    if (plat_file_exists(path.c_str()) && mod_read_file(path.c_str(), &text, &len) == 0) {
        char err[256];
        if (json_decode(L, text, len, err, sizeof err)) {
            if (lua_istable(L, -1)) have = true;
            else {
                // Valid JSON that is not a table, such as a bare number, is treated like
                // unreadable text: it is kept aside and the mod starts empty.
                lua_pop(L, 1);
                snprintf(err, sizeof err, "not an object");
            }
        } else if (modapi_time_up(L) || strncmp(err, "out of memory", 13) == 0) {
            // a read that was cut short: the file stays as it is, and the mod stops here
            free(text);
            // The budget's own message is raised as it is; only the out of memory case gets the
            // save.json prefix. save_loaded is still false here, so a later call reads the file
            // again.
            const char* stop = modapi_time_up(L);
            if (stop) lua_pushstring(L, stop);
            else lua_pushfstring(L, "save.json could not be read: %s", err);
            lua_error(L);
        }
        if (!have) {
            // the unreadable text is kept beside the file the next write replaces
            plat_write_file_atomic((path + ".unreadable").c_str(), text, len);
            log_mod(PS3MOD_LOG_WARN, m, nullptr, 0, "save.json unreadable (%s); starting empty", err);
        }
        free(text);
    }
    if (!have) lua_newtable(L);
    // luaL_ref pops the copy; the original stays on the stack as this function's result.
    lua_pushvalue(L, -1);
    m->save_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    m->save_loaded = true;
}

// Writes the save data when it is marked dirty or when its text differs from
// what was last written (changes made through the table). Every failure logs.
void save_write(mod_record* m) {
    if (!m->L || !m->save_loaded) return;
    lua_State* L = m->L;
    // Stamped before the outcome is known, so a failed attempt also counts as the last one.
    m->last_save = modapi_now();
    // The table and its encoded text both stay on the stack until the end.
    if (!lua_checkstack(L, 3)) {
        log_mod(PS3MOD_LOG_ERROR, m, nullptr, 0, "save data not saved: %s", "out of memory");
        return;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, m->save_ref);
    char err[256];
    bool ok = json_encode(L, -1, true, err, sizeof err);
    if (!ok) {
        lua_pop(L, 1);
        // The encoder reports a spent time budget with the mod's over_msg. Comparing the text
        // tells that case from other errors, so the log can name the limit.
        if (m->nesting > 0 && m->over_time && strcmp(err, m->over_msg) == 0)
            log_mod(PS3MOD_LOG_ERROR, m, nullptr, 0, "save data not saved: %s (%d ms); tried again later",
                    "encoding it took longer than max_ms", g_modapi.max_ms);
        else log_mod(PS3MOD_LOG_ERROR, m, nullptr, 0, "save data not saved: %s", err);
        return;
    }
    size_t len;
    const char* text = lua_tolstring(L, -1, &len);
    // Comparing with the last written text finds edits made directly in the table, which set no
    // dirty flag.
    bool same = m->save_text && m->save_len == len && memcmp(m->save_text, text, len) == 0;
    if (same && !m->save_dirty) {
        lua_pop(L, 2);
        return;
    }
    std::string dir = std::string(g_modapi.mods_root) + SEP + "_modsave" + SEP + m->id;
    std::string path = save_path(m);
    // Asks for at least one byte, because malloc(0) may return null and would look like a failed
    // copy.
    char* copy = (char*)malloc(len ? len : 1);
    if (plat_make_dirs(dir.c_str()) != 0 || plat_write_file_atomic(path.c_str(), text, len) != 0) {
        log_mod(PS3MOD_LOG_ERROR, m, nullptr, 0, "could not write %s", path.c_str());
        // save_dirty and save_text keep their old values after a failed write, so the next call
        // still sees a difference and tries again.
        free(copy);
    } else {
        m->save_dirty = false;
        free(m->save_text);
        m->save_text = copy;  // without a copy the next check writes again
        m->save_len = copy ? len : 0;
        if (copy) memcpy(copy, text, len);
    }
    // text points into the Lua string on the stack, so the pop has to wait until after the write
    // and the memcpy.
    lua_pop(L, 2);
}

static int l_save_get(lua_State* L) {
    luaL_checkany(L, 1);
    save_table(L, mod_of_state(L));
    lua_pushvalue(L, 1);
    // Raw access, as in save.set, keeps metamethods set on the save table from running.
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) lua_pushvalue(L, 2);
    return 1;
}

static int l_save_set(lua_State* L) {
    luaL_checkany(L, 1);
    mod_record* m = mod_of_state(L);
    if (lua_isfunction(L, 2) || lua_isthread(L, 2))
        return luaL_error(L, "save.set: value cannot be saved (cannot encode a %s)", luaL_typename(L, 2));
    // A trial encoding reports an unsaveable value at the call that stores it, not later in
    // save_write. The text is thrown away. Nil needs no trial, since it removes the key.
    if (!lua_isnoneornil(L, 2)) {
        char err[256];
        if (!json_encode(L, 2, false, err, sizeof err)) {
            modapi_check_time(L);
            return luaL_error(L, "save.set: value cannot be saved (%s)", err);
        }
        lua_pop(L, 1);
    }
    // Pads a missing value to nil and drops extra arguments, so the save table lands at index 3
    // and the copies below take the right slots.
    lua_settop(L, 2);
    save_table(L, m);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_rawset(L, -3);
    m->save_dirty = true;
    return 0;
}

static int l_save_data(lua_State* L) {
    mod_record* m = mod_of_state(L);
    save_table(L, m);
    // Edits made through the returned table cannot be observed, so the next save_write writes even
    // if the text is unchanged. Later edits are found by its text comparison.
    m->save_dirty = true;
    return 1;
}

static int l_save_flush(lua_State* L) {
    mod_record* m = mod_of_state(L);
    if (m->save_loaded) {
        // Forces the write even when the text equals the last one. If the save table was not
        // loaded in this run, there is nothing to flush.
        m->save_dirty = true;
        save_write(m);
    }
    return 0;
}

static int l_save_get_guard(lua_State* L) { return l_save_get(L); }

static const luaL_Reg save_funcs[] = {
    {"get", l_save_get_guard}, {"set", l_save_set}, {"data", l_save_data}, {"flush", l_save_flush}, {nullptr, nullptr}};

// ---- mem ------------------------------------------------------------------------

static const uint32_t k_write_windows[4][2] = {
    {0x10000000u, 0x30000000u}, {0x40000000u, 0x58000000u}, {0x60000000u, 0x70000000u}, {0x7C000000u, 0x7F000000u}};

// lua_pushfstring has no %08x: messages are formatted here first.
static uint32_t mem_check(lua_State* L, uint32_t size, bool write) {
    lua_Integer a = luaL_checkinteger(L, 1);
    // The sum is made in 64 bits so that an address near the top of the 32-bit range cannot wrap
    // to a small end. Four bytes at 0xEFFFFFFC end exactly at 0xF0000000 and pass; one byte higher
    // fails.
    uint64_t addr = (uint64_t)a, end = addr + size;
    char msg[128];
    msg[0] = 0;
    if (a < 0x00010000 || end > 0xF0000000ull) {
        snprintf(msg, sizeof msg, "mem: address 0x%08x is outside guest memory", (unsigned)(uint32_t)a);
    } else if (write) {
        bool ok = false;
        // The whole range must fit in one window, whose upper bound is exclusive. Four bytes at
        // 0x2FFFFFFC are accepted, at 0x2FFFFFFE they would end at 0x30000002 and are refused.
        for (const auto& w : k_write_windows)
            if (addr >= w[0] && end <= w[1]) ok = true;
        if (!ok)
            snprintf(msg, sizeof msg, "mem: writes to 0x%08x are not allowed (code / stacks / device memory)",
                     (unsigned)addr);
    }
    // Mapping is asked last, only for a range that passed the checks above.
    if (!msg[0] && !H()->guest_ptr((uint32_t)addr, size))
        snprintf(msg, sizeof msg, "mem: 0x%08x is not mapped", (unsigned)addr);
    // Does not return, so callers can use the returned address directly.
    if (msg[0]) luaL_error(L, "%s", msg);
    return (uint32_t)addr;
}

static int l_mem_u8(lua_State* L) {
    lua_pushinteger(L, H()->read_u8(mem_check(L, 1, false)));
    return 1;
}
static int l_mem_u16(lua_State* L) {
    lua_pushinteger(L, H()->read_u16(mem_check(L, 2, false)));
    return 1;
}
static int l_mem_u32(lua_State* L) {
    lua_pushinteger(L, H()->read_u32(mem_check(L, 4, false)));
    return 1;
}
static int l_mem_s32(lua_State* L) {
    // The cast makes the word signed: 0xFFFFFFFF reads as -1 here and as 4294967295 through
    // mem.u32.
    lua_pushinteger(L, (int32_t)H()->read_u32(mem_check(L, 4, false)));
    return 1;
}
static int l_mem_f32(lua_State* L) {
    lua_pushnumber(L, H()->read_f32(mem_check(L, 4, false)));
    return 1;
}
static int l_mem_f64(lua_State* L) {
    lua_pushnumber(L, H()->read_f64(mem_check(L, 8, false)));
    return 1;
}
static int l_mem_vec(lua_State* L) {
    // One check covers all 12 bytes, so the three reads need none of their own.
    uint32_t a = mem_check(L, 12, false);
    lua_createtable(L, 0, 3);
    for (int i = 0; i < 3; i++) {
        lua_pushnumber(L, H()->read_f32(a + 4 * (uint32_t)i));
        lua_setfield(L, -2, k_xyz[i]);
    }
    set_kind_metatable(L, "qb.vec");
    return 1;
}
static int l_mem_cstr(lua_State* L) {
    lua_Integer max = luaL_optinteger(L, 2, 4096);
    // The limit is held between 1 and 1048576 bytes. A string that reaches it is returned cut off,
    // without an error.
    if (max < 1) max = 1;
    if (max > 1 << 20) max = 1 << 20;
    uint32_t a = mem_check(L, 1, false);
    std::string s;
    for (lua_Integer i = 0; i < max; i++) {
        uint32_t p = a + (uint32_t)i;
        // mem_check covered the first byte only. The text may run into unmapped memory, in which
        // case the bytes read so far are returned.
        if (p >= 0xF0000000u || !H()->guest_ptr(p, 1)) break;
        uint8_t c = H()->read_u8(p);
        if (!c) break;
        s.push_back((char)c);
    }
    lua_pushlstring(L, s.data(), s.size());
    return 1;
}
static int l_mem_write_u8(lua_State* L) {
    // The value is checked before the address, and only its low 8 bits are stored: 0x1FF writes
    // 0xFF. The wider integer writes cut off in the same way.
    lua_Integer v = luaL_checkinteger(L, 2);
    H()->write_u8(mem_check(L, 1, true), (uint8_t)v);
    return 0;
}
static int l_mem_write_u16(lua_State* L) {
    lua_Integer v = luaL_checkinteger(L, 2);
    H()->write_u16(mem_check(L, 2, true), (uint16_t)v);
    return 0;
}
static int l_mem_write_u32(lua_State* L) {
    lua_Integer v = luaL_checkinteger(L, 2);
    H()->write_u32(mem_check(L, 4, true), (uint32_t)v);
    return 0;
}
static int l_mem_write_f32(lua_State* L) {
    double v = luaL_checknumber(L, 2);
    H()->write_f32(mem_check(L, 4, true), (float)v);
    return 0;
}
static int l_mem_write_vec(lua_State* L) {
    luaL_checktype(L, 2, LUA_TTABLE);
    double v[3];
    // All three fields are read and checked before the first write, so a bad table leaves memory
    // untouched.
    for (int i = 0; i < 3; i++) {
        lua_getfield(L, 2, k_xyz[i]);
        if (!lua_isnumber(L, -1)) return luaL_error(L, "mem.write_vec: field %s must be a number", k_xyz[i]);
        v[i] = lua_tonumber(L, -1);
        lua_pop(L, 1);
    }
    uint32_t a = mem_check(L, 12, true);
    for (int i = 0; i < 3; i++) H()->write_f32(a + 4 * (uint32_t)i, (float)v[i]);
    return 0;
}

static const luaL_Reg mem_funcs[] = {{"u8", l_mem_u8},
                                     {"u16", l_mem_u16},
                                     {"u32", l_mem_u32},
                                     {"s32", l_mem_s32},
                                     {"f32", l_mem_f32},
                                     {"f64", l_mem_f64},
                                     {"vec", l_mem_vec},
                                     {"cstr", l_mem_cstr},
                                     {"write_u8", l_mem_write_u8},
                                     {"write_u16", l_mem_write_u16},
                                     {"write_u32", l_mem_write_u32},
                                     {"write_f32", l_mem_write_f32},
                                     {"write_vec", l_mem_write_vec},
                                     {nullptr, nullptr}};

// ---- log ------------------------------------------------------------------------

static int log_at(lua_State* L, int level) {
    std::string text = join_args(L, 1), file;
    int line;
    where(L, 1, &file, &line);
    // The text goes through "%s" so that percent signs in a mod's message are not taken as format
    // directives.
    log_mod(level, mod_of_state(L), file.empty() ? nullptr : file.c_str(), line, "%s", text.c_str());
    return 0;
}
static int l_log_info(lua_State* L) { return log_at(L, PS3MOD_LOG_INFO); }
static int l_log_warn(lua_State* L) { return log_at(L, PS3MOD_LOG_WARN); }
static int l_log_error(lua_State* L) { return log_at(L, PS3MOD_LOG_ERROR); }
static const luaL_Reg log_funcs[] = {
    {"info", l_log_info}, {"warn", l_log_warn}, {"error", l_log_error}, {nullptr, nullptr}};

// ---- livelink -------------------------------------------------------------------

static const zqvg_livelink_service* livelink() {
    // The service is looked up on each use and not kept, so callers have to handle null each time.
    ps3mod_host* h = H();
    if (!PS3MOD_HAS(h, service_lookup)) return nullptr;
    return (const zqvg_livelink_service*)h->service_lookup(h, ZQVG_LIVELINK_SERVICE, ZQVG_LIVELINK_VERSION);
}

static int l_livelink_emit(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    // Without a value the event carries the JSON text null, so the receiver gets a valid payload
    // either way.
    std::string payload = "null";
    if (!lua_isnoneornil(L, 2)) {
        char err[256];
        if (!json_encode(L, 2, false, err, sizeof err)) {
            modapi_check_time(L);
            return luaL_error(L, "livelink.emit: %s", err);
        }
        // Copied into the std::string before the pop, after which Lua may collect its own string.
        payload = lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    const zqvg_livelink_service* s = livelink();
    // With no service present the event is dropped silently, though the payload has already been
    // checked by encoding it.
    if (s && s->emit) s->emit(mod_of_state(L)->id, name, payload.c_str());
    return 0;
}

static int l_livelink_active(lua_State* L) {
    const zqvg_livelink_service* s = livelink();
    // The size test comes before active is read, because a provider with a smaller struct may not
    // have that field.
    lua_pushboolean(L, s && s->size >= sizeof *s && s->active && s->active() != 0);
    return 1;
}
static const luaL_Reg livelink_funcs[] = {{"emit", l_livelink_emit}, {"active", l_livelink_active}, {nullptr, nullptr}};

// ---- game -----------------------------------------------------------------------

static int l_game_frame(lua_State* L) {
    lua_pushinteger(L, (lua_Integer)g_modapi.frame);
    return 1;
}
static int l_game_time(lua_State* L) {
    lua_pushnumber(L, modapi_game_time());
    return 1;
}
static int l_game_delta(lua_State* L) {
    lua_pushnumber(L, H()->read_f32(GAME_WORD_GAME_DELTA));
    return 1;
}
static int l_game_paused(lua_State* L) {
    lua_pushboolean(L, H()->read_u8(GAME_WORD_PAUSED) != 0);
    return 1;
}
static const luaL_Reg game_funcs[] = {{"frame", l_game_frame},
                                      {"time", l_game_time},
                                      {"delta", l_game_delta},
                                      {"paused", l_game_paused},
                                      {nullptr, nullptr}};

// ---- registration ----------------------------------------------------------------

static const api_module_ref k_modules[] = {
    {"qb", qb_funcs},         {"mod", mod_funcs}, {"json", json_funcs},         {"save", save_funcs},
    {"mem", mem_funcs},       {"log", log_funcs}, {"livelink", livelink_funcs}, {"game", game_funcs},
    {"skater", skater_funcs},
};

// The array is static, so the caller must not free it; count receives the number of modules.
const api_module_ref* api_modules(size_t* count) {
    *count = sizeof k_modules / sizeof k_modules[0];
    return k_modules;
}

void api_register(lua_State* L, mod_record* m) {
    marshal_init(L);
    for (const api_module_ref& mod : k_modules) {
        // Each mod state gets its own module tables, so a mod that changes one does not affect the
        // others.
        lua_newtable(L);
        luaL_setfuncs(L, mod.funcs, 0);
        lua_setglobal(L, mod.name);
    }
    lua_getglobal(L, "mod");
    lua_pushstring(L, m->id);
    lua_setfield(L, -2, "id");
    lua_pushstring(L, m->name);
    lua_setfield(L, -2, "name");
    lua_pushstring(L, m->version);
    lua_setfield(L, -2, "version");
    // The info value must already be in the registry under this name; otherwise mod.info stays
    // nil.
    lua_getfield(L, LUA_REGISTRYINDEX, "modapi.info");
    lua_setfield(L, -2, "info");
    lua_pop(L, 1);
}

// ---- prelude host functions --------------------------------------------------------

int modapi_print(lua_State* L) {
    // Takes a single text argument, unlike the log functions, which join all of theirs.
    const char* text = luaL_optstring(L, 1, "");
    std::string file;
    int line;
    where(L, 2, &file, &line);
    // The position came from stack level 2, the caller of the function that called this one, where
    // the log functions use level 1.
    log_mod(PS3MOD_LOG_INFO, mod_of_state(L), file.empty() ? nullptr : file.c_str(), line, "%s", text);
    return 0;
}

int modapi_error(lua_State* L) {
    // Accepts any error value, not only strings. The converted text stays on the stack, which
    // keeps s valid during the report.
    const char* s = luaL_tolstring(L, 1, nullptr);
    report_mod_error(mod_of_state(L), s);
    return 0;
}

int modapi_find_module(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    mod_record* m = mod_of_state(L);
    std::string conv;
    // Dots become separators, so "util.math" is looked up as util/math.lua. Names longer than 506
    // characters are cut.
    for (const char* p = name; *p && conv.size() < 506; p++) conv.push_back(*p == '.' ? SEP : *p);
    if (conv.empty() || conv[0] == '/' || conv[0] == '\\' || conv.find(':') != std::string::npos ||
        !mod_path_ok(conv.c_str())) {
        luaL_where(L, 2);  // the caller of require, not the prelude
        lua_pushfstring(L, "require: bad module name '%s'", name);
        lua_concat(L, 2);
        return lua_error(L);
    }
    // Chunk names use forward slashes on every platform, whatever SEP is.
    std::string slash = conv;
    for (char& c : slash)
        if (c == '\\') c = '/';
    // The mod's own scripts come first, so a mod file hides a built-in library of the same name.
    const std::string candidates[2] = {std::string(m->path) + SEP + "scripts" + SEP + conv + ".lua",
                                       std::string(g_modapi.plugin_dir) + SEP + "zqvg_mod_modapi_lib" + SEP + conv +
                                           ".lua"};
    const std::string chunks[2] = {"scripts/" + slash + ".lua", "lib/" + slash + ".lua"};
    for (int i = 0; i < 2; i++) {
        char* data = nullptr;
        size_t len = 0;
        // Only the first candidate lies in the mod folder; the library folder belongs to the
        // plug-in and is not held to that check.
        if (i == 0 && !mod_file_inside(m, candidates[i])) continue;
        if (mod_read_file(candidates[i].c_str(), &data, &len) == 0) {
            lua_pushlstring(L, data, len);
            free(data);
            // Success returns the source text and its chunk name; compiling it is left to the
            // caller.
            lua_pushstring(L, chunks[i].c_str());
            debug_source_loaded(m, chunks[i].c_str());
            return 2;
        }
    }
    // A module that is not found gives nil and a description of where it was sought, while a
    // malformed name raised above.
    lua_pushnil(L);
    lua_pushfstring(L, "searched scripts/%s.lua and the built-in libraries", slash.c_str());
    return 2;
}
