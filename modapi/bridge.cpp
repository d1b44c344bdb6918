// bridge.cpp - the QB call bridge entry points. The stub-script machinery
// needs the shared QB definitions (symbol_define, retire list) and the game's
// QB interpreter; until they exist these answer as a game without them would:
// calls and registrations raise, the trampoline answers false.
#include "bridge.h"
#include "modapi.h"
#include "marshal.h"

#include <lua.hpp>

void bridge_retire_sweep() {}

bool bridge_dispatch(ps3mod_ctx*, uint32_t) { return false; }

void bridge_forget_mod(mod_record*, ps3mod_ctx*) {}

void bridge_define_modapi_ret(ps3mod_ctx*) {}

static int need_game_thread(lua_State* L, const char* what) {
    if (!modapi_ctx() || !modapi_on_game_thread()) return luaL_error(L, "%s", what);
    return 0;
}

int bridge_qb_call(lua_State* L) {
    check_key(L, 1);
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
    need_game_thread(L, "QB calls need the game thread: call them from an event handler, a task or at load");
    return luaL_error(L, "QB call could not be started (see the log)");
}

int bridge_register(lua_State* L) {
    check_key(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    need_game_thread(L, "qb.register needs the game thread (call it at load or from an event)");
    return luaL_error(L, "could not define '%s' in the QB symbol table", lua_tostring(L, 1) ? lua_tostring(L, 1) : "?");
}

int bridge_override(lua_State* L) { return bridge_register(L); }

int bridge_script(lua_State* L) {
    check_key(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    need_game_thread(L, "qb.script needs the game thread (call it at load or from an event)");
    return luaL_error(L, "qb.script: could not define '%s'", lua_tostring(L, 1) ? lua_tostring(L, 1) : "?");
}
