// bridge.h - the QB call bridge: call slots, stubs, modapi_ret, the
// trampoline dispatch, Lua CFunctions and Lua-defined scripts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ps3mod.h"

struct lua_State;
struct mod_record;

enum {
    BRIDGE_MAX_CALLS = 512,
    BRIDGE_MAX_STUBS = 512,     // one per pending call: the call limit is reachable
    BRIDGE_MAX_ORPHANS = 4096,  // stubs of dropped calls the game still runs
    BRIDGE_MAX_CFUNCS = 2048,
    BRIDGE_TOC_MODAPI_RET = 1,   // descriptor TOC word of modapi_ret
    BRIDGE_TOC_CFUNC_BASE = 16,  // Lua CFunction slot n has TOC word 16 + n
};

// Result codes of define_cfunction / define_script.
enum {
    BRIDGE_DEFINE_OK = 0,
    BRIDGE_DEFINE_NO_HEAP = -10,  // a guest block could not be allocated
    // else the symbol_define codes (QB_DEFINE_NO_TABLE, QB_DEFINE_NOT_TAKEN)
};

// Completion of a call started for a native caller: (user, ok, results as compact JSON).
typedef void (*bridge_done_fn)(void* user, int ok, const char* results_json);

void bridge_reset();                                  // init: forget every slot and stub
bool bridge_dispatch(ps3mod_ctx* ctx, uint32_t toc);  // trampoline: the CFunction's result
// Start of a frame: pending calls whose stub the game stopped end with ok = false.
void bridge_frame();
// Unload: the mod's CFunctions answer false, its calls are dropped and their stubs free.
void bridge_forget_mod(mod_record* m, ps3mod_ctx* ctx);
// Drops every pending native call that take accepts; take completes it (it runs before
// the slot and stub are freed). Returns the calls dropped.
int bridge_cancel_native(bool (*take)(bridge_done_fn fn, void* user, void* arg), void* arg);
void bridge_define_modapi_ret(ps3mod_ctx* ctx);
// The next call started takes this completion function (then it is cleared).
void bridge_set_native_completion(bridge_done_fn fn, void* user);

int define_cfunction(ps3mod_ctx* ctx, uint32_t key, uint32_t toc);
int define_script(ps3mod_ctx* ctx, uint32_t key, const uint8_t* body, size_t len);

int bridge_qb_call(lua_State* L);  // prelude host function qb_call
// A call (not spawned) started from C inside a protected Lua call: pushes
// (results, ok) when it finished, or (nil, nil, id) while it runs; raises on failure.
int bridge_start_native(lua_State* L, uint32_t target, int params_idx, bool has_object, uint32_t object);
int bridge_register(lua_State* L);  // qb.register
int bridge_override(lua_State* L);  // qb.override
int bridge_script(lua_State* L);    // qb.script

// Counts for tests and diagnostics.
int bridge_calls_in_use();
int bridge_stub_count();
int bridge_stubs_busy();
