// test_runner.cpp - a mod's tests (<mod>/tests/*.lua) run in its own state after it loaded,
// when the ini key `test` selects the mods ("*" or one id); the results go out through the
// service "zqvg.modapi.test" (qvhost test reads them).
//
// Each file runs as a task of its own, started from here in an entry of its own, and is
// watched from here every frame: a file whose task the time limit stopped (which no Lua
// code can catch) ends as an error and the next file starts. A file holds cases
// (test.case, test.skip); the assertions made outside any case form a case named after
// the file.
#include "modapi.h"
#include "log_text.h"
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

// A case while it runs: its record, and where its log lines go.
struct open_case {
    bool open;
    zqvg_modtest_record rec;
    double started;
    std::string message, log;
    size_t log_cut;  // bytes of log left out
};

struct test_run {
    std::string mod;                 // mod id
    std::vector<std::string> files;  // "tests/x.lua", in name order
    size_t next;                     // index of the next file to start
    std::string file;                // the file now running ("" between files)
    bool file_selected;              // by `test_only` (its cases are, whatever their names)
    double file_started;
    int runner_ref;          // test.lua's runner table
    int state_ref;           // the running file's state table (LUA_NOREF between files)
    open_case named, whole;  // a test.case now running; the file's own assertions
    std::string last_error;  // the mod's last error line while the file ran
    bool done;
};

static struct {
    std::string select;  // "" off, "*" every mod, else one mod id
    std::string only;    // `test_only`: "" all cases
    bool fixtures;       // `test_fixtures`
    bool begun;          // the runs were started
    bool driving;        // the frame job is queued
    std::vector<test_run> runs;
    std::vector<zqvg_modtest_record> records;
    int32_t passed, failed;
} g_test;

enum { CASE_LOG_MAX = (int)sizeof(((zqvg_modtest_record*)nullptr)->log) - 64 };

// Finished runs are skipped, so anything a mod reports after l_done finds no run and is dropped.
static test_run* run_of(const mod_record* m) {
    for (test_run& r : g_test.runs)
        if (!r.done && r.mod == m->id) return &r;
    return nullptr;
}

static mod_record* mod_of_run(const test_run& r) {
    for (int i = 0; i < g_modapi.mod_count; i++)
        if (r.mod == g_modapi.mods[i]->id) return g_modapi.mods[i];
    return nullptr;
}

static bool contains_ci(const std::string& hay, const std::string& needle) {
    if (needle.empty()) return true;
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return tolower((unsigned char)a) == tolower((unsigned char)b); });
    return it != hay.end();
}

static void copy_text(char* dst, size_t size, const std::string& s) { snprintf(dst, size, "%s", s.c_str()); }

static void add_record(const zqvg_modtest_record& r) {
    g_test.records.push_back(r);
    if (r.status == ZQVG_MODTEST_PASSED) g_test.passed++;
    else if (r.status != ZQVG_MODTEST_SKIPPED) g_test.failed++;
}

// A record that is not a case of a file: a mod that did not load, no such mod.
static void add_problem(const char* mod, const std::string& where, const char* msg) {
    zqvg_modtest_record r;
    memset(&r, 0, sizeof r);
    snprintf(r.mod, sizeof r.mod, "%s", mod);
    copy_text(r.file, sizeof r.file, where);
    copy_text(r.name, sizeof r.name, where);
    r.status = ZQVG_MODTEST_ERROR;
    snprintf(r.message, sizeof r.message, "%s: %s", where.c_str(), msg);
    add_record(r);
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

static void begin_case(open_case* c, const test_run& r, const mod_record* m, const std::string& name, int line) {
    c->open = true;
    memset(&c->rec, 0, sizeof c->rec);
    copy_text(c->rec.mod, sizeof c->rec.mod, r.mod);
    copy_text(c->rec.file, sizeof c->rec.file, mod_file(m, r.file));
    copy_text(c->rec.name, sizeof c->rec.name, name);
    c->rec.line = line;
    c->started = modapi_now();
    c->message.clear();
    c->log.clear();
    c->log_cut = 0;
}

// A failure or error line "path:line: text" of the case; the position comes from
// `where` ("chunk:line") or else from the message, else the file's.
static void add_failure(open_case* c, const mod_record* m, const test_run& r, int status, const char* where,
                        const char* msg) {
    std::string chunk = r.file;
    int line = 0;
    const char* rest = msg;
    std::string w = std::string(where) + ":";
    const char* unused;
    if (!split_position(w.c_str(), &chunk, &line, &unused)) split_position(msg, &chunk, &line, &rest);
    std::string text = rest;
    text = text.substr(0, text.find("\nstack traceback:"));  // the traceback stays in the case's log
    // one line a failure: a line break in the text shows escaped, as in the log
    text = mod_file(m, chunk) + (line > 0 ? ":" + std::to_string(line) : "") + ": " +
           qv_log_string(text.data(), text.size()) + "\n";
    if (c->message.size() + text.size() < sizeof c->rec.message) c->message += text;
    if (c->rec.status != ZQVG_MODTEST_ERROR) c->rec.status = status;
}

static void end_case(open_case* c) {
    if (!c->open) return;
    c->open = false;
    c->rec.seconds = modapi_now() - c->started;
    if (!c->message.empty() && c->message.back() == '\n') c->message.pop_back();
    copy_text(c->rec.message, sizeof c->rec.message, c->message);
    std::string log = c->log;
    if (c->log_cut) log += "... (" + std::to_string(c->log_cut) + " more bytes of log left out)\n";
    copy_text(c->rec.log, sizeof c->rec.log, log);
    add_record(c->rec);
}

// The case an assertion or error outside test.case belongs to: the file's own,
// opened on first use (nothing when the file is not selected).
static open_case* current_case(test_run* r, const mod_record* m) {
    if (r->named.open) return &r->named;
    if (!r->file_selected) return nullptr;
    if (!r->whole.open) {
        begin_case(&r->whole, *r, m, r->file, 0);
        r->whole.started = r->file_started;
    }
    return &r->whole;
}

// ---- functions test.lua gets --------------------------------------------------------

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

// record(ok, where, message): one assertion.
static int l_record(lua_State* L) {
    mod_record* m = mod_of_state(L);
    test_run* r = m ? run_of(m) : nullptr;
    open_case* c = r ? current_case(r, m) : nullptr;
    if (c && !lua_toboolean(L, 1))
        add_failure(c, m, *r, ZQVG_MODTEST_FAILED, luaL_optstring(L, 2, ""), luaL_optstring(L, 3, ""));
    return 0;
}

// error(message): an error that ended a case or the file's own code.
static int l_error(lua_State* L) {
    mod_record* m = mod_of_state(L);
    test_run* r = m ? run_of(m) : nullptr;
    open_case* c = r ? current_case(r, m) : nullptr;
    if (c) add_failure(c, m, *r, ZQVG_MODTEST_ERROR, "", luaL_optstring(L, 1, "error"));
    return 0;
}

static int line_of(const char* where) {
    const char* colon = strrchr(where, ':');
    return colon ? atoi(colon + 1) : 0;
}

// case_begin(name, where): true when the case runs, 2 when it runs as part of the
// case around it (a case inside a case), false when `test_only` leaves it out.
static int l_case_begin(lua_State* L) {
    mod_record* m = mod_of_state(L);
    test_run* r = m ? run_of(m) : nullptr;
    const char* name = luaL_checkstring(L, 1);
    if (!r || !(r->file_selected || contains_ci(name, g_test.only))) lua_pushboolean(L, 0);
    else if (r->named.open) lua_pushinteger(L, 2);
    else {
        begin_case(&r->named, *r, m, name, line_of(luaL_optstring(L, 2, "")));
        lua_pushboolean(L, 1);
    }
    return 1;
}

static int l_case_end(lua_State* L) {
    mod_record* m = mod_of_state(L);
    if (test_run* r = m ? run_of(m) : nullptr) end_case(&r->named);
    return 0;
}

// skip(name, why, where)
static int l_skip(lua_State* L) {
    mod_record* m = mod_of_state(L);
    test_run* r = m ? run_of(m) : nullptr;
    const char* name = luaL_checkstring(L, 1);
    if (!r || !(r->file_selected || contains_ci(name, g_test.only))) return 0;
    open_case c{};
    begin_case(&c, *r, m, name, line_of(luaL_optstring(L, 3, "")));
    c.message = luaL_optstring(L, 2, "");
    c.rec.status = ZQVG_MODTEST_SKIPPED;
    end_case(&c);
    return 0;
}

// ---- running the files --------------------------------------------------------------

static std::vector<std::string> test_files(const mod_record* m) {
    std::string dir = std::string(m->path) + SEP + "tests";
    std::vector<plat_dir_entry> list;
    std::vector<std::string> names;
    if (plat_list_dir(dir.c_str(), &list) == 0)
        for (const plat_dir_entry& e : list)
            if (!e.is_dir && e.name.size() > 4 && e.name.compare(e.name.size() - 4, 4, ".lua") == 0)
                names.push_back("tests/" + e.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Ends the running file: its open cases close, an unfinished one as an error.
static void end_file(test_run* r, mod_record* m, const char* why) {
    open_case* c = why && m ? current_case(r, m) : nullptr;
    if (c) add_failure(c, m, *r, ZQVG_MODTEST_ERROR, "", (r->last_error.empty() ? why : r->last_error.c_str()));
    end_case(&r->named);
    end_case(&r->whole);
    if (m && m->L && r->state_ref != LUA_NOREF) luaL_unref(m->L, LUA_REGISTRYINDEX, r->state_ref);
    r->state_ref = LUA_NOREF;
    r->file.clear();
}

// Starts the next file: runner.start(name, text) keeps the state table it returns.
static void start_file(test_run* r, mod_record* m) {
    const std::string name = r->files[r->next++];
    r->file = name;
    r->file_selected = g_test.only.empty() || contains_ci(r->mod + "/" + name, g_test.only);
    r->file_started = modapi_now();
    r->last_error.clear();
    std::string path = mod_file(m, name);
    char* text = nullptr;
    size_t len = 0;
    if (!mod_file_inside(m, path) || mod_read_file(path.c_str(), &text, &len) != 0) {
        end_file(r, m, "cannot read the test file");
        return;
    }
    lua_State* L = m->L;
    lua_rawgeti(L, LUA_REGISTRYINDEX, r->runner_ref);
    lua_getfield(L, -1, "start");
    lua_remove(L, -2);
    lua_pushstring(L, name.c_str());
    lua_pushlstring(L, text, len);
    free(text);
    int top = lua_gettop(L) - 3;
    if (call_mod(m, 2, 1) && lua_istable(L, -1)) {
        r->state_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    } else {
        lua_settop(L, top);
        end_file(r, m, "the test file could not start (see the log)");
    }
}

// runner.poll(state): "running", "done" or "dead" (stopped without finishing).
static const char* poll_file(test_run* r, mod_record* m) {
    lua_State* L = m->L;
    lua_rawgeti(L, LUA_REGISTRYINDEX, r->runner_ref);
    lua_getfield(L, -1, "poll");
    lua_remove(L, -2);
    lua_rawgeti(L, LUA_REGISTRYINDEX, r->state_ref);
    if (!call_mod(m, 1, 1)) return "dead";
    const char* s = lua_tostring(L, -1);
    const char* out = s && strcmp(s, "running") == 0 ? "running" : s && strcmp(s, "done") == 0 ? "done" : "dead";
    lua_pop(L, 1);
    return out;
}

static void drive_run(test_run* r) {
    mod_record* m = mod_of_run(*r);
    if (!mod_alive(m)) {
        end_file(r, m, "the mod stopped while its tests ran (see the log)");
        r->done = true;
        return;
    }
    // a file that ends at once lets the next one start in the same frame
    for (int started = 0; started < 8; started++) {
        if (r->state_ref == LUA_NOREF) {
            if (r->next >= r->files.size()) {
                r->done = true;
                return;
            }
            start_file(r, m);
            if (!mod_alive(m)) return;
            if (r->state_ref == LUA_NOREF) continue;
        }
        const char* st = poll_file(r, m);
        if (strcmp(st, "running") == 0) return;
        end_file(r, m, strcmp(st, "done") == 0 ? nullptr : "the test file stopped before it ended");
    }
}

static void drive_job(ps3mod_ctx*, void*) {
    g_test.driving = false;
    plat_rlock_enter(g_modapi.main_lock);
    bool pending = false;
    for (size_t i = 0; i < g_test.runs.size(); i++) {
        if (g_test.runs[i].done) continue;
        drive_run(&g_test.runs[i]);
        pending = pending || !g_test.runs[i].done;
    }
    plat_rlock_leave(g_modapi.main_lock);
    if (pending && modapi_queue_job(drive_job, nullptr) == 0) g_test.driving = true;
}

static void start_mod(mod_record* m) {
    if (!mod_alive(m)) {
        add_problem(m->id, m->path,
                    m->disabled ? "the mod is disabled in mod.json" : "the mod did not load (see the log)");
        return;
    }
    std::vector<std::string> files = test_files(m);
    if (files.empty()) return;
    lua_State* L = m->L;
    if (luaL_loadbufferx(L, modapi_test_lua, modapi_test_lua_len, "@modapi/test.lua", "t") != LUA_OK) {
        add_problem(m->id, m->path, lua_tostring(L, -1));
        lua_pop(L, 1);
        return;
    }
    static const lua_CFunction fns[] = {l_where, l_record, l_error, l_case_begin, l_case_end, l_skip};
    int top = lua_gettop(L) - 1;
    for (lua_CFunction f : fns) lua_pushcfunction(L, f);
    if (!call_mod(m, (int)(sizeof fns / sizeof fns[0]), 1) || !lua_istable(L, -1)) {
        lua_settop(L, top);
        add_problem(m->id, m->path, "the test runner could not start (see the log)");
        return;
    }
    test_run r{};
    r.mod = m->id;
    r.files = files;
    r.runner_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    r.state_ref = LUA_NOREF;
    g_test.runs.push_back(r);
}

static void start_job(ps3mod_ctx* ctx, void*) {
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
    if (!any && g_test.select != "*")
        add_problem(g_test.select.c_str(), g_modapi.mods_root, "no such mod under the mods root");
    g_test.begun = true;
    plat_rlock_leave(g_modapi.main_lock);
    drive_job(ctx, nullptr);
}

// ---- the rest of the host -------------------------------------------------------------

void test_runner_log(int level, const mod_record* m, const char* file, int line, const char* msg) {
    if (!m || g_test.runs.empty()) return;
    test_run* r = run_of(m);
    if (!r || r->file.empty()) return;
    static const char* const k_levels[] = {"error", "warn", "info", "detail"};
    std::string text = std::string(k_levels[level < 0 || level > 3 ? 3 : level]) + " " +
                       (file && line > 0 ? std::string(file) + ":" + std::to_string(line) + ": " : "") +
                       qv_log_string(msg, strlen(msg)) + "\n";
    if (level == PS3MOD_LOG_ERROR)
        r->last_error = file && line > 0 ? std::string(file) + ":" + std::to_string(line) + ": " + msg : msg;
    open_case* c = r->named.open ? &r->named : current_case(r, m);
    if (!c) return;
    if (c->log.size() + text.size() <= (size_t)CASE_LOG_MAX && !c->log_cut) c->log += text;
    else c->log_cut += text.size();
}

bool test_fixture_save(const mod_record* m, std::string* path) {
    if (!g_test.fixtures || g_test.select.empty()) return false;
    std::string fixture = std::string(m->path) + SEP + "tests" + SEP + "fixtures" + SEP + "save.json";
    if (!plat_file_exists(fixture.c_str())) return false;
    *path = fixture;
    return true;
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
    g_test.only = host->config_string(host, "test_only", "");
    g_test.fixtures = host->config_bool(host, "test_fixtures", 0) != 0;
    g_test.begun = g_test.driving = false;
    g_test.runs.clear();
    g_test.records.clear();
    g_test.passed = g_test.failed = 0;
    if (g_test.select.empty()) return;
    if (!host->service_register ||
        host->service_register(host, ZQVG_MODTEST_SERVICE, ZQVG_MODTEST_VERSION, &k_service) != 0) {
        modapi_log(PS3MOD_LOG_ERROR, "test: the service %s could not be registered; no tests run",
                   ZQVG_MODTEST_SERVICE);
        return;
    }
    modapi_queue_job(start_job, nullptr);
}
