// bridge.h - the QB call bridge: call slots, stubs, modapi_ret, the
// trampoline dispatch and Lua CFunctions.
#pragma once

#include <cstdint>

#include "ps3mod.h"

struct lua_State;
struct mod_record;
struct luaL_Reg;

void bridge_retire_sweep();                          // frame start, main lock held
bool bridge_dispatch(ps3mod_ctx* ctx, uint32_t toc);  // trampoline: the CFunction's result
void bridge_forget_mod(mod_record* m, ps3mod_ctx* ctx);
void bridge_define_modapi_ret(ps3mod_ctx* ctx);
int bridge_qb_call(lua_State* L);                    // prelude host function qb_call
int bridge_register(lua_State* L);                   // qb.register
int bridge_override(lua_State* L);                   // qb.override
int bridge_script(lua_State* L);                     // qb.script
