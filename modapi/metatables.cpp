// metatables.cpp - setmetatable, getmetatable and rawset for mod states.
//
// Lua reads a metatable's __mode at every collection. Tables with weak keys only
// (ephemerons) are resolved in the collector's one uninterruptible phase, in time
// that grows with the square of a chain of them, so a mod must never have one;
// and a finalizer runs with hooks off, so a mod gets none (__gc is refused).
//
// Setting __mode later must not bring them back, so every metatable a mod's
// table really has is one of:
// - the mod's own table, without __mode, "sealed": its own metatable traps a new
//   __mode (a write to a missing key always reaches __newindex);
// - a copy made when the metatable was set (for a metatable with a __mode, or for
//   a sealed table's metatable), which no mod code can reach: getmetatable
//   answers with the mod's table, whose later changes the copy does not see
//   (a copy that still matches is shared).
// The trap table (no fields a mod can see) is the metatable of a sealed table
// without a metatable of its own; getmetatable answers nil for it.
#include "modapi.h"

#include <lua.hpp>

#include <cstring>

namespace {

// Registry keys (their addresses), and the key of a copy that no mod can write.
char k_trap_key;    // registry: the trap table
char k_copies_key;  // registry: mod's metatable -> an unsealed copy of it (weak keys and values)
char k_copy_of;     // in a copy: the mod's table it was made from

const char k_mode_fixed[] = "__mode cannot be set on a table that is a metatable (set it before setmetatable)";

bool is_mode_key(lua_State* L, int idx) {
    size_t len = 0;
    const char* s = lua_type(L, idx) == LUA_TSTRING ? lua_tolstring(L, idx, &len) : nullptr;
    return s && len == 6 && memcmp(s, "__mode", 6) == 0;
}

int finish_zero(lua_State*, int, lua_KContext) { return 0; }

// Walks of a metatable's fields ask the time limit every CHECK_EVERY fields (a
// metatable can be as large as the mod's memory).
enum { CHECK_EVERY = 4096 };
void check_now_and_then(lua_State* L, int n) {
    if ((n & (CHECK_EVERY - 1)) == 0) modapi_check_time(L);
}

// __newindex of a sealed table: refuses a __mode, then does what the table's own
// __newindex (upvalue 1, nil for none) would have done.
int seal_newindex(lua_State* L) {
    if (is_mode_key(L, 2) && !lua_isnil(L, 3)) return luaL_error(L, "%s", k_mode_fixed);
    switch (lua_type(L, lua_upvalueindex(1))) {
    case LUA_TNIL:
        lua_settop(L, 3);
        lua_rawset(L, 1);
        return 0;
    case LUA_TFUNCTION:
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_insert(L, 1);
        lua_settop(L, 4);
        lua_callk(L, 3, 0, 0, finish_zero);
        return 0;
    default:  // a table (or anything indexable): the assignment goes there
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_settable(L, -3);
        return 0;
    }
}

// The trap and the copies' table are upvalues 1 and 2 of the functions below; the
// helpers take their indices (an upvalue or a stack slot).
enum { UP_TRAP = lua_upvalueindex(1), UP_COPIES = lua_upvalueindex(2) };

// True when the table at idx is sealed: its metatable is the trap or a copy whose
// __newindex is the seal's.
bool is_sealed(lua_State* L, int idx, int trap) {
    int top = lua_gettop(L);
    if (!lua_getmetatable(L, idx)) return false;
    bool sealed = lua_rawequal(L, -1, trap);
    if (!sealed && lua_rawgetp(L, -1, &k_copy_of) != LUA_TNIL) {
        lua_pushliteral(L, "__newindex");
        lua_rawget(L, -3);
        sealed = lua_tocfunction(L, -1) == seal_newindex;
        lua_pop(L, 1);
    }
    lua_settop(L, top);
    return sealed;
}

// True when the copy at -1 has the same fields as the mod's table at idx (and
// nothing of a seal): what a new copy would be.
bool copy_is_current(lua_State* L, int idx) {
    int n = 0;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        check_now_and_then(L, ++n);
        lua_pushvalue(L, -2);
        bool same = lua_rawget(L, -4) != LUA_TNIL && lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
        if (!same) {
            lua_pop(L, 1);
            return false;
        }
    }
    lua_pushnil(L);
    for (int c = 1; lua_next(L, -2); c++) {
        check_now_and_then(L, c);
        n--;
        lua_pop(L, 1);
    }
    return n == -1;  // the copy has k_copy_of besides
}

// Pushes a copy of the table at idx (a mod's metatable, or a copy made before);
// with seal, its __newindex traps a new __mode on the table it is given to.
// Unsealed copies of a mod's table are shared while they match it.
void push_copy(lua_State* L, int idx, bool seal, int copies) {
    idx = lua_absindex(L, idx);
    bool of_mod = lua_rawgetp(L, idx, &k_copy_of) == LUA_TNIL;
    lua_pop(L, 1);
    if (of_mod && !seal) {
        lua_pushvalue(L, idx);
        if (lua_rawget(L, copies) == LUA_TTABLE && copy_is_current(L, idx)) return;
        lua_pop(L, 1);
    }
    lua_newtable(L);
    lua_pushnil(L);
    for (int n = 1; lua_next(L, idx); n++) {
        check_now_and_then(L, n);
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, -4);
    }
    if (of_mod) {
        lua_pushvalue(L, idx);
        lua_rawsetp(L, -2, &k_copy_of);
    }
    if (seal) {
        lua_pushliteral(L, "__newindex");
        lua_pushliteral(L, "__newindex");
        lua_rawget(L, -3);
        lua_pushcclosure(L, seal_newindex, 1);
        lua_rawset(L, -3);
    } else if (of_mod) {
        lua_pushvalue(L, idx);
        lua_pushvalue(L, -2);
        lua_rawset(L, copies);
    }
}

// Makes the table at idx sealed, keeping what its metatable does.
void seal(lua_State* L, int idx, int trap, int copies) {
    idx = lua_absindex(L, idx);
    if (is_sealed(L, idx, trap)) return;
    if (lua_getmetatable(L, idx)) {
        push_copy(L, -1, true, copies);
        lua_remove(L, -2);
    } else {
        lua_pushvalue(L, trap);
    }
    lua_setmetatable(L, idx);
}

// setmetatable(t, mt): Lua's checks and errors; the metatable t gets is mt itself
// (sealed) or a copy, as above.
int guarded_setmetatable(lua_State* L) {
    int t = lua_type(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
    lua_settop(L, 2);
    bool sealed = false;
    if (lua_getmetatable(L, 1)) {  // 3: what t has now
        sealed = lua_rawequal(L, 3, UP_TRAP);
        if (!sealed) {
            lua_pushliteral(L, "__metatable");  // a copy has the mod's table's own
            if (lua_rawget(L, 3) != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
            lua_pop(L, 1);
            sealed = is_sealed(L, 1, UP_TRAP);
        }
        lua_settop(L, 2);
    }
    if (t == LUA_TTABLE && lua_rawequal(L, 1, 2)) sealed = true;  // its own metatable: in use from now on
    if (t == LUA_TNIL) {
        if (sealed) lua_pushvalue(L, UP_TRAP);
        else lua_pushnil(L);
    } else {
        lua_pushliteral(L, "__gc");
        if (lua_rawget(L, 2) != LUA_TNIL)
            return luaL_error(L, "setmetatable: __gc is not available to mods (a finalizer cannot be stopped)");
        lua_pop(L, 1);
        lua_pushliteral(L, "__mode");
        int mode = lua_rawget(L, 2);
        if (mode == LUA_TSTRING) {
            const char* m = lua_tostring(L, -1);
            if (strchr(m, 'k') && !strchr(m, 'v'))
                return luaL_error(L, "setmetatable: weak keys alone (__mode 'k') are not available to mods (their "
                                     "collection cannot be bounded); use 'kv'");
        }
        lua_pop(L, 1);
        if (mode != LUA_TNIL || sealed) {
            push_copy(L, 2, sealed, UP_COPIES);
        } else {
            seal(L, 2, UP_TRAP, UP_COPIES);
            lua_pushvalue(L, 2);
        }
    }
    lua_setmetatable(L, 1);
    lua_settop(L, 1);
    return 1;
}

// getmetatable(v): as Lua's, with nil for the trap and the mod's table for a copy.
int guarded_getmetatable(lua_State* L) {
    luaL_checkany(L, 1);
    if (!lua_getmetatable(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    if (lua_rawequal(L, -1, UP_TRAP)) {
        lua_pushnil(L);
        return 1;
    }
    if (luaL_getmetafield(L, 1, "__metatable") == LUA_TNIL) lua_rawgetp(L, -1, &k_copy_of);
    if (lua_isnil(L, -1)) lua_pop(L, 1);  // the metatable itself
    return 1;
}

// rawset(t, k, v): as Lua's, but no __mode on a sealed table.
int guarded_rawset(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    luaL_checkany(L, 3);
    if (is_mode_key(L, 2) && !lua_isnil(L, 3) && is_sealed(L, 1, UP_TRAP)) return luaL_error(L, "%s", k_mode_fixed);
    lua_settop(L, 3);
    lua_rawset(L, 1);
    return 1;
}

}  // namespace

void metatables_install(lua_State* L) {
    lua_newtable(L);
    lua_pushliteral(L, "__newindex");
    lua_pushnil(L);
    lua_pushcclosure(L, seal_newindex, 1);
    lua_rawset(L, -3);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &k_trap_key);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "kv");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &k_copies_key);
    static const luaL_Reg fns[] = {
        {"setmetatable", guarded_setmetatable},
        {"getmetatable", guarded_getmetatable},
        {"rawset", guarded_rawset},
        {nullptr, nullptr},
    };
    lua_pushglobaltable(L);
    lua_insert(L, -3);
    luaL_setfuncs(L, fns, 2);
    lua_pop(L, 1);
}

void metatables_seal(lua_State* L, int idx) {
    idx = lua_absindex(L, idx);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &k_trap_key);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &k_copies_key);
    int top = lua_gettop(L);
    if (!lua_isnil(L, top - 1)) seal(L, idx, top - 1, top);
    lua_pop(L, 2);
}
