// debug_dap.cpp - the debugger's game-thread side: requests, breakpoints,
// stepping, the stop loop, stack frames, variables and evaluation.
//
// Line hooks exist only while a breakpoint of the mod or a step in it exists;
// otherwise every thread of a mod keeps the time limit's count hook alone. The
// debug hook passes count events on to the time limit.
#include "debug.h"
#include "modapi.h"

#include "platform/platform.h"

#include <lua.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// Set only after debug_server_start returned 0, so a disabled or failed server leaves the hooks
// and the coroutine functions of every mod untouched.
bool g_debug_on;
// Grows by the length of each stop when it ends. A stop from raw 100 to raw 130 adds 30:
// debug_clock gives 100 all through the stop, and 101 at raw 131.
double g_debug_held;
double g_debug_stop_at;

namespace {

typedef rapidjson::Writer<rapidjson::StringBuffer> json_writer;
typedef rapidjson::Value json_value;

#ifdef _WIN32
const char SEP = '\\';
#else
const char SEP = '/';
#endif

// The threads are the keys and true is the value. Weak keys let a finished coroutine be collected
// although it is listed here.
const char* const k_threads_key = "modapi.debug.threads";  // weak set of a mod's coroutines
// Made by ref_value on first use in a stop and dropped by stop_here at its end, so a
// variablesReference means nothing in a later stop.
const char* const k_refs_key = "modapi.debug.refs";        // values the editor holds during a stop

// An empty folder makes the breakpoint apply to every mod, because each mod runs the built-in
// libraries in its own Lua state.
struct breakpoint {
    int id;
    std::string folder;  // mod folder name; empty for the built-in libraries
    std::string chunk;   // "@scripts/main.lua"
    int line;
    std::string condition, hit_condition;
    // Counts passes on which the condition held. Sending the file's breakpoints again creates new
    // records, so the count restarts at 0.
    int hits;
};

enum { STEP_NONE, STEP_IN, STEP_OVER, STEP_OUT };
enum { VAR_LOCALS, VAR_UPVALUES, VAR_GLOBALS, VAR_VALUE };

// A frame's id for the editor is its index in D.frames plus 1. The level counts from the top of
// T's stack and holds only while T does not run, which is why the records are dropped when a stop
// ends.
struct frame_rec {
    mod_record* m;
    lua_State* T;
    int level;
};

// The variablesReference sent to the editor is the index in D.vars plus 1. Zero is left free
// because the protocol reads it as "nothing to expand".
struct var_rec {
    int kind;
    mod_record* m;
    lua_State* T;
    int level;
    int ref;  // VAR_VALUE: reference in the mod's refs table
};

struct debugger {
    bool attached;
    std::vector<breakpoint> bps;
    int next_bp_id;
    // Lets on_line reject a line with one array lookup, before it asks Lua for the source or
    // compares any strings. It must be rebuilt whenever bps changes.
    std::vector<uint8_t> bp_lines;          // line -> some breakpoint is on it
    // Grows only, until the next debug_init, so a mod keeps its thread id when its record or its
    // Lua state is replaced.
    std::vector<std::string> thread_names;  // thread id - 1 -> mod id
    std::vector<mod_record*> hooked;        // mods whose threads carry the line hook
    bool exceptions;
    bool pause_pending;
    // The step fields are set while stopped and used after the resume. step_L is only compared
    // with the running thread, never used to reach into it.
    int step_kind;
    mod_record* step_mod;
    lua_State* step_L;
    int step_depth;
    bool stopped, resume;
    lua_State* stop_L;  // whose frames are shown (a task that failed is not running)
    lua_State* stop_W;  // the running thread, for the debugger's own work
    mod_record* stop_mod;
    std::vector<frame_rec> frames;
    std::vector<mod_record*> frames_of;  // mods whose frames are in `frames`
    std::vector<var_rec> vars;
    std::vector<mod_record*> ref_mods;  // mods that got a refs table in this stop
    // On the raw clock, in seconds. debug_clock stands still during a stop and could never reach a
    // deadline.
    double eval_deadline;
    // Raised once when a stop begins and once when it ends, which makes it odd exactly during a
    // stop. Atomic because other threads read it without a lock.
    std::atomic<uint64_t> epoch;
    std::atomic<bool> quit;
};

debugger D;

// Seconds. A frequency of 0 is replaced by 1 so that the division is defined before the counter's
// frequency is known.
double raw_now() { return (double)plat_perf_counter() / (double)(g_modapi.perf_freq ? g_modapi.perf_freq : 1); }

bool same_text(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Breakpoints are matched by the folder on disk, since a source path from the editor contains that
// and not the mod's id.
std::string folder_of(const mod_record* m) { return plat_basename(m->path); }

// ---- messages -------------------------------------------------------------------

void send_json(const rapidjson::StringBuffer& b) { debug_server_send(std::string(b.GetString(), b.GetSize())); }

// Leaves two objects open, the event and its body. The caller adds the body's members and then has
// to call EndObject twice.
void begin_event(json_writer& w, const char* name) {
    w.StartObject();
    w.Key("seq");
    w.Int(debug_server_next_seq());
    w.Key("type");
    w.String("event");
    w.Key("event");
    w.String(name);
    w.Key("body");
    w.StartObject();
}

// The editor sees one thread per mod, not one per coroutine. An unknown mod gets the next number,
// so the first one is 1.
int thread_of(const mod_record* m) {
    for (size_t i = 0; i < D.thread_names.size(); i++)
        if (same_text(D.thread_names[i], m->id)) return (int)i + 1;
    D.thread_names.push_back(m->id);
    return (int)D.thread_names.size();
}

// Goes through the mod's id and not a stored pointer, so a thread id from before a reload finds
// the present record. The mod returned may have no Lua state; callers that need one test m->L.
mod_record* mod_of_thread(int id) {
    if (id < 1 || id > (int)D.thread_names.size()) return nullptr;
    for (int i = 0; i < g_modapi.mod_count; i++)
        if (same_text(D.thread_names[(size_t)id - 1], g_modapi.mods[i]->id)) return g_modapi.mods[i];
    return nullptr;
}

// An absolute path: the editor may run in another folder than the game.
std::string absolute(const std::string& path) {
    // A path that cannot be resolved, such as that of a file that does not exist, comes back as
    // given. resolve_source allows for this.
    std::string real;
    return plat_real_path(path.c_str(), &real) == 0 ? real : path;
}

// Where the editor finds the file of a chunk name; empty for the host's own code.
std::string chunk_path(const mod_record* m, const char* source) {
    // For a mod, "@scripts/main.lua" becomes the mod's absolute folder, a separator and
    // scripts/main.lua. "@lib/x.lua" drops "lib/" and goes to the library folder instead. A source
    // without "@" was loaded from a string and has no file.
    if (!source || source[0] != '@') return "";
    const char* rel = source + 1;
    std::string base;
    if (strncmp(rel, "lib/", 4) == 0) {
        base = absolute(plat_join(g_modapi.plugin_dir, "zqvg_mod_modapi_lib")) + SEP;
        rel += 4;
    } else if (strncmp(rel, "modapi/", 7) == 0) {
        return "";
    } else {
        base = absolute(m->path) + SEP;
    }
    // Chunk names use '/', so the separators are turned into the platform's own for the editor.
    for (const char* p = rel; *p; p++) base.push_back(*p == '/' ? SEP : *p);
    return base;
}

// ---- hooks ------------------------------------------------------------------------

void debug_hook(lua_State* L, lua_Debug* ar);

bool is_hooked(const mod_record* m) { return std::find(D.hooked.begin(), D.hooked.end(), m) != D.hooked.end(); }

// Decides by mod, not by line: one breakpoint anywhere in the mod's folder, or in a library, is
// enough. Line hooks slow every line of Lua, so a mod without a reason for one must get false
// here.
bool wants_hook(const mod_record* m) {
    if (!D.attached || !m->L) return false;
    if (D.step_kind != STEP_NONE && D.step_mod == m) return true;
    std::string folder = folder_of(m);
    for (const breakpoint& b : D.bps)
        if (b.folder.empty() || same_text(b.folder, folder.c_str())) return true;
    return false;
}

void set_thread_hook(lua_State* T, bool on) {
    // The count is read back from the thread and passed on unchanged, so swapping the hook does
    // not alter how often the time limit checks. A thread with some other hook, such as the one of
    // evaluate, is left alone.
    lua_Hook h = lua_gethook(T);
    int count = lua_gethookcount(T);
    if ((h != time_hook && h != debug_hook) || count <= 1) return;  // none, or the time limit is stopping it
    if (on) lua_sethook(T, debug_hook, LUA_MASKCOUNT | LUA_MASKLINE, count);
    else lua_sethook(T, time_hook, LUA_MASKCOUNT, count);
}

// The main thread and every coroutine the mod made.
void set_mod_hooks(mod_record* m, lua_State* W, bool on) {
    // The registry is shared by all threads of a Lua state, so W can be any of them that may be
    // used now; the list is read through W while the hooks are set on the threads themselves.
    set_thread_hook(m->L, on);
    if (!lua_checkstack(W, 4)) return;
    if (lua_getfield(W, LUA_REGISTRYINDEX, k_threads_key) == LUA_TTABLE) {
        lua_pushnil(W);
        while (lua_next(W, -2)) {
            // Drops the value and keeps the key, which is both the thread and what lua_next needs
            // to go on.
            lua_pop(W, 1);
            if (lua_State* T = lua_tothread(W, -1)) set_thread_hook(T, on);
        }
    }
    lua_pop(W, 1);
}

// During a stop the mod's main thread may be in the middle of resuming a coroutine, so the work is
// done on the thread that is running. At other times the main thread serves.
lua_State* work_thread(const mod_record* m) { return D.stop_mod == m && D.stop_W ? D.stop_W : m->L; }

// Brings the hooks in line with wants_hook and touches only mods whose answer has changed. Call it
// after any change to the breakpoints, the step or the attachment.
void rehook_all() {
    for (int i = 0; i < g_modapi.mod_count; i++) {
        mod_record* m = g_modapi.mods[i];
        if (!m->L) continue;
        bool want = wants_hook(m), have = is_hooked(m);
        if (want == have) continue;
        set_mod_hooks(m, work_thread(m), want);
        if (want) D.hooked.push_back(m);
        else D.hooked.erase(std::find(D.hooked.begin(), D.hooked.end(), m));
    }
}

// Counts C functions as well as Lua functions. Depths are compared only with other results of this
// function on the same thread, so that does not matter.
int stack_depth(lua_State* L) {
    lua_Debug ar;
    int n = 0;
    while (lua_getstack(L, n, &ar)) n++;
    return n;
}

bool is_user_code(lua_State* L, lua_Debug* ar) {
    if (!lua_getinfo(L, "S", ar)) return false;
    // Library chunks ("@lib/...") count as user code, so a step can stop in them. The host's own
    // "@modapi/" chunks and code loaded from strings do not.
    return ar->source[0] == '@' && strncmp(ar->source, "@modapi/", 8) != 0;
}

// ---- evaluation -------------------------------------------------------------------

void eval_hook(lua_State* E, lua_Debug*) {
    if (raw_now() > D.eval_deadline) luaL_error(E, "evaluation stopped after 1 s");
}

// Index of the visible local of that name at the frame, 0 if none.
int find_local(lua_State* T, lua_Debug* ar, const char* name) {
    // The search goes on after a match because an inner local has a higher index than the outer
    // one it hides. With x at 1 and a nested x at 3, the result is 3, the one the running code
    // sees.
    int found = 0;
    for (int i = 1;; i++) {
        if (!lua_checkstack(T, 1)) break;
        const char* n = lua_getlocal(T, ar, i);
        if (!n) break;
        // lua_getlocal pushed the value; only the name is wanted here.
        lua_pop(T, 1);
        if (strcmp(n, name) == 0) found = i;
    }
    return found;
}

// Upvalue names within one function are distinct, so unlike find_local this one can end at the
// first match.
int find_upvalue(lua_State* T, lua_Debug* ar, const char* name) {
    if (!lua_checkstack(T, 2) || !lua_getinfo(T, "f", ar)) return 0;
    int found = 0;
    for (int i = 1;; i++) {
        const char* n = lua_getupvalue(T, -1, i);
        if (!n) break;
        lua_pop(T, 1);
        if (strcmp(n, name) == 0) {
            found = i;
            break;
        }
    }
    lua_pop(T, 1);
    return found;
}

// __index / __newindex of the evaluation's environment: the frame's locals, then
// its upvalues, then the mod's globals. Upvalues: frame thread (or false), level.
int env_access(lua_State* E, bool write) {
    const char* name = lua_tostring(E, 2);
    // Null when evaluate stored false here, which sends every name straight to the globals.
    lua_State* T = lua_tothread(E, lua_upvalueindex(1));
    int level = (int)lua_tointeger(E, lua_upvalueindex(2));
    lua_Debug ar;
    if (name && T && lua_getstack(T, level, &ar)) {
        if (int i = find_local(T, &ar, name)) {
            if (write) {
                // The new value has to be on T's stack for lua_setlocal, which takes it off again.
                // The paused function then continues with the changed local.
                lua_pushvalue(E, 3);
                lua_xmove(E, T, 1);
                lua_setlocal(T, &ar, i);
                return 0;
            }
            lua_getlocal(T, &ar, i);
            lua_xmove(T, E, 1);
            return 1;
        }
        if (int i = find_upvalue(T, &ar, name)) {
            // The function is moved to E so that the upvalue is read or written there. A write
            // changes the variable itself, so other closures sharing it see the new value too.
            lua_getinfo(T, "f", &ar);
            lua_xmove(T, E, 1);
            if (write) {
                lua_pushvalue(E, 3);
                lua_setupvalue(E, -2, i);
                return 0;
            }
            lua_getupvalue(E, -1, i);
            return 1;
        }
    }
    // Raw access to the real globals table: a metatable the mod put on it is not consulted, so an
    // unknown name reads as nil and an assignment creates the global.
    lua_rawgeti(E, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushvalue(E, 2);
    if (write) {
        lua_pushvalue(E, 3);
        lua_rawset(E, -3);
        return 0;
    }
    lua_rawget(E, -2);
    return 1;
}

int env_index(lua_State* E) { return env_access(E, false); }
int env_newindex(lua_State* E) { return env_access(E, true); }

// Runs expr in the frame (T, level), or in the mod's globals without T, on a
// thread of its own with a short time limit and no line hook. The first result
// (or the error text) ends up on W; true when it ran.
bool evaluate(lua_State* W, lua_State* T, int level, const char* expr) {
    if (!lua_checkstack(W, 4)) return false;
    // The new thread stays on W while it is in use, which protects it from the garbage collector.
    lua_State* E = lua_newthread(W);
    // A new thread inherits the hook of its creator. Replacing it keeps the expression from
    // hitting breakpoints and from being charged to the mod's time limit.
    lua_sethook(E, eval_hook, LUA_MASKCOUNT, 1000);
    D.eval_deadline = raw_now() + 1.0;
    // Tried as an expression first, so "x + 1" yields a value. "x = 5" does not compile with
    // "return " in front and is compiled again as a statement, which runs and gives nil.
    std::string code = std::string("return ") + expr;
    if (luaL_loadbufferx(E, code.c_str(), code.size(), "=(debug)", "t") != LUA_OK) {
        // The first compile error is dropped; if the second attempt fails too, its message is the
        // one reported.
        lua_pop(E, 1);
        if (luaL_loadbufferx(E, expr, strlen(expr), "=(debug)", "t") != LUA_OK) {
            lua_xmove(E, W, 1);
            lua_remove(W, -2);
            return false;
        }
    }
    // This table stays empty. Both metamethods act only on missing keys, so every read and write
    // of a free name reaches env_access.
    lua_newtable(E);  // the environment
    lua_createtable(E, 0, 2);
    for (int write = 0; write < 2; write++) {
        if (T) {
            lua_pushthread(T);
            lua_xmove(T, E, 1);
        } else {
            lua_pushboolean(E, 0);
        }
        lua_pushinteger(E, level);
        lua_pushcclosure(E, write ? env_newindex : env_index, 2);
        lua_setfield(E, -2, write ? "__newindex" : "__index");
    }
    lua_setmetatable(E, -2);
    // The first upvalue of a loaded chunk is _ENV; setting it replaces the globals with the
    // environment built above.
    lua_setupvalue(E, -2, 1);
    bool ok = lua_pcall(E, 0, 1, 0) == LUA_OK;
    // Result or error text moves above E on W, then E is removed from below it, so W ends exactly
    // one value higher.
    lua_xmove(E, W, 1);
    lua_remove(W, -2);
    return ok;
}

// ---- values -----------------------------------------------------------------------

int ref_value(mod_record* m, lua_State* W) {
    // The value at the top of W stays there; everything pushed here is popped again. The reference
    // keeps the value alive between two requests of the editor.
    if (lua_getfield(W, LUA_REGISTRYINDEX, k_refs_key) != LUA_TTABLE) {
        lua_pop(W, 1);
        lua_newtable(W);
        lua_pushvalue(W, -1);
        lua_setfield(W, LUA_REGISTRYINDEX, k_refs_key);
        // Recorded once per table, so that stop_here knows which mods have one to drop.
        D.ref_mods.push_back(m);
    }
    lua_pushvalue(W, -2);
    int r = luaL_ref(W, -2);
    lua_pop(W, 1);
    return r;
}

int new_var(int kind, mod_record* m, lua_State* T, int level, int ref) {
    D.vars.push_back({kind, m, T, level, ref});
    return (int)D.vars.size();
}

const char* qb_kind(lua_State* W, int idx) {
    static const char* const kinds[] = {"qb.vec", "qb.pair", "qb.struct", "qb.float", "qb.wstr", "qb.global", "qb.key"};
    // Recognizes a host value by the identity of its metatable, not by its fields, so a mod's
    // look-alike table is not taken for one. A type that was not registered gives nil here and
    // matches nothing.
    if (!lua_getmetatable(W, idx)) return nullptr;
    for (const char* k : kinds) {
        luaL_getmetatable(W, k);
        bool eq = lua_rawequal(W, -1, -2);
        lua_pop(W, 1);
        if (eq) {
            lua_pop(W, 1);
            return k;
        }
    }
    lua_pop(W, 1);
    return nullptr;
}

// The text of a host __tostring (a C function); a mod's own is not run.
bool host_tostring(lua_State* W, int idx, std::string* out) {
    idx = lua_absindex(W, idx);
    if (luaL_getmetafield(W, idx, "__tostring") == LUA_TNIL) return false;
    // Running a mod's own Lua code just to show a value could change its state or loop, hence the
    // test for a C function.
    if (!lua_iscfunction(W, -1)) {
        lua_pop(W, 1);
        return false;
    }
    lua_pushvalue(W, idx);
    // Protected, so a failing __tostring only makes describe go on to its next form.
    bool ok = lua_pcall(W, 1, 1, 0) == LUA_OK && lua_type(W, -1) == LUA_TSTRING;
    if (ok) *out = lua_tostring(W, -1);
    lua_pop(W, 1);
    return ok;
}

// Counts entries of the array and hash parts alike without calling any metamethod. It walks the
// whole table, so the cost grows with its size.
size_t raw_count(lua_State* W, int idx) {
    idx = lua_absindex(W, idx);
    size_t n = 0;
    lua_pushnil(W);
    while (lua_next(W, idx)) {
        lua_pop(W, 1);
        n++;
    }
    return n;
}

std::string quoted(const char* s, size_t len) {
    std::string out = "\"";
    // The limit counts bytes of the original string, before escaping. A string of 401 bytes shows
    // 400 and then "...".
    for (size_t i = 0; i < len && i < 400; i++) {
        char c = s[i];
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out.push_back(c);
    }
    if (len > 400) out += "...";
    return out + "\"";
}

// The editor's view of the value at idx: text, type and whether it expands.
void describe(lua_State* W, int idx, std::string* value, std::string* type, bool* expands) {
    // Made absolute because the pushes below would shift a negative index.
    idx = lua_absindex(W, idx);
    *expands = false;
    *type = luaL_typename(W, idx);
    char buf[128];
    switch (lua_type(W, idx)) {
    case LUA_TNIL: *value = "nil"; return;
    case LUA_TBOOLEAN: *value = lua_toboolean(W, idx) ? "true" : "false"; return;
    case LUA_TNUMBER:
        // Integers are printed in full; the %.14g used for floats would round those of more than
        // 14 digits.
        if (lua_isinteger(W, idx)) snprintf(buf, sizeof buf, "%lld", (long long)lua_tointeger(W, idx));
        else snprintf(buf, sizeof buf, "%.14g", (double)lua_tonumber(W, idx));
        *value = buf;
        return;
    case LUA_TSTRING: {
        size_t n;
        const char* s = lua_tolstring(W, idx, &n);
        *value = quoted(s, n);
        return;
    }
    case LUA_TFUNCTION: {
        lua_Debug ar;
        // With ">" lua_getinfo takes the function from the stack, so a copy is pushed and the
        // stack is level afterwards.
        lua_pushvalue(W, idx);
        if (lua_getinfo(W, ">S", &ar) && ar.what[0] != 'C')
            snprintf(buf, sizeof buf, "function %s:%d", ar.short_src, ar.linedefined);
        else snprintf(buf, sizeof buf, "function (native)");
        *value = buf;
        return;
    }
    default: break;
    }
    const char* kind = qb_kind(W, idx);
    if (kind) *type = kind;
    std::string text;
    bool is_table = lua_type(W, idx) == LUA_TTABLE;
    // The order matters for tables: the host's own text wins, then the entry count, and only
    // values that are not tables fall through to a plain __tostring or an address. An ordinary
    // table with three entries shows as "table {3}".
    if (kind && host_tostring(W, idx, &text)) {
        *value = kind + std::string(" ") + text;
    } else if (is_table) {
        snprintf(buf, sizeof buf, "%s {%zu}", kind ? kind : "table", raw_count(W, idx));
        *value = buf;
    } else if (host_tostring(W, idx, &text)) {
        *value = text;
    } else {
        snprintf(buf, sizeof buf, "%s: %p", luaL_typename(W, idx), lua_topointer(W, idx));
        *value = buf;
    }
    *expands = is_table && raw_count(W, idx) > 0;
}

// value_key ("value", or "result" of evaluate), type and variablesReference of
// the value at the top of W; a table is kept for the editor to expand.
void write_value(json_writer& w, mod_record* m, lua_State* W, const char* value_key) {
    std::string value, type;
    bool expands;
    describe(W, -1, &value, &type, &expands);
    w.Key(value_key);
    w.String(value.c_str());
    w.Key("type");
    w.String(type.c_str());
    w.Key("variablesReference");
    // A reference is taken only for tables with entries. Scalars and empty tables report 0 and
    // keep nothing alive.
    w.Int(expands ? new_var(VAR_VALUE, m, nullptr, 0, ref_value(m, W)) : 0);
}

void write_variable(json_writer& w, mod_record* m, lua_State* W, const std::string& name) {
    w.StartObject();
    w.Key("name");
    w.String(name.c_str());
    write_value(w, m, W, "value");
    w.EndObject();
}

// A key can be of any Lua type, so the key itself stays in a Lua table and key_ref finds it again
// after the sort.
struct entry_order {
    bool numeric;
    double num;
    std::string name;
    int key_ref;
};

// The members of the table at the top of W, numbers first, then names.
void write_members(json_writer& w, mod_record* m, lua_State* W) {
    int t = lua_gettop(W);
    std::vector<entry_order> items;
    lua_newtable(W);  // keys kept while sorting
    int keys = lua_gettop(W);
    lua_pushnil(W);
    // Stops after 2000 entries to bound the reply. The key and value that lua_next pushed last are
    // then still on the stack; the lua_settop before the sort removes them.
    while (lua_next(W, t) && items.size() < 2000) {
        lua_pop(W, 1);
        entry_order e{lua_type(W, -1) == LUA_TNUMBER, lua_tonumber(W, -1), "", 0};
        // lua_tostring is used only on a key that is already a string. On a number it would
        // convert the key in place and confuse lua_next.
        if (lua_type(W, -1) == LUA_TSTRING) {
            e.name = lua_tostring(W, -1);
        } else if (!e.numeric) {
            std::string v, ty;
            bool ex;
            describe(W, -1, &v, &ty, &ex);
            e.name = "[" + v + "]";
        }
        lua_pushvalue(W, -1);
        e.key_ref = luaL_ref(W, keys);
        items.push_back(e);
    }
    lua_settop(W, keys);
    // Keys 10, 2, "b", "a" come out as 2, 10, a, b. NaN cannot be a table key, so "<" orders the
    // numbers properly.
    std::sort(items.begin(), items.end(), [](const entry_order& a, const entry_order& b) {
        if (a.numeric != b.numeric) return a.numeric;
        return a.numeric ? a.num < b.num : a.name < b.name;
    });
    for (const entry_order& e : items) {
        lua_rawgeti(W, keys, e.key_ref);
        std::string name = e.name;
        if (e.numeric) {
            std::string v, ty;
            bool ex;
            describe(W, -1, &v, &ty, &ex);
            name = "[" + v + "]";
        }
        // Takes the key from the stack and puts its value there, read raw so that no __index of
        // the mod runs.
        lua_rawget(W, t);
        write_variable(w, m, W, name);
        lua_pop(W, 1);
    }
    lua_settop(W, t);
}

// ---- stack frames -----------------------------------------------------------------

void collect_thread(mod_record* m, lua_State* T) {
    lua_Debug ar;
    for (int level = 0; lua_getstack(T, level, &ar); level++) {
        // C functions are left out of the list, but level still counts them, so lua_getstack finds
        // the same frame again later.
        if (lua_getinfo(T, "S", &ar) && ar.what[0] != 'C') D.frames.push_back({m, T, level});
    }
}

// The frames of a mod in this stop: the stopped thread's, else those of its
// waiting coroutines (tasks).
void collect_frames(mod_record* m) {
    // Each mod is collected once per stop. Repeated requests, or requests for part of the stack,
    // therefore see the same frame ids.
    if (std::find(D.frames_of.begin(), D.frames_of.end(), m) != D.frames_of.end()) return;
    D.frames_of.push_back(m);
    if (D.stop_mod == m && D.stop_L) {
        collect_thread(m, D.stop_L);
        return;
    }
    lua_State* W = m->L;
    if (!lua_checkstack(W, 4)) return;
    if (lua_getfield(W, LUA_REGISTRYINDEX, k_threads_key) == LUA_TTABLE) {
        lua_pushnil(W);
        while (lua_next(W, -2)) {
            lua_pop(W, 1);
            lua_State* T = lua_tothread(W, -1);
            // Only suspended coroutines are shown; one that has finished or failed is not waiting
            // for anything.
            if (T && lua_status(T) == LUA_YIELD) {
                lua_pushvalue(W, -1);
                // The thread table is weak, and an evaluation may set off a garbage collection, so
                // without this reference the T in a frame record could dangle.
                ref_value(m, W);  // kept alive until the editor lets go
                lua_pop(W, 1);
                collect_thread(m, T);
            }
        }
    }
    lua_pop(W, 1);
}

// ---- stopping ---------------------------------------------------------------------

void serve_requests();

// Holds the game thread until a request resumes it or the host shuts down. L supplies the frames;
// running is given when L is a task that has already failed and cannot do the debugger's own work.
// For a pause between frames both L and m are null.
void stop_here(lua_State* L, mod_record* m, const char* reason, int bp_id, const char* text,
               lua_State* running = nullptr) {
    D.stopped = true;
    D.resume = false;
    D.stop_L = L;
    D.stop_W = running ? running : L;
    D.stop_mod = m;
    // Any stop ends a pending step or pause. This has to come before the loop, where the next step
    // request sets step_kind again.
    D.step_kind = STEP_NONE;
    D.pause_pending = false;
    // From here debug_clock stands still, so the stop costs the mod none of its time limit.
    g_debug_stop_at = raw_now();
    D.epoch++;
    rapidjson::StringBuffer b;
    json_writer w(b);
    begin_event(w, "stopped");
    w.Key("reason");
    w.String(reason);
    if (m) {
        w.Key("threadId");
        w.Int(thread_of(m));
    }
    w.Key("allThreadsStopped");
    w.Bool(true);
    if (bp_id) {
        w.Key("hitBreakpointIds");
        w.StartArray();
        w.Int(bp_id);
        w.EndArray();
    }
    if (text) {
        w.Key("text");
        w.String(text);
        w.Key("description");
        w.String(text);
    }
    w.EndObject();
    w.EndObject();
    send_json(b);
    // Requests are served here because debug_frame does not run during a stop. quit is tested as
    // well so that a shutdown is not blocked by an editor that never continues.
    while (!D.resume && !D.quit.load()) {
        serve_requests();
        if (!D.resume) plat_sleep_ms(2);
    }
    // The length of the stop goes into g_debug_held and then the stop time is cleared, so the
    // mods' clock goes on from where it stood.
    g_debug_held += raw_now() - g_debug_stop_at;
    g_debug_stop_at = 0;
    D.epoch++;
    // Must run while stop_W and stop_mod are still set, since work_thread uses them to choose a
    // usable thread. Setting the field to nil releases every value the editor had open.
    for (mod_record* r : D.ref_mods) {
        if (!r->L) continue;
        lua_State* W = work_thread(r);
        lua_pushnil(W);
        lua_setfield(W, LUA_REGISTRYINDEX, k_refs_key);
    }
    D.ref_mods.clear();
    D.frames.clear();
    D.frames_of.clear();
    D.vars.clear();
    D.stopped = false;
    D.stop_L = D.stop_W = nullptr;
    D.stop_mod = nullptr;
    // A step requested in the loop gets its line hook here, and a mod that no longer needs one
    // loses it.
    rehook_all();
}

// ">=3" stops from the third hit on, ">3" from the fourth, "%3" at hits 3, 6 and 9, and "3" or
// "==3" at the third alone. Text without a number reads as 0, which plain equality never meets
// because hits starts at 1.
bool hit_condition_met(const std::string& c, int hits) {
    const char* s = c.c_str();
    while (*s == ' ') s++;
    int op = '=';
    if (s[0] == '>' && s[1] == '=') op = 'g', s += 2;
    else if (s[0] == '>') op = '>', s++;
    else if (s[0] == '=' && s[1] == '=') s += 2;
    else if (s[0] == '%') op = '%', s++;
    int n = atoi(s);
    switch (op) {
    case 'g': return hits >= n;
    case '>': return hits > n;
    // The test for n > 0 comes first to prevent a division by zero with "%0".
    case '%': return n > 0 && hits % n == 0;
    default: return hits == n;
    }
}

// A breakpoint's condition at the running frame: true stops (an error too).
bool condition_met(lua_State* L, mod_record* m, const std::string& cond) {
    if (cond.empty()) return true;
    // Level 0 is the function whose line raised the hook. Lua's truth rules apply: nil and false
    // go on, while 0 and the empty string stop.
    bool ran = evaluate(L, L, 0, cond.c_str());
    bool yes = !ran || lua_toboolean(L, -1);
    if (!ran)
        log_mod(PS3MOD_LOG_WARN, m, nullptr, 0, "breakpoint condition '%s': %s", cond.c_str(), lua_tostring(L, -1));
    lua_pop(L, 1);
    return yes;
}

void on_line(lua_State* L, lua_Debug* ar) {
    mod_record* m = mod_of_state(L);
    if (!D.attached || D.stopped || !m) return;
    // Steps are looked at before breakpoints, so arriving on a breakpoint line by a step is
    // reported as "step". A step that is not finished falls through, and a breakpoint on the way
    // still stops.
    if (D.step_kind != STEP_NONE && D.step_mod == m) {
        bool reached = D.step_kind == STEP_IN;
        // A depth means something only on the thread where the step began, so lines in other
        // coroutines do not end a step over or out.
        if (!reached && L == D.step_L) {
            int d = stack_depth(L);
            // Starting at depth 5, a step over ignores a called function at 6 and stops at 5 or
            // less. A step out needs 4 or less.
            reached = D.step_kind == STEP_OVER ? d <= D.step_depth : d < D.step_depth;
        }
        if (reached) {
            if (is_user_code(L, ar)) return stop_here(L, m, "step", 0, nullptr);
            D.step_kind = STEP_IN;  // left the mod's own code: the next line of it stops
        }
    }
    int line = ar->currentline;
    // Nearly every hooked line leaves here, so this test stays ahead of the string work below.
    if (line <= 0 || (size_t)line >= D.bp_lines.size() || !D.bp_lines[(size_t)line]) return;
    if (!lua_getinfo(L, "S", ar)) return;
    std::string folder = folder_of(m);
    for (breakpoint& b : D.bps) {
        if (b.line != line || !same_text(b.chunk, ar->source)) continue;
        if (!b.folder.empty() && !same_text(b.folder, folder.c_str())) continue;
        if (!condition_met(L, m, b.condition)) continue;
        // Counted after the condition and before the hit condition. If the condition holds on
        // passes 2 and 5, a hit condition of "2" stops on pass 5.
        b.hits++;
        if (!b.hit_condition.empty() && !hit_condition_met(b.hit_condition, b.hits)) continue;
        // The first breakpoint that stops wins; later ones on the same line are not tested or
        // counted this time.
        return stop_here(L, m, "breakpoint", b.id, nullptr);
    }
}

void debug_hook(lua_State* L, lua_Debug* ar) {
    // This hook replaces time_hook on the thread, so count events have to be handed on or the mod
    // would run without a time limit.
    if (ar->event == LUA_HOOKCOUNT) time_hook(L, ar);
    else if (ar->event == LUA_HOOKLINE) on_line(L, ar);
}

// ---- requests ---------------------------------------------------------------------

const json_value* member(const json_value* o, const char* name) {
    // Accepts null and values that are not objects, so lookups can be nested without a test at
    // each level.
    if (!o || !o->IsObject()) return nullptr;
    auto it = o->FindMember(name);
    return it == o->MemberEnd() ? nullptr : &it->value;
}

int int_member(const json_value* o, const char* name, int def) {
    const json_value* v = member(o, name);
    // A missing member, a string such as "3" and a fraction such as 3.5 all give the default.
    return v && v->IsInt() ? v->GetInt() : def;
}

// The text belongs to the parsed request and lives until handle returns; whatever outlasts the
// request must copy it.
const char* str_member(const json_value* o, const char* name) {
    const json_value* v = member(o, name);
    return v && v->IsString() ? v->GetString() : nullptr;
}

void rebuild_lines() {
    D.bp_lines.clear();
    for (const breakpoint& b : D.bps) {
        if ((size_t)b.line >= D.bp_lines.size()) D.bp_lines.resize((size_t)b.line + 1, 0);
        D.bp_lines[(size_t)b.line] = 1;
    }
}

bool starts_with_ci(const std::string& s, const std::string& prefix) {
    // Strictly longer than the prefix: the folder itself does not count as something inside it.
    return s.size() > prefix.size() && strncasecmp(s.c_str(), prefix.c_str(), prefix.size()) == 0;
}

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// A source path (absolute, or relative to the mods root) as mod folder and chunk
// name; an error text when it lies outside the mods and the built-in libraries.
const char* resolve_source(const char* path, std::string* folder, std::string* chunk) {
    // Covers both kinds of leading separator and a drive letter, where ':' is the second
    // character.
    bool is_absolute = path[0] == '/' || path[0] == '\\' || (path[0] && path[1] == ':');
    std::string p = slashes(is_absolute ? absolute(path) : std::string(path));
    std::string lib = slashes(absolute(plat_join(g_modapi.plugin_dir, "zqvg_mod_modapi_lib"))) + "/";
    // The closing '/' makes the prefix end at a folder boundary, so a folder "mods2" is not taken
    // for part of "mods".
    std::string root = slashes(absolute(g_modapi.mods_root)) + "/";
    std::string given_root = slashes(g_modapi.mods_root) + "/";
    // A file that could not be resolved still begins with the root as configured. That prefix is
    // exchanged for the resolved root so the comparison below can match.
    if (starts_with_ci(p, given_root)) p = root + p.substr(given_root.size());
    if (starts_with_ci(p, lib)) {
        folder->clear();
        *chunk = "@lib/" + p.substr(lib.size());
        return nullptr;
    }
    // With the root /game/mods, the path /game/mods/foo/scripts/main.lua gives folder "foo" and
    // chunk "@scripts/main.lua", the form in which Lua reports the source.
    if (starts_with_ci(p, root)) p = p.substr(root.size());
    else if (is_absolute) return "not under the mods root";
    while (p.compare(0, 2, "./") == 0) p = p.substr(2);
    size_t slash = p.find('/');
    // There must be a folder name before the slash and a file name after it.
    if (slash == std::string::npos || slash == 0 || slash + 1 == p.size()) return "not a file of a mod folder";
    *folder = p.substr(0, slash);
    *chunk = "@" + p.substr(slash + 1);
    return nullptr;
}

typedef const char* (*request_fn)(const json_value* args, json_writer& w);

const char* req_set_breakpoints(const json_value* args, json_writer& w) {
    const char* path = str_member(member(args, "source"), "path");
    if (!path) return "setBreakpoints needs source.path";
    std::string folder, chunk;
    const char* err = resolve_source(path, &folder, &chunk);
    std::string key_folder = folder, key_chunk = chunk;
    if (!err) {
        // The request carries the complete list for one source, so the old entries go first; an
        // empty list clears the file. If the path was refused, nothing is removed.
        D.bps.erase(std::remove_if(D.bps.begin(), D.bps.end(),
                                   [&](const breakpoint& b) {
                                       return same_text(b.folder, key_folder.c_str()) &&
                                              same_text(b.chunk, key_chunk.c_str());
                                   }),
                    D.bps.end());
    }
    bool mod_found = folder.empty();
    for (int i = 0; i < g_modapi.mod_count && !mod_found; i++)
        mod_found = g_modapi.mods[i]->L && same_text(folder_of(g_modapi.mods[i]), folder.c_str());
    w.Key("breakpoints");
    w.StartArray();
    const json_value* list = member(args, "breakpoints");
    if (list && list->IsArray()) {
        for (const json_value& v : list->GetArray()) {
            int line = int_member(&v, "line", 0);
            // A refused entry gets an id as well, because the reply needs one answer for each
            // breakpoint asked for, in the same order.
            breakpoint b{++D.next_bp_id, folder, chunk, line, "", "", 0};
            if (const char* c = str_member(&v, "condition")) b.condition = c;
            if (const char* c = str_member(&v, "hitCondition")) b.hit_condition = c;
            // The upper bound also limits bp_lines, which has one byte per line up to the highest
            // breakpoint.
            bool ok = !err && line > 0 && line < 1000000;
            if (ok) D.bps.push_back(b);
            w.StartObject();
            w.Key("id");
            w.Int(b.id);
            w.Key("verified");
            // A breakpoint of a mod that is not loaded is kept but reported as unverified. It
            // takes effect once debug_state_ready runs for a mod in that folder.
            w.Bool(ok && mod_found);
            w.Key("line");
            w.Int(line);
            if (!ok || !mod_found) {
                w.Key("message");
                w.String(err ? err : !ok ? "bad line" : "no loaded mod in this folder");
            }
            w.EndObject();
        }
    }
    w.EndArray();
    rebuild_lines();
    rehook_all();
    return nullptr;
}

const char* req_set_exceptions(const json_value* args, json_writer&) {
    // Each request replaces the former choice, so a list without "error" turns the stops off.
    D.exceptions = false;
    const json_value* f = member(args, "filters");
    if (f && f->IsArray())
        for (const json_value& v : f->GetArray())
            if (v.IsString() && strcmp(v.GetString(), "error") == 0) D.exceptions = true;
    return nullptr;
}

const char* req_nothing(const json_value*, json_writer&) { return nullptr; }

const char* req_threads(const json_value*, json_writer& w) {
    w.Key("threads");
    w.StartArray();
    for (int i = 0; i < g_modapi.mod_count; i++) {
        mod_record* m = g_modapi.mods[i];
        if (!m->L) continue;
        w.StartObject();
        w.Key("id");
        w.Int(thread_of(m));
        w.Key("name");
        w.String(m->id);
        w.EndObject();
    }
    w.EndArray();
    return nullptr;
}

const char* req_stack_trace(const json_value* args, json_writer& w) {
    mod_record* m = mod_of_thread(int_member(args, "threadId", 0));
    if (!m || !m->L) return "no such thread";
    if (!D.stopped) return "not stopped";
    collect_frames(m);
    int start = std::max(0, int_member(args, "startFrame", 0));
    int levels = int_member(args, "levels", 0);
    int total = 0, listed = 0;
    w.Key("stackFrames");
    w.StartArray();
    for (size_t i = 0; i < D.frames.size(); i++) {
        const frame_rec& f = D.frames[i];
        if (f.m != m) continue;
        // total counts every frame of the mod, listed or not. Of five frames, startFrame 2 and
        // levels 2 list the third and fourth, and totalFrames is 5. With levels 0 the rest of the
        // stack is listed.
        if (total++ < start || (levels > 0 && listed >= levels)) continue;
        listed++;
        lua_Debug ar;
        if (!lua_getstack(f.T, f.level, &ar) || !lua_getinfo(f.T, "Sln", &ar)) continue;
        char name[160];
        if (ar.name) snprintf(name, sizeof name, "%s", ar.name);
        else if (ar.what[0] == 'm') snprintf(name, sizeof name, "main chunk");
        else snprintf(name, sizeof name, "function at line %d", ar.linedefined);
        std::string path = chunk_path(m, ar.source);
        w.StartObject();
        w.Key("id");
        // The index in the common list and not the position in this reply, as frame_of looks the
        // id up there.
        w.Int((int)i + 1);
        w.Key("name");
        w.String(name);
        w.Key("source");
        w.StartObject();
        w.Key("name");
        w.String(plat_basename(ar.short_src).c_str());
        if (!path.empty()) {
            w.Key("path");
            w.String(path.c_str());
        } else {
            // Host code has no file to open, so the editor is asked to show the frame as
            // unimportant.
            w.Key("presentationHint");
            w.String("deemphasize");
        }
        w.EndObject();
        w.Key("line");
        w.Int(ar.currentline);
        w.Key("column");
        w.Int(1);
        w.EndObject();
    }
    w.EndArray();
    w.Key("totalFrames");
    w.Int(total);
    return nullptr;
}

// The pointer leads into D.frames and must not be kept beyond the request: collecting another
// mod's frames may move the vector.
const frame_rec* frame_of(const json_value* args) {
    int id = int_member(args, "frameId", 0);
    if (!D.stopped || id < 1 || id > (int)D.frames.size()) return nullptr;
    return &D.frames[(size_t)id - 1];
}

const char* req_scopes(const json_value* args, json_writer& w) {
    const frame_rec* f = frame_of(args);
    if (!f) return "no such frame";
    static const struct {
        const char* name;
        int kind;
    } scopes[] = {{"Locals", VAR_LOCALS}, {"Upvalues", VAR_UPVALUES}, {"Globals", VAR_GLOBALS}};
    w.Key("scopes");
    w.StartArray();
    for (const auto& s : scopes) {
        w.StartObject();
        w.Key("name");
        w.String(s.name);
        w.Key("variablesReference");
        // Values are not read until the editor expands the scope. Globals ignore the thread and
        // level stored with them.
        w.Int(new_var(s.kind, f->m, f->T, f->level, 0));
        w.Key("expensive");
        w.Bool(false);
        w.EndObject();
    }
    w.EndArray();
    return nullptr;
}

const char* req_variables(const json_value* args, json_writer& w) {
    int id = int_member(args, "variablesReference", 0);
    if (!D.stopped || id < 1 || id > (int)D.vars.size()) return "no such variables";
    // A copy, since writing the members calls new_var, which can grow D.vars and move its records.
    var_rec v = D.vars[(size_t)id - 1];
    mod_record* m = v.m;
    lua_State* W = work_thread(m);
    if (!m->L || !lua_checkstack(W, 16)) return "the mod is gone";
    int top = lua_gettop(W);
    w.Key("variables");
    w.StartArray();
    lua_Debug ar;
    if ((v.kind == VAR_LOCALS || v.kind == VAR_UPVALUES) && lua_getstack(v.T, v.level, &ar)) {
        if (v.kind == VAR_LOCALS) {
            for (int i = 1;; i++) {
                if (!lua_checkstack(v.T, 1)) break;
                const char* n = lua_getlocal(v.T, &ar, i);
                if (!n) break;
                // lua_getlocal pushes onto the frame's own thread, while the writers read from W.
                // If both are the same thread the value is already in place.
                if (v.T != W) lua_xmove(v.T, W, 1);
                // Lua gives its internal variables, such as loop state and temporaries, names that
                // begin with "(".
                if (n[0] != '(') write_variable(w, m, W, n);
                lua_settop(W, top);
            }
        } else if (lua_getinfo(v.T, "f", &ar)) {
            if (v.T != W) lua_xmove(v.T, W, 1);
            int fn = lua_gettop(W);
            for (int i = 1;; i++) {
                const char* n = lua_getupvalue(W, fn, i);
                if (!n) break;
                // _ENV is hidden because its contents appear under Globals.
                if (strcmp(n, "_ENV") != 0) write_variable(w, m, W, n[0] ? n : "?");
                lua_settop(W, fn);
            }
        }
    } else if (v.kind == VAR_GLOBALS) {
        lua_rawgeti(W, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        write_members(w, m, W);
    } else if (v.kind == VAR_VALUE && lua_getfield(W, LUA_REGISTRYINDEX, k_refs_key) == LUA_TTABLE) {
        // Puts the kept table on top of W, where write_members expects it.
        lua_rawgeti(W, -1, v.ref);
        if (lua_type(W, -1) == LUA_TTABLE) write_members(w, m, W);
    }
    lua_settop(W, top);
    w.EndArray();
    return nullptr;
}

const char* req_evaluate(const json_value* args, json_writer& w) {
    const char* expr = str_member(args, "expression");
    if (!expr) return "evaluate needs an expression";
    const frame_rec* f = frame_of(args);
    if (!f) return "evaluate needs a frame of a stopped mod";
    mod_record* m = f->m;
    lua_State* W = work_thread(m);
    if (!lua_checkstack(W, 8)) return "no stack";
    int top = lua_gettop(W);
    bool ok = evaluate(W, f->T, f->level, expr);
    // Static because the text is returned as a pointer and must outlive both this call and the Lua
    // string it came from. The next failed evaluation overwrites it.
    static std::string error;
    if (!ok) {
        error = lua_tostring(W, -1) ? lua_tostring(W, -1) : "error";
        lua_settop(W, top);
        return error.c_str();
    }
    write_value(w, m, W, "result");
    lua_settop(W, top);
    return nullptr;
}

const char* req_continue(const json_value*, json_writer& w) {
    // The loop in stop_here sees this after serve_requests returns, so requests already queued are
    // still answered during the stop.
    D.resume = true;
    w.Key("allThreadsContinued");
    w.Bool(true);
    return nullptr;
}

const char* start_step(const json_value* args, int kind) {
    mod_record* m = mod_of_thread(int_member(args, "threadId", 0));
    if (!m) return "no such thread";
    D.resume = true;
    if (D.stopped && D.stop_mod == m && D.stop_L) {
        D.step_L = D.stop_L;
        // Measured while the thread is held, at the line to step from; on_line compares later
        // depths with it.
        D.step_depth = stack_depth(D.stop_L);
    } else {
        kind = STEP_IN;  // nothing of this mod runs now: its next line stops
        D.step_L = nullptr;
    }
    // No hook is set here. When the stop ends, rehook_all finds the step and gives the mod its
    // line hook.
    D.step_kind = kind;
    D.step_mod = m;
    return nullptr;
}

const char* req_next(const json_value* a, json_writer&) { return start_step(a, STEP_OVER); }
const char* req_step_in(const json_value* a, json_writer&) { return start_step(a, STEP_IN); }
const char* req_step_out(const json_value* a, json_writer&) { return start_step(a, STEP_OUT); }

const char* req_pause(const json_value*, json_writer&) {
    // Only noted here; debug_frame makes the stop at a frame boundary, where no mod code is
    // running.
    if (!D.stopped) D.pause_pending = true;
    return nullptr;
}

void detach() {
    D.attached = false;
    D.bps.clear();
    D.bp_lines.clear();
    D.exceptions = false;
    D.pause_pending = false;
    D.step_kind = STEP_NONE;
    // Frees a game thread that is held in stop_here, which would otherwise wait for an editor that
    // has gone.
    D.resume = true;
    // With attached false, wants_hook refuses every mod, so this takes away the remaining line
    // hooks.
    rehook_all();
}

// The real work follows in handle, once the reply has been queued.
const char* req_disconnect(const json_value*, json_writer&) { return nullptr; }

const struct {
    const char* name;
    request_fn fn;
} k_requests[] = {
    {"setBreakpoints", req_set_breakpoints},
    {"setExceptionBreakpoints", req_set_exceptions},
    {"configurationDone", req_nothing},
    {"threads", req_threads},
    {"stackTrace", req_stack_trace},
    {"scopes", req_scopes},
    {"variables", req_variables},
    {"evaluate", req_evaluate},
    {"continue", req_continue},
    {"next", req_next},
    {"stepIn", req_step_in},
    {"stepOut", req_step_out},
    {"pause", req_pause},
    {"disconnect", req_disconnect},
};

void handle(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (d.HasParseError() || !d.IsObject()) return;  // the server checked it already
    const char* command = str_member(&d, "command");
    int seq = int_member(&d, "seq", 0);
    const json_value* args = member(&d, "arguments");
    rapidjson::StringBuffer body;
    json_writer bw(body);
    bw.StartObject();
    // Remains if no name matches; a handler that succeeds replaces it with null, which makes the
    // response a success.
    const char* err = "unknown command";
    for (const auto& r : k_requests)
        if (command && strcmp(command, r.name) == 0) err = r.fn(args, bw);
    bw.EndObject();
    std::string out = debug_response(seq, command, err, std::string(body.GetString(), body.GetSize()));
    debug_server_send(out);
    // The reply has to be queued before the connection is told to close, or the editor would not
    // receive it.
    if (command && strcmp(command, "disconnect") == 0) {
        debug_server_close_after_send();
        detach();
    }
}

void serve_requests() {
    // The lost client is dealt with before a new one is accepted, so a new session starts without
    // the breakpoints and steps of the last.
    if (debug_server_take_lost()) detach();
    if (!D.attached && debug_server_attached()) D.attached = true;
    std::string body;
    while (debug_server_take(&body)) handle(body);
}

int coroutine_made(lua_State* L, bool wrapped) {
    // Upvalue 1 is Lua's own function. It goes below the arguments so that the call passes them on
    // unchanged. A new coroutine inherits its creator's hook, so one made in a hooked mod needs no
    // hook set here.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    int thread_at = lua_gettop(L);
    // coroutine.wrap returns a C function that holds the coroutine as its first upvalue. If there
    // is none, the function is returned without being listed.
    if (wrapped && !lua_getupvalue(L, -1, 1)) return 1;
    if (wrapped) thread_at = lua_gettop(L);
    if (lua_type(L, thread_at) == LUA_TTHREAD && lua_getfield(L, LUA_REGISTRYINDEX, k_threads_key) == LUA_TTABLE) {
        lua_pushvalue(L, thread_at);
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
    }
    // For wrap the thread lies one slot above the function, so cutting to thread_at - 1 leaves the
    // function as the result.
    lua_settop(L, wrapped ? thread_at - 1 : thread_at);
    return 1;
}

bool exception_stops(mod_record* m) {
    // A mod over its time limit does not stop here, as its error comes from the limit and not from
    // its own code.
    return g_debug_on && D.attached && D.exceptions && !D.stopped && m && !m->over_time;
}

// The prelude's resume of a task: a task that fails stops with the task's own
// frames, before the prelude reports the error.
int debug_resume(lua_State* L) {
    // Read before the call, which takes the arguments off the stack.
    lua_State* co = lua_tothread(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    mod_record* m = mod_of_state(L);
    // Only a status other than OK and YIELD means the task died with an error. Resuming a finished
    // coroutine also returns false, but its status is OK and there are no frames to show.
    if (!co || lua_toboolean(L, 1) || !exception_stops(m) || lua_status(co) == LUA_OK || lua_status(co) == LUA_YIELD)
        return lua_gettop(L);
    lua_Debug ar;
    // Level 0 is this function and level 1 its caller. A mod that calls coroutine.resume itself
    // gets the error as a result and may handle it, so that does not stop.
    if (lua_getstack(L, 1, &ar) && lua_getinfo(L, "S", &ar) && strcmp(ar.source, "@modapi/prelude.lua") == 0) {
        std::string text = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "error (not a string)";
        // A failed coroutine keeps its stack, so its frames can still be shown, but the debugger
        // works on L because co cannot run any more.
        stop_here(co, m, "exception", 0, text.c_str(), L);
    }
    return lua_gettop(L);
}

int debug_create(lua_State* L) { return coroutine_made(L, false); }
int debug_wrap(lua_State* L) { return coroutine_made(L, true); }

}  // namespace

// ---- entry points -------------------------------------------------------------------

void debug_init() {
    g_debug_on = false;
    g_debug_held = 0;
    g_debug_stop_at = 0;
    ps3mod_host* h = g_modapi.host;
    if (!h->config_bool(h, "debug", 0)) return;
    int64_t port = h->config_int(h, "debug_port", 0);
    if (port < 0 || port > 65535) {
        modapi_log(PS3MOD_LOG_WARN, "debug_port: %lld is not a port (0 to 65535); 0 (a free port) is used",
                   (long long)port);
        port = 0;
    }
    int64_t attach_ms = h->config_int(h, "debug_attach_ms", 5000);
    if (attach_ms < 10) attach_ms = 10;
    // The breakpoint id counter is not reset, so ids from an earlier session are not given out
    // again.
    D.bps.clear();
    D.bp_lines.clear();
    D.hooked.clear();
    D.thread_names.clear();
    D.attached = D.exceptions = D.pause_pending = D.stopped = false;
    D.step_kind = STEP_NONE;
    D.quit = false;
    if (debug_server_start((int)port, (int)attach_ms, g_modapi.mods_root) == 0) g_debug_on = true;
}

void debug_shutdown() {
    if (!g_debug_on) return;
    D.quit = true;  // a game thread held in the debugger goes on
    if (debug_server_attached()) {
        rapidjson::StringBuffer b;
        json_writer w(b);
        begin_event(w, "terminated");
        w.EndObject();
        w.EndObject();
        send_json(b);
        debug_server_close_after_send();
        // Waits at most 50 times 2 ms, about 100 ms, for the client to leave, so an editor that
        // does not react cannot block the exit.
        for (int i = 0; i < 50 && debug_server_attached(); i++) plat_sleep_ms(2);
    }
    plat_sleep_ms(20);  // the server thread sends the last event
    debug_server_stop();
    g_debug_on = false;
}

void debug_frame() {
    if (!g_debug_on) return;
    serve_requests();
    // After the requests, so a pause that arrived in this frame stops in this frame and a client
    // just lost causes no stop.
    if (D.pause_pending && D.attached) stop_here(nullptr, nullptr, "pause", 0, nullptr);
}

void debug_state_ready(mod_record* m, lua_State* L) {
    if (!g_debug_on) return;
    auto at = std::find(D.hooked.begin(), D.hooked.end(), m);
    if (at != D.hooked.end()) D.hooked.erase(at);  // a new state in a reused record
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, k_threads_key);
    // Each replacement keeps the original as upvalue 1. A copy of create or wrap taken before this
    // point bypasses the list, and its coroutines would miss later hook changes.
    if (lua_getglobal(L, "coroutine") == LUA_TTABLE) {
        lua_getfield(L, -1, "create");
        lua_pushcclosure(L, debug_create, 1);
        lua_setfield(L, -2, "create");
        lua_getfield(L, -1, "wrap");
        lua_pushcclosure(L, debug_wrap, 1);
        lua_setfield(L, -2, "wrap");
        lua_getfield(L, -1, "resume");
        lua_pushcclosure(L, debug_resume, 1);
        lua_setfield(L, -2, "resume");
    }
    lua_pop(L, 1);
    // Breakpoints set before the mod was loaded take effect here. A new state has no hook yet in
    // D.hooked, so its main thread is done directly.
    if (wants_hook(m)) {
        set_thread_hook(L, true);
        D.hooked.push_back(m);
    }
}

void debug_rehook(mod_record* m, lua_State* L) {
    if (g_debug_on && is_hooked(m)) set_thread_hook(L, true);
}

void debug_mod_error(lua_State* L, int msg_index, int handler_index) {
    mod_record* m = mod_of_state(L);
    if (!exception_stops(m) || !lua_checkstack(L, 2)) return;
    // The function at handler_index tells who will deal with the error: one defined in the prelude
    // means the host reports it, any other belongs to the mod and is left to it.
    if (handler_index) {
        lua_Debug ar;
        lua_pushvalue(L, handler_index);
        if (!lua_getinfo(L, ">S", &ar) || strcmp(ar.source, "@modapi/prelude.lua") != 0) return;
    }
    const char* msg = lua_type(L, msg_index) == LUA_TSTRING ? lua_tostring(L, msg_index) : "error (not a string)";
    std::string text = msg;
    // Runs inside the message handler, before Lua unwinds the stack, so the frames that led to the
    // error are still there.
    stop_here(L, m, "exception", 0, text.c_str());
}

void debug_output(int level, const mod_record* m, const char* file, int line, const char* msg) {
    if (!g_debug_on || !debug_server_attached()) return;
    rapidjson::StringBuffer b;
    json_writer w(b);
    begin_event(w, "output");
    w.Key("category");
    w.String(level == PS3MOD_LOG_ERROR ? "stderr" : "console");
    std::string text = std::string("[") + (m ? m->id : "-") + "] " + msg + "\n";
    w.Key("output");
    w.String(text.c_str());
    if (m && file && line > 0) {
        // Log calls name the file without "@"; with it the name is a chunk name that chunk_path
        // can resolve.
        std::string chunk = std::string("@") + file;
        std::string path = chunk_path(m, chunk.c_str());
        if (!path.empty()) {
            w.Key("source");
            w.StartObject();
            w.Key("name");
            w.String(plat_basename(file).c_str());
            w.Key("path");
            w.String(path.c_str());
            w.EndObject();
            w.Key("line");
            w.Int(line);
        }
    }
    w.EndObject();
    w.EndObject();
    send_json(b);
}

// Equal even values at two moments mean that no stop began or ended between them.
uint64_t debug_stop_epoch() { return D.epoch.load(); }
