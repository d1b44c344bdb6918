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
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// True only between a successful debug_server_start in debug_init and debug_shutdown. The entry
// points below test it before other work, so with the debugger off they cost one comparison.
bool g_debug_on;
// Sum of the lengths of finished stops. Together with g_debug_stop_at it feeds debug_clock: with
// nothing held so far and a stop from raw time 100 to 130, the clock reads 100 during the stop,
// and at raw time 131 it reads 131 - 30 = 101.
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

// Registry key of a table made by debug_state_ready and filled by coroutine_made. The threads are
// its keys and the value is just true, so walks over it read the key.
const char* const k_threads_key = "modapi.debug.threads";  // weak set of a mod's coroutines
// Registry key of a table that ref_value creates on first use in a stop and stop_here removes when
// the stop ends. References into it mean nothing after the resume.
const char* const k_refs_key = "modapi.debug.refs";        // values the editor holds during a stop

// Both set requests build this with positional braces, so a field added, removed or moved here
// needs the same change in those two places.
struct breakpoint {
    // Taken from ++D.next_bp_id, so it is at least 1. stop_here relies on that: a bp_id of 0 means
    // that no breakpoint caused the stop.
    int id;
    std::string folder;  // mod folder name; empty for the built-in libraries
    std::string chunk;   // "@scripts/main.lua"
    int line;
    std::string condition, hit_condition;
    std::string log_message;  // a logpoint: sends this (with {expressions} filled in) and goes on
    // Counted after the condition held and before the hit condition is tested. A breakpoint in a
    // built-in library has one count for all mods that run the line.
    int hits;
    bool function;        // set by setFunctionBreakpoints (replaced as a set)
    bool error_reported;  // its condition raised once: said in an output event, not again
};

enum { STEP_NONE, STEP_IN, STEP_OVER, STEP_OUT };
enum { VAR_LOCALS, VAR_UPVALUES, VAR_GLOBALS, VAR_VALUE };

// Valid only during the stop that recorded it, because level is a position on a stack that must
// not move. The editor's frame id is the index in D.frames plus 1.
struct frame_rec {
    mod_record* m;
    lua_State* T;
    int level;
};

// What one variablesReference stands for. T and level serve the locals and upvalues kinds, ref
// serves VAR_VALUE, and the globals kind needs just m. The reference is the index in D.vars plus
// 1, since 0 tells the editor that there is nothing to expand.
struct var_rec {
    int kind;
    mod_record* m;
    lua_State* T;
    int level;
    int ref;  // VAR_VALUE: reference in the mod's refs table
};

struct source_rec {
    mod_record* m;
    std::string chunk;  // "@scripts/util.lua"
};

// State of the single debug session. The request handlers and the hooks use it from the game
// thread without a lock. epoch and quit are atomic because another thread may read the one and set
// the other.
struct debugger {
    bool attached;
    bool configured;                  // configurationDone came: nothing stops before
    std::vector<source_rec> sources;  // chunks the mods loaded, for loadedSources
    std::vector<breakpoint> bps;
    int next_bp_id;
    // A cheap filter for on_line: most line events end after one look in here, without comparing a
    // folder or chunk name. It must be rebuilt after each change of bps, or new breakpoints are
    // skipped.
    std::vector<uint8_t> bp_lines;          // line -> some breakpoint is on it
    // Grows as mods are first named and is emptied by debug_init alone. A mod that is loaded again
    // under the same id therefore keeps its thread number in the editor.
    std::vector<std::string> thread_names;  // thread id - 1 -> mod id
    // Must agree with the hooks really set: rehook_all skips a mod whose wish equals its entry
    // here, so a stale entry would leave a new state without its line hook.
    std::vector<mod_record*> hooked;        // mods whose threads carry the line hook
    bool exceptions;
    bool pause_pending;
    int pause_thread;  // the thread the editor paused, named in the stopped event
    int step_kind;
    mod_record* step_mod;
    lua_State* step_L;
    // Stack depth when the step began, C functions included. on_line compares it with the current
    // depth to tell a call from a return.
    int step_depth;
    bool stopped, resume;
    lua_State* stop_L;  // whose frames are shown (a task that failed is not running)
    // Can differ from stop_L: when a task failed, its dead coroutine supplies the frames while the
    // thread that resumed it does the stack work.
    lua_State* stop_W;  // the running thread, for the debugger's own work
    mod_record* stop_mod;
    std::vector<frame_rec> frames;
    // Marks mods already collected in this stop. Without it, a second stackTrace request would
    // append the same frames again under new ids.
    std::vector<mod_record*> frames_of;  // mods whose frames are in `frames`
    std::vector<var_rec> vars;
    std::vector<mod_record*> ref_mods;  // mods that got a refs table in this stop
    // Measured on the raw clock. The mods' clock stands still during a stop, so a limit based on
    // it would not run out there.
    double eval_deadline;
    // Raised once when a stop begins and once when it ends. A reader that finds the same even
    // value before and after some work knows that no stop fell in between.
    std::atomic<uint64_t> epoch;
    std::atomic<bool> quit;
};

debugger D;

// Seconds from the platform's counter. A frequency of 0 is replaced by 1 so that the division is
// defined before the frequency is known.
double raw_now() { return (double)plat_fast_counter() / (double)(g_modapi.perf_freq ? g_modapi.perf_freq : 1); }

// Ignores case, because the editor may spell a path or folder with other capitals than the loader
// did.
bool same_text(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string folder_of(const mod_record* m) { return plat_basename(m->path); }

// ---- messages -------------------------------------------------------------------

void send_json(const rapidjson::StringBuffer& b) { debug_server_send(std::string(b.GetString(), b.GetSize())); }

// Leaves two objects open, the message and its body. The caller adds the body's members and then
// calls EndObject twice before send_json, even if the body stays empty.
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

// Looks the mod up by id text, not by record, and appends it when it is new. Numbers start at 1,
// which leaves 0 free to mean that no thread is named.
int thread_of(const mod_record* m) {
    for (size_t i = 0; i < D.thread_names.size(); i++)
        if (same_text(D.thread_names[i], m->id)) return (int)i + 1;
    D.thread_names.push_back(m->id);
    return (int)D.thread_names.size();
}

// The reverse of thread_of. It goes through the name to the present mod list, so an old number
// finds the present record of that mod. The record may have no Lua state, so callers that need one
// test m->L.
mod_record* mod_of_thread(int id) {
    if (id < 1 || id > (int)D.thread_names.size()) return nullptr;
    for (int i = 0; i < g_modapi.mod_count; i++)
        if (same_text(D.thread_names[(size_t)id - 1], g_modapi.mods[i]->id)) return g_modapi.mods[i];
    return nullptr;
}

// An absolute path: the editor may run in another folder than the game.
std::string absolute(const std::string& path) {
    std::string real;
    return plat_real_path(path.c_str(), &real) == 0 ? real : path;
}

// Where the editor finds the file of a chunk name; empty for the host's own code.
std::string chunk_path(const mod_record* m, const char* source) {
    // For a mod at /game/mods/foo, "@scripts/main.lua" becomes /game/mods/foo/scripts/main.lua.
    // Names without the leading @, such as the "=(debug)" chunks of evaluate, and names under
    // modapi/ give an empty path, which callers take as "no file to show".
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
    // Chunk names use / on every platform, while the editor gets the platform's own separator.
    for (const char* p = rel; *p; p++) base.push_back(*p == '/' ? SEP : *p);
    return base;
}

// A source object: the file's name and its path.
void write_source(json_writer& w, const std::string& path) {
    w.StartObject();
    w.Key("name");
    w.String(plat_basename(path.c_str()).c_str());
    w.Key("path");
    w.String(path.c_str());
    w.EndObject();
}

// An output event; with a chunk name ("@scripts/main.lua") and line, the editor
// links it to the file.
void send_output(const char* category, const std::string& text, const mod_record* m, const char* chunk, int line) {
    rapidjson::StringBuffer b;
    json_writer w(b);
    begin_event(w, "output");
    w.Key("category");
    w.String(category);
    w.Key("output");
    w.String(text.c_str());
    // The link needs a mod, a chunk name and a positive line. When one is missing, or the chunk
    // belongs to the host, the text is sent without a source.
    std::string path = m && chunk && line > 0 ? chunk_path(m, chunk) : std::string();
    if (!path.empty()) {
        w.Key("source");
        write_source(w, path);
        w.Key("line");
        w.Int(line);
    }
    w.EndObject();
    w.EndObject();
    send_json(b);
}

// ---- sources ------------------------------------------------------------------------

// The file behind a mod folder and chunk name (empty folder: the built-in libraries).
std::string source_file(const std::string& folder, const std::string& chunk) {
    // Works on the pair that resolve_source produced. The leading @ is dropped first; for an empty
    // folder "@lib/util.lua" then also loses lib/, since the library folder itself stands for that
    // prefix.
    std::string rel = chunk.size() > 1 ? chunk.substr(1) : std::string();
    std::string base;
    if (folder.empty()) {
        base = plat_join(g_modapi.plugin_dir, "zqvg_mod_modapi_lib");
        if (rel.compare(0, 4, "lib/") == 0) rel = rel.substr(4);
    } else {
        base = plat_join(g_modapi.mods_root, folder.c_str());
    }
    for (char& c : rel)
        if (c == '/') c = SEP;
    return plat_join(base.c_str(), rel.c_str());
}

// Long bracket at p ("[[", "[==["): its level, or -1.
int long_bracket(const std::string& t, size_t p) {
    // Counts the equals signs between the two brackets: "[[" gives 0 and "[==[" gives 2. "[="
    // without a second bracket gives -1, so a plain index such as t[1] is not taken for a string.
    if (p >= t.size() || t[p] != '[') return -1;
    size_t q = p + 1;
    while (q < t.size() && t[q] == '=') q++;
    return q < t.size() && t[q] == '[' ? (int)(q - p - 1) : -1;
}

// Index just past the long bracket of that level closing at or after p.
size_t skip_long(const std::string& t, size_t p, int level, int* line) {
    // p may stand on the opening bracket, because that holds no closing one and the search cannot
    // match too early. An unclosed bracket runs to the end of the text. Line breaks in the skipped
    // part are added to *line so that the caller's count stays right.
    std::string close = "]" + std::string((size_t)level, '=') + "]";
    size_t end = t.find(close, p);
    if (end == std::string::npos) end = t.size();
    else end += close.size();
    for (size_t i = p; i < end; i++) *line += t[i] == '\n';
    return end;
}

// Which lines of a Lua source hold the start of a token: comments, blank lines
// and the inner lines of long strings and comments hold none. Index: line number.
std::vector<uint8_t> code_lines(const std::string& t) {
    std::vector<uint8_t> lines(2, 0);
    int line = 1;
    size_t i = 0;
    if (t.compare(0, 1, "#") == 0)  // a first line "#!..." is skipped by the loader
        while (i < t.size() && t[i] != '\n') i++;
    while (i < t.size()) {
        char c = t[i];
        if (c == '\n') {
            line++;
            i++;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            i++;
            continue;
        }
        // Comments are tested before the line is marked, so a line with nothing but a comment
        // counts as empty. A long comment may span lines, and skip_long then moves the line count
        // along.
        if (c == '-' && i + 1 < t.size() && t[i + 1] == '-') {
            int level = long_bracket(t, i + 2);
            if (level >= 0) {
                i = skip_long(t, i + 2, level, &line);
            } else {
                while (i < t.size() && t[i] != '\n') i++;
            }
            continue;
        }
        if ((size_t)line >= lines.size()) lines.resize((size_t)line + 1, 0);
        // Marked before the token is consumed. A long string thus marks the line where it opens,
        // and its inner lines stay 0 unless another token begins there.
        lines[(size_t)line] = 1;
        int level = long_bracket(t, i);
        if (level >= 0) {
            i = skip_long(t, i, level, &line);
        } else if (c == '"' || c == '\'') {
            // A raw line break ends a short string as the closing quote does, so unfinished source
            // cannot swallow the rest of the file. The character after a backslash is skipped,
            // which keeps \" from closing the string.
            for (i++; i < t.size() && t[i] != c && t[i] != '\n'; i++) {
                if (t[i] != '\\' || i + 1 >= t.size()) continue;
                i++;
                if (t[i] == '\n') line++;  // an escaped line break continues the string
                else if (t[i] == 'z')      // \z skips the white space after it, line breaks too
                    while (i + 1 < t.size() && isspace((unsigned char)t[i + 1])) line += t[++i] == '\n';
            }
            if (i < t.size() && t[i] == c) i++;
        } else {
            i++;
        }
    }
    // A final line break does not begin another line: "x\n" leaves the counter at 2 but has one
    // line. place_breakpoint depends on this size to tell when a request lies past the end.
    int count = t.empty() ? 0 : t.back() == '\n' ? line - 1 : line;
    lines.resize((size_t)count + 1, 0);  // lines.size() - 1 is the number of lines
    return lines;
}

// ---- hooks ------------------------------------------------------------------------

void debug_hook(lua_State* L, lua_Debug* ar);

bool is_hooked(const mod_record* m) { return std::find(D.hooked.begin(), D.hooked.end(), m) != D.hooked.end(); }

// A breakpoint with an empty folder is in a built-in library, which any mod may run, so it asks
// for the hook in every loaded mod. m->L must already be set when this is called.
bool wants_hook(const mod_record* m) {
    if (!D.attached || !m->L) return false;
    if (D.step_kind != STEP_NONE && D.step_mod == m) return true;
    std::string folder = folder_of(m);
    for (const breakpoint& b : D.bps)
        if (b.folder.empty() || same_text(b.folder, folder.c_str())) return true;
    return false;
}

void set_thread_hook(lua_State* T, bool on) {
    lua_Hook h = lua_gethook(T);
    int count = lua_gethookcount(T);
    // Only the host's two hooks are exchanged for each other. A thread with some other hook, such
    // as an evaluation's, is left as it is. The count goes over unchanged, so the time limit keeps
    // its interval.
    if ((h != time_hook && h != debug_hook) || count <= 1) return;  // none, or the time limit is stopping it
    if (on) lua_sethook(T, debug_hook, LUA_MASKCOUNT | LUA_MASKLINE, count);
    else lua_sethook(T, time_hook, LUA_MASKCOUNT, count);
}

// The main thread and every coroutine the mod made.
void set_mod_hooks(mod_record* m, lua_State* W, bool on) {
    // W is a thread of the same Lua state that may be used for stack work just now. If its stack
    // cannot grow, the main thread is switched and the coroutines keep their hooks.
    set_thread_hook(m->L, on);
    if (!lua_checkstack(W, 4)) return;
    if (lua_getfield(W, LUA_REGISTRYINDEX, k_threads_key) == LUA_TTABLE) {
        lua_pushnil(W);
        while (lua_next(W, -2)) {
            // lua_next needs the key left on top for the following round, so just the value is
            // popped and the thread is read from the key. Changing a hook does not touch the
            // table, which keeps the walk valid.
            lua_pop(W, 1);
            if (lua_State* T = lua_tothread(W, -1)) set_thread_hook(T, on);
        }
    }
    lua_pop(W, 1);
}

// During a stop the mod's main thread may be suspended under a running coroutine, so its stack
// must not be used. The running thread of the stopped mod takes its place; other mods use their
// main thread.
lua_State* work_thread(const mod_record* m) { return D.stop_mod == m && D.stop_W ? D.stop_W : m->L; }

// Brings the hooks in line with the breakpoints, the step and the attachment. It has to follow
// changes to these, which is why the breakpoint requests, detach and the end of a stop call it.
// Mods whose need did not change are not touched.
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

// Counts C functions as well as Lua ones. That is harmless for stepping, because start and current
// depth are counted the same way.
int stack_depth(lua_State* L) {
    lua_Debug ar;
    int n = 0;
    while (lua_getstack(L, n, &ar)) n++;
    return n;
}

// Library code under @lib/ counts as user code, so a step can stop in it. Host chunks and chunks
// without a file name do not. The call also fills ar->source.
bool is_user_code(lua_State* L, lua_Debug* ar) {
    if (!lua_getinfo(L, "S", ar)) return false;
    return ar->source[0] == '@' && strncmp(ar->source, "@modapi/", 8) != 0;
}

// ---- evaluation -------------------------------------------------------------------

void eval_hook(lua_State* E, lua_Debug*) {
    if (raw_now() > D.eval_deadline) luaL_error(E, "evaluation stopped after 1 s");
}

// Index of the visible local of that name at the frame, 0 if none.
int find_local(lua_State* T, lua_Debug* ar, const char* name) {
    // Goes on after a match, so the last one wins: with an outer x in slot 1 and an inner x in
    // slot 3 it returns 3, the one the running line sees. lua_getlocal pushes the value, which is
    // popped at once to leave T unchanged.
    int found = 0;
    for (int i = 1;; i++) {
        if (!lua_checkstack(T, 1)) break;
        const char* n = lua_getlocal(T, ar, i);
        if (!n) break;
        lua_pop(T, 1);
        if (strcmp(n, name) == 0) found = i;
    }
    return found;
}

int find_upvalue(lua_State* T, lua_Debug* ar, const char* name) {
    // Takes the function of the frame onto T, walks its upvalues and removes it again. It returns
    // an index, not the value, so callers must fetch the function once more to read or write.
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
    // Follows the metamethod layout: the name is argument 2 and, for a write, the new value is
    // argument 3. If the name is no text, there is no frame thread or the level is gone, the
    // access falls through to the globals.
    const char* name = lua_tostring(E, 2);
    lua_State* T = lua_tothread(E, lua_upvalueindex(1));
    int level = (int)lua_tointeger(E, lua_upvalueindex(2));
    lua_Debug ar;
    if (name && T && lua_getstack(T, level, &ar)) {
        if (int i = find_local(T, &ar, name)) {
            if (write) {
                lua_pushvalue(E, 3);
                // Locals belong to T's stack, and lua_setlocal takes the new value from the top of
                // that same stack. The value therefore has to be moved there from the evaluation's
                // thread first.
                lua_xmove(E, T, 1);
                lua_setlocal(T, &ar, i);
                return 0;
            }
            lua_getlocal(T, &ar, i);
            lua_xmove(T, E, 1);
            return 1;
        }
        if (int i = find_upvalue(T, &ar, name)) {
            // The function is moved to E before its upvalue is read or set, which leaves the
            // stopped thread's stack as it was found.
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
    // Raw access keeps the metamethods of the mod's globals from running: an unknown name reads as
    // nil and a write makes a plain global.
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
    // If the stack cannot grow, nothing is pushed and false is returned. In the other cases
    // exactly one value is added to W. condition_met and log_point_text compare the stack top
    // before they read a result for this reason.
    if (!lua_checkstack(W, 4)) return false;
    lua_State* E = lua_newthread(W);
    // A new thread starts with the hook of the thread that made it. It is replaced before code
    // runs, so that a breakpoint cannot stop inside an evaluation.
    lua_sethook(E, eval_hook, LUA_MASKCOUNT, 1000);
    D.eval_deadline = raw_now() + 1.0;
    std::string code = std::string("return ") + expr;
    // The text is tried as an expression first and then as statements: "x + 1" compiles as "return
    // x + 1", while "x = 5" fails that way and compiles as it stands. The first error is dropped,
    // so the editor sees the second one. Mode "t" refuses precompiled chunks.
    if (luaL_loadbufferx(E, code.c_str(), code.size(), "=(debug)", "t") != LUA_OK) {
        lua_pop(E, 1);
        if (luaL_loadbufferx(E, expr, strlen(expr), "=(debug)", "t") != LUA_OK) {
            lua_xmove(E, W, 1);
            lua_remove(W, -2);
            return false;
        }
    }
    // This table stays empty: reads miss and go to env_index, writes go to env_newindex and are
    // stored elsewhere. A key stored in it would hide the frame's variable of that name from then
    // on.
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
    // The first upvalue of a loaded chunk is its _ENV, so this makes the names that the expression
    // does not declare itself go through the table above.
    lua_setupvalue(E, -2, 1);
    bool ok = lua_pcall(E, 0, 1, 0) == LUA_OK;
    lua_xmove(E, W, 1);
    // Removes the evaluation's thread from under the result, leaving the one value the caller
    // expects.
    lua_remove(W, -2);
    return ok;
}

// ---- values -----------------------------------------------------------------------

int ref_value(mod_record* m, lua_State* W) {
    // Expects the value on top of W and leaves it there. The first use in a stop creates the table
    // and notes the mod in D.ref_mods, by which stop_here later finds the tables to drop.
    if (lua_getfield(W, LUA_REGISTRYINDEX, k_refs_key) != LUA_TTABLE) {
        lua_pop(W, 1);
        lua_newtable(W);
        lua_pushvalue(W, -1);
        lua_setfield(W, LUA_REGISTRYINDEX, k_refs_key);
        D.ref_mods.push_back(m);
    }
    lua_pushvalue(W, -2);
    int r = luaL_ref(W, -2);
    lua_pop(W, 1);
    return r;
}

// Hands out a new number per call, even for a value already shown. The numbers stay valid until
// stop_here clears D.vars.
int new_var(int kind, mod_record* m, lua_State* T, int level, int ref) {
    D.vars.push_back({kind, m, T, level, ref});
    return (int)D.vars.size();
}

// Tells the host's types by the identity of their metatable. The comparison is raw, so it runs no
// metamethod, and a name that was not registered gives nil, which equals no metatable. The stack
// is left as it was.
const char* qb_kind(lua_State* W, int idx) {
    static const char* const kinds[] = {"qb.vec", "qb.pair", "qb.struct", "qb.float", "qb.wstr", "qb.global", "qb.key"};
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
    // The call is protected: a __tostring that raises or returns something other than text makes
    // this return false, and describe goes on to its next form. In both cases one value is left on
    // the stack, which a single pop removes.
    if (luaL_getmetafield(W, idx, "__tostring") == LUA_TNIL) return false;
    if (!lua_iscfunction(W, -1)) {
        lua_pop(W, 1);
        return false;
    }
    lua_pushvalue(W, idx);
    bool ok = lua_pcall(W, 1, 1, 0) == LUA_OK && lua_type(W, -1) == LUA_TSTRING;
    if (ok) *out = lua_tostring(W, -1);
    lua_pop(W, 1);
    return ok;
}

// Walks the whole table, since the length operator would miss names and gaps. The cost grows with
// the table, and no metamethod is run.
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

// Takes at most 400 bytes of the string, so a value of 450 bytes is shown as its first 400
// followed by three dots. Only quotes, backslashes, line feeds and carriage returns are escaped.
std::string quoted(const char* s, size_t len) {
    std::string out = "\"";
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
    // The index is made absolute because the checks below push values, which would shift a
    // negative one. The stack is the same again on return.
    idx = lua_absindex(W, idx);
    *expands = false;
    *type = luaL_typename(W, idx);
    char buf[128];
    switch (lua_type(W, idx)) {
    case LUA_TNIL: *value = "nil"; return;
    case LUA_TBOOLEAN: *value = lua_toboolean(W, idx) ? "true" : "false"; return;
    case LUA_TNUMBER:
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
        lua_pushvalue(W, idx);
        // The > option takes the function off the stack, so the copy pushed above needs no pop.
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
    // The forms are tried in order: a host type with its own text, then a table with its entry
    // count, such as "table {3}", then other values with a host text, and last the type and
    // address. An empty table is not expandable.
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
    // Only a table with entries gets a reference. ref_value keeps it alive in Lua and new_var
    // gives it its number. The value stays on W, so the caller removes it.
    w.Int(expands ? new_var(VAR_VALUE, m, nullptr, 0, ref_value(m, W)) : 0);
}

void write_variable(json_writer& w, mod_record* m, lua_State* W, const std::string& name) {
    w.StartObject();
    w.Key("name");
    w.String(name.c_str());
    write_value(w, m, W, "value");
    w.EndObject();
}

// Sorting happens in C++ while the key itself stays in a Lua table under key_ref. That keeps its
// exact type, which a copy as text or double would lose.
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
    // lua_next runs before the size test, so when the limit of 2000 ends the loop, a key and a
    // value are still on the stack. The lua_settop after the loop clears them.
    while (lua_next(W, t) && items.size() < 2000) {
        lua_pop(W, 1);
        entry_order e{lua_type(W, -1) == LUA_TNUMBER, lua_tonumber(W, -1), "", 0};
        // Text is read only from keys that are strings. lua_tostring would turn a number key into
        // a string in place, and lua_next could not continue from that.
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
    // The keys 10, 2, "b" and "a" come out as [2], [10], a, b. Numbers are compared as numbers, so
    // 10 does not sort before 2.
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
            // req_set_variable parses this bracket form back into a number key, so the two must
            // change together.
            name = "[" + v + "]";
        }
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
        // C functions are left out, but the level stored is the true one on the stack, so a later
        // lua_getstack finds the same function.
        if (lua_getinfo(T, "S", &ar) && ar.what[0] != 'C') D.frames.push_back({m, T, level});
    }
}

// The frames of a mod in this stop: the stopped thread's, else those of its
// waiting coroutines (tasks).
void collect_frames(mod_record* m) {
    // Frames are only appended during a stop, so ids the editor already has stay valid while it
    // opens further mods.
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
            // A yielded coroutine has a stack at rest with a place to show. Finished or not yet
            // started ones have a different status and are passed over.
            if (T && lua_status(T) == LUA_YIELD) {
                // The set of threads is weak and would let a coroutine be collected while its
                // frames are listed. The reference goes into the refs table, so the table being
                // walked here does not change.
                lua_pushvalue(W, -1);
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

// Holds the game thread until the editor resumes. event_thread names the thread
// in the stopped event when no mod code is running (a pause).
void stop_here(lua_State* L, mod_record* m, const char* reason, int bp_id, const char* text,
               lua_State* running = nullptr, int event_thread = 0) {
    // Order matters here: an old step or pause is cancelled before the loop, because a step
    // request served in the loop sets the next one, and that must survive until the end of this
    // function.
    D.stopped = true;
    D.resume = false;
    D.stop_L = L;
    D.stop_W = running ? running : L;
    D.stop_mod = m;
    D.step_kind = STEP_NONE;
    D.pause_pending = false;
    // From here to the reset after the loop debug_clock returns a fixed time, so the stop does not
    // use up a mod's time limit.
    g_debug_stop_at = raw_now();
    D.epoch++;
    rapidjson::StringBuffer b;
    json_writer w(b);
    begin_event(w, "stopped");
    w.Key("reason");
    w.String(reason);
    // A pause has no mod, so the event takes the given thread number. If that is 0 too, the event
    // goes out without a threadId.
    int tid = m ? thread_of(m) : event_thread;
    if (tid) {
        w.Key("threadId");
        w.Int(tid);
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
    // Requests run here, on the held thread. continue, a step or detach ends the loop through
    // resume, and debug_shutdown ends it through quit. The short sleep keeps the wait from using a
    // full core.
    while (!D.resume && !D.quit.load()) {
        serve_requests();
        if (!D.resume) plat_sleep_ms(2);
    }
    g_debug_held += raw_now() - g_debug_stop_at;
    g_debug_stop_at = 0;
    D.epoch++;
    // This must come before stop_W and stop_mod are cleared: work_thread needs them to pick the
    // running thread of the stopped mod. Setting the field to nil lets Lua collect what the editor
    // had open.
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
    // A step request sets only the step's state. This call puts the line hook on that mod if it
    // had none, and takes it off a mod whose step has ended and that has no breakpoint.
    rehook_all();
}

// A hit condition: "N" or "==N", ">N", ">=N", "%N", N a whole number. false when
// it is none of these.
bool parse_hit_condition(const std::string& c, int* op, long* n) {
    // ">=3" gives the operator 'g' and 3, "%5" gives '%' and 5, and "3" gives '=' and 3. Spaces
    // are allowed around the number, but other text after it or a single "=" makes the condition
    // invalid. The number must be below 1000000000.
    const char* s = c.c_str();
    while (*s == ' ') s++;
    *op = '=';
    if (s[0] == '>' && s[1] == '=') *op = 'g', s += 2;
    else if (s[0] == '>') *op = '>', s++;
    else if (s[0] == '=' && s[1] == '=') s += 2;
    else if (s[0] == '%') *op = '%', s++;
    while (*s == ' ') s++;
    if (!isdigit((unsigned char)*s)) return false;
    char* end;
    *n = strtol(s, &end, 10);
    while (*end == ' ') end++;
    return *end == 0 && *n >= 0 && *n < 1000000000;
}

bool hit_condition_met(const std::string& c, int hits) {
    int op;
    long n;
    if (!parse_hit_condition(c, &op, &n)) return false;
    switch (op) {
    case 'g': return hits >= n;
    case '>': return hits > n;
    // "%3" is met at hits 3, 6, 9 and so on. "%0" passes the parser, so the test for n > 0 is
    // needed to avoid dividing by zero; it is then not met at all.
    case '%': return n > 0 && hits % n == 0;
    default: return hits == n;
    }
}

// A breakpoint's condition at the running frame. One that raises counts as
// false; the editor hears of it once (until the breakpoint is set again).
bool condition_met(lua_State* L, mod_record* m, breakpoint& b) {
    if (b.condition.empty()) return true;
    int top = lua_gettop(L);
    // Level 0 is the function whose line raised the hook. L serves both as the frame to look in
    // and as the stack for the result, and the lua_settop below restores it.
    bool ran = evaluate(L, L, 0, b.condition.c_str());
    bool yes = ran && lua_toboolean(L, -1);
    if (!ran && !b.error_reported) {
        b.error_reported = true;
        // The text is read only if evaluate left something above the old top; otherwise the top
        // value would be one of the mod's own.
        const char* err = lua_gettop(L) > top && lua_isstring(L, -1) ? lua_tostring(L, -1) : "error";
        char head[64];
        snprintf(head, sizeof head, "breakpoint condition at line %d ", b.line);
        send_output("stderr", head + ("'" + b.condition + "' raised (taken as false): " + err + "\n"), m,
                    b.chunk.c_str(), b.line);
    }
    lua_settop(L, top);
    return yes;
}

// A logpoint's message with each {expression} evaluated in the frame.
std::string log_point_text(lua_State* L, const std::string& msg) {
    std::string out;
    int top = lua_gettop(L);
    for (size_t i = 0; i < msg.size(); i++) {
        // With x = 5, "x is {x}" becomes "x is 5". A brace without a closing one is copied as it
        // stands.
        size_t close = msg[i] == '{' ? msg.find('}', i) : std::string::npos;
        if (close == std::string::npos) {
            out.push_back(msg[i]);
            continue;
        }
        std::string expr = msg.substr(i + 1, close - i - 1);
        bool ran = evaluate(L, L, 0, expr.c_str());
        if (lua_gettop(L) > top) {
            // Strings go in as they are, without the quotes that describe adds. Other values use
            // the editor's form, and a failed expression is shown as an error in its place while
            // the rest of the message goes on.
            if (ran && lua_type(L, -1) == LUA_TSTRING) {
                out += lua_tostring(L, -1);
            } else {
                std::string value, type;
                bool expands;
                describe(L, -1, &value, &type, &expands);
                out += ran ? value : "{error: " + value + "}";
            }
        }
        lua_settop(L, top);
        i = close;
    }
    return out;
}

void on_line(lua_State* L, lua_Debug* ar) {
    mod_record* m = mod_of_state(L);
    // Nothing stops before configurationDone, so the editor can finish sending its breakpoints
    // first. The test of D.stopped prevents a stop inside a stop.
    if (!D.attached || !D.configured || D.stopped || !m) return;
    if (D.step_kind != STEP_NONE && D.step_mod == m) {
        // Example with a step begun at depth 3: over stops at depth 3 or less, out at 2 or less,
        // and both ignore lines of other coroutines. Stepping in accepts the next line in any
        // thread of the mod.
        bool reached = D.step_kind == STEP_IN;
        if (!reached && L == D.step_L) {
            int d = stack_depth(L);
            reached = D.step_kind == STEP_OVER ? d <= D.step_depth : d < D.step_depth;
        }
        if (reached) {
            if (is_user_code(L, ar)) return stop_here(L, m, "step", 0, nullptr);
            D.step_kind = STEP_IN;  // left the mod's own code: the next line of it stops
        }
    }
    int line = ar->currentline;
    // The array ends at the highest line with a breakpoint, so the size test has to come before
    // the access.
    if (line <= 0 || (size_t)line >= D.bp_lines.size() || !D.bp_lines[(size_t)line]) return;
    if (!lua_getinfo(L, "S", ar)) return;
    std::string folder = folder_of(m);
    for (breakpoint& b : D.bps) {
        if (b.line != line || !same_text(b.chunk, ar->source)) continue;
        if (!b.folder.empty() && !same_text(b.folder, folder.c_str())) continue;
        // The order defines what a hit is: the condition has to hold first, then the hit is
        // counted, then the count is tested. "%2" together with "x > 0" stops at every second pass
        // with x above 0.
        if (!condition_met(L, m, b)) continue;
        b.hits++;
        if (!b.hit_condition.empty() && !hit_condition_met(b.hit_condition, b.hits)) continue;
        if (!b.log_message.empty()) {
            send_output("console", log_point_text(L, b.log_message) + "\n", m, b.chunk.c_str(), line);
            // A logpoint goes on with the loop, so an ordinary breakpoint on the same line can
            // still stop.
            continue;
        }
        // The function must return after the stop. Requests served meanwhile may have replaced
        // D.bps, and then b and the loop's position refer to memory that is gone.
        return stop_here(L, m, b.function ? "function breakpoint" : "breakpoint", b.id, nullptr);
    }
}

// One function has to serve both events, since a Lua thread has room for a single hook. Dropping
// the count branch would switch off the time limit for mods being debugged.
void debug_hook(lua_State* L, lua_Debug* ar) {
    if (ar->event == LUA_HOOKCOUNT) time_hook(L, ar);
    else if (ar->event == LUA_HOOKLINE) on_line(L, ar);
}

// ---- requests ---------------------------------------------------------------------

const json_value* member(const json_value* o, const char* name) {
    // Accepts a null or a value that is no object and returns null for it, so calls can be nested
    // without tests: a missing "source" makes str_member(member(args, "source"), "path") null.
    if (!o || !o->IsObject()) return nullptr;
    auto it = o->FindMember(name);
    return it == o->MemberEnd() ? nullptr : &it->value;
}

int int_member(const json_value* o, const char* name, int def) {
    const json_value* v = member(o, name);
    return v && v->IsInt() ? v->GetInt() : def;
}

// The text belongs to the parsed request and lives as long as the document in handle. What must
// last longer is copied.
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
    // The text must be longer than the prefix, so the root folder itself does not count as
    // something inside it.
    return s.size() > prefix.size() && strncasecmp(s.c_str(), prefix.c_str(), prefix.size()) == 0;
}

std::string slashes(std::string s) {
    // With one kind of slash and none at the end, the prefixes built below end in exactly one
    // slash, which keeps /mods from matching /mods2.
    std::replace(s.begin(), s.end(), '\\', '/');
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// A source path (absolute, or relative to the mods root) as mod folder and chunk
// name; an error text when it lies outside the mods and the built-in libraries.
const char* resolve_source(const char* path, std::string* folder, std::string* chunk) {
    // With /game/mods as root, /game/mods/foo/scripts/main.lua gives the folder foo and the chunk
    // "@scripts/main.lua", the form Lua reports as source. on_line compares against that form.
    bool is_absolute = path[0] == '/' || path[0] == '\\' || (path[0] && path[1] == ':');
    std::string p = slashes(is_absolute ? absolute(path) : std::string(path));
    std::string lib = slashes(absolute(plat_join(g_modapi.plugin_dir, "zqvg_mod_modapi_lib"))) + "/";
    std::string root = slashes(absolute(g_modapi.mods_root)) + "/";
    std::string given_root = slashes(g_modapi.mods_root) + "/";
    // absolute returns a path unchanged if it cannot resolve it, so the path may still begin with
    // the root as configured. It is then rewritten to the resolved root for the tests below.
    if (starts_with_ci(p, given_root)) p = root + p.substr(given_root.size());
    if (starts_with_ci(p, lib)) {
        folder->clear();
        *chunk = "@lib/" + p.substr(lib.size());
        return nullptr;
    }
    if (starts_with_ci(p, root)) p = p.substr(root.size());
    else if (is_absolute) return "not under the mods root";
    while (p.compare(0, 2, "./") == 0) p = p.substr(2);
    size_t slash = p.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == p.size()) return "not a file of a mod folder";
    *folder = p.substr(0, slash);
    *chunk = "@" + p.substr(slash + 1);
    return nullptr;
}

typedef const char* (*request_fn)(const json_value* args, json_writer& w);

// A condition compiles as an expression; else the reason.
bool expression_compiles(const std::string& expr, std::string* why) {
    // Uses a fresh Lua state so that no mod's state is touched. The code is compiled and not run,
    // so an unknown name is accepted here. If no state can be made, the condition counts as valid
    // and an error would appear when it is evaluated.
    lua_State* C = luaL_newstate();
    if (!C) return true;
    std::string code = "return " + expr;
    bool ok = luaL_loadbufferx(C, code.c_str(), code.size(), "=(condition)", "t") == LUA_OK;
    if (!ok) *why = lua_tostring(C, -1) ? lua_tostring(C, -1) : "does not compile";
    lua_close(C);
    return ok;
}

// One breakpoint entry of a setBreakpoints reply.
void write_breakpoint(json_writer& w, int id, bool verified, int line, const std::string& message) {
    w.StartObject();
    w.Key("id");
    w.Int(id);
    w.Key("verified");
    w.Bool(verified);
    w.Key("line");
    w.Int(line);
    if (!message.empty()) {
        w.Key("message");
        w.String(message.c_str());
    }
    w.EndObject();
}

// Checks one requested line breakpoint against the file's lines with code; a
// line without code moves to the next one that has some. Empty when it is set.
std::string place_breakpoint(breakpoint* b, const std::vector<uint8_t>& lines, std::string* note) {
    int last = (int)lines.size() - 1;
    if (b->line <= 0) return "bad line";
    if (b->line > last)
        return "line " + std::to_string(b->line) + " is past the end of the file (" + std::to_string(last) + " lines)";
    int at = b->line;
    while (at <= last && !lines[(size_t)at]) at++;
    if (at > last) return "no code at or after line " + std::to_string(b->line);
    if (at != b->line) {
        *note = "moved from line " + std::to_string(b->line) + " to line " + std::to_string(at) +
                ", the next line with code";
        b->line = at;
    }
    std::string why;
    if (!b->condition.empty() && !expression_compiles(b->condition, &why)) return "condition does not compile: " + why;
    int op;
    long n;
    if (!b->hit_condition.empty() && !parse_hit_condition(b->hit_condition, &op, &n))
        return "hit condition '" + b->hit_condition + "' is not a count (N, ==N, >N, >=N or %N)";
    return "";
}

const char* req_set_breakpoints(const json_value* args, json_writer& w) {
    const char* path = str_member(member(args, "source"), "path");
    if (!path) return "setBreakpoints needs source.path";
    std::string folder, chunk;
    const char* err = resolve_source(path, &folder, &chunk);
    std::string key_folder = folder, key_chunk = chunk;
    if (!err) {
        // The request carries the full list for one file, so the old entries of that file go
        // first. Function breakpoints are kept, as another request manages those.
        D.bps.erase(std::remove_if(D.bps.begin(), D.bps.end(),
                                   [&](const breakpoint& b) {
                                       return !b.function && same_text(b.folder, key_folder.c_str()) &&
                                              same_text(b.chunk, key_chunk.c_str());
                                   }),
                    D.bps.end());
    }
    bool mod_found = folder.empty();
    for (int i = 0; i < g_modapi.mod_count && !mod_found; i++)
        mod_found = g_modapi.mods[i]->L && same_text(folder_of(g_modapi.mods[i]), folder.c_str());
    std::string text;
    if (!err && plat_read_file(source_file(folder, chunk).c_str(), &text) != 0) err = "no such file";
    std::vector<uint8_t> lines = code_lines(text);
    w.Key("breakpoints");
    w.StartArray();
    const json_value* list = member(args, "breakpoints");
    if (list && list->IsArray()) {
        for (const json_value& v : list->GetArray()) {
            // An id is used up even for an entry that is refused, because each entry of the reply
            // carries one. The reply must keep the order of the request.
            breakpoint b{++D.next_bp_id, folder, chunk, int_member(&v, "line", 0), "", "", "", 0, false, false};
            if (const char* c = str_member(&v, "condition")) b.condition = c;
            if (const char* c = str_member(&v, "hitCondition")) b.hit_condition = c;
            if (const char* c = str_member(&v, "logMessage")) b.log_message = c;
            // A bad path or unreadable file does not fail the request. The reason is put on each
            // breakpoint, where the editor can show it beside the line.
            std::string note, why = err ? err : place_breakpoint(&b, lines, &note);
            if (why.empty() && !mod_found) why = "no loaded mod in this folder";
            // A breakpoint in a mod that is not loaded is reported as unverified but kept. When
            // the mod is loaded, debug_state_ready finds it through wants_hook and sets the hook.
            if (why.empty() || why == "no loaded mod in this folder") D.bps.push_back(b);
            write_breakpoint(w, b.id, why.empty(), b.line, why.empty() ? note : why);
        }
    }
    w.EndArray();
    rebuild_lines();
    rehook_all();
    return nullptr;
}

// The value at a dotted name ("greet", "util.double") pushed on W: its first
// part is a local or upvalue of the frame (T, level) when T is given, else a
// global of the mod; members are read raw, so no metamethod runs. false (nothing
// pushed) when a part is missing.
bool name_path(lua_State* W, lua_State* T, int level, const std::string& name) {
    if (!lua_checkstack(W, 4)) return false;
    // For "util.double", first is "util" and the loop below reads "double" from it. A dot and a
    // colon are treated alike.
    size_t dot = name.find_first_of(".:");
    std::string first = name.substr(0, dot);
    lua_Debug ar;
    int i = 0;
    if (T && lua_getstack(T, level, &ar) && lua_checkstack(T, 2) && (i = find_local(T, &ar, first.c_str())) != 0) {
        lua_getlocal(T, &ar, i);
        // T and W can be the same thread. The value is then already in place, and it must not be
        // moved.
        if (T != W) lua_xmove(T, W, 1);
    } else if (T && lua_getstack(T, level, &ar) && (i = find_upvalue(T, &ar, first.c_str())) != 0 &&
               lua_getinfo(T, "f", &ar)) {
        lua_getupvalue(T, -1, i);
        lua_remove(T, -2);
        if (T != W) lua_xmove(T, W, 1);
    } else {
        lua_rawgeti(W, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        lua_pushlstring(W, first.data(), first.size());
        lua_rawget(W, -2);
        lua_remove(W, -2);
    }
    while (dot != std::string::npos) {
        size_t at = dot + 1;
        dot = name.find_first_of(".:", at);
        std::string part = name.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (part.empty() || lua_type(W, -1) != LUA_TTABLE) break;
        lua_pushlstring(W, part.data(), part.size());
        lua_rawget(W, -2);
        // Drops the table under the member just read, so W holds a single new value however long
        // the name is.
        lua_remove(W, -2);
    }
    if (lua_isnil(W, -1) || dot != std::string::npos) {
        lua_pop(W, 1);
        return false;
    }
    return true;
}

// Function breakpoints stop at the first line of a mod's global function; the
// set replaces the previous one.
const char* req_set_function_breakpoints(const json_value* args, json_writer& w) {
    // Only function breakpoints are replaced; those set by file and line stay.
    D.bps.erase(std::remove_if(D.bps.begin(), D.bps.end(), [](const breakpoint& b) { return b.function; }),
                D.bps.end());
    w.Key("breakpoints");
    w.StartArray();
    const json_value* list = member(args, "breakpoints");
    if (list && list->IsArray()) {
        for (const json_value& v : list->GetArray()) {
            const char* name = str_member(&v, "name");
            int first_id = 0, first_line = 0;
            std::string why = name ? "" : "a function breakpoint needs a name";
            for (int i = 0; name && i < g_modapi.mod_count; i++) {
                mod_record* m = g_modapi.mods[i];
                if (!m->L) continue;
                lua_State* W = work_thread(m);
                int top = lua_gettop(W);
                lua_Debug ar;
                // With ">SL" lua_getinfo takes the function off the stack and pushes a table whose
                // keys are the lines that have code. The table test matters because a function
                // without line information gives nil.
                if (name_path(W, nullptr, 0, name) && lua_type(W, -1) == LUA_TFUNCTION && !lua_iscfunction(W, -1) &&
                    lua_getinfo(W, ">SL", &ar) && lua_type(W, -1) == LUA_TTABLE) {
                    int line = 0;
                    lua_pushnil(W);
                    while (lua_next(W, -2)) {
                        lua_pop(W, 1);
                        int l = (int)lua_tointeger(W, -1);
                        // Finds the smallest key, as a table walk has no order. For a function
                        // whose lines with code are 12, 13 and 15 the breakpoint goes on 12.
                        if (l > 0 && (line == 0 || l < line)) line = l;
                    }
                    if (line > 0) {
                        breakpoint b{++D.next_bp_id, folder_of(m), ar.source, line, "", "", "", 0, true, false};
                        if (const char* c = str_member(&v, "condition")) b.condition = c;
                        if (const char* c = str_member(&v, "hitCondition")) b.hit_condition = c;
                        D.bps.push_back(b);
                        // One name can match a global function in several mods and then sets a
                        // breakpoint in each. The reply has room for one entry per name, so it
                        // reports the first.
                        if (!first_id) first_id = b.id, first_line = line;
                    }
                }
                lua_settop(W, top);
            }
            if (why.empty() && !first_id) why = std::string("no loaded mod has a global Lua function ") + name;
            write_breakpoint(w, first_id ? first_id : ++D.next_bp_id, first_id != 0, first_line, why);
        }
    }
    w.EndArray();
    rebuild_lines();
    rehook_all();
    return nullptr;
}

const char* req_set_exceptions(const json_value* args, json_writer&) {
    // The list replaces the previous one, so a request without the "error" filter switches stops
    // on errors off.
    D.exceptions = false;
    const json_value* f = member(args, "filters");
    if (f && f->IsArray())
        for (const json_value& v : f->GetArray())
            if (v.IsString() && strcmp(v.GetString(), "error") == 0) D.exceptions = true;
    return nullptr;
}

const char* req_configuration_done(const json_value*, json_writer&) {
    D.configured = true;
    return nullptr;
}

const char* req_threads(const json_value*, json_writer& w) {
    w.Key("threads");
    w.StartArray();
    // A mod with a Lua state is shown as one thread. Its coroutines do not appear here; their
    // frames are listed under the mod's stack.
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
    // Has to run before D.frames is read, because frames are gathered only when the editor first
    // asks for that mod.
    collect_frames(m);
    int start = std::max(0, int_member(args, "startFrame", 0));
    int levels = int_member(args, "levels", 0);
    int total = 0, listed = 0;
    w.Key("stackFrames");
    w.StartArray();
    for (size_t i = 0; i < D.frames.size(); i++) {
        const frame_rec& f = D.frames[i];
        if (f.m != m) continue;
        // total counts the frames outside the window too. With 5 frames, startFrame 1 and levels
        // 2, the second and third are written and totalFrames is 5. A levels value of 0 means no
        // limit.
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
        // The id is the place in D.frames, not in this reply, since the list holds the frames of
        // several mods and frame_of looks ids up there.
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
            // A frame without a file is listed so that the call chain stays complete, but the
            // editor is told to show it as less important.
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

// Returns null while the game runs or for an unknown id. The pointer leads into D.frames, so it
// must not be kept across collect_frames or the end of the stop.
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
        // Reads nothing from the frame yet: three references are recorded, and req_variables
        // fetches the contents if the editor opens them.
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
    // A copy is needed, not a reference: writing a table value calls new_var, which may enlarge
    // D.vars and move its elements.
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
                if (v.T != W) lua_xmove(v.T, W, 1);
                // Lua gives temporaries and internal loop values names in parentheses. They are
                // not variables of the source and are left out.
                if (n[0] != '(') write_variable(w, m, W, n);
                lua_settop(W, top);
            }
        } else if (lua_getinfo(v.T, "f", &ar)) {
            if (v.T != W) lua_xmove(v.T, W, 1);
            int fn = lua_gettop(W);
            for (int i = 1;; i++) {
                const char* n = lua_getupvalue(W, fn, i);
                if (!n) break;
                // _ENV would repeat the globals, which have a scope of their own. An upvalue
                // without a name is shown as "?".
                if (strcmp(n, "_ENV") != 0) write_variable(w, m, W, n[0] ? n : "?");
                lua_settop(W, fn);
            }
        }
    } else if (v.kind == VAR_GLOBALS) {
        lua_rawgeti(W, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        write_members(w, m, W);
    } else if (v.kind == VAR_VALUE && lua_getfield(W, LUA_REGISTRYINDEX, k_refs_key) == LUA_TTABLE) {
        lua_rawgeti(W, -1, v.ref);
        // The type is checked again, so a reference that does not lead to a table yields an empty
        // list and not an access to a wrong value.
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
    // Static because the function returns a pointer to the text, and handle reads it after this
    // function has ended. The next failure overwrites it.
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
    // Does not return to the game directly: the loop in stop_here sees the flag after
    // serve_requests has emptied the queue.
    D.resume = true;
    w.Key("allThreadsContinued");
    w.Bool(true);
    return nullptr;
}

const char* start_step(const json_value* args, int kind) {
    mod_record* m = mod_of_thread(int_member(args, "threadId", 0));
    if (!m) return "no such thread";
    D.resume = true;
    // A depth can be measured only for the mod whose thread is stopped. This runs inside the stop
    // loop, so the values set here are still there when the game goes on.
    if (D.stopped && D.stop_mod == m && D.stop_L) {
        D.step_L = D.stop_L;
        D.step_depth = stack_depth(D.stop_L);
    } else {
        kind = STEP_IN;  // nothing of this mod runs now: its next line stops
        D.step_L = nullptr;
    }
    D.step_kind = kind;
    D.step_mod = m;
    return nullptr;
}

const char* req_next(const json_value* a, json_writer&) { return start_step(a, STEP_OVER); }
const char* req_step_in(const json_value* a, json_writer&) { return start_step(a, STEP_IN); }
const char* req_step_out(const json_value* a, json_writer&) { return start_step(a, STEP_OUT); }

const char* req_pause(const json_value* args, json_writer&) {
    // Takes effect in debug_frame, between runs of mod code, so a pause shows waiting coroutines
    // and no running function. While already stopped the request leaves no pause behind.
    if (!D.stopped) D.pause_pending = true;
    D.pause_thread = int_member(args, "threadId", 0);
    return nullptr;
}

// The thread a pause names: the one the editor asked for, else the first mod's.
int pause_thread() {
    if (mod_of_thread(D.pause_thread)) return D.pause_thread;
    for (int i = 0; i < g_modapi.mod_count; i++)
        if (g_modapi.mods[i]->L) return thread_of(g_modapi.mods[i]);
    return 0;
}

// setVariable: the value expression is evaluated in the variable's frame (or in
// the mod's globals) and stored under the name.
const char* req_set_variable(const json_value* args, json_writer& w) {
    int id = int_member(args, "variablesReference", 0);
    const char* name = str_member(args, "name");
    const char* value = str_member(args, "value");
    if (!name || !value) return "setVariable needs a name and a value";
    if (!D.stopped || id < 1 || id > (int)D.vars.size()) return "no such variables";
    var_rec v = D.vars[(size_t)id - 1];
    lua_State* W = work_thread(v.m);
    if (!v.m->L || !lua_checkstack(W, 8)) return "the mod is gone";
    int top = lua_gettop(W);
    static std::string error;
    // For a member of a table or a global there is no frame to look in, so names in the value are
    // taken from the mod's globals.
    if (!evaluate(W, v.kind == VAR_LOCALS || v.kind == VAR_UPVALUES ? v.T : nullptr, v.level, value)) {
        error = lua_tostring(W, -1) ? lua_tostring(W, -1) : "error";
        lua_settop(W, top);
        return error.c_str();
    }
    int val = lua_gettop(W);
    const char* fail = nullptr;
    lua_Debug ar;
    if (v.kind == VAR_LOCALS || v.kind == VAR_UPVALUES) {
        if (!lua_getstack(v.T, v.level, &ar)) {
            fail = "the frame is gone";
        } else if (v.kind == VAR_LOCALS) {
            int i = find_local(v.T, &ar, name);
            if (!i) fail = "no such local";
            else {
                lua_pushvalue(W, val);
                // lua_setlocal pops the value from the thread that owns the frame, so it is moved
                // there unless that is already the working thread.
                if (v.T != W) lua_xmove(W, v.T, 1);
                lua_setlocal(v.T, &ar, i);
            }
        } else {
            int i = find_upvalue(v.T, &ar, name);
            if (!i || !lua_getinfo(v.T, "f", &ar)) fail = "no such upvalue";
            else {
                if (v.T != W) lua_xmove(v.T, W, 1);
                lua_pushvalue(W, val);
                lua_setupvalue(W, -2, i);
            }
        }
    } else {
        // Both ways should leave the table to change on top of W. The type test after it covers a
        // missing refs table as well as a reference to something else.
        if (v.kind == VAR_GLOBALS) lua_rawgeti(W, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        else if (lua_getfield(W, LUA_REGISTRYINDEX, k_refs_key) == LUA_TTABLE) lua_rawgeti(W, -1, v.ref);
        if (lua_type(W, -1) != LUA_TTABLE) {
            fail = "not a table";
        } else {
            // member names as variables shows them: plain names, [number]
            char* end = nullptr;
            // "[3]" becomes the integer key 3 and "[0.5]" the number 0.5. A name that does not
            // read as a number up to the closing bracket is used as a string key.
            double num = name[0] == '[' ? strtod(name + 1, &end) : 0;
            if (end && *end == ']' && end[1] == 0) {
                if (num == (double)(lua_Integer)num) lua_pushinteger(W, (lua_Integer)num);
                else lua_pushnumber(W, num);
            } else {
                lua_pushstring(W, name);
            }
            lua_pushvalue(W, val);
            // A raw write changes the table itself, without running a __newindex.
            lua_rawset(W, -3);
        }
    }
    if (!fail) {
        lua_pushvalue(W, val);
        write_value(w, v.m, W, "value");
    }
    lua_settop(W, top);
    return fail;
}

void add_source(mod_record* m, const std::string& chunk) {
    // The same chunk can be reported by require and by the mod's script list, so duplicates are
    // dropped here.
    for (const source_rec& r : D.sources)
        if (r.m == m && r.chunk == chunk) return;
    D.sources.push_back({m, chunk});
}

const char* req_loaded_sources(const json_value*, json_writer& w) {
    for (int i = 0; i < g_modapi.mod_count; i++) {
        mod_record* m = g_modapi.mods[i];
        if (m->L && m->scripts)
            for (const char* p = m->scripts; *p; p += strlen(p) + 1) add_source(m, std::string("@") + p);
    }
    w.Key("sources");
    w.StartArray();
    for (const source_rec& r : D.sources) {
        // Entries of a mod without a state stay in D.sources but are not sent, and neither are
        // host chunks, which have no path.
        std::string path = r.m->L ? chunk_path(r.m, r.chunk.c_str()) : std::string();
        if (!path.empty()) write_source(w, path);
    }
    w.EndArray();
    return nullptr;
}

void add_names_of_table(lua_State* W, std::vector<std::string>* out) {
    if (lua_type(W, -1) != LUA_TTABLE) return;
    lua_pushnil(W);
    while (lua_next(W, -2) && out->size() < 4000) {
        lua_pop(W, 1);
        // Only string keys can be typed after a dot, so others are skipped. The type test also
        // keeps lua_tostring from changing a number key during the walk.
        if (lua_type(W, -1) == LUA_TSTRING) out->push_back(lua_tostring(W, -1));
    }
}

// completions for the debug console: the names visible in the frame (or the
// mod's globals), or the members of a dotted name's table. Nothing is run.
const char* req_completions(const json_value* args, json_writer& w) {
    const char* text = str_member(args, "text");
    if (!text) return "completions needs text";
    std::string t = text;
    // The column counts from 1. For "print(util.do" with column 14 the whole text is used: the
    // chain is "util.do", base is "util", word is "do", and a match replaces 2 characters from
    // offset 14 - 1 - 2 = 11. A column outside the text means its end.
    int column = int_member(args, "column", (int)t.size() + 1);
    if (column < 1 || column - 1 > (int)t.size()) column = (int)t.size() + 1;
    t.resize((size_t)column - 1);
    size_t from = t.size();
    while (from > 0 &&
           (isalnum((unsigned char)t[from - 1]) || t[from - 1] == '_' || t[from - 1] == '.' || t[from - 1] == ':'))
        from--;
    std::string chain = t.substr(from);
    size_t cut = chain.find_last_of(".:");
    std::string base = cut == std::string::npos ? "" : chain.substr(0, cut);
    std::string word = cut == std::string::npos ? chain : chain.substr(cut + 1);
    const frame_rec* f = frame_of(args);
    mod_record* m = f ? f->m : nullptr;
    // Without a frame, as when the game runs, the first loaded mod supplies the names.
    for (int i = 0; !m && i < g_modapi.mod_count; i++)
        if (g_modapi.mods[i]->L) m = g_modapi.mods[i];
    w.Key("targets");
    w.StartArray();
    if (m && m->L) {
        lua_State* W = work_thread(m);
        if (lua_checkstack(W, 8)) {
            int top = lua_gettop(W);
            std::vector<std::string> names;
            lua_Debug ar;
            if (base.empty()) {
                if (f && lua_getstack(f->T, f->level, &ar)) {
                    for (int i = 1; lua_checkstack(f->T, 1); i++) {
                        const char* n = lua_getlocal(f->T, &ar, i);
                        if (!n) break;
                        lua_pop(f->T, 1);
                        if (n[0] != '(') names.push_back(n);
                    }
                    if (lua_getinfo(f->T, "f", &ar)) {
                        for (int i = 1;; i++) {
                            const char* n = lua_getupvalue(f->T, -1, i);
                            if (!n) break;
                            lua_pop(f->T, 1);
                            if (n[0] && strcmp(n, "_ENV") != 0) names.push_back(n);
                        }
                        lua_pop(f->T, 1);
                    }
                }
                lua_rawgeti(W, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
                add_names_of_table(W, &names);
            } else if (name_path(W, f ? f->T : nullptr, f ? f->level : 0, base)) {
                add_names_of_table(W, &names);
                // Adds the names of a metatable's __index table, where methods of objects usually
                // are. Only this one level is followed, and an __index function is not called.
                if (lua_getmetatable(W, -1) && lua_getfield(W, -1, "__index") == LUA_TTABLE)
                    add_names_of_table(W, &names);
            }
            lua_settop(W, top);
            // A name can come from a local, an upvalue and a global at once. unique removes
            // neighbours only, so the list must be sorted first.
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
            for (const std::string& n : names) {
                if (n.compare(0, word.size(), word) != 0) continue;
                w.StartObject();
                w.Key("label");
                w.String(n.c_str());
                w.Key("start");
                w.Int((int)(t.size() - word.size()));
                w.Key("length");
                w.Int((int)word.size());
                w.EndObject();
            }
        }
    }
    w.EndArray();
    return nullptr;
}

void detach() {
    // Must come before rehook_all: with attached false, wants_hook refuses every mod and the line
    // hooks are taken off. Setting resume frees a game thread that the departed client left
    // stopped.
    D.attached = false;
    D.configured = false;
    D.bps.clear();
    D.bp_lines.clear();
    D.exceptions = false;
    D.pause_pending = false;
    D.step_kind = STEP_NONE;
    D.resume = true;
    rehook_all();
}

// Empty because the reply has to be queued before the connection closes. handle does the real work
// after sending it.
const char* req_disconnect(const json_value*, json_writer&) { return nullptr; }

const struct {
    const char* name;
    request_fn fn;
} k_requests[] = {
    {"setBreakpoints", req_set_breakpoints},
    {"setExceptionBreakpoints", req_set_exceptions},
    {"configurationDone", req_configuration_done},
    {"setFunctionBreakpoints", req_set_function_breakpoints},
    {"setVariable", req_set_variable},
    {"loadedSources", req_loaded_sources},
    {"completions", req_completions},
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
    // Stays in place if no name matches. A handler that is found replaces it with its own result,
    // where null means success.
    const char* err = "unknown command";
    for (const auto& r : k_requests)
        if (command && strcmp(command, r.name) == 0) err = r.fn(args, bw);
    bw.EndObject();
    std::string out = debug_response(seq, command, err, std::string(body.GetString(), body.GetSize()));
    debug_server_send(out);
    if (command && strcmp(command, "disconnect") == 0) {
        // The reply is already queued at this point, so the server can send it before it closes.
        debug_server_close_after_send();
        detach();
    }
}

void serve_requests() {
    // A lost client is handled before a new one is accepted. If one left and another came since
    // the last call, the old breakpoints and steps are gone before the new session begins.
    if (debug_server_take_lost()) detach();
    if (!D.attached && debug_server_attached()) {
        D.attached = true;
        D.configured = false;
    }
    std::string body;
    while (debug_server_take(&body)) handle(body);
}

int coroutine_made(lua_State* L, bool wrapped) {
    // Upvalue 1 is the original create or wrap. It is put under the arguments and called with
    // them, so results and errors are those of the original.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    int thread_at = lua_gettop(L);
    // wrap returns a function, not a thread. The thread is that function's first upvalue; if there
    // is none, the function is returned without being recorded.
    if (wrapped && !lua_getupvalue(L, -1, 1)) return 1;
    if (wrapped) thread_at = lua_gettop(L);
    if (lua_type(L, thread_at) == LUA_TTHREAD && lua_getfield(L, LUA_REGISTRYINDEX, k_threads_key) == LUA_TTABLE) {
        lua_pushvalue(L, thread_at);
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
    }
    // Removes what the recording left on the stack. For wrap the cut is one lower, so the function
    // and not its thread is on top as the result.
    lua_settop(L, wrapped ? thread_at - 1 : thread_at);
    return 1;
}

bool exception_stops(mod_record* m) {
    // over_time excludes a mod that the time limit is ending, so the debugger does not hold the
    // game for that error.
    return g_debug_on && D.attached && D.configured && D.exceptions && !D.stopped && m && !m->over_time;
}

// The prelude's resume of a task: a task that fails stops with the task's own
// frames, before the prelude reports the error.
int debug_resume(lua_State* L) {
    // Read before the original function is inserted, because that shifts the arguments and the
    // call consumes them.
    lua_State* co = lua_tothread(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    mod_record* m = mod_of_state(L);
    // After the call the stack holds just the results, with the success flag first. A coroutine
    // that merely could not be resumed has status OK or YIELD; an error status means it died by an
    // error and its frames can still be shown.
    if (!co || lua_toboolean(L, 1) || !exception_stops(m) || lua_status(co) == LUA_OK || lua_status(co) == LUA_YIELD)
        return lua_gettop(L);
    lua_Debug ar;
    // Level 0 is this function and level 1 its caller. A mod that calls coroutine.resume itself
    // deals with the failure itself, so only a resume from the prelude stops.
    if (lua_getstack(L, 1, &ar) && lua_getinfo(L, "S", &ar) && strcmp(ar.source, "@modapi/prelude.lua") == 0) {
        std::string text = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "error (not a string)";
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
    // Values below 10 ms, negative ones included, are raised to 10.
    if (attach_ms < 10) attach_ms = 10;
    D.bps.clear();
    D.bp_lines.clear();
    D.hooked.clear();
    D.thread_names.clear();
    D.attached = D.exceptions = D.pause_pending = D.stopped = false;
    D.step_kind = STEP_NONE;
    // debug_shutdown sets it to true, and stop_here would then leave its loop at once, so a new
    // start has to clear it.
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
        // Waits up to 50 times 2 ms, about 100 ms, for the client to go, so an editor that does
        // not answer cannot hold up the end of the game for long.
        for (int i = 0; i < 50 && debug_server_attached(); i++) plat_sleep_ms(2);
    }
    plat_sleep_ms(20);  // the server thread sends the last event
    debug_server_stop();
    g_debug_on = false;
}

void debug_frame() {
    if (!g_debug_on) return;
    serve_requests();
    // Tested after the requests, so a pause that arrives in this frame stops in this frame. No mod
    // code is running, so no Lua thread or mod is passed.
    if (D.pause_pending && D.attached && D.configured)
        stop_here(nullptr, nullptr, "pause", 0, nullptr, nullptr, pause_thread());
}

void debug_state_ready(mod_record* m, lua_State* L) {
    if (!g_debug_on) return;
    auto at = std::find(D.hooked.begin(), D.hooked.end(), m);
    // The entry describes the hooks of the earlier state. If it stayed, rehook_all would take the
    // new state for hooked and leave it without a line hook.
    if (at != D.hooked.end()) D.hooked.erase(at);  // a new state in a reused record
    D.sources.erase(std::remove_if(D.sources.begin(), D.sources.end(), [m](const source_rec& r) { return r.m == m; }),
                    D.sources.end());
    // The keys are weak, so the set does not keep a finished coroutine alive. It gets only those
    // made through the wrapped functions below, so this must run before the mod's own code.
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, k_threads_key);
    if (lua_getglobal(L, "coroutine") == LUA_TTABLE) {
        // The original goes in as upvalue 1 of the replacement, which is where coroutine_made and
        // debug_resume look for it.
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
    if (wants_hook(m)) {
        // Works only if the time limit's hook is already on L, because set_thread_hook leaves a
        // thread without it unchanged.
        set_thread_hook(L, true);
        D.hooked.push_back(m);
    }
}

void debug_rehook(mod_record* m, lua_State* L) {
    // Without this a mod with breakpoints would lose its line hook whenever the time limit sets
    // its own, while D.hooked still listed it.
    if (g_debug_on && is_hooked(m)) set_thread_hook(L, true);
}

void debug_mod_error(lua_State* L, int msg_index, int handler_index) {
    mod_record* m = mod_of_state(L);
    // Runs inside the message handler, before Lua unwinds the stack, so the frames that led to the
    // error are still there to be shown.
    if (!exception_stops(m) || !lua_checkstack(L, 2)) return;
    if (handler_index) {
        lua_Debug ar;
        lua_pushvalue(L, handler_index);
        // A handler from another chunk means that the mod catches this error itself, and the
        // debugger lets it pass.
        if (!lua_getinfo(L, ">S", &ar) || strcmp(ar.source, "@modapi/prelude.lua") != 0) return;
    }
    const char* msg = lua_type(L, msg_index) == LUA_TSTRING ? lua_tostring(L, msg_index) : "error (not a string)";
    std::string text = msg;
    stop_here(L, m, "exception", 0, text.c_str());
}

void debug_output(int level, const mod_record* m, const char* file, int line, const char* msg) {
    if (!g_debug_on || !debug_server_attached()) return;
    std::string text = std::string("[") + (m ? m->id : "-") + "] " + msg + "\n";
    // Adds the @ that chunk_path expects in front of file names. Without a file the chunk is
    // empty, and the line goes out without a link.
    std::string chunk = file ? std::string("@") + file : std::string();
    send_output(level == PS3MOD_LOG_ERROR ? "stderr" : "console", text, m, chunk.c_str(), line);
}

uint64_t debug_stop_epoch() { return D.epoch.load(); }

void debug_source_loaded(mod_record* m, const char* chunk) {
    // The @ makes the name equal to those req_loaded_sources builds from the script list, so
    // add_source recognises duplicates.
    if (g_debug_on && m) add_source(m, std::string("@") + chunk);
}
