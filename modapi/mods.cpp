// mods.cpp - mod discovery and mod.json, the per-mod Lua state (reduced
// libraries, memory and time limits, panic handler), loading, calls into a
// mod, the per-mod error log, reload, tick and shut-down.
#include "modapi.h"
#include "bridge.h"
#include "debug.h"
#include "game_build.h"
#include "json.h"
#include "log_text.h"
#include "services.h"

#include "platform/platform.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// Turns folders below the mods root into records, gives each record its own restricted Lua state,
// runs its scripts there and then ticks it once a frame. mods_start reads the limits,
// mods_discover builds the records and mods_load runs the scripts; the limits have to come first
// because the allocator tests mem_limit from a state's first block. Scripts, ticks and host events
// enter Lua through call_mod, which sets g_modapi.active; the count hook, the guards and the error
// handlers find the running mod there. A reload repeats discovery and loading for the records it
// dropped.
extern "C" const char modapi_prelude_lua[];
extern "C" const size_t modapi_prelude_lua_len;
extern "C" const char modapi_lib_game_lua[];
extern "C" const size_t modapi_lib_game_lua_len;

#ifdef _WIN32
#define SEP '\\'
#else
#define SEP '/'
#endif

static const char* k_entry_names[ENTRY_COUNT] = {"__dispatch", "__tick",           "__call_done", "__spawn_done",
                                                 "__export",   "__frame",          "__turn",      "__handlers",
                                                 "__waiting",  "__resume_waiting", "__on_error"};

bool mod_alive(const mod_record* m) { return m && m->L && m->started && !m->failed; }

// The allocator's user pointer is the record given to lua_newstate. Coroutines share it with their
// main state, so this works for any thread of a mod.
mod_record* mod_of_state(lua_State* L) {
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return (mod_record*)ud;
}

static bool same_id(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

int mod_read_file(const char* path, char** data, size_t* len) {
    plat_dir_entry info;
    // The size is tested before reading so that a huge file is not loaded at all, and again
    // afterwards because the file may have grown in between. The limit is 32 MiB; on failure the
    // outputs stay untouched.
    if (plat_file_info(path, &info) != 0 || info.is_dir || info.size > (32u << 20)) return -1;
    std::string s;
    if (plat_read_file(path, &s) != 0 || s.size() > (32u << 20)) return -1;
    char* p = (char*)malloc(s.size() + 1);
    if (!p) return -1;
    memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    *data = p;
    *len = s.size();
    return 0;
}

bool mod_file_inside(const mod_record* m, const std::string& file) {
    // A file that does not exist passes, so the caller's read fails and reports it as unreadable.
    return !plat_file_exists(file.c_str()) || plat_path_within(m->path, file.c_str());
}

bool mod_path_ok(const char* rel) {
    if (!rel || !rel[0] || rel[0] == '/' || rel[0] == '\\' || strchr(rel, ':')) return false;
    const char* p = rel;
    while (*p) {
        const char* e = p;
        while (*e && *e != '/' && *e != '\\') e++;
        // Just a part of exactly two dots is refused: "a/../b" fails, while "a..b" and "..." pass.
        // Both slashes separate parts on every platform, so a backslash cannot hide such a part.
        if (e - p == 2 && p[0] == '.' && p[1] == '.') return false;
        p = *e ? e + 1 : e;
    }
    return true;
}

// ---- logging ------------------------------------------------------------------

// A message longer than the log line has room for is cut with a mark of what was left out.
void log_mod(int level, const mod_record* m, const char* file, int line, const char* fmt, ...) {
    const char* id = m ? m->id : "-";
    bool at = file && line > 0;
    size_t head = strlen(id) + 3 + (at ? strlen(file) + 14 : 0);  // "[id] file:line: "
    size_t room = QV_LOG_TEXT_MAX > head + 64 ? QV_LOG_TEXT_MAX - head : 64;
    std::string text(room, '\0');
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(&text[0], room, fmt, ap);
    va_end(ap);
    size_t len = n < 0 ? 0 : (size_t)n;
    if (len >= room) len = qv_log_cut(&text[0], len, room);
    text.resize(len);
    const char* msg = text.c_str();
    if (at) modapi_log(level, "[%s] %s:%d: %s", id, file, line, msg);
    else modapi_log(level, "[%s] %s", id, msg);
    debug_output(level, m, file, line, msg);
    test_runner_log(level, m, file, line, msg);
    services_log_sink(level, m ? m->id : nullptr, at ? file : nullptr, at ? line : 0, msg);
}

// The message's leading source position ("file:line: ", looked for on its first line
// only) goes into the log line's position, so it is printed once.
void report_mod_error(mod_record* m, const char* msg) {
    if (!msg) msg = "?";
    const char* s = msg[0] == '@' ? msg + 1 : msg;
    char file[260] = {0};
    int line = 0;
    const char* rest = msg;
    for (size_t i = 0; s[i] && s[i] != '\n' && i < 260; i++) {
        if (s[i] == ':' && s[i + 1] >= '0' && s[i + 1] <= '9') {
            size_t n = std::min(i, (size_t)259);
            memcpy(file, s, n);
            file[n] = 0;
            line = atoi(s + i + 1);
            const char* p = s + i + 1;
            while (*p >= '0' && *p <= '9') p++;
            if (p[0] == ':' && p[1] == ' ') rest = p + 2;
            break;
        }
    }
    int count = m ? ++m->error_count : 1;
    // A mod that fails every frame would flood the log: errors 1 to 200 are written, then 300, 400
    // and so on. Without a record the count is 1, so the message is always written.
    if (count <= 200 || count % 100 == 0) {
        if (line > 0) log_mod(PS3MOD_LOG_ERROR, m, file, line, "%s", rest);
        else log_mod(PS3MOD_LOG_ERROR, m, nullptr, 0, "%s", msg[0] ? msg : "error");
    }
    if (count == 200) log_mod(PS3MOD_LOG_WARN, m, nullptr, 0, "200 errors; only every 100th is logged from now on");
}

// ---- Lua state: allocator, limits, panic ---------------------------------------

static void* mod_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    mod_record* m = (mod_record*)ud;
    size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        free(ptr);
        m->mem_used -= old;
        return nullptr;
    }
    if (nsize > old && m->mem_used + (nsize - old) > g_modapi.mem_limit) return nullptr;
    void* p = ptr ? realloc(ptr, nsize) : malloc(nsize);
    if (!p) return nullptr;
    m->mem_used = m->mem_used - old + nsize;
    if (m->mem_used > m->mem_peak) m->mem_peak = m->mem_used;
    return p;
}

static int mod_panic(lua_State* L) {
    // The type is tested first because lua_tostring converts a number in place, which can allocate
    // and fail again inside the panic handler. Lua aborts the process when this function returns.
    const char* msg = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    modapi_log(PS3MOD_LOG_ERROR, "Lua panic (unprotected error): %s -- the game will stop", msg ? msg : "?");
    return 0;
}

enum { TIME_HOOK_COUNT = 20000 };
// Incremental collection: each step does a bounded amount of work (2^13 bytes
// times the multiplier). A cycle starts when the heap has grown by half; a small
// heap (under a sixteenth of the memory cap, at most GC_SMALL_HEAP) waits until it
// is four times the size it kept, so a mod that holds little does less collector
// work per byte it allocates, and its garbage stays under a quarter of the cap.
enum { GC_PAUSE = 150, GC_SMALL_PAUSE = 400, GC_STEPMUL = 200, GC_STEPSIZE = 13 };
static const size_t GC_SMALL_HEAP = (size_t)512 << 10;

// The pause for the heap's size now. Lua applies it at the end of a cycle, so it
// is set again at the end of every outermost call and every TIME_HOOK_COUNT
// instructions: a heap that grows within a call gets the short pause before long.
static void gc_fit_pause(mod_record* m) {
    size_t small = std::min(GC_SMALL_HEAP, g_modapi.mem_limit / 16);
    int pause = m->mem_used < small ? GC_SMALL_PAUSE : GC_PAUSE;
    if (pause == m->gc_pause || !m->L) return;
    m->gc_pause = pause;
    lua_gc(m->L, LUA_GCINC, pause, 0, 0);
}

// "file:line: " of the innermost Lua function at or above level (C functions have no line).
static void lua_position(lua_State* L, int level, char* out, size_t size) {
    lua_Debug ar;
    out[0] = 0;
    // C functions report line -1, so the walk goes outwards to the first Lua function. If there is
    // none, out stays the empty string and can still be put in front of a message.
    for (; lua_getstack(L, level, &ar); level++) {
        if (lua_getinfo(L, "Sl", &ar) && ar.currentline > 0) {
            snprintf(out, size, "%s:%d: ", ar.short_src, ar.currentline);
            return;
        }
    }
}

static void mark_over_time(mod_record* m, lua_State* L, int level) {
    char pos[160];
    lua_position(L, level, pos, sizeof pos);
    // Both callers test over_time first, so the message and position of the first detection hold
    // for the rest of the entry.
    m->over_time = true;
    snprintf(m->over_msg, sizeof m->over_msg, "%sscript ran longer than %d ms in one go (endless loop?) -- stopped",
             pos, g_modapi.max_ms);
}

static bool time_is_up(const mod_record* m) {
    // entered_at belongs to the mod's outermost entry, so nested entries use up the same
    // allowance. With max_ms at 250 and entry at 10.0 s, the check is false at 10.2 s (200 ms) and
    // true at 10.3 s (300 ms).
    return (modapi_now() - m->entered_at) * 1000.0 > (double)g_modapi.max_ms;
}

// Over the limit, the running thread is switched to a hook on every instruction
// that raises the first message again, so a pcall (or xpcall) around the loop
// cannot swallow the error and loop on: every level unwinds.
void time_hook(lua_State* L, lua_Debug*) {
    mod_record* m = g_modapi.active;
    if (!m || m->nesting <= 0) return;
    gc_fit_pause(m);
    if (!m->over_time) {
        if (!time_is_up(m)) return;
        mark_over_time(m, L, 0);  // the running function: the loop itself
    }
    lua_sethook(L, time_hook, LUA_MASKCOUNT, 1);
    lua_pushstring(L, m->over_msg);
    lua_error(L);
}

const char* modapi_time_up(lua_State* L) {
    mod_record* m = g_modapi.active;
    // The state must belong to the innermost running mod, because the clock and the message are
    // taken from that record.
    if (!m || m->nesting <= 0 || mod_of_state(L) != m) return nullptr;
    if (!m->over_time) {
        if (!time_is_up(m)) return nullptr;
        mark_over_time(m, L, 1);  // the Lua code that called the C function
    }
    // The caller gets the message and may clean up before raising it. Should it return normally
    // instead, the hook stops the Lua code at its next instruction.
    lua_sethook(L, time_hook, LUA_MASKCOUNT, 1);
    return m->over_msg;
}

void modapi_check_time(lua_State* L) {
    const char* msg = modapi_time_up(L);
    if (!msg) return;
    lua_pushstring(L, msg);
    lua_error(L);
}

// Coroutines once the limit fired: no new ones (each would start with a fresh
// count), and a resumer whose coroutine was stopped stops too.
static bool over_time(lua_State* L) {
    mod_record* m = g_modapi.active;
    if (!m || m->nesting <= 0 || !m->over_time) return false;
    lua_sethook(L, time_hook, LUA_MASKCOUNT, 1);
    return true;
}

static int raise_over_time(lua_State* L) {
    lua_pushstring(L, g_modapi.active->over_msg);
    return lua_error(L);
}

// Calls the guarded library function (upvalue 1) with the arguments on the stack.
static void call_original(lua_State* L, int nresults) {
    int n = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, n, nresults);
}

static int guarded_create(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    if (over_time(L)) return raise_over_time(L);
    call_original(L, 1);
    return 1;
}

static int guarded_resume(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTHREAD);
    if (over_time(L)) return raise_over_time(L);
    call_original(L, LUA_MULTRET);
    if (lua_gettop(L) > 0 && lua_isboolean(L, 1) && !lua_toboolean(L, 1)) over_time(L);
    return lua_gettop(L);
}

static int guarded_wrapped(lua_State* L) {
    if (over_time(L)) return raise_over_time(L);
    int n = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    if (lua_pcall(L, n, LUA_MULTRET, 0) != LUA_OK) {
        over_time(L);
        if (lua_type(L, -1) == LUA_TSTRING) {  // the caller's position, as the plain wrap adds it
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        return lua_error(L);
    }
    return lua_gettop(L);
}

// Closing runs the coroutine's pending __close handlers, and a failed close
// returns false: a stop inside them must go on in the closer.
static int guarded_close(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTHREAD);
    if (over_time(L)) return raise_over_time(L);
    call_original(L, LUA_MULTRET);
    if (over_time(L)) return raise_over_time(L);
    return lua_gettop(L);
}

static int guarded_wrap(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    if (over_time(L)) return raise_over_time(L);
    call_original(L, 1);
    lua_pushcclosure(L, guarded_wrapped, 1);
    return 1;
}

// Replaces the named coroutine functions by their guarded forms. The prelude
// keeps the plain resume for its tasks: it reports and goes on with the others.
static void guard_coroutines(lua_State* L, const char* const* names, const lua_CFunction* fns, int count) {
    if (lua_getglobal(L, "coroutine") == LUA_TTABLE) {
        for (int i = 0; i < count; i++) {
            lua_getfield(L, -1, names[i]);
            lua_pushcclosure(L, fns[i], 1);
            lua_setfield(L, -2, names[i]);
        }
    }
    // lua_getglobal pushed one value whether or not it was a table, so the pop stands outside the
    // test.
    lua_pop(L, 1);
}

// Any error value becomes text; a value that is not a string gets the position
// Lua gives strings. Over time, nothing of the mod's runs here (no __tostring).
static int error_handler(lua_State* L) {
    // Runs as the message handler at the point of the error, while the failed frames are still on
    // the stack. The traceback has to be built here, since they are gone once lua_pcall returns.
    mod_record* m = g_modapi.active;
    debug_mod_error(L, 1, 0);
    const char* msg;
    if (lua_type(L, 1) == LUA_TSTRING) {
        msg = lua_tostring(L, 1);
    } else if (m && m->over_time) {
        msg = m->over_msg;
    } else {
        char pos[200];
        lua_position(L, 1, pos, sizeof pos);
        lua_pushstring(L, pos);
        luaL_tolstring(L, 1, nullptr);
        lua_concat(L, 2);
        msg = lua_tostring(L, -1);
    }
    luaL_traceback(L, L, msg, 1);
    return 1;
}

// xpcall with the mod's message handler behind one of the host's: once the run
// is over time the mod's handler is not called (Lua runs a handler raised from
// the count hook with hooks off, where a loop could never be stopped).
static int guarded_message_handler(lua_State* L) {
    mod_record* m = g_modapi.active;
    if (m && m->over_time) {
        lua_pushstring(L, m->over_msg);
        return 1;
    }
    debug_mod_error(L, 1, lua_upvalueindex(1));
    call_original(L, 1);
    return 1;
}

static int xpcall_done(lua_State* L, int status, lua_KContext extra) {
    if (status != LUA_OK && status != LUA_YIELD) {
        lua_pushboolean(L, 0);
        lua_pushvalue(L, -2);
        return 2;
    }
    return lua_gettop(L) - (int)extra;
}

// xpcall's own steps, with the host's handler in place of the mod's. The last
// handler and its wrapper are kept (upvalues 1 and 2): a loop that passes the same
// handler each time makes no closure per call.
static int guarded_xpcall(lua_State* L) {
    int n = lua_gettop(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    if (lua_rawequal(L, 2, lua_upvalueindex(1))) {
        lua_pushvalue(L, lua_upvalueindex(2));
    } else {
        lua_pushvalue(L, 2);
        lua_pushcclosure(L, guarded_message_handler, 1);
        lua_pushvalue(L, 2);
        lua_replace(L, lua_upvalueindex(1));
        lua_pushvalue(L, -1);
        lua_replace(L, lua_upvalueindex(2));
    }
    lua_replace(L, 2);
    lua_pushboolean(L, 1);
    lua_pushvalue(L, 1);
    lua_rotate(L, 3, 2);  // true and the function below the arguments
    int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, xpcall_done);
    return xpcall_done(L, status, 2);
}

// The collector runs in small steps (GC_* below). A full collection or a large
// step asked for by the mod is made of single steps, each checked against the
// time limit; the mode and the step parameters stay as set.
static int guarded_collectgarbage(lua_State* L) {
    const char* opt = luaL_optstring(L, 1, "collect");
    if (strcmp(opt, "collect") == 0 || strcmp(opt, "step") == 0) {
        bool full = opt[0] == 'c';
        lua_Integer kb = full ? 0 : luaL_optinteger(L, 2, 0);
        lua_Integer steps = kb <= 0 ? 1 : kb / 8 + 1;  // a single step is about 8 KiB of work
        int cycles = 0;
        for (lua_Integer i = 0; full ? cycles < 2 : i < steps; i++) {
            modapi_check_time(L);
            if (lua_gc(L, LUA_GCSTEP, 0)) {
                cycles++;
                if (!full) break;
            }
        }
        if (full) lua_pushinteger(L, 0);
        else lua_pushboolean(L, cycles > 0);
        return 1;
    }
    if (strcmp(opt, "incremental") == 0 || strcmp(opt, "generational") == 0) {
        lua_pushliteral(L, "incremental");
        return 1;
    }
    if (strcmp(opt, "setpause") == 0 || strcmp(opt, "setstepmul") == 0) {
        lua_pushinteger(L, opt[3] == 'p' ? GC_PAUSE : GC_STEPMUL);
        return 1;
    }
    call_original(L, LUA_MULTRET);
    return lua_gettop(L);
}

// string.rep of empty parts only: Lua would copy nothing n times (n up to 2^63).
static int guarded_rep(lua_State* L) {
    size_t l = 0, lsep = 0;
    luaL_checklstring(L, 1, &l);
    lua_Integer n = luaL_checkinteger(L, 2);
    luaL_optlstring(L, 3, "", &lsep);
    if (n <= 0 || (l == 0 && (lsep == 0 || n == 1))) {
        lua_pushliteral(L, "");
        return 1;
    }
    call_original(L, 1);
    return 1;
}

// Replaces a library function by a guard that holds the original as upvalue 1.
static void guard_function(lua_State* L, const char* table, const char* name, lua_CFunction guard) {
    if (table) lua_getglobal(L, table);
    else lua_pushglobaltable(L);
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, guard, 1);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

// A mod stopped by the time limit MODAPI_STOPS_TO_SWITCH_OFF times within
// MODAPI_STOP_WINDOW_S seconds is switched off as a failed load is; what it
// holds in the bridge and the listen registry goes at the next tick, outside
// any mod code.
static void note_stop(mod_record* m, double now) {
    memmove(m->stop_times + 1, m->stop_times, sizeof m->stop_times - sizeof m->stop_times[0]);
    m->stop_times[0] = now;
    double oldest = m->stop_times[MODAPI_STOPS_TO_SWITCH_OFF - 1];
    if (m->failed || oldest <= 0 || now - oldest > (double)MODAPI_STOP_WINDOW_S) return;
    m->failed = true;
    m->switch_off_pending = true;
    log_mod(PS3MOD_LOG_ERROR, m, nullptr, 0, "stopped %d times in %d s: switched off until reload",
            MODAPI_STOPS_TO_SWITCH_OFF, MODAPI_STOP_WINDOW_S);
}

static bool run_call(mod_record* m, int base, int nargs, int nresults, double* clock);

bool call_mod(mod_record* m, int nargs, int nresults) { return call_mod_at(m, nargs, nresults, nullptr); }

bool call_mod_at(mod_record* m, int nargs, int nresults, double* clock) {
    lua_State* L = m->L;
    int base = lua_gettop(L) - nargs;  // the function's slot
    lua_pushcfunction(L, error_handler);
    lua_insert(L, base);
    return run_call(m, base, nargs, nresults, clock);
}

// The call with the message handler at base, the function and its arguments above it.
static bool run_call(mod_record* m, int base, int nargs, int nresults, double* clock) {
    lua_State* L = m->L;
    m->next_active = g_modapi.active;
    g_modapi.active = m;
    const char* label = g_modapi.prof_label;
    g_modapi.prof_label = nullptr;
    double prof_t0 = m->nesting == 0 && g_modapi.profile_on ? modapi_now() : 0;
    bool outermost = m->nesting++ == 0;
    if (!outermost && clock) {  // a run inside this mod's own: the next one reads the clock again
        *clock = 0;
        clock = nullptr;
    }
    if (outermost) {
        m->entered_at = clock && *clock > 0 ? *clock : modapi_now();
        if (m->over_time) lua_sethook(L, time_hook, LUA_MASKCOUNT, TIME_HOOK_COUNT);
        if (m->over_time) debug_rehook(m, L);
        m->over_time = false;
    }
    modapi_running saved;
    modapi_running_begin(MODAPI_RUNNING_LUA, m->id, &saved);
    int rc = lua_pcall(L, nargs, nresults, base);
    modapi_running_end(&saved);
    bool stopped = false;
    if (--m->nesting == 0) {
        double end = modapi_now();
        m->spent += end - m->entered_at;
        stopped = m->over_time;
        if (clock) *clock = end;
        gc_fit_pause(m);
    }
    if (prof_t0 != 0) profile_add(m, label, modapi_now() - prof_t0);
    g_modapi.active = m->next_active;
    m->next_active = nullptr;
    if (rc != LUA_OK) {
        const char* msg = lua_tostring(L, -1);
        std::string copy = msg ? msg : "?";
        snprintf(g_modapi.last_error, sizeof g_modapi.last_error, "%s", copy.c_str());
        lua_settop(L, base - 1);
        report_mod_error(m, copy.c_str());
        if (stopped) note_stop(m, modapi_now());
        return false;
    }
    if (nresults == 0) lua_settop(L, base - 1);
    else lua_remove(L, base);
    return true;
}

void send_host_event(mod_record* m, const char* name) {
    if (!mod_alive(m) || m->entry[ENTRY_DISPATCH] == LUA_NOREF) return;
    lua_State* L = m->L;
    // Four slots: the dispatcher, the name, the payload table and the error handler that call_mod
    // adds.
    if (!lua_checkstack(L, 4)) return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, m->entry[ENTRY_DISPATCH]);
    lua_pushstring(L, name);
    lua_newtable(L);
    call_mod(m, 2, 0);
}

// ---- discovery and mod.json -----------------------------------------------------

static void free_record(mod_record* m) {
    if (!m) return;
    if (m->L) lua_close(m->L);
    free(m->scripts);
    free(m->save_text);
    free(m);
}

static bool folder_is_mod(const plat_dir_entry& e, std::string* manifest) {
    // The dot test also drops the entries "." and "..". A leading underscore keeps a folder from
    // being taken as a mod even if it holds a mod.json.
    if (!e.is_dir || e.name.empty() || e.name[0] == '.' || e.name[0] == '_') return false;
    if (strcasecmp(e.name.c_str(), "plugins") == 0) return false;
    *manifest = std::string(g_modapi.mods_root) + SEP + e.name + SEP + "mod.json";
    return plat_file_exists(manifest->c_str()) && !plat_is_dir(manifest->c_str());
}

// Appends the strings of the manifest value at the top (a string or a leading run of strings).
static void add_scripts(lua_State* L, std::vector<std::string>* out) {
    if (lua_type(L, -1) == LUA_TSTRING) {
        out->push_back(lua_tostring(L, -1));
    } else if (lua_type(L, -1) == LUA_TTABLE) {
        for (lua_Integer i = 1;; i++) {
            // Stops at the first value that is not a string, so ["a", "b", 3, "c"] yields a and b.
            // Numbers are not converted.
            if (lua_rawgeti(L, -1, i) != LUA_TSTRING) {
                lua_pop(L, 1);
                break;
            }
            out->push_back(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
    }
}

static void take_string(lua_State* L, const char* key, char* dst, size_t size) {
    // A missing or non-string value leaves dst as it was, so callers put the default there
    // beforehand. Longer text is cut to the buffer.
    if (lua_getfield(L, -1, key) == LUA_TSTRING) snprintf(dst, size, "%s", lua_tostring(L, -1));
    lua_pop(L, 1);
}

// Reads the manifest into a new record with its Lua state; NULL drops the folder.
static mod_record* make_record(const std::string& folder, const std::string& manifest) {
    char* text = nullptr;
    size_t len = 0;
    if (mod_read_file(manifest.c_str(), &text, &len) != 0) return nullptr;
    mod_record* m = (mod_record*)calloc(1, sizeof(mod_record));
    if (!m) {
        free(text);
        return nullptr;
    }
    snprintf(m->id, sizeof m->id, "%s", folder.c_str());
    snprintf(m->path, sizeof m->path, "%s%c%s", g_modapi.mods_root, SEP, folder.c_str());
    for (int& r : m->entry) r = LUA_NOREF;
    m->save_ref = LUA_NOREF;
    m->frame_ref = LUA_NOREF;
    m->body_ref = LUA_NOREF;
    m->scripts = (char*)calloc(1, MODAPI_SCRIPTS_SIZE);
    m->L = m->scripts ? lua_newstate(mod_alloc, m) : nullptr;
    if (!m->L) {
        free(text);
        free_record(m);
        return nullptr;
    }
    lua_atpanic(m->L, mod_panic);
    lua_gc(m->L, LUA_GCINC, GC_PAUSE, GC_STEPMUL, GC_STEPSIZE);
    m->gc_pause = GC_PAUSE;
    gc_fit_pause(m);
    lua_State* L = m->L;
    char err[256];
    if (!json_decode(L, text, len, err, sizeof err) || lua_type(L, -1) != LUA_TTABLE) {
        if (lua_gettop(L) > 0) snprintf(err, sizeof err, "not an object");
        log_mod(PS3MOD_LOG_ERROR, m, nullptr, 0, "mod.json: %s", err);
        free(text);
        free_record(m);
        return nullptr;
    }
    free(text);
    take_string(L, "id", m->id, sizeof m->id);
    snprintf(m->name, sizeof m->name, "%s", m->id);
    take_string(L, "name", m->name, sizeof m->name);
    take_string(L, "version", m->version, sizeof m->version);
    if (lua_getfield(L, -1, "enabled") == LUA_TBOOLEAN && !lua_toboolean(L, -1)) m->disabled = true;
    lua_pop(L, 1);
    if (lua_getfield(L, -1, "api") == LUA_TNUMBER && lua_tonumber(L, -1) > 1)
        log_mod(PS3MOD_LOG_WARN, m, nullptr, 0, "mod.json asks for API %d; this host provides API 1",
                (int)lua_tonumber(L, -1));
    lua_pop(L, 1);
    std::vector<std::string> list;
    lua_getfield(L, -1, "main");
    add_scripts(L, &list);
    lua_pop(L, 1);
    lua_getfield(L, -1, "autoload");
    add_scripts(L, &list);
    lua_pop(L, 1);
    if (list.empty()) list.push_back("scripts/main.lua");
    size_t used = 0;
    std::vector<std::string> kept;
    for (const std::string& s : list) {
        bool dup = false;
        for (const std::string& k : kept)
            if (strcasecmp(k.c_str(), s.c_str()) == 0) dup = true;
        if (dup || s.empty()) continue;
        if (used + s.size() + 1 + 1 > MODAPI_SCRIPTS_SIZE) continue;  // keep room for the end marker
        memcpy(m->scripts + used, s.c_str(), s.size() + 1);
        used += s.size() + 1;
        kept.push_back(s);
    }
    lua_setfield(L, LUA_REGISTRYINDEX, "modapi.info");
    return m;
}

int mods_discover(bool create, const char* only_id) {
    std::vector<plat_dir_entry> list;
    if (!g_modapi.mods_root[0] || plat_list_dir(g_modapi.mods_root, &list) != 0) return 0;
    int found = 0;
    for (const plat_dir_entry& e : list) {
        std::string manifest;
        if (!folder_is_mod(e, &manifest)) continue;
        found++;
        if (!create) continue;
        // Goes on instead of leaving the loop, because the return value counts the mod folders,
        // including those that get no record.
        if (g_modapi.mod_count >= MODAPI_MAX_MODS) continue;
        mod_record* m = make_record(e.name, manifest);
        if (!m) continue;
        // The id can differ from the folder name, so it is known only after the manifest was read.
        // Records of other ids are built and dropped again.
        if (only_id && !same_id(m->id, only_id)) {
            free_record(m);
            continue;
        }
        // On a reload the table still holds the mods that were kept, so a new folder cannot take
        // over one of their ids either.
        mod_record* dup = nullptr;
        for (int i = 0; i < g_modapi.mod_count; i++)
            if (same_id(g_modapi.mods[i]->id, m->id)) dup = g_modapi.mods[i];
        if (dup) {
            modapi_log(PS3MOD_LOG_ERROR, "two mods with id '%s' (%s and %s): the second is ignored", m->id, dup->path,
                       m->path);
            free_record(m);
            continue;
        }
        g_modapi.mods[g_modapi.mod_count++] = m;
    }
    return found;
}

// ---- loading --------------------------------------------------------------------

static int load_text(lua_State* L) {
    // load(chunk, chunkname, mode, env) with the mode forced to text
    int n = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    if (n >= 2) lua_pushvalue(L, 2);
    else lua_pushnil(L);
    lua_pushliteral(L, "t");
    int args = 3;
    // load treats a missing environment differently from an explicit nil: the first means the
    // globals, the second gives the chunk a nil environment. The argument is therefore passed only
    // when the caller gave it.
    if (n >= 4) {
        lua_pushvalue(L, 4);
        args = 4;
    }
    lua_call(L, args, LUA_MULTRET);
    // The caller's n arguments still lie below the results and are not counted.
    return lua_gettop(L) - n;
}

static int setup_state(lua_State* L) {
    mod_record* m = (mod_record*)lua_touserdata(L, 1);
    static const luaL_Reg libs[] = {
        {LUA_GNAME, luaopen_base},       {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
        {LUA_MATHLIBNAME, luaopen_math}, {LUA_UTF8LIBNAME, luaopen_utf8}, {LUA_COLIBNAME, luaopen_coroutine},
        {LUA_OSLIBNAME, luaopen_os},     {LUA_DBLIBNAME, luaopen_debug},  {nullptr, nullptr},
    };
    for (const luaL_Reg* l = libs; l->name; l++) {
        luaL_requiref(L, l->name, l->func, 1);
        lua_pop(L, 1);
    }
    // os: clocks and dates only; debug: traceback only
    lua_getglobal(L, "os");
    lua_newtable(L);
    for (const char* f : {"time", "clock", "date", "difftime"}) {
        lua_getfield(L, -2, f);
        lua_setfield(L, -2, f);
    }
    lua_setglobal(L, "os");
    lua_pop(L, 1);
    lua_getglobal(L, "debug");
    lua_newtable(L);
    lua_getfield(L, -2, "traceback");
    lua_setfield(L, -2, "traceback");
    lua_setglobal(L, "debug");
    lua_pop(L, 1);
    // the loaded-module table would still reach the full libraries
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    lua_pushnil(L);
    lua_setglobal(L, "dofile");
    lua_pushnil(L);
    lua_setglobal(L, "loadfile");
    lua_getglobal(L, "load");
    lua_pushcclosure(L, load_text, 1);
    lua_setglobal(L, "load");
    lua_sethook(L, time_hook, LUA_MASKCOUNT, TIME_HOOK_COUNT);
    lua_pushnil(L);
    lua_pushnil(L);
    lua_pushcclosure(L, guarded_xpcall, 2);
    lua_setglobal(L, "xpcall");
    metatables_install(L);
    guard_function(L, nullptr, "collectgarbage", guarded_collectgarbage);
    guard_function(L, LUA_STRLIBNAME, "rep", guarded_rep);
    pattern_install(L);
    static const char* const k_create[] = {"create", "close"};
    static const lua_CFunction k_create_fn[] = {guarded_create, guarded_close};
    guard_coroutines(L, k_create, k_create_fn, 2);
    api_register(L, m);
    debug_state_ready(m, L);
    return 0;
}

static bool run_chunk(mod_record* m, const char* text, size_t len, const char* chunk, int nargs_pushed_after) {
    lua_State* L = m->L;
    // Despite the function's name nothing runs yet: the compiled chunk is left on the stack for
    // the caller to pass to call_mod, after pushing arguments if there are some. Mode "t" refuses
    // precompiled chunks.
    if (luaL_loadbufferx(L, text, len, chunk, "t") != LUA_OK) {
        std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
        lua_pop(L, 1);
        report_mod_error(m, msg.c_str());
        return false;
    }
    return true;
}

// The frame's turn ran the mod's tasks: what the end of a call does for them (a task
// the time limit stopped counts as a stop), and its handlers count their time from
// here. False when the mod is off now: its handlers do not run.
static int host_lap(lua_State* L) {
    mod_record* m = g_modapi.active;
    if (m && m->nesting == 1 && mod_of_state(L) == m) {
        double now = modapi_now();
        m->spent += now - m->entered_at;
        m->entered_at = now;
        if (m->over_time) {
            note_stop(m, now);
            m->over_time = false;
            lua_sethook(m->L, time_hook, LUA_MASKCOUNT, TIME_HOOK_COUNT);
            debug_rehook(m, m->L);
        }
    }
    lua_pushboolean(L, mod_alive(m));
    return 1;
}

static void forget_lists(mod_record* m, lua_State* L);

// A handler list is about to be replaced: the body's kept lists are no longer current.
static int host_changed(lua_State* L) {
    if (mod_record* m = mod_of_state(L)) forget_lists(m, L);
    return 0;
}

// A task is about to wait for an event: the body looks for waiting tasks from now on.
static int host_waits(lua_State* L) {
    if (mod_record* m = mod_of_state(L)) m->event_waits = true;
    return 0;
}

static void push_host_functions(lua_State* L) {
    static const luaL_Reg fns[] = {
        {"listen", modapi_listen},   {"error", modapi_error},
        {"print", modapi_print},     {"find_module", modapi_find_module},
        {"qb_call", bridge_qb_call}, {"lap", host_lap},
        {"waits", host_waits},       {"changed", host_changed},
        {nullptr, nullptr},
    };
    lua_newtable(L);
    luaL_setfuncs(L, fns, 0);
}

// The __frame entry's upvalues "now" and "frame" (the prelude's clock), which a turn
// with no task to poll sets directly.
static void find_clock_upvalues(mod_record* m, lua_State* L) {
    m->upv_now = m->upv_frame = 0;
    for (int i = 1;; i++) {
        const char* name = lua_getupvalue(L, -1, i);
        if (!name) break;
        lua_pop(L, 1);
        if (strcmp(name, "now") == 0) m->upv_now = i;
        if (strcmp(name, "frame") == 0) m->upv_frame = i;
    }
}

static void make_body(mod_record* m, lua_State* L);

static bool load_mod(mod_record* m) {
    lua_State* L = m->L;
    m->started = true;
    lua_pushcfunction(L, setup_state);
    lua_pushlightuserdata(L, m);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
        lua_pop(L, 1);
        report_mod_error(m, msg.c_str());
        return false;
    }
    if (!run_chunk(m, modapi_prelude_lua, modapi_prelude_lua_len, "@modapi/prelude.lua", 0)) return false;
    push_host_functions(L);
    if (!call_mod(m, 1, 0)) return false;
    if (modapi_lib_game_lua_len) {
        if (!run_chunk(m, modapi_lib_game_lua, modapi_lib_game_lua_len, "@modapi/lib_game.lua", 0)) return false;
        if (!call_mod(m, 0, 0)) return false;
    }
    static const char* const k_resumers[] = {"resume", "wrap"};
    static const lua_CFunction k_resumer_fns[] = {guarded_resume, guarded_wrap};
    guard_coroutines(L, k_resumers, k_resumer_fns, 2);
    for (int i = 0; i < ENTRY_COUNT; i++) {
        lua_getglobal(L, k_entry_names[i]);
        bool table = i == ENTRY_TURN || i == ENTRY_HANDLERS || i == ENTRY_WAITING;
        bool want = table ? lua_istable(L, -1) : lua_isfunction(L, -1);
        if (want && i == ENTRY_MESSAGE_HANDLER) lua_pushcclosure(L, guarded_message_handler, 1);
        if (want && i == ENTRY_FRAME) find_clock_upvalues(m, L);
        m->entry[i] = want ? luaL_ref(L, LUA_REGISTRYINDEX) : (lua_pop(L, 1), LUA_NOREF);
        lua_pushnil(L);
        lua_setglobal(L, k_entry_names[i]);
    }
    make_body(m, L);
    for (const char* s = m->scripts; *s; s += strlen(s) + 1) {
        if (s[0] == '/' || s[0] == '\\' || !mod_path_ok(s)) {
            log_mod(PS3MOD_LOG_ERROR, m, nullptr, 0, "mod.json: bad script path '%s'", s);
            return false;
        }
        std::string rel = s, chunk = "@";
        for (char& c : rel)
            if (c == '/' || c == '\\') c = SEP;
        for (char c : std::string(s)) chunk.push_back(c == '\\' ? '/' : c);
        std::string file = std::string(m->path) + SEP + rel;
        char* text = nullptr;
        size_t len = 0;
        if (!mod_file_inside(m, file) || mod_read_file(file.c_str(), &text, &len) != 0) {
            log_mod(PS3MOD_LOG_ERROR, m, nullptr, 0, "cannot read %s", s);
            return false;
        }
        bool ok = run_chunk(m, text, len, chunk.c_str(), 0);
        free(text);
        if (!ok || !call_mod(m, 0, 0)) return false;
    }
    return true;
}

// A failed mod is never called again: the game gets back what it overrode.
static void release_mod(mod_record* m) {
    bridge_forget_mod(m, modapi_ctx());
    listen_release_mod(m);
    m->switch_off_pending = false;
}

void mods_load(const char* only_id) {
    std::stable_sort(g_modapi.mods, g_modapi.mods + g_modapi.mod_count,
                     [](const mod_record* a, const mod_record* b) { return strcasecmp(a->id, b->id) < 0; });
    for (int i = 0; i < g_modapi.mod_count; i++) {
        mod_record* m = g_modapi.mods[i];
        if (!m->L || m->started || (only_id && !same_id(m->id, only_id))) continue;
        if (m->disabled) {
            log_mod(PS3MOD_LOG_INFO, m, nullptr, 0, "disabled in mod.json");
            continue;
        }
        bool loaded = load_mod(m);
        m->spent = 0;  // loading is not charged to the frame budget
        if (loaded) {
            log_mod(PS3MOD_LOG_INFO, m, nullptr, 0, "loaded: %s %s (%s)", m->name, m->version, m->path);
        } else {
            m->failed = true;
            log_mod(PS3MOD_LOG_ERROR, m, nullptr, 0, "failed to load; its scripts are stopped");
            release_mod(m);
        }
    }
}

static void count_mods(int* running, int* failed) {
    *running = *failed = 0;
    for (int i = 0; i < g_modapi.mod_count; i++) {
        const mod_record* m = g_modapi.mods[i];
        // Disabled mods were never started and count as neither running nor failed.
        if (!m->started) continue;
        if (m->failed) (*failed)++;
        else (*running)++;
    }
}

void mods_start() {
    g_modapi.started = true;
    bridge_define_modapi_ret(modapi_ctx());
    ps3mod_host* h = g_modapi.host;
    int64_t ms = h->config_int(h, "max_ms", 250);
    // Values outside 10 ms to one hour are pulled to the nearer end: 5 becomes 10.
    g_modapi.max_ms = ms < 10 ? 10 : (ms > 3600000 ? 3600000 : (int)ms);
    int64_t frame_ms = h->config_int(h, "max_frame_ms", 100);
    g_modapi.max_frame_ms = frame_ms < 10 ? 10 : (frame_ms > 3600000 ? 3600000 : (int)frame_ms);
    int64_t mb = h->config_int(h, "max_mem_mb", 64);
    if (mb < 1) mb = 1;
    // Megabytes to bytes: 64 becomes 67108864. This must be set before mods_discover, because with
    // a limit of 0 the allocator would refuse the first block of a state.
    g_modapi.mem_limit = (size_t)mb << 20;
    profile_configure(h);
    mods_discover(true, nullptr);
    mods_load(nullptr);
    int running, failed;
    count_mods(&running, &failed);
    modapi_log(PS3MOD_LOG_INFO, "%d script mod(s) running, %d failed", running, failed);
    watch_start(h);
}

static const char* const k_payload_keys[PKEY_COUNT] = {
    "dt", "frame", "time", "game_dt", "name", "points", "mult", "base", "combo", "score", "landed", "total", "last",
};

// The mod's one "frame" payload (top of the stack), its fields written again (raw:
// no metamethod runs); the keys are the body's upvalues from keys on, if keys > 0.
static void fill_frame_payload(lua_State* L, const frame_payload* f, int keys) {
    const double values[] = {f->dt, 0, f->now, (double)f->game_dt};
    for (int i = 0; i < 4; i++) {
        if (keys > 0) lua_pushvalue(L, lua_upvalueindex(keys + (int)PKEY_DT + i));
        else lua_pushstring(L, k_payload_keys[PKEY_DT + i]);
        if (i == 1) lua_pushinteger(L, (lua_Integer)g_modapi.frame);
        else lua_pushnumber(L, values[i]);
        lua_rawset(L, -3);
    }
}

static void build_frame(lua_State* L, void* arg) {
    const mod_record* m = mod_of_state(L);
    if (m->frame_ref == LUA_NOREF) lua_createtable(L, 0, 4);
    else lua_rawgeti(L, LUA_REGISTRYINDEX, m->frame_ref);
    fill_frame_payload(L, (const frame_payload*)arg, 0);
}

// The periodic save check runs on the mod's clock, like its code: a table that
// takes longer than max_ms to encode waits for the next check (logged), and the
// time is charged to the mod's frame budget. Reload and shut-down write without.
static void timed_save(mod_record* m) {
    m->next_active = g_modapi.active;
    g_modapi.active = m;
    if (m->nesting++ == 0) {
        m->entered_at = modapi_now();
        m->over_time = false;
    }
    save_write(m);
    if (--m->nesting == 0) m->spent += modapi_now() - m->entered_at;
    g_modapi.active = m->next_active;
    m->next_active = nullptr;
}

static void tick_mod(mod_record* m, double dt, double now) {
    if (m->entry[ENTRY_TICK] == LUA_NOREF) return;
    lua_State* L = m->L;
    lua_rawgeti(L, LUA_REGISTRYINDEX, m->entry[ENTRY_TICK]);
    lua_pushnumber(L, dt);
    lua_pushinteger(L, (lua_Integer)g_modapi.frame);
    lua_pushnumber(L, now);
    g_modapi.prof_label = "tick";
    call_mod(m, 3, 0);
    // changes made through the table since the last write are found by comparing (every
    // 10 s of real time: `now` is the mods' clock, which a reference host may run faster)
    if (m->save_loaded && modapi_now() - m->last_save > 10.0) {
        double t0 = g_modapi.profile_on ? modapi_now() : 0;
        timed_save(m);
        if (t0 != 0) profile_add(m, "save", modapi_now() - t0);
    }
}

// The upvalues of a mod's body closure: the prelude's tables and functions it
// needs and the strings it would otherwise look up.
enum {
    BODY_MESSAGE_HANDLER = 1,
    BODY_HANDLERS,
    BODY_WAITING,
    BODY_RESUME_WAITING,
    BODY_TURN,
    BODY_TASKS,
    BODY_PAYLOAD,
    BODY_EVENT,       // the name of the last event (slot m->body_event)
    BODY_EVENT_LIST,  // its handler list (when m->body_lists has LIST_EVENT)
    BODY_FRAME_LIST,  // the "frame" handler list (when m->body_lists has LIST_FRAME)
    BODY_FN,          // "fn"
    BODY_KEYS,        // the payload keys (k_payload_keys)
    BODY_UPVALUES = BODY_KEYS + (int)PKEY_COUNT - 1
};

void payload_key(lua_State* L, int key) { lua_pushvalue(L, lua_upvalueindex(BODY_KEYS + key)); }

enum { LIST_EVENT = 1, LIST_FRAME = 2 };

// The kept lists go (as values too: a replaced list is not held).
static void forget_lists(mod_record* m, lua_State* L) {
    bool kept = m->body_lists != 0;
    m->body_lists = 0;
    if (!kept || m->body_ref == LUA_NOREF || !lua_checkstack(L, 2)) return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, m->body_ref);
    for (int u : {BODY_EVENT_LIST, BODY_FRAME_LIST}) {
        lua_pushnil(L);
        lua_setupvalue(L, -2, u);
    }
    lua_pop(L, 1);
}

// The handler list (or nil) of the event named at stack index key, kept in the
// body's upvalue `kept` (LIST_* bit `bit`) while no list is replaced.
static int push_handler_list(lua_State* L, mod_record* m, int key, int kept, int bit) {
    if (m->body_lists & bit) {
        lua_pushvalue(L, lua_upvalueindex(kept));
        return lua_type(L, -1);
    }
    lua_pushvalue(L, key);
    int type = lua_rawget(L, lua_upvalueindex(BODY_HANDLERS));
    lua_pushvalue(L, -1);
    lua_replace(L, lua_upvalueindex(kept));
    m->body_lists |= bit;
    return type;
}

// The handlers of the event named at stack index key, in the order of the list
// found (each in its own protected call, with the prelude's message handler
// behind the host's guard, so a failing one is reported and the others run),
// then the tasks waiting for it (looked for once a task of the mod has waited for
// an event). A handler stopped by the time limit stops the
// whole call. Uses the body's own slots (within the LUA_MINSTACK a C function is
// given): the message handler, the list, a record and the call.
static void dispatch_handlers(lua_State* L, mod_record* m, int key, int payload, bool frame) {
    int top = payload, handler = top + 1;
    lua_pushvalue(L, lua_upvalueindex(BODY_MESSAGE_HANDLER));
    int type = frame ? push_handler_list(L, m, key, BODY_FRAME_LIST, LIST_FRAME)
                     : push_handler_list(L, m, key, BODY_EVENT_LIST, LIST_EVENT);
    if (type == LUA_TTABLE) {
        int list = top + 2;
        lua_Integer n = (lua_Integer)lua_rawlen(L, list);
        for (lua_Integer i = 1; i <= n; i++) {
            lua_rawgeti(L, list, i);
            lua_pushvalue(L, lua_upvalueindex(BODY_FN));
            lua_gettable(L, -2);
            lua_pushvalue(L, payload);
            if (lua_pcall(L, 1, 0, handler) != LUA_OK) {
                if (m->over_time) {
                    lua_pushstring(L, m->over_msg);
                    lua_error(L);
                }
                report_mod_error(m, luaL_tolstring(L, -1, nullptr));
            }
            lua_settop(L, list);
        }
    }
    lua_settop(L, top);
    if (!m->event_waits) return;
    lua_pushvalue(L, key);
    int waits = lua_rawget(L, lua_upvalueindex(BODY_WAITING));
    lua_settop(L, top);
    if (waits == LUA_TNIL) return;
    lua_pushvalue(L, lua_upvalueindex(BODY_RESUME_WAITING));
    lua_pushvalue(L, key);
    lua_pushvalue(L, payload);
    lua_call(L, 2, 0);
}

// The tasks' part of a frame's turn: the tick only while tasks are polled, else
// the prelude's clock is set. False when the mod is off now.
static bool frame_tasks(lua_State* L, const mod_record* m, const frame_payload* f) {
    bool polled = lua_rawgeti(L, lua_upvalueindex(BODY_TURN), 2) != LUA_TNIL;
    lua_pop(L, 1);
    if (polled) {
        lua_pushvalue(L, lua_upvalueindex(BODY_TASKS));
        lua_pushnumber(L, f->dt);
        lua_pushinteger(L, (lua_Integer)g_modapi.frame);
        lua_pushnumber(L, f->now);
        lua_call(L, 3, 1);
        bool on = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return on;
    }
    lua_pushnumber(L, f->now);
    lua_setupvalue(L, lua_upvalueindex(BODY_TASKS), m->upv_now);
    lua_pushinteger(L, (lua_Integer)g_modapi.frame);
    lua_setupvalue(L, lua_upvalueindex(BODY_TASKS), m->upv_frame);
    return true;
}

// The event's name: the body keeps the string of the last event it got (by listen
// slot), as a mod mostly gets the same event again.
static void push_event_name(lua_State* L, mod_record* m, const mod_body_args* a) {
    if (a->idx >= 0 && a->idx == m->body_event) {
        lua_pushvalue(L, lua_upvalueindex(BODY_EVENT));
        return;
    }
    lua_pushstring(L, a->name);
    m->body_lists &= ~LIST_EVENT;
    if (a->idx < 0) {
        m->body_event = -1;
        return;
    }
    lua_pushvalue(L, -1);
    lua_replace(L, lua_upvalueindex(BODY_EVENT));
    m->body_event = a->idx;
}

// Protected (through call_body), the mod's closure made at load: an event's
// handlers, or a frame's turn (the tasks, then the "frame" handlers if asked for).
static int mod_body(lua_State* L) {
    const mod_body_args* a = (const mod_body_args*)lua_touserdata(L, 1);
    mod_record* m = a->m;
    if (a->frame) {
        if (!frame_tasks(L, m, a->frame) || !a->with_frame) return 0;
        lua_pushvalue(L, lua_upvalueindex(BODY_KEYS + (int)PKEY_FRAME));  // the event's name
        lua_pushvalue(L, lua_upvalueindex(BODY_PAYLOAD));
        fill_frame_payload(L, a->frame, BODY_KEYS);
    } else {
        push_event_name(L, m, a);
        if (a->build) a->build(L, a->arg);
        else lua_newtable(L);
    }
    int top = lua_gettop(L);
    dispatch_handlers(L, m, top - 1, top, a->frame != nullptr);
    return 0;
}

// The body closure over the prelude's entries (once they are loaded), or none
// when one is missing: then the mod's tasks still run, but no event reaches it.
static void make_body(mod_record* m, lua_State* L) {
    static const int entries[] = {ENTRY_MESSAGE_HANDLER, ENTRY_HANDLERS, ENTRY_WAITING,
                                  ENTRY_RESUME_WAITING,  ENTRY_TURN,     ENTRY_FRAME};
    m->body_ref = LUA_NOREF;
    for (int e : entries)
        if (m->entry[e] == LUA_NOREF) return;
    if (!m->upv_now || !m->upv_frame || !lua_checkstack(L, BODY_UPVALUES + 2)) return;
    for (int e : entries) lua_rawgeti(L, LUA_REGISTRYINDEX, m->entry[e]);
    lua_createtable(L, 0, 4);
    lua_pushvalue(L, -1);
    m->frame_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushnil(L);
    lua_pushnil(L);
    lua_pushnil(L);
    m->body_event = -1;
    m->body_lists = 0;
    lua_pushliteral(L, "fn");
    for (const char* k : k_payload_keys) lua_pushstring(L, k);
    lua_pushcclosure(L, mod_body, BODY_UPVALUES);
    m->body_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

bool call_body(mod_record* m, const mod_body_args* a, double* clock) {
    lua_State* L = m->L;
    if (m->body_ref == LUA_NOREF || !lua_checkstack(L, 4)) {
        g_modapi.prof_label = nullptr;
        return false;
    }
    int base = lua_gettop(L) + 1;
    lua_pushcfunction(L, error_handler);
    lua_rawgeti(L, LUA_REGISTRYINDEX, m->body_ref);
    lua_pushlightuserdata(L, (void*)a);
    return run_call(m, base, 1, 0, clock);
}

// The tick and the "frame" event in one protected call (with_frame when the mod
// listens to it); the clock is shared with the caller's other turns. A tick that
// was stopped leaves the handlers their own call, as when the two are called apart.
static void frame_turn(mod_record* m, int idx, const frame_payload* f, double* clock) {
    lua_State* L = m->L;
    mod_body_args a = {m, -1, nullptr, nullptr, nullptr, f, idx >= 0 && m->listen_counts[idx] > 0};
    if (call_body(m, &a, clock) || !lua_checkstack(L, 4)) return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, m->entry[ENTRY_TURN]);
    bool in_tick = lua_rawgeti(L, -1, 1) != LUA_TNIL && lua_toboolean(L, -1);
    lua_pop(L, 1);
    lua_pushboolean(L, 0);
    lua_rawseti(L, -2, 1);
    lua_pop(L, 1);
    if (!in_tick || !a.with_frame || !mod_alive(m)) return;
    dispatch_event_mod(m, idx, "frame", build_frame, (void*)f);
    *clock = 0;
}

// The whole turn through the separate entries, for what the single call leaves out:
// the profile's labels, a save check that is due, a state without the body.
static bool turn_apart(const mod_record* m, double real) {
    return g_modapi.profile_on || m->body_ref == LUA_NOREF || (m->save_loaded && real - m->last_save > 10.0);
}

// Charges the mods' time since the last tick: a mod that took more than the
// whole frame budget owes the rest and sits out frames (one budget each) to pay
// it back; the cheapest mods of their last frame (to the microsecond) go first.
static void tick_order(mod_record** order, int count, double budget) {
    int first = (int)(g_modapi.tick_turn++ % (uint64_t)count);
    for (int k = 0; k < count; k++) {
        mod_record* m = g_modapi.mods[(first + k) % count];
        order[k] = m;
        if (m->switch_off_pending) release_mod(m);
        if (m->spent > 0) m->cost = m->spent;
        if (m->spent > budget) m->debt += m->spent - budget;
        m->spent = 0;
    }
    // stable by the turn order, with no buffer to allocate. Costs count in whole
    // microseconds: mods within one of each other keep their turn order, which
    // walks the mods' memory in sequence (much faster than in a random order)
    struct turn {
        uint64_t cost;
        int k;
        mod_record* m;
    } turns[MODAPI_MAX_MODS];
    for (int k = 0; k < count; k++) {
        double us = order[k]->cost * 1e6;
        turns[k] = {us > 0 ? (uint64_t)us : 0, k, order[k]};
    }
    std::sort(turns, turns + count,
              [](const turn& a, const turn& b) { return a.cost < b.cost || (a.cost == b.cost && a.k < b.k); });
    for (int k = 0; k < count; k++) order[k] = turns[k].m;
}

// Each alive mod's tick and "frame" event. Once the mods' turns together have
// used the frame budget, the remaining mods wait for the next frame (and move
// forward in the order); a turn longer than the budget is charged to its mod
// alone, so one slow mod cannot make the others wait.
void mods_tick(double dt, double now) {
    events_update_skater();
    double real = modapi_now();  // file watching and the profile follow the real clock
    watch_frame(real);
    if (g_modapi.profile_on) profile_frame(real);
    int count = g_modapi.mod_count;
    if (count <= 0) return;
    int idx = listen_find("frame");
    if (idx >= 0 && listen_total(idx) <= 0) idx = -1;
    frame_payload f = {dt, now, idx >= 0 ? g_modapi.host->read_f32(GAME_WORD_GAME_DELTA) : 0.0f};
    double budget = g_modapi.max_frame_ms / 1000.0;
    // the budget counts from the frame's first job: work for other plug-ins shares it
    double used = g_modapi.frame_start > 0 ? std::min(modapi_now() - g_modapi.frame_start, budget) : 0;
    bool ran = false;  // one mod runs in every frame
    mod_record* order[MODAPI_MAX_MODS];
    tick_order(order, count, budget);
    double clock = 0;  // the end of the last turn is the start of the next
    for (int k = 0; k < count; k++) {
        mod_record* m = order[k];
        if (!mod_alive(m)) continue;
        if (m->debt > 0 || (ran && used > budget)) clock = 0;
        if (m->debt > 0) {
            if (!m->debt_noted) {
                m->debt_noted = true;
                log_mod(PS3MOD_LOG_WARN, m, nullptr, 0,
                        "this mod took %d ms in one frame (max_frame_ms = %d): it sits out frames to make up for it",
                        (int)((m->debt + budget) * 1000.0), g_modapi.max_frame_ms);
            }
            m->debt = m->debt > budget ? m->debt - budget : 0;
            continue;
        }
        if (ran && used > budget) {
            if (!m->budget_noted) {
                m->budget_noted = true;
                log_mod(PS3MOD_LOG_WARN, m, nullptr, 0,
                        "the mods used the frame budget (max_frame_ms = %d): this mod's work waits for the next frame",
                        g_modapi.max_frame_ms);
            }
            m->cost /= 2;
            continue;
        }
        ran = true;
        if (clock <= 0) clock = modapi_now();
        double t0 = clock;
        if (turn_apart(m, clock)) {
            g_modapi.prof_in_turn = true;
            tick_mod(m, dt, now);
            if (idx >= 0) dispatch_event_mod(m, idx, "frame", build_frame, &f);
            g_modapi.prof_in_turn = false;
            clock = modapi_now();
        } else {
            frame_turn(m, idx, &f, &clock);
            if (clock <= 0) clock = modapi_now();
        }
        double turn = clock - t0;
        if (turn <= budget) used += turn;
        if (g_modapi.profile_on) m->prof.measured += turn;
    }
}

// ---- reload and shut-down -----------------------------------------------------------

void mods_reload(const char* id) {
    int kept = 0;
    for (int i = 0; i < g_modapi.mod_count; i++) {
        mod_record* m = g_modapi.mods[i];
        if (id && !same_id(m->id, id)) {
            // Kept records move down over the removed ones. kept never exceeds i, so no unread
            // slot is overwritten.
            g_modapi.mods[kept++] = m;
            continue;
        }
        // the unload handlers may still change the save data: write it after them
        if (m->started && !m->failed) send_host_event(m, "unload");
        if (m->L) save_write(m);
        // The bridge and the listen registry let go of the mod while its record and state still
        // exist, before free_record releases both.
        bridge_forget_mod(m, modapi_ctx());
        listen_release_mod(m);
        log_mod(PS3MOD_LOG_INFO, m, nullptr, 0, "unloaded for reload");
        free_record(m);
    }
    g_modapi.mod_count = kept;
    // Reads mod.json again, so a changed manifest takes effect and a folder that has gone is not
    // loaded again. New records are appended behind the kept ones.
    mods_discover(true, id);
    mods_load(id);
    int running, failed;
    count_mods(&running, &failed);
    modapi_log(PS3MOD_LOG_INFO, "reload %s: %d mod(s) running, %d failed", id ? id : "(all)", running, failed);
    ps3mod_host* h = g_modapi.host;
    // The service is optional: a host without a lookup function or without the service just gets
    // no notice. With it, the payload looks like {"mods":3,"failed":1}.
    const auto* svc = h->service_lookup ? (const zqvg_livelink_service*)h->service_lookup(h, ZQVG_LIVELINK_SERVICE,
                                                                                          ZQVG_LIVELINK_VERSION)
                                        : nullptr;
    if (svc) {
        char payload[64];
        snprintf(payload, sizeof payload, "{\"mods\":%d,\"failed\":%d}", running, failed);
        if (svc->emit) svc->emit("modapi", "reloaded", payload);
    }
}

void mods_shutdown() {
    watch_stop();
    if (g_modapi.profile_at_exit || g_modapi.profile_s > 0) profile_log();
    for (int i = 0; i < g_modapi.mod_count; i++) {
        mod_record* m = g_modapi.mods[i];
        if (!m->L) continue;
        if (mod_alive(m)) send_host_event(m, "shutdown");
        save_write(m);
    }
}
