// bridge.cpp - the QB call bridge: QB calls from Lua through generated stub
// scripts that report back through modapi_ret, the CFunction trampoline
// dispatch, Lua functions as QB CFunctions (qb.register / qb.override) and
// scripts built from Lua (qb.script).
#include "bridge.h"
#include "json.h"
#include "marshal.h"
#include "modapi.h"
#include "qb.h"
#include "qb_tokens.h"

#include <lua.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

struct call_slot {
    mod_record* mod;    // caller; NULL: the slot is free
    lua_State* thread;  // Lua thread that made the call
    uint32_t id;
    bool starting;           // results go back to the starter directly
    bool done;               // modapi_ret arrived
    bool spawn;              // completion goes to __spawn_done, else __call_done
    bridge_done_fn done_fn;  // native caller's completion, or NULL
    void* done_user;
    uint32_t target;         // the called script or CFunction
    uint32_t instance;       // the stub's script instance while it waits, else 0
    uint32_t instance_word;  // its first word then: the instance is gone once it changes
};

struct stub_record {
    uint32_t key;      // key of "modapi_stub_<n>"
    uint32_t call_id;  // call that uses it while busy
    bool busy;
    uint64_t released;  // frame of the last release
};

// A stub whose call was dropped while the game still runs it: its symbol keeps its body
// until the instance ends, then its name serves another stub.
struct orphan_stub {
    uint32_t key;
    uint32_t instance, instance_word;
};

struct cfunc_slot {
    mod_record* mod;  // NULL once the mod is gone
    int ref;          // registry reference of the Lua function, LUA_NOREF when dead
    uint32_t key;
    uint32_t game_entry;  // qb.override: the game's shadowed entry, else 0
    uint32_t game_file;   // its file key
};

// Process-wide state of the bridge (game thread, main lock).
struct bridge_state {
    call_slot calls[BRIDGE_MAX_CALLS];
    uint32_t last_id;  // call ids count up from 1, skipping 0
    stub_record stubs[BRIDGE_MAX_STUBS];
    int stub_count;
    int names_made;  // "modapi_stub_<n>" names so far
    orphan_stub orphans[BRIDGE_MAX_ORPHANS];
    int orphan_count;
    uint32_t spare_keys[BRIDGE_MAX_ORPHANS];  // names whose orphan ended
    int spare_count;
    bool orphans_full_noted;
    cfunc_slot cfuncs[BRIDGE_MAX_CFUNCS];
    int cfunc_count;
    uint32_t script_serial;     // tag of each script record we write
    int cfunc_depth;            // Lua CFunctions running now
    bridge_done_fn pending_fn;  // taken by the next call started
    void* pending_user;
    bool unloaded_noted;  // the unloaded-mod message was logged
};

bridge_state g_bridge;

ps3mod_host* H() { return g_modapi.host; }

const char* name_or_q(uint32_t key) {
    const char* n = name_registry_find(key);
    return n ? n : "?";
}

uint64_t gcall(uint32_t fn, uint64_t a) { return modapi_guest_call(fn, 1, &a); }
uint64_t gcall(uint32_t fn, uint64_t a, uint64_t b) {
    const uint64_t v[2] = {a, b};
    return modapi_guest_call(fn, 2, v);
}
uint64_t gcall(uint32_t fn, uint64_t a, uint64_t b, uint64_t c) {
    const uint64_t v[3] = {a, b, c};
    return modapi_guest_call(fn, 3, v);
}

bool game_thread_ready() { return modapi_ctx() && modapi_on_game_thread(); }

// luaL_error with the position of the Lua function `level` up the stack: QB calls
// made through the prelude's qb.call report the mod's line, not the prelude's.
int raise_at(lua_State* L, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    luaL_where(L, level);
    lua_pushvfstring(L, fmt, ap);
    va_end(ap);
    lua_concat(L, 2);
    return lua_error(L);
}

// ---- definitions ------------------------------------------------------------------

// Wraps a value block in a new host entry and inserts it; frees both on failure.
int define_block(ps3mod_ctx* ctx, uint32_t key, uint8_t type, uint32_t block) {
    uint32_t entry = symbol_entry_new(type, key, QB_FILE_KEY_MODAPI, block);
    if (!entry) {
        H()->guest_free(H(), block);
        return BRIDGE_DEFINE_NO_HEAP;
    }
    int rc = symbol_define(ctx, entry, key);
    if (rc != QB_DEFINE_OK) {
        H()->guest_free(H(), entry);
        H()->guest_free(H(), block);
    }
    return rc;
}

// ---- call slots -------------------------------------------------------------------

uint32_t next_call_id() {
    if (++g_bridge.last_id == 0) g_bridge.last_id = 1;
    return g_bridge.last_id;
}

call_slot* slot_of_id(uint32_t id) {
    for (call_slot& s : g_bridge.calls)
        if (s.mod && s.id == id) return &s;
    return nullptr;
}

void slot_free(call_slot* s) { memset(s, 0, sizeof *s); }

// ---- stub bodies ------------------------------------------------------------------

void put_return_line(param_buf* b, uint32_t id, int ok) {
    pbuf_u8(b, QB_TOK_EOL);
    pbuf_name(b, g_modapi.key_modapi_ret);
    pbuf_name(b, g_modapi.key_mcid);
    pbuf_u8(b, QB_TOK_EQUALS);
    pbuf_u8(b, QB_TOK_INTEGER);
    pbuf_u32(b, id);
    pbuf_name(b, g_modapi.key_ok);
    pbuf_u8(b, QB_TOK_EQUALS);
    pbuf_u8(b, QB_TOK_INTEGER);
    pbuf_u32(b, (uint32_t)ok);
    pbuf_u8(b, QB_TOK_ALL_ARGS);
}

void patch_u16(param_buf* b, size_t at, size_t value) {
    if (b->failed) return;
    if (value > 0xFFFF) {
        pbuf_fail(b, "parameters too large");  // the branch offset would not fit
        return;
    }
    b->data[at] = (uint8_t)value;
    b->data[at + 1] = (uint8_t)(value >> 8);
}

// The stub: the target call, then modapi_ret with the call id, ok and every
// parameter the stub holds (the target's results among them). A target that
// is not a script is tested by a fast if, its else branch returning ok = 0.
void build_stub(param_buf* b, lua_State* L, uint32_t target, int params_idx, bool has_object, uint32_t object,
                bool is_script, uint32_t id) {
    size_t if_at = 0, else_at = 0;
    pbuf_u8(b, QB_TOK_EOL);
    if (!is_script) {
        pbuf_u8(b, QB_TOK_FAST_IF);
        if_at = b->len;
        pbuf_u16(b, 0);
    }
    if (has_object) {
        pbuf_name(b, object);
        pbuf_u8(b, QB_TOK_COLON);
    }
    pbuf_name(b, target);
    params_to_bytes(b, L, params_idx);
    put_return_line(b, id, 1);
    if (!is_script) {
        pbuf_u8(b, QB_TOK_EOL);
        pbuf_u8(b, QB_TOK_FAST_ELSE);
        else_at = b->len;
        pbuf_u16(b, 0);
        patch_u16(b, if_at, b->len - if_at);
        put_return_line(b, id, 0);
        pbuf_u8(b, QB_TOK_EOL);
        pbuf_u8(b, QB_TOK_END_IF);
        patch_u16(b, else_at, b->len - else_at);
    }
    pbuf_u8(b, QB_TOK_EOL);
    pbuf_u8(b, QB_TOK_END_SCRIPT);
}

uint32_t new_stub_key() {
    if (g_bridge.spare_count > 0) return g_bridge.spare_keys[--g_bridge.spare_count];
    char name[32];
    int n = snprintf(name, sizeof name, "modapi_stub_%d", g_bridge.names_made++);
    uint32_t key = qb_key(name, (size_t)n);
    name_registry_add(key, name, (size_t)n);
    return key;
}

bool instance_alive(uint32_t instance, uint32_t word) {
    return instance && H()->guest_ptr(instance, 4) && H()->read_u32(instance) == word;
}

// The stub of a call that is dropped gives itself back now. When the game still runs
// it, its symbol (and so the body the instance runs) stays as an orphan, and the stub
// goes on under a name of its own.
void stub_give_back(const call_slot* c) {
    if (c->starting) return;  // the spawn that runs it has not returned yet
    for (int i = 0; i < g_bridge.stub_count; i++) {
        stub_record* s = &g_bridge.stubs[i];
        if (!s->busy || s->call_id != c->id) continue;
        if (instance_alive(c->instance, c->instance_word)) {
            if (g_bridge.orphan_count >= BRIDGE_MAX_ORPHANS) {
                if (!g_bridge.orphans_full_noted) {
                    g_bridge.orphans_full_noted = true;
                    modapi_log(PS3MOD_LOG_WARN,
                               "%d dropped QB calls still run in the game: a stub stays taken until its call ends",
                               (int)BRIDGE_MAX_ORPHANS);
                }
                return;
            }
            g_bridge.orphans[g_bridge.orphan_count++] = {s->key, c->instance, c->instance_word};
            s->key = new_stub_key();
            s->released = 0;  // a fresh name: reusable at once
        } else {
            s->released = g_modapi.frame;
        }
        s->busy = false;
    }
}

void stub_release(uint32_t id) {
    for (int i = 0; i < g_bridge.stub_count; i++) {
        stub_record* s = &g_bridge.stubs[i];
        if (s->busy && s->call_id == id) {
            s->busy = false;
            s->released = g_modapi.frame;
        }
    }
}

// Defines a free (or new) stub with the body and spawns it; the stub may finish
// inside the spawn. False when it could not be started (logged by the parts);
// *instance is the script instance that still runs it, 0 once it ended.
bool run_stub(const param_buf* body, uint32_t id, uint32_t parent_script, uint32_t* instance) {
    ps3mod_ctx* ctx = modapi_ctx();
    stub_record* stub = nullptr;
    for (int i = 0; i < g_bridge.stub_count && !stub; i++) {
        stub_record* s = &g_bridge.stubs[i];
        if (!s->busy && s->released < g_modapi.frame) stub = s;
    }
    if (!stub) {
        if (g_bridge.stub_count >= BRIDGE_MAX_STUBS) {
            modapi_log(PS3MOD_LOG_ERROR, "too many QB calls still running (%d)", (int)BRIDGE_MAX_STUBS);
            return false;
        }
        stub = &g_bridge.stubs[g_bridge.stub_count++];
        stub->key = new_stub_key();
        stub->busy = false;
        stub->released = 0;
    }
    if (define_script(ctx, stub->key, body->data, body->len) != BRIDGE_DEFINE_OK) return false;
    stub->busy = true;
    stub->call_id = id;
    uint32_t params = (uint32_t)gcall(QB_FN_STRUCT_ALLOC, 8, 1);
    if (!params) {
        stub->busy = false;
        return false;
    }
    gcall(QB_FN_STRUCT_CONSTRUCT, params);
    gcall(QB_FN_STRUCT_ADD_NAME, params, 0, stub->key);
    modapi_running saved;
    modapi_running_begin(MODAPI_RUNNING_QB_CALL, g_modapi.last_call_mod, &saved);
    *instance = (uint32_t)gcall(QB_FN_SPAWN_NOW, params, parent_script ? parent_script : g_modapi.spare_script, 1);
    modapi_running_end(&saved);
    gcall(QB_FN_STRUCT_DESTROY, params);
    gcall(QB_FN_STRUCT_FREE, params);
    return true;
}

void log_stopped(mod_record* m, uint32_t target) {
    log_mod(PS3MOD_LOG_WARN, m, nullptr, 0,
            "QB call of %s ended without returning (the game refused or stopped it): ok = false", name_or_q(target));
}

// Starts a QB call (Lua results: results, ok or nil, nil, id). Raises on every failure.
int start_call(lua_State* L, int level, uint32_t target, int params_idx, bool has_object, uint32_t object, bool spawn,
               uint32_t parent_script) {
    if (!game_thread_ready())
        return raise_at(L, level, "QB calls need the game thread: call them from an event handler, a task or at load");
    mod_record* m = mod_of_state(L);
    uint32_t entry = symbol_find(target);
    uint32_t type = symbol_type(entry);
    if (!has_object && g_bridge.cfunc_depth == 0) {
        if (!entry) return raise_at(L, level, "no QB script or CFunction named '%s'", name_or_q(target));
        if (type != QB_TYPE_SCRIPT && type != QB_TYPE_CFUNC)
            return raise_at(L, level, "'%s' is a %s, not a script or CFunction", name_or_q(target), qb_type_name(type));
    }
    call_slot* slot = nullptr;
    for (call_slot& s : g_bridge.calls)
        if (!s.mod) {
            slot = &s;
            break;
        }
    if (!slot) return raise_at(L, level, "too many QB calls still running (%d)", (int)BRIDGE_MAX_CALLS);
    uint32_t id = next_call_id();
    *slot = {m, L, id, true, false, spawn, g_bridge.pending_fn, g_bridge.pending_user, target, 0, 0};
    g_bridge.pending_fn = nullptr;
    g_bridge.pending_user = nullptr;

    param_buf body;
    pbuf_init(&body);
    build_stub(&body, L, target, params_idx, has_object, object, entry && type == QB_TYPE_SCRIPT, id);
    if (body.failed) {
        char msg[sizeof body.msg];
        memcpy(msg, body.msg, sizeof msg);
        pbuf_free(&body);
        slot_free(slot);
        return raise_at(L, level, "%s", msg);
    }
    g_modapi.last_call_key = target;
    snprintf(g_modapi.last_call_mod, sizeof g_modapi.last_call_mod, "%s", m ? m->id : "-");
    uint32_t instance = 0;
    bool started = run_stub(&body, id, parent_script, &instance);
    pbuf_free(&body);
    bool ours = slot->mod && slot->id == id;  // an unload may have dropped it meanwhile
    if (!started) {
        if (ours) slot_free(slot);
        return raise_at(L, level, "QB call could not be started (see the log)");
    }
    if (ours && !slot->done && !instance) {
        // the game refused the stub or stopped it before it could return
        stub_release(id);
        slot_free(slot);
        log_stopped(m, target);
        lua_newtable(L);
        lua_pushboolean(L, 0);
        return 2;
    }
    if (ours && slot->done) {
        slot_free(slot);
        lua_getfield(L, LUA_REGISTRYINDEX, "modapi.res");
        if (lua_istable(L, -1) && lua_rawgeti(L, -1, id) == LUA_TTABLE) {
            lua_rawgeti(L, -1, 1);
            lua_rawgeti(L, -2, 2);
            lua_pushnil(L);
            lua_rawseti(L, -5, id);
            return 2;
        }
        lua_newtable(L);
        lua_pushboolean(L, 1);
        return 2;
    }
    if (ours) {
        slot->starting = false;
        slot->target = target;
        slot->instance = instance;
        slot->instance_word = H()->guest_ptr(instance, 4) ? H()->read_u32(instance) : 0;
    }
    lua_pushnil(L);
    lua_pushnil(L);
    lua_pushinteger(L, id);
    return 3;
}

// ---- modapi_ret ---------------------------------------------------------------------

struct ret_args {
    uint32_t params;
    uint32_t id;
    bool ok;
    int entry_ref;  // __call_done / __spawn_done
    char json[64];  // unused by the Lua paths
};

// Protected: the results table of a call that finished while being started, kept
// in "modapi.res" for the starter.
int store_result(lua_State* L) {
    ret_args* a = (ret_args*)lua_touserdata(L, 1);
    if (lua_getfield(L, LUA_REGISTRYINDEX, "modapi.res") != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, "modapi.res");
    }
    lua_createtable(L, 2, 0);
    struct_to_lua(L, a->params, g_modapi.key_mcid, g_modapi.key_ok, 0);
    lua_rawseti(L, -2, 1);
    lua_pushboolean(L, a->ok);
    lua_rawseti(L, -2, 2);
    lua_rawseti(L, -2, a->id);
    return 0;
}

// Protected (through call_mod): hands a later completion to the prelude.
int deliver_done(lua_State* L) {
    ret_args* a = (ret_args*)lua_touserdata(L, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, a->entry_ref);
    lua_pushinteger(L, a->id);
    struct_to_lua(L, a->params, g_modapi.key_mcid, g_modapi.key_ok, 0);
    lua_pushboolean(L, a->ok);
    lua_call(L, 3, 0);
    return 0;
}

// Protected: the results as compact JSON on the stack.
int results_json(lua_State* L) {
    ret_args* a = (ret_args*)lua_touserdata(L, 1);
    struct_to_lua(L, a->params, g_modapi.key_mcid, g_modapi.key_ok, 0);
    char err[160];
    if (!json_encode(L, -1, false, err, sizeof err)) lua_pushliteral(L, "{}");
    return 1;
}

// Completes the call of a slot with the results structure (0: none) and ok.
void complete(call_slot* slot, uint32_t params, bool ok) {
    uint32_t value = slot->id;
    slot->done = true;
    mod_record* m = slot->mod;
    if (!m->L) {
        slot_free(slot);
        return;
    }
    ret_args a = {params, value, ok, LUA_NOREF, {0}};
    if (slot->starting) {
        lua_State* T = slot->thread;
        if (lua_checkstack(T, 4)) {
            lua_pushcfunction(T, store_result);
            lua_pushlightuserdata(T, &a);
            if (lua_pcall(T, 1, 0, 0) != LUA_OK) {
                report_mod_error(m, lua_tostring(T, -1));
                lua_pop(T, 1);
            }
        }
        return;
    }
    bridge_done_fn fn = slot->done_fn;
    void* user = slot->done_user;
    bool spawn = slot->spawn;
    slot_free(slot);
    if (fn) {
        lua_State* L = m->L;
        if (!lua_checkstack(L, 4)) {
            fn(user, ok, "{}");
            return;
        }
        lua_pushcfunction(L, results_json);
        lua_pushlightuserdata(L, &a);
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
            lua_pop(L, 1);
            fn(user, ok, "{}");
        } else {
            fn(user, ok, lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        return;
    }
    a.entry_ref = m->entry[spawn ? ENTRY_SPAWN_DONE : ENTRY_CALL_DONE];
    if (mod_alive(m) && a.entry_ref != LUA_NOREF && lua_checkstack(m->L, 4)) {
        lua_pushcfunction(m->L, deliver_done);
        lua_pushlightuserdata(m->L, &a);
        call_mod(m, 1, 0);
    }
}

bool modapi_ret(ps3mod_ctx* ctx) {
    uint32_t params = (uint32_t)ctx->gpr[3];
    uint32_t type = 0, value = 0, ok_type = 0, ok_value = 0;
    if (!struct_find_member(params, g_modapi.key_mcid, &type, &value) || type != QB_TYPE_INT) return false;
    bool ok =
        !(struct_find_member(params, g_modapi.key_ok, &ok_type, &ok_value) && ok_type == QB_TYPE_INT && ok_value == 0);
    stub_release(value);
    call_slot* slot = slot_of_id(value);
    if (slot) complete(slot, params, ok);
    return true;
}

// ---- Lua CFunctions -------------------------------------------------------------------

struct cfunc_call {
    cfunc_slot* slot;
    uint32_t params;  // r3: the parameter structure
    uint32_t script;  // r4: the calling script, 0 if none
    bool result;
};

// ctx:call(name, params): a QB call with the CFunction's calling script as parent.
int ctx_call(lua_State* L) {
    uint32_t target = check_key(L, 2);
    if (!lua_isnoneornil(L, 3)) luaL_checktype(L, 3, LUA_TTABLE);
    lua_settop(L, 3);
    return start_call(L, 1, target, 3, false, 0, false, (uint32_t)lua_tointeger(L, lua_upvalueindex(1)));
}

// Protected (through call_mod): runs the Lua function and turns its results into
// the CFunction's answer and the calling script's new parameters.
int cfunc_invoke(lua_State* L) {
    cfunc_call* c = (cfunc_call*)lua_touserdata(L, 1);
    ps3mod_host* h = H();
    lua_rawgeti(L, LUA_REGISTRYINDEX, c->slot->ref);
    struct_to_lua(L, c->params, 0, 0, 0);
    lua_createtable(L, 0, 4);
    lua_pushinteger(L, c->script);
    lua_setfield(L, -2, "script");
    lua_pushinteger(L, c->script ? h->read_u32(c->script + QB_SCRIPT_OBJECT_OFFSET) : 0);
    lua_setfield(L, -2, "object_addr");
    push_key(L, c->slot->key);
    lua_setfield(L, -2, "name");
    lua_pushinteger(L, c->script);
    lua_pushcclosure(L, ctx_call, 1);
    lua_setfield(L, -2, "call");
    lua_call(L, 2, 2);
    if (lua_istable(L, -2)) {
        c->result = lua_isboolean(L, -1) ? lua_toboolean(L, -1) : true;
        uint32_t target = c->script ? h->read_u32(c->script + QB_SCRIPT_PARAMS_OFFSET) : 0;
        char err[160];
        if (target && !table_to_struct(L, -2, target, err, sizeof err)) {
            char msg[300];
            snprintf(msg, sizeof msg, "Lua CFunction %s: %s", name_or_q(c->slot->key), err);
            report_mod_error(mod_of_state(L), msg);
        }
    } else {
        c->result = lua_isboolean(L, -2) ? lua_toboolean(L, -2) : true;
    }
    return 0;
}

bool call_lua_cfunction(ps3mod_ctx* ctx, uint32_t n) {
    if (n >= (uint32_t)g_bridge.cfunc_count) return false;
    cfunc_slot* slot = &g_bridge.cfuncs[n];
    mod_record* m = slot->mod;
    if (!mod_alive(m) || slot->ref == LUA_NOREF) {
        if (!g_bridge.unloaded_noted) {
            g_bridge.unloaded_noted = true;
            modapi_log(PS3MOD_LOG_WARN, "QB called a Lua CFunction of an unloaded mod (%s); returned false",
                       name_or_q(slot->key));
        }
        return false;
    }
    uint32_t script = (uint32_t)ctx->gpr[4];
    cfunc_call c = {slot, (uint32_t)ctx->gpr[3], qb_ptr_valid(script) ? script : 0, false};
    if (!lua_checkstack(m->L, 4)) return false;
    lua_pushcfunction(m->L, cfunc_invoke);
    lua_pushlightuserdata(m->L, &c);
    g_bridge.cfunc_depth++;
    bool ran = call_mod(m, 1, 0);
    g_bridge.cfunc_depth--;
    return ran && c.result;
}

int cfunc_slot_of(uint32_t key) {
    for (int i = 0; i < g_bridge.cfunc_count; i++)
        if (g_bridge.cfuncs[i].key == key) return i;
    return -1;
}

int register_cfunction(lua_State* L, bool override) {
    uint32_t key = check_key(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    if (!game_thread_ready())
        return luaL_error(L, "qb.register needs the game thread (call it at load or from an event)");
    mod_record* m = mod_of_state(L);
    int idx = cfunc_slot_of(key);
    if (idx >= 0) {
        mod_record* owner = g_bridge.cfuncs[idx].mod;
        if (owner && owner != m && mod_alive(owner))
            return luaL_error(L, "'%s' is already registered by mod %s", name_or_q(key), owner->id);
    }
    uint32_t entry = symbol_find(key);
    bool game = entry && symbol_file_key(entry) != QB_FILE_KEY_MODAPI;
    if (game && !override)
        return luaL_error(L, "'%s' already exists in the game (a %s); use qb.override to replace it", name_or_q(key),
                          qb_type_name(symbol_type(entry)));
    if (idx < 0 && g_bridge.cfunc_count >= BRIDGE_MAX_CFUNCS) return luaL_error(L, "too many Lua CFunctions (2048)");
    int n = idx >= 0 ? idx : g_bridge.cfunc_count;
    lua_pushvalue(L, 2);
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    if (define_cfunction(modapi_ctx(), key, BRIDGE_TOC_CFUNC_BASE + (uint32_t)n) != BRIDGE_DEFINE_OK) {
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
        return luaL_error(L, "could not define '%s' in the QB symbol table", name_or_q(key));
    }
    cfunc_slot* slot = &g_bridge.cfuncs[n];
    if (idx < 0) {
        *slot = {nullptr, LUA_NOREF, key, 0, 0};
        g_bridge.cfunc_count++;
    }
    if (slot->mod == m && slot->ref != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, slot->ref);
    if (game) {
        slot->game_entry = entry;
        slot->game_file = symbol_file_key(entry);
    }
    slot->mod = m;
    slot->ref = ref;
    return 0;
}

}  // namespace

// ---- entry points ----------------------------------------------------------------------

void bridge_reset() { memset(&g_bridge, 0, sizeof g_bridge); }

int bridge_start_native(lua_State* L, uint32_t target, int params_idx, bool has_object, uint32_t object) {
    return start_call(L, 1, target, params_idx, has_object, object, false, 0);
}

void bridge_frame() {
    int kept = 0;
    for (int i = 0; i < g_bridge.orphan_count; i++) {
        const orphan_stub& o = g_bridge.orphans[i];
        if (instance_alive(o.instance, o.instance_word)) g_bridge.orphans[kept++] = o;
        else g_bridge.spare_keys[g_bridge.spare_count++] = o.key;
    }
    g_bridge.orphan_count = kept;
    for (call_slot& c : g_bridge.calls) {
        if (!c.mod || c.starting || c.done || !c.instance) continue;
        if (H()->guest_ptr(c.instance, 4) && H()->read_u32(c.instance) == c.instance_word) continue;
        stub_release(c.id);
        log_stopped(c.mod, c.target);
        complete(&c, 0, false);
    }
}

void bridge_set_native_completion(bridge_done_fn fn, void* user) {
    g_bridge.pending_fn = fn;
    g_bridge.pending_user = user;
}

int define_cfunction(ps3mod_ctx* ctx, uint32_t key, uint32_t toc) {
    ps3mod_host* h = H();
    uint32_t desc = h->guest_alloc(h, 8, 16);
    if (!desc) return BRIDGE_DEFINE_NO_HEAP;
    h->write_u32(desc, GAME_FN_CFUNC_TRAMPOLINE);
    h->write_u32(desc + 4, toc);
    return define_block(ctx, key, QB_TYPE_CFUNC, desc);
}

int define_script(ps3mod_ctx* ctx, uint32_t key, const uint8_t* body, size_t len) {
    ps3mod_host* h = H();
    if (len > 0x7FFFFFF0u) return BRIDGE_DEFINE_NO_HEAP;
    uint32_t rec = h->guest_alloc(h, (uint32_t)len + 16, 16);
    if (!rec) return BRIDGE_DEFINE_NO_HEAP;
    h->write_u32(rec, ++g_bridge.script_serial);
    h->write_u32(rec + 4, (uint32_t)len);
    h->write_u32(rec + 8, (uint32_t)len);
    h->write_bytes(rec + 12, body, (uint32_t)len);
    return define_block(ctx, key, QB_TYPE_SCRIPT, rec);
}

void bridge_define_modapi_ret(ps3mod_ctx* ctx) {
    if (define_cfunction(ctx, g_modapi.key_modapi_ret, BRIDGE_TOC_MODAPI_RET) != BRIDGE_DEFINE_OK)
        modapi_log(PS3MOD_LOG_ERROR, "could not define modapi_ret: QB calls from Lua will not return");
}

bool bridge_dispatch(ps3mod_ctx* ctx, uint32_t toc) {
    if (toc == BRIDGE_TOC_MODAPI_RET) return modapi_ret(ctx);
    if (toc >= BRIDGE_TOC_CFUNC_BASE) return call_lua_cfunction(ctx, toc - BRIDGE_TOC_CFUNC_BASE);
    return false;
}

void bridge_forget_mod(mod_record* m, ps3mod_ctx* ctx) {
    for (int i = 0; i < g_bridge.cfunc_count; i++) {
        cfunc_slot* s = &g_bridge.cfuncs[i];
        if (s->mod != m) continue;
        if (s->game_entry && ctx) {
            // the game's own entry goes in front of ours again
            gcall(QB_FN_INSERT, s->game_entry, s->game_file);
            s->game_entry = 0;
            s->game_file = 0;
        }
        s->mod = nullptr;
        s->ref = LUA_NOREF;
    }
    for (call_slot& c : g_bridge.calls)
        if (c.mod == m) {
            stub_give_back(&c);
            slot_free(&c);
        }
}

int bridge_cancel_native(bool (*take)(bridge_done_fn fn, void* user, void* arg), void* arg) {
    int n = 0;
    for (call_slot& c : g_bridge.calls) {
        if (!c.mod || c.starting || c.done || !c.done_fn) continue;
        call_slot copy = c;
        if (!take(copy.done_fn, copy.done_user, arg)) continue;
        stub_give_back(&copy);
        if (c.mod && c.id == copy.id) slot_free(&c);
        n++;
    }
    return n;
}

// Called by the prelude's qb.call / qb.spawn: argument errors name the mod's line too.
int bridge_qb_call(lua_State* L) {
    if (mod_record* pm = mod_of_state(L)) pm->prof.qb_calls++;
    bool spawn = lua_toboolean(L, 4);
    const char* fn = spawn ? "qb.spawn" : "qb.call";
    uint32_t target = 0, object = 0;
    if (!to_key(L, 1, &target)) return raise_at(L, 2, "bad argument #1 to '%s' (name (string) or qb.key)", fn);
    if (!lua_isnoneornil(L, 2) && !lua_istable(L, 2))
        return raise_at(L, 2, "bad argument #2 to '%s' (table expected, got %s)", fn, luaL_typename(L, 2));
    bool has_object = !lua_isnoneornil(L, 3);
    if (has_object && !to_key(L, 3, &object))
        return raise_at(L, 2, "bad argument #3 to '%s' (name (string) or qb.key)", fn);
    lua_settop(L, 2);
    return start_call(L, 2, target, 2, has_object, object, spawn, 0);  // called by the prelude
}

int bridge_register(lua_State* L) { return register_cfunction(L, false); }
int bridge_override(lua_State* L) { return register_cfunction(L, true); }

int bridge_script(lua_State* L) {
    uint32_t key = check_key(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    if (!game_thread_ready())
        return luaL_error(L, "qb.script needs the game thread (call it at load or from an event)");
    uint32_t entry = symbol_find(key);
    if (entry && symbol_file_key(entry) != QB_FILE_KEY_MODAPI)
        return luaL_error(L, "'%s' already exists in the game (a %s)", name_or_q(key),
                          qb_type_name(symbol_type(entry)));
    lua_Integer n = (lua_Integer)lua_rawlen(L, 2);
    // every check that raises comes before the body buffer exists
    for (lua_Integer i = 1; i <= n; i++) {
        uint32_t k;
        int t = lua_rawgeti(L, 2, i);
        if (t == LUA_TTABLE) {
            lua_rawgeti(L, -1, 1);
            if (!to_key(L, -1, &k)) luaL_argerror(L, 2, "name (string) or qb.key");
            lua_rawgeti(L, -2, 3);
            if (!lua_isnil(L, -1) && !to_key(L, -1, &k)) luaL_argerror(L, 2, "name (string) or qb.key");
            lua_pop(L, 2);
        } else if (t == LUA_TSTRING || t == LUA_TNUMBER || t == LUA_TUSERDATA) {
            if (!to_key(L, -1, &k)) luaL_argerror(L, 2, "name (string) or qb.key");
        } else {
            return luaL_error(L, "qb.script: step %d must be a name or {name, params, object}", (int)i);
        }
        lua_pop(L, 1);
    }
    param_buf body;
    pbuf_init(&body);
    for (lua_Integer i = 1; i <= n && !body.failed; i++) {
        uint32_t k = 0;
        pbuf_u8(&body, QB_TOK_EOL);
        if (lua_rawgeti(L, 2, i) == LUA_TTABLE) {
            int step = lua_gettop(L);
            if (lua_rawgeti(L, step, 3) != LUA_TNIL && to_key(L, -1, &k)) {
                pbuf_name(&body, k);
                pbuf_u8(&body, QB_TOK_COLON);
            }
            lua_rawgeti(L, step, 1);
            to_key(L, -1, &k);
            pbuf_name(&body, k);
            if (lua_rawgeti(L, step, 2) == LUA_TTABLE) params_to_bytes(&body, L, -1);
            lua_settop(L, step);
        } else {
            to_key(L, -1, &k);
            pbuf_name(&body, k);
        }
        lua_pop(L, 1);
    }
    pbuf_u8(&body, QB_TOK_EOL);
    pbuf_u8(&body, QB_TOK_END_SCRIPT);
    if (body.failed) {
        char msg[sizeof body.msg];
        memcpy(msg, body.msg, sizeof msg);
        pbuf_free(&body);
        return luaL_error(L, "%s", msg);
    }
    int rc = define_script(modapi_ctx(), key, body.data, body.len);
    pbuf_free(&body);
    if (rc != BRIDGE_DEFINE_OK) return luaL_error(L, "qb.script: could not define '%s'", name_or_q(key));
    return 0;
}

int bridge_calls_in_use() {
    int n = 0;
    for (const call_slot& c : g_bridge.calls)
        if (c.mod) n++;
    return n;
}

int bridge_stub_count() { return g_bridge.stub_count; }

int bridge_stubs_busy() {
    int n = 0;
    for (int i = 0; i < g_bridge.stub_count; i++)
        if (g_bridge.stubs[i].busy) n++;
    return n;
}
