// test_runner.cpp - a mod's tests (<mod>/tests/*.lua) run in its own state after it loaded,
// when the ini key `test` selects the mods ("*" or one id); the results go out through the
// service "zqvg.modapi.test" (qvhost test reads them).
#include "modapi.h"
#include "modtest.h"

#include "platform/platform.h"

#include <lua.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// Runs the tests of the selected mods inside their own Lua states and keeps the results for a
// service to read. test_runner_init queues start_job, which waits for the mods to start and then
// hands each selected mod the embedded Lua runner, four C functions and its test files. The runner
// reports back through those functions, which find the mod's open entry in g_test. A run stays
// open until l_done closes it, so it may outlast the call that started it. Readers poll
// svc_finished and fetch records by index.
extern "C" const char modapi_test_lua[];
extern "C" const size_t modapi_test_lua_len;

#ifdef _WIN32
#define SEP '\\'
#else
#define SEP '/'
#endif

struct test_run {
    std::string mod, file;  // the file now running ("" between files)
    // Set by l_done, or by start_mod when the runner could not start.
    bool done;
};

static struct {
    std::string select;  // "" off, "*" every mod, else one mod id
    bool begun;          // the runs were started
    std::vector<test_run> runs;
    std::vector<zqvg_modtest_record> records;
    int32_t passed, failed;
} g_test;

// Finished runs are skipped, so anything a mod reports after l_done finds no run and is dropped.
static test_run* run_of(const mod_record* m) {
    for (test_run& r : g_test.runs)
        if (!r.done && r.mod == m->id) return &r;
    return nullptr;
}

static void add_record(const char* mod, const std::string& file, int line, bool ok, const char* msg) {
    zqvg_modtest_record r;
    // Zeroed because svc_record copies the whole struct out, including the bytes behind each text.
    // Texts that are too long are cut to their field.
    memset(&r, 0, sizeof r);
    snprintf(r.mod, sizeof r.mod, "%s", mod);
    snprintf(r.file, sizeof r.file, "%s", file.c_str());
    r.line = line;
    r.ok = ok ? 1 : 0;
    snprintf(r.message, sizeof r.message, "%s", msg ? msg : "");
    g_test.records.push_back(r);
    if (ok) g_test.passed++;
    else g_test.failed++;
}

// "chunk:line:" opening text (a Lua position); false when there is none.
static bool split_position(const char* s, std::string* chunk, int* line, const char** rest) {
    for (const char* p = s; *p && *p != '\n'; p++) {
        if (*p != ':' || !isdigit((unsigned char)p[1])) continue;
        char* end = nullptr;
        long n = strtol(p + 1, &end, 10);
        // The digits must run up to a colon or the end of the text, so "a:1b" is not a position.
        if (*end != ':' && *end != 0) continue;
        chunk->assign(s, (size_t)(p - s));
        *line = (int)n;
        *rest = *end == ':' ? end + 1 : end;
        while (**rest == ' ') (*rest)++;
        return true;
    }
    return false;
}

static std::string mod_file(const mod_record* m, const std::string& chunk) {
    std::string rel = chunk;
    for (char& c : rel)
        if (c == '/' || c == '\\') c = SEP;
    return std::string(m->path) + SEP + rel;
}

// where(level): "chunk:line" of the Lua function at that level ("" if none).
static int l_where(lua_State* L) {
    // Level 0 would be this C function itself, so the default of 1 is its caller. C functions have
    // no current line and give "".
    lua_Debug ar;
    if (!lua_getstack(L, (int)luaL_optinteger(L, 1, 1), &ar) || !lua_getinfo(L, "Sl", &ar) || ar.currentline < 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    lua_pushfstring(L, "%s:%d", ar.short_src, ar.currentline);
    return 1;
}

// record(ok, where, message): a position in neither gives the running file.
static int l_record(lua_State* L) {
    mod_record* m = mod_of_state(L);
    test_run* r = m ? run_of(m) : nullptr;
    if (!r) return 0;
    bool ok = lua_toboolean(L, 1);
    const char* where = luaL_optstring(L, 2, "");
    const char* msg = luaL_optstring(L, 3, "");
    std::string chunk = r->file;
    int line = 0;
    const char* rest = msg;
    // An empty where becomes ":", which holds no position, so the message is tried next.
    std::string w = std::string(where) + ":";
    const char* unused;
    // When where has the position, the message is kept whole. When the position comes from the
    // message, it is cut off the front.
    if (!split_position(w.c_str(), &chunk, &line, &unused)) split_position(msg, &chunk, &line, &rest);
    add_record(m->id, mod_file(m, chunk), line, ok, rest);
    return 0;
}

static int l_begin(lua_State* L) {
    mod_record* m = mod_of_state(L);
    if (test_run* r = m ? run_of(m) : nullptr) r->file = luaL_checkstring(L, 1);
    return 0;
}

static int l_done(lua_State* L) {
    mod_record* m = mod_of_state(L);
    if (test_run* r = m ? run_of(m) : nullptr) {
        r->file.clear();
        r->done = true;
    }
    return 0;
}

// The mod's tests/*.lua in name order, each {name = "tests/x.lua", text = ...}, pushed as a list.
static int push_test_files(lua_State* L, const mod_record* m) {
    std::string dir = std::string(m->path) + SEP + "tests";
    std::vector<plat_dir_entry> list;
    std::vector<std::string> names;
    // A mod without a tests directory just gives an empty list, not a failure.
    if (plat_list_dir(dir.c_str(), &list) == 0)
        for (const plat_dir_entry& e : list)
            if (!e.is_dir && e.name.size() > 4 && e.name.compare(e.name.size() - 4, 4, ".lua") == 0)
                names.push_back(e.name);
    // Sorting makes the run order independent of how the system lists the directory.
    std::sort(names.begin(), names.end());
    lua_createtable(L, (int)names.size(), 0);
    int n = 0;
    for (const std::string& name : names) {
        std::string file = dir + SEP + name;
        char* text = nullptr;
        size_t len = 0;
        // A file that lies outside the mod or cannot be read counts as one failed test, and the
        // others still run.
        if (!mod_file_inside(m, file) || mod_read_file(file.c_str(), &text, &len) != 0) {
            add_record(m->id, file, 0, false, "cannot read the test file");
            continue;
        }
        lua_createtable(L, 0, 2);
        // Uses a forward slash on every platform; mod_file switches to the native separator when a
        // result is recorded.
        lua_pushstring(L, ("tests/" + name).c_str());
        lua_setfield(L, -2, "name");
        lua_pushlstring(L, text, len);
        lua_setfield(L, -2, "text");
        free(text);
        // n counts only the files that were read, so the list has no holes.
        lua_rawseti(L, -2, ++n);
    }
    return n;
}

static void start_mod(mod_record* m) {
    if (!mod_alive(m)) {
        // The failure is recorded without opening a run, so svc_finished has nothing to wait for.
        add_record(m->id, m->path, 0, false,
                   m->disabled ? "the mod is disabled in mod.json" : "the mod did not load (see the log)");
        return;
    }
    lua_State* L = m->L;
    if (luaL_loadbufferx(L, modapi_test_lua, modapi_test_lua_len, "@modapi/test.lua", "t") != LUA_OK) {
        add_record(m->id, m->path, 0, false, lua_tostring(L, -1));
        lua_pop(L, 1);
        return;
    }
    static const lua_CFunction fns[] = {l_where, l_record, l_begin, l_done};
    // The order matters: the runner receives where, record, begin, done and then the file list as
    // its five arguments.
    for (lua_CFunction f : fns) lua_pushcfunction(L, f);
    if (push_test_files(L, m) == 0) {
        // Drops the runner chunk, the four functions and the list.
        lua_pop(L, 6);
        return;
    }
    // The run must exist before the call, because the runner's callbacks look it up while the call
    // is in progress.
    g_test.runs.push_back({m->id, "", false});
    if (!call_mod(m, 5, 0)) {
        test_run* r = run_of(m);
        // Closes the run, which would otherwise keep svc_finished at 0 for good.
        if (r) r->done = true;
        add_record(m->id, m->path, 0, false, "the test runner could not start (see the log)");
    }
}

static void start_job(ps3mod_ctx*, void*) {
    if (!g_modapi.started) {
        modapi_queue_job(start_job, nullptr);  // the next frame
        return;
    }
    plat_rlock_enter(g_modapi.main_lock);
    bool any = false;
    for (int i = 0; i < g_modapi.mod_count; i++) {
        mod_record* m = g_modapi.mods[i];
        if (g_test.select != "*" && strcasecmp(m->id, g_test.select.c_str()) != 0) continue;
        any = true;
        start_mod(m);
    }
    // A named mod that is not found is a failure, while "*" with no mods at all is not.
    if (!any && g_test.select != "*")
        add_record(g_test.select.c_str(), g_modapi.mods_root, 0, false, "no such mod under the mods root");
    // Set after every run has been opened, so svc_finished cannot take the list for complete too
    // early.
    g_test.begun = true;
    plat_rlock_leave(g_modapi.main_lock);
}

// The counts are filled in even while tests are still running; only a return of 1 makes them
// final.
static int32_t svc_finished(int32_t* passed, int32_t* failed) {
    if (passed) *passed = g_test.passed;
    if (failed) *failed = g_test.failed;
    if (!g_test.begun) return 0;
    for (const test_run& r : g_test.runs)
        if (!r.done) return 0;
    return 1;
}

// Records are only appended during a run, so a reader can count up from 0 and try again later at
// the index that gave -1.
static int32_t svc_record(int32_t index, zqvg_modtest_record* out) {
    if (index < 0 || (size_t)index >= g_test.records.size() || !out) return -1;
    *out = g_test.records[(size_t)index];
    return 0;
}

// Writes one zero-terminated entry per open run, such as "alpha/tests" then "beta/tests" between
// files. The return value counts all open runs, even when the buffer cuts the list short.
static int32_t svc_running(char* out, uint32_t out_size) {
    std::string all;
    int32_t n = 0;
    for (const test_run& r : g_test.runs) {
        if (r.done) continue;
        all += r.mod + "/" + (r.file.empty() ? "tests" : r.file);
        all.push_back('\0');
        n++;
    }
    if (out && out_size) {
        size_t k = std::min(all.size(), (size_t)out_size - 1);
        memcpy(out, all.data(), k);
        out[k] = 0;
    }
    return n;
}

static const zqvg_modtest_service k_service = {sizeof(zqvg_modtest_service), ZQVG_MODTEST_VERSION, svc_finished,
                                               svc_record, svc_running};

void test_runner_init(ps3mod_host* host) {
    g_test.select = host->config_string(host, "test", "");
    // Clears everything left from an earlier start before deciding whether tests are wanted.
    g_test.begun = false;
    g_test.runs.clear();
    g_test.records.clear();
    g_test.passed = g_test.failed = 0;
    if (g_test.select.empty()) return;
    // Without the service nobody could read the results, so no job is queued.
    if (!host->service_register ||
        host->service_register(host, ZQVG_MODTEST_SERVICE, ZQVG_MODTEST_VERSION, &k_service) != 0) {
        modapi_log(PS3MOD_LOG_ERROR, "test: the service %s could not be registered; no tests run",
                   ZQVG_MODTEST_SERVICE);
        return;
    }
    modapi_queue_job(start_job, nullptr);
}
