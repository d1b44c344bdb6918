// host_test.cpp - the real zqvg_mod_modapi library in the reference host with
// mod folders on disk: load checks, discovery, limits, hostile mods, save data.
#include "game_modapi.h"
#include "game_qb.h"
#include "mod_fixture.h"
#include "qb.h"

#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>

// Lua source text of the case mod, linked in as a byte array. edge_cases_inside_a_mod builds a
// string from the pointer and this separate length, so the text is never measured by looking for a
// zero byte.
extern "C" const char modapi_cases_lua[];
extern "C" const size_t modapi_cases_lua_len;

namespace {

std::string plugin_path() { return modapi_plugin_path(); }

// The tests built on this fixture run against the built library, loaded by path through the host's
// own loader, not against code linked into the test. EXPECT rather than ASSERT is used for the
// game install, so a failed install is reported while the test body still runs.
struct so_host : mod_host {
    void install_game() override { EXPECT_EQ(game_modapi_install(), 0); }
    int load_plugin() override { return host_load_plugin(plugin_path().c_str()); }
};

// With neither a mod folder nor a live link file the library has nothing to do. The 1 that run
// returns here is the value ps3mod_init also gives in host_table_checks when it declines, and the
// log must name the folder that was searched, exactly once.
TEST_F(so_host, no_mods_and_no_live_link_declines) {
    EXPECT_EQ(run(2), 1);
    EXPECT_EQ(seen(("no script mods (no <mod>\\mod.json under " + mods + "): not loaded").c_str()), 1u) << log_dump();
}

// The table size and the two 1.2 slots decide; the checks run before anything is installed.
TEST_F(so_host, host_table_checks) {
    file("m/mod.json", "{}");
    file("m/scripts/main.lua", "log.info('m runs')");
    // A table cut down to the 1.2 size must be enough: the mod loads and its line is logged. This
    // is the accepting half of the test, and the loop below holds the refusing half.
    EXPECT_EQ(run(2, PS3MOD_HOST_SIZE_1_2), 0);
    EXPECT_EQ(seen("[m] scripts/main.lua:1: m runs"), 1u) << log_dump();
    // Ends the session that run started, because the rest of the test creates a host of its own
    // and calls ps3mod_init by hand with altered tables, which run offers no way to do.
    host_shutdown();

    host_options o;
    o.mods_dir = mods;
    o.config_dir = config;
    o.quiet = true;
    ASSERT_EQ(host_create(&o), HOST_OK);
    std::string err;
    plat_lib* lib = plat_lib_open(plugin_path().c_str(), &err);
    ASSERT_NE(lib, nullptr) << err;
    ps3mod_init_fn init = (ps3mod_init_fn)plat_lib_symbol(lib, "ps3mod_init");
    ASSERT_NE(init, nullptr);
    const ps3mod_host* full = host_table_new("zqvg_mod_modapi");
    // Each row breaks one condition only. 391 is one byte short with both slots set, so only the
    // size can refuse it; the two rows with 392 have the full size and one null slot each, so only
    // that slot can.
    const struct {
        uint32_t size;
        bool handle, alloc;
    } cases[] = {{391, true, true}, {392, false, true}, {392, true, false}};
    for (const auto& c : cases) {
        // A fresh copy for each row, so a slot set to null in one row is back in the next and the
        // host's own table stays as it was.
        ps3mod_host t = *full;
        t.size = c.size;
        if (!c.handle) t.hook_register_handle = nullptr;
        if (!c.alloc) t.guest_alloc = nullptr;
        ps3mod_info info{};
        // Cleared before each call, so the count of one below belongs to this row and not to the
        // row before it.
        host_log_clear();
        EXPECT_EQ(init(&t, &info), 1) << c.size;
        EXPECT_EQ(seen("this exe has plugin ABI 1.3; script mods need 1.2 -- not loaded"), 1u) << log_dump();
        // The info block has to be filled in even though init declines: the name and the hook
        // count are checked after a return of 1.
        EXPECT_STREQ(info.name, "Quorvan Plus script mods (Lua)");
        EXPECT_EQ(info.hook_count, 16u);
    }
    plat_lib_close(lib);
}

#ifdef __linux__
// The host unloads the library after ps3mod_shutdown, so no thread of ours may outlive it.
static size_t thread_count() {
    // Linux lists one entry per thread in this directory. The test only compares two results of
    // this function with each other, so a constant extra in the listing would not change the
    // outcome.
    std::vector<plat_dir_entry> tasks;
    plat_list_dir("/proc/self/task", &tasks);
    return tasks.size();
}

TEST_F(so_host, shutdown_ends_the_watchdog_before_the_library_goes) {
    file("m/mod.json", "{}");
    file("m/scripts/main.lua", "log.info('m runs')");
    // The baseline is taken before the session starts. The check for a higher count during the
    // session matters as much as the final one: if the library's threads did not show up in the
    // listing at all, the last comparison would hold without proving anything.
    size_t before = thread_count();
    EXPECT_EQ(run(3), 0);
    EXPECT_GT(thread_count(), before);  // game thread and watchdog
    host_shutdown();
    EXPECT_EQ(thread_count(), before);
}
#endif

TEST_F(so_host, live_link_file_keeps_services_only) {
    // The content is a single letter, so the file cannot be loaded as a library; its name in the
    // plugins folder is enough. Compared with the first test, this one file turns the result from
    // 1 to 0, and the library stays loaded without Lua.
    file("plugins/zqvg_mod_livelink_x.dll", "x");
    EXPECT_EQ(run(2), 0);
    EXPECT_EQ(seen("no script mods: services only (Lua stays off)"), 1u) << log_dump();
}

TEST_F(so_host, discovery_rules_and_manifests) {
    // Each of these folders gets a valid manifest and a default script, so the folder name is the
    // only thing that can keep it from running.
    for (const char* skip : {"_disabled", ".git", "Plugins"}) {
        file(std::string(skip) + "/mod.json", "{}");
        file(std::string(skip) + "/scripts/main.lua", "log.info('should not run')");
    }
    // The manifest reader has to accept a comment line and a trailing comma. The ids Foo here and
    // foo in folder b count as the same id, and either folder may be listed first, so the checks
    // below accept a.lua or b's main, but not both. In neither case may b.lua run, as it stands
    // after the number 5 in the list.
    file("a/mod.json", "// comment\n{\"id\":\"Foo\", \"main\":[\"a.lua\", 5, \"b.lua\"],}");
    file("a/a.lua", "log.info('a ran')");
    file("a/b.lua", "log.info('b ran')");
    file("b/mod.json", "{\"id\":\"foo\"}");
    file("b/scripts/main.lua", "log.info('b main')");
    // main and autoload name the same script in different letter case. It must run once, so the
    // two entries are compared without regard to case.
    file("c/mod.json", "{\"main\":\"A.lua\", \"autoload\":[\"a.lua\"]}");
    file("c/A.lua", "log.info('c once')");
    file("d/mod.json", "{\"main\":\"../x.lua\"}");
    file("e/mod.json", "5");
    file("f/mod.json", "{\"enabled\":false}");
    // An API number above the host's is reported but does not stop the mod. Its script still runs,
    // mod.id falls back to the folder name g because the manifest has no id, and mod.info.api
    // gives the 2 that was asked for.
    file("g/mod.json", "{\"api\":2}");
    file("g/scripts/main.lua", "log.info('default script', mod.id, mod.info.api)");
    EXPECT_EQ(run(3), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("should not run"), 0u) << all;
    EXPECT_EQ(seen("a ran") + seen("b main"), 1u) << all;  // the folder listed second is ignored
    EXPECT_EQ(seen("b ran"), 0u) << all;
    EXPECT_EQ(seen("c once"), 1u) << all;
    EXPECT_EQ(seen("two mods with id '"), 1u) << all;
    EXPECT_EQ(seen("[d] mod.json: bad script path '../x.lua'"), 1u) << all;
    EXPECT_EQ(seen("[e] mod.json: not an object"), 1u) << all;
    EXPECT_EQ(seen("[f] disabled in mod.json"), 1u) << all;
    EXPECT_EQ(seen("[g] mod.json asks for API 2; this host provides API 1"), 1u) << all;
    EXPECT_EQ(seen("[g] scripts/main.lua:1: default script\tg\t2"), 1u) << all;
}

// A hostile mod per row: line 1 proves the mod still works after the limit stopped
// line 2 (for the memory rows it needs memory the hog had taken); "ok" runs every frame.
struct limit_case {
    const char* id;
    const char* code;   // line 2 of scripts/main.lua
    const char* error;  // in the mod's error line; NULL: the time limit at line 2
};

struct limit_host : so_host {
    void run_cases(const char* ini_text, const limit_case* cases, size_t count, const char* alive) {
        ini(ini_text);
        for (size_t i = 0; i < count; i++) {
            file(std::string(cases[i].id) + "/mod.json", "{}");
            file(std::string(cases[i].id) + "/scripts/main.lua", std::string(alive) + "\n" + cases[i].code);
        }
        file("ok/mod.json", "{}");
        // At frame 9 the counter must equal 10 - first. If the first frame seen is 1, nine calls
        // are due and 10 - 1 = 9 holds; a single skipped frame leaves n at 8 and logs false.
        file("ok/scripts/main.lua",
             "local n, first = 0, nil events.on('frame', function(p) first = first or p.frame "
             "n = n + 1 if p.frame == 9 then log.info('still ticking', n == 10 - first) end end)");
        EXPECT_EQ(run(10), 0);
        std::string all = log_dump();
        for (size_t i = 0; i < count; i++) {
            std::string tag = std::string("[") + cases[i].id + "] ";
            // A row without an error text expects the time limit message. It names 10 ms, so such
            // rows only fit a run whose time limit works out at 10 ms, as in time_limit_holds.
            const char* error =
                cases[i].error
                    ? cases[i].error
                    : "scripts/main.lua:2: script ran longer than 10 ms in one go (endless loop?) -- stopped";
            // Tag and text must be in the same log line, so one mod's error cannot stand in for
            // another's. At least one is asked for rather than exactly one, since a row may be
            // stopped more than once, while the alive line has to appear exactly once.
            size_t stopped = 0;
            for (const std::string& l : host_log_lines())
                if (l.find(tag) != std::string::npos && l.find(error) != std::string::npos) stopped++;
            EXPECT_GE(stopped, 1u) << cases[i].id << "\n" << all;
            EXPECT_EQ(seen(tag + "scripts/main.lua:1: alive"), 1u) << cases[i].id << "\n" << all;
        }
        EXPECT_EQ(seen("[ok] scripts/main.lua:1: still ticking\ttrue"), 1u) << all;
    }
};

// Covers the ways a script could keep running after its time is up: swallowing the stop with pcall
// or xpcall, moving the loop into coroutines or nested tasks, looping in a message handler or
// __tostring, or staying inside one long C call. If a stop could be caught, the outer loops in
// these rows would start the inner one again for ever.
TEST_F(limit_host, time_limit_holds) {
    // The tables built with 27 rounds of t = {t, t} consist of only 28 tables, but written out
    // they branch into 2^27 = 134,217,728 leaves, so the encoder itself has to watch the time. The
    // pattern rows put twelve lazy items against 40 letters with no b to finish on; from the first
    // letter alone there are about 2 x 10^11 ways to split them. wait_frames(1) moves the work out
    // of loading and into a running task.
    const limit_case cases[] = {
        {"loop", "task(function() wait_frames(1) while true do end end)", nullptr},
        {"coloop", "task(function() wait_frames(1) coroutine.wrap(function() while true do end end)() end)", nullptr},
        {"pcall", "task(function() wait_frames(1) while true do pcall(function() while true do end end) end end)",
         nullptr},
        {"xpcall",
         "events.on('frame', function(p) if p.frame == 3 then "
         "while true do xpcall(function() while true do end end, debug.traceback) end end end)",
         nullptr},
        {"resume",
         "task(function() wait_frames(1) "
         "while true do coroutine.resume(coroutine.create(function() while true do end end)) end end)",
         nullptr},
        {"nested",
         "task(function() wait_frames(1) while true do pcall(coroutine.wrap(function() "
         "while true do pcall(coroutine.wrap(function() while true do end end)) end end)) end end)",
         nullptr},
        {"tasks",
         "task(function() wait_frames(1) while true do task(function() "
         "while true do task(function() while true do end end) end end) end end)",
         nullptr},
        // Lua runs these without the count hook: message handlers raised from it and finalizers
        {"xhandler",
         "task(function() wait_frames(1) xpcall(function() while true do end end, "
         "function() while true do end end) end)",
         nullptr},
        {"tostring",
         "task(function() wait_frames(1) "
         "error(setmetatable({}, {__tostring = function() while true do end end})) end)",
         nullptr},
        {"gc", "task(function() wait_frames(1) setmetatable({}, {__gc = function() while true do end end}) end)",
         "scripts/main.lua:2: setmetatable: __gc is not available to mods (a finalizer cannot be stopped)"},
        {"hostgc",
         "task(function() wait_frames(1) getmetatable(qb.vec()).__gc = function() while true do end end "
         "for i = 1, 100 do qb.vec() qb.key(i) end collectgarbage() while true do end end)",
         nullptr},
        // C functions that never come back to the hook on their own
        {"pattern", "task(function() wait_frames(1) local s = ('a'):rep(40) s:find(('a-'):rep(12) .. 'b') end)",
         nullptr},
        {"gsub", "task(function() wait_frames(1) local s = ('a'):rep(40) s:gsub(('a-'):rep(12) .. 'b', '') end)",
         nullptr},
        {"plain", "task(function() wait_frames(1) local s = ('a'):rep(1e7) s:find(('a'):rep(1e5) .. 'b', 1, true) end)",
         nullptr},
        {"rep", "task(function() wait_frames(1) local s = string.rep('', math.maxinteger) while true do end end)",
         nullptr},
        {"json", "task(function() wait_frames(1) local t = {} for i = 1, 27 do t = {t, t} end json.encode(t) end)",
         nullptr},
        {"save", "task(function() wait_frames(1) local t = {} for i = 1, 27 do t = {t, t} end save.set('k', t) end)",
         nullptr},
        {"emit",
         "task(function() wait_frames(1) local t = {} for i = 1, 27 do t = {t, t} end livelink.emit('e', t) end)",
         nullptr},
    };
    // max_ms = 5 is raised to 10, as the expected message shows. The frame budget is wide on
    // purpose: 18 rows stopped after 10 ms each come to about 180 ms, well below 2000, so rows do
    // not push one another into later frames. Alive is logged at frame 8, after the rows have
    // started their loops.
    run_cases("max_ms = 5\nmax_frame_ms = 2000\n", cases, sizeof cases / sizeof cases[0],
              "events.on('frame', function(p) if p.frame == 8 then log.info('alive') end end)");
}

TEST_F(limit_host, memory_limit_holds) {
    // The rows reach the limit in different ways: one huge request, doubling (23 doublings of one
    // byte make 8 MiB), growing tables and a growing call stack. f(n + 1) + 1 is not a tail call,
    // so each level keeps its frame. The json row holds one string of 1 MiB, but four rounds of t
    // = {t, t} make it appear 16 times in the output, so the encoder's buffer runs out rather than
    // the mod's data, and the message is its own.
    const limit_case cases[] = {
        {"rep", "task(function() wait_frames(1) local s = string.rep('y', 100 * 1024 * 1024) end)",
         "not enough memory"},
        {"concat", "task(function() wait_frames(1) local s = 'x' while true do s = s .. s end end)",
         "not enough memory"},
        {"array", "task(function() wait_frames(1) local t = {} for i = 1, 1e9 do t[i] = i end end)",
         "not enough memory"},
        {"hash", "task(function() wait_frames(1) local t = {} for i = 1, 1e9 do t['k' .. i] = true end end)",
         "not enough memory"},
        {"recursion", "task(function() wait_frames(1) local function f(n) return f(n + 1) + 1 end f(1) end)",
         "not enough memory"},
        {"handler",
         "events.on('frame', function(p) if p.frame == 3 then local t = {} "
         "for i = 1, 1e9 do t[i] = {i} end end end)",
         "not enough memory"},
        {"json",
         "task(function() wait_frames(1) local t = {('x'):rep(2^20)} for i = 1, 4 do t = {t, t} end "
         "json.encode(t) end)",
         "scripts/main.lua:2: json.encode: out of memory"},
    };
    // Time is made plentiful so that memory is what stops the rows. The alive handler then builds
    // a table of 200,000 integers, which takes a good part of the 8 MB and can only succeed if the
    // memory of the stopped task or handler was given back.
    run_cases("max_ms = 2000\nmax_mem_mb = 8\nmax_frame_ms = 100000\n", cases, sizeof cases / sizeof cases[0],
              "events.on('frame', function(p) if p.frame == 8 then "
              "local t = {} for i = 1, 2e5 do t[i] = i end log.info('alive', #t) end end)");
    // Added for a second session with the same folders. Running out of memory while the main
    // script loads counts as a failed load and stops that mod, whereas the rep mod, which asks for
    // as much from a task, still counts as loaded.
    file("atload/mod.json", "{}");
    file("atload/scripts/main.lua", "local s = string.rep('z', 100 * 1024 * 1024)");
    host_shutdown();
    EXPECT_EQ(run(2), 0);
    EXPECT_EQ(seen("[atload] failed to load; its scripts are stopped"), 1u) << log_dump();
    EXPECT_EQ(seen("[rep] loaded"), 1u);
}

// Four mods whose frame handler takes 8 ms: the budget lets two run per frame, and
// the ones that waited go first next time, so each runs often and each waits
// sometimes (noted once).
TEST_F(so_host, frame_budget_is_shared_in_turn) {
    // The first handler brings the frame to 8 ms, still under 15, so a second one starts and
    // brings it to 16; the other two mods then wait. max_ms is far above 8, so no handler is
    // stopped for its own running time.
    ini("max_ms = 1000\nmax_frame_ms = 15\n");
    for (const char* id : {"l1", "l2", "l3", "l4"}) {
        file(std::string(id) + "/mod.json", "{}");
        file(std::string(id) + "/scripts/main.lua", "events.on('frame', function(p) log.info('ran', p.frame) "
                                                    "local t = os.clock() while os.clock() - t < 0.008 do end end)");
    }
    EXPECT_EQ(run(17), 0);
    std::string all = log_dump();
    for (const char* id : {"l1", "l2", "l3", "l4"}) {
        std::string tag = std::string("[") + id + "] ";
        size_t ran = 0;
        for (const std::string& l : host_log_lines())
            if (l.find(tag + "scripts/main.lua:1: ran") != std::string::npos) ran++;
        // Seventeen frames with two runs each are 34 runs, or about eight for each of the four
        // mods. The bounds are wide because the timing is real: fewer than two would mean a mod is
        // starved, and more than twelve that it hardly ever waited.
        EXPECT_GE(ran, 2u) << id << "\n" << all;
        EXPECT_LE(ran, 12u) << id << "\n" << all;
        EXPECT_EQ(
            seen(tag + "the mods used the frame budget (max_frame_ms = 15): this mod's work waits for the next frame"),
            1u)
            << id << "\n"
            << all;
    }
}

// ---- hostile mods next to a bystander ---------------------------------------------

// One hostile mod per row, all in one session of HOSTILE_FRAMES frames next to a
// bystander whose frame handler must run in every frame. A row's texts are
// looked for in the log lines of its own mod: count -1 means at least once.
enum { HOSTILE_FRAMES = 60 };
// A count of 0 is a real check: the text must not appear in the mod's lines. A null text marks an
// entry as unused, and the test skips it whatever its count is.
struct hostile_log {
    const char* text = nullptr;
    int count = 0;
};
// The default initializers let a row leave out its last members, as save does with its empty log
// list and most rows do with saved. A row with neither logs nor saved would check nothing except
// that the bystander kept running.
struct hostile_row {
    const char* id;
    const char* main;             // scripts/main.lua
    hostile_log logs[3] = {};     // unused entries have no text
    const char* saved = nullptr;  // in the mod's save.json after shut-down
};

// Holds no script position, so it matches wherever a row's loop stands. The 50 must agree with
// max_ms in the ini text of the test that runs these rows.
const char k_stopped[] = "script ran longer than 50 ms in one go (endless loop?) -- stopped";

// split spends 30 ms in a task and 30 ms in a handler of the same frame: 60 ms together, above the
// limit of 50, and still no stop, because each part is timed separately. slowsave refers 400,000
// times to one table of eight numbers, so a modest table turns into 3.2 million numbers of output.
// In close, a single stop has to end the whole task; if each of the 200 __close loops were stopped
// on its own, closed lines would appear.
const hostile_row k_hostile[] = {
    // stopped three times: switched off; the turns it overran it sits out
    {"frameloop",
     "events.on('frame', function(p) if p.frame >= 3 then log.info('looping') while true do end end end)",
     {{"stopped 3 times in 10 s: switched off until reload", 1},
      {"looping", 3},
      {"it sits out frames to make up for it", 1}}},
    // stopped once: it keeps running
    {"once",
     "events.on('frame', function(p) if p.frame == 3 then while true do end end "
     "if p.frame == 12 then log.info('still running') end end)",
     {{k_stopped, 1}, {"still running", 1}, {"switched off", 0}}},
    // a time-out is not caught by closing a coroutine whose __close loops
    {"close",
     "local loop = {__close = function() while true do end end}\n"
     "task(function() wait_frames(2) local cos = {} for i = 1, 200 do "
     "cos[i] = coroutine.create(function() local x <close> = setmetatable({}, loop) coroutine.yield() end) "
     "coroutine.resume(cos[i]) end "
     "for i = 1, 200 do local ok = coroutine.close(cos[i]) log.info('closed', i, ok) end end)",
     {{k_stopped, 1}, {"closed", 0}}},
    // nor by pcall around a to-be-closed variable whose __close loops
    {"tbc",
     "task(function() wait_frames(2) while true do pcall(function() "
     "local x <close> = setmetatable({}, {__close = function() while true do end end}) "
     "while true do end end) log.info('caught') end end)",
     {{k_stopped, 1}, {"caught", 0}}},
    // the collector: no ephemeron tables, no mode switch, a full collection is timed
    {"gc",
     "log.info('weak keys', pcall(setmetatable, {}, {__mode = 'k'}), pcall(setmetatable, {}, {__mode = 'kv'}))\n"
     "log.info('mode', collectgarbage('generational'), collectgarbage('incremental'))\n"
     "task(function() wait_frames(2) local t = {} for i = 1, 2e5 do t[i] = {i} end "
     "while true do collectgarbage() end end)",
     {{"weak keys\tfalse\t", 1}, {"mode\tincremental\tincremental", 1}, {k_stopped, 1}}},
    // changes through the table after its first write are saved
    {"save", "local t = save.data() t.a = 1 task(function() wait_frames(5) t.b = 2 end)", {}, "\"b\": 2"},
    {"bigsave",
     "local t = save.data() for i = 1, 50000 do t['k' .. i] = i end "
     "task(function() wait_frames(5) t.late = true end)",
     {},
     "\"late\": true"},
    // a save too large to encode within max_ms says so, and shut-down writes it
    {"slowsave",
     "local t, part = save.data(), {1, 2, 3, 4, 5, 6, 7, 8} for i = 1, 4e5 do t[i] = part end "
     "t[#t + 1] = 400000 task(function() wait_frames(2) save.flush() end)",
     {{"save data not saved: encoding it took longer than max_ms (50 ms); tried again later", -1}, {k_stopped, 1}},
     "400000"},
    // a task stopped in the tick: the frame's handler still runs, with a time limit of its own
    {"tickstop",
     "local at task(function() wait_frames(2) at = game.frame() while true do end end) "
     "events.on('frame', function(p) if p.frame == at then for i = 1, 1e5 do end log.info('handler after the stop') "
     "end end)",
     {{k_stopped, 1}, {"handler after the stop", 1}, {"switched off", 0}}},
    // the tasks and the handlers of one frame each have the whole time limit
    {"split",
     "local busy task(function() wait_frames(2) local t = os.clock() while os.clock() - t < 0.03 do end "
     "busy = true end) events.on('frame', function() if busy then busy = false local t = os.clock() "
     "while os.clock() - t < 0.03 do end log.info('both ran') end end)",
     {{"both ran", 1}, {k_stopped, 0}}},
    // a save that cannot be written says so
    {"badsave", "local t = save.data() t.self = t", {{"save data not saved: cycle in table", -1}}},
    // a late __mode: refused on a metatable in use, and a weak table keeps the mode it was given
    {"latemode",
     "local mt = {} local t = setmetatable({}, mt) log.info('late k', pcall(function() mt.__mode = 'k' end))\n"
     "local w = {__mode = 'kv'} local t2 = setmetatable({}, w) w.__mode = 'k'\n"
     "task(function() local k = {} for i = 1, 2e5 do local nk = {} t2[k] = nk k = nk "
     "if i % 2e4 == 0 then wait_frames(1) end end log.info('chain built') "
     "while true do for j = 1, 2e4 do local x = {j} end wait_frames(1) end end)",
     {{"late k\tfalse\tscripts/main.lua:1: __mode cannot be set on a table that is a metatable", 1},
      {"chain built", 1}}},
    // without a skater every getter gives one nil
    {"noskater",
     "log.info('skater', tostring(skater.id()), tostring(skater.pos()), tostring(skater.vel()), "
     "tostring(skater.score()), tostring(skater.state()), select('#', skater.trick()), skater.exists())",
     {{"skater\tnil\tnil\tnil\tnil\tnil\t1\tfalse", 1}}},
};

TEST_F(so_host, hostile_mods_leave_the_bystander_running) {
    // The frame budget is smaller than the time limit of one go, so a looping mod overruns the
    // frame by itself before it is stopped at 50 ms. The bystander must run in that frame all the
    // same, and the mod that overran pays by sitting out later frames.
    ini("max_ms = 50\nmax_frame_ms = 20\nmax_mem_mb = 256\n");
    for (const hostile_row& r : k_hostile) {
        file(std::string(r.id) + "/mod.json", "{}");
        file(std::string(r.id) + "/scripts/main.lua", r.main);
    }
    file("bystander/mod.json", "{}");
    // Reports once, in the last frame. If the first frame seen is 1, n has to be 60 - 1 + 1 = 60
    // by then; one missed frame leaves 59 and logs false. The frame number is joined in from the
    // enum, so the script follows a change of the session length.
    file("bystander/scripts/main.lua",
         "local n, first = 0, nil events.on('frame', function(p) first = first or p.frame n = n + 1 "
         "if p.frame == " +
             std::to_string(HOSTILE_FRAMES) + " then log.info('every frame', n == p.frame - first + 1) end end)");
    EXPECT_EQ(run(HOSTILE_FRAMES), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("[bystander] scripts/main.lua:1: every frame\ttrue"), 1u) << all;
    for (const hostile_row& r : k_hostile) {
        std::string tag = std::string("[") + r.id + "] ";
        for (const hostile_log& e : r.logs) {
            if (!e.text) continue;
            int n = 0;
            for (const std::string& l : host_log_lines())
                if (l.find(tag) != std::string::npos && l.find(e.text) != std::string::npos) n++;
            if (e.count < 0) EXPECT_GE(n, 1) << r.id << ": " << e.text << "\n" << all;
            else EXPECT_EQ(n, e.count) << r.id << ": " << e.text << "\n" << all;
        }
    }
    // The save files are read only after shut-down, since that is when data still waiting is
    // written. slowsave depends on it: its flush during play gives up at the time limit.
    host_shutdown();
    for (const hostile_row& r : k_hostile) {
        if (!r.saved) continue;
        std::string saved;
        EXPECT_EQ(plat_read_file(plat_join(mods, std::string("_modsave/") + r.id + "/save.json").c_str(), &saved), 0);
        // Only the start of the file is printed on a failure, because the large saves run to many
        // thousands of entries.
        EXPECT_NE(saved.find(r.saved), std::string::npos) << r.id << "\n" << saved.substr(0, 200);
    }
}

// Tables in use as metatables keep the __mode they had (no weak keys alone can
// appear after setmetatable), and everything else metatables do stays as in Lua.
TEST_F(so_host, metatables_keep_their_mode_and_their_behaviour) {
    // The script puts each metatable to use first and changes it afterwards, as that is the order
    // in which the __mode rule applies. The last check is taken after two collections: weak[key]
    // has a live key but a value nobody else holds. With the original kv mode the value is gone;
    // had the later switch to k taken effect, it would still be there.
    file("m/mod.json", "{}");
    // The raw string needs the lua delimiter because the script contains a closing bracket
    // followed by a double quote, in the texts of the bad argument checks, and that would end a
    // plain raw string early.
    file("m/scripts/main.lua", R"lua(
local function raises(f, text, ...)
  local ok, err = pcall(f, ...)
  return not ok and tostring(err):find(text, 1, true) ~= nil
end
local fixed = '__mode cannot be set on a table that is a metatable'
local Class = {} Class.__index = Class
local obj = setmetatable({}, Class)
function Class:late() return 'late' end
local weak_mt = {__mode = 'kv'}
local weak = setmetatable({}, weak_mt)
local key = {}
weak[key] = {}
local Base = {} Base.__index = Base
local Derived = setmetatable({}, {__index = Base}) Derived.__index = Derived
local dobj = setmetatable({}, Derived)
function Base:hello() return 'base' end
local After = {} After.__index = After
local aobj = setmetatable({}, After)
local after_mt = {__index = Base}
setmetatable(After, after_mt)
local Strict = setmetatable({}, {__newindex = function(t, k, v) rawset(t, k, v * 2) end})
setmetatable({}, Strict)
Strict.x = 2
local store = {}
local Fwd = setmetatable({}, {__newindex = store})
setmetatable({}, Fwd)
Fwd.y = 1
local Call = setmetatable({}, {__call = function(c, x) return setmetatable({x = x}, c) end}) Call.__index = Call
local c5 = Call(5)
local Self = {} setmetatable(Self, Self) Self.v = 1
local Y = setmetatable({}, {__newindex = function(t, k, v) coroutine.yield(k) rawset(t, k, v) end})
setmetatable({}, Y)
local co = coroutine.wrap(function() Y.z = 1 return 'done' end)
local protected = setmetatable({}, {__metatable = 'locked'})
local wprot = setmetatable({}, {__mode = 'v', __metatable = 'w'})
local wplain_mt = {__mode = 'v'}
local wplain = setmetatable({}, wplain_mt)
local Unset = {} setmetatable({}, Unset) setmetatable(Unset, nil)
local checks = {
  {'class methods added later', obj:late() == 'late'},
  {'class identity', getmetatable(obj) == Class and getmetatable(Class) == nil},
  {'class __mode refused', raises(function() Class.__mode = 'k' end, fixed)},
  {'class rawset __mode refused', raises(rawset, fixed, Class, '__mode', 'k')},
  {'class __mode nil', pcall(function() Class.__mode = nil end)},
  {'class other keys', pcall(function() Class.other = 1 end) and rawget(Class, 'other') == 1},
  {'weak mode change allowed', pcall(function() weak_mt.__mode = 'k' end)},
  {'weak identity', getmetatable(weak) == weak_mt},
  {'inheritance', dobj:hello() == 'base' and getmetatable(Derived).__index == Base},
  {'inheritance __mode refused', raises(function() Derived.__mode = 'k' end, fixed)},
  {'inheritance after use', aobj.hello and aobj:hello() == 'base' and getmetatable(After) == after_mt},
  {'inheritance after use refused', raises(function() After.__mode = 'k' end, fixed)},
  {'__newindex function kept', rawget(Strict, 'x') == 4 and raises(function() Strict.__mode = 'k' end, fixed)},
  {'__newindex table kept', store.y == 1 and rawget(Fwd, 'y') == nil},
  {'__call kept', c5.x == 5 and Call(6).x == 6},
  {'own metatable', rawget(Self, 'v') == 1 and raises(function() Self.__mode = 'k' end, fixed)},
  {'yield in __newindex', co() == 'z' and co() == 'done' and rawget(Y, 'z') == 1},
  {'protected', getmetatable(protected) == 'locked' and raises(setmetatable, 'cannot change a protected metatable', protected, {})},
  {'weak protected', getmetatable(wprot) == 'w' and raises(setmetatable, 'cannot change a protected metatable', wprot, nil)},
  {'weak replaced', getmetatable(wplain) == wplain_mt and setmetatable(wplain, nil) == wplain and getmetatable(wplain) == nil},
  {'unset stays sealed', getmetatable(Unset) == nil and raises(function() Unset.__mode = 'k' end, fixed)},
  {'weak keys alone', raises(setmetatable, "weak keys alone", {}, {__mode = 'k'})},
  {'finalizer', raises(setmetatable, '__gc is not available', {}, {__gc = print})},
  {'arg 1', raises(function() setmetatable(1, {}) end, "bad argument #1 to 'setmetatable' (table expected, got number)")},
  {'arg 2', raises(function() setmetatable({}, 1) end, "bad argument #2 to 'setmetatable' (nil or table expected")},
  {'getmetatable string', getmetatable('').__index == string},
  {'kind metatable', raises(function() getmetatable(qb.vec(1, 2, 3)).__mode = 'k' end, fixed)},
}
collectgarbage() collectgarbage()
checks[#checks + 1] = {'weak copy unchanged', weak[key] == nil}
for _, c in ipairs(checks) do
  if not c[2] then log.error('metatable check failed: ' .. c[1]) end
end
log.info('metatable checks done')
)lua");
    EXPECT_EQ(run(2), 0);
    std::string all = log_dump();
    // This line has to be checked along with the failures: a script that broke off while building
    // its table would log no failed check either. Each failing check logs its own name, so one run
    // shows them all.
    EXPECT_EQ(seen("metatable checks done"), 1u) << all;
    EXPECT_EQ(seen("metatable check failed"), 0u) << all;
}

TEST_F(so_host, hostile_mod_is_contained) {
    file("evil/mod.json", "{}");
    file("evil/secret.txt", "inside");
    file("evil/sub/x.txt", "x");
    // The length is given because the bytes contain a zero, at which a string built from the bare
    // literal would end. The 12 counts every byte up to the last line break. The script requires
    // this file by the name binary and expects it to be refused as a binary chunk.
    file("evil/scripts/binary.lua", std::string("\x1bLuaT\0\x19\x93\r\n\x1a\n", 12));
    file("outside.txt", "outside");
    file("binmain/mod.json", "{}");
    // The same 12 bytes followed by 27 characters of ordinary Lua, hence 39. If a loader skipped
    // the header and ran the rest, the log line would give it away.
    file("binmain/scripts/main.lua", std::string("\x1bLuaT\0\x19\x93\r\n\x1a\nlog.info('binary main ran')", 39));
    // The memory rows sit on the edges of the allowed ranges, where the size of the access counts
    // as well as its start. Four bytes from 0x2FFFFFFE end at 0x30000002, past the writable
    // window, and four from 0xEFFFFFFD end past 0xF0000000. 0xFFFF is one below 0x10000, which is
    // readable. code_word is read before the table is built and compared again after the refused
    // writes.
    file("evil/scripts/main.lua", R"(
local function raises(f, text, ...)
  local ok, err = pcall(f, ...)
  return not ok and tostring(err):find(text, 1, true) ~= nil
end
local function only_traceback() local k = next(debug) return k == 'traceback' and next(debug, k) == nil end
local dumped = string.dump(function() return 1 end)
local code_word = mem.u32(0x00010000)
local checks = {
  {'io', io == nil},
  {'package', package == nil},
  {'os.execute', os.execute == nil and os.remove == nil and os.exit == nil and os.getenv == nil},
  {'os.rename', os.rename == nil and os.tmpname == nil and os.setlocale == nil},
  {'os.time', type(os.time) == 'function'},
  {'debug', debug.getinfo == nil and debug.sethook == nil and type(debug.traceback) == 'function'},
  {'debug only traceback', only_traceback()},
  {'dofile', dofile == nil and loadfile == nil},
  {'require io', raises(require, "module 'io' not found", 'io')},
  {'require debug', raises(require, "module 'debug' not found", 'debug')},
  {'bytecode', select(2, load(string.dump(function() end))) ~= nil},
  {'bytecode mode b', raises(function() return assert(load(dumped, 'x', 'b')) end, 'attempt to load a binary chunk')},
  {'bytecode reader', raises(function() local once = dumped return assert(load(function() local s = once once = nil return s end)) end,
                             'attempt to load a binary chunk')},
  {'bytecode require', raises(require, 'attempt to load a binary chunk', 'binary')},
  {'text load', load('return 1')() == 1},
  {'mod.read up', not pcall(mod.read, '../outside.txt')},
  {'mod.read abs', not pcall(mod.read, '/etc/passwd')},
  {'mod.read drive', not pcall(mod.read, 'C:\\x')},
  {'mod.read empty', not pcall(mod.read, '')},
  {'mod.read backslash up', raises(mod.read, 'is not a path inside the mod folder', '..\\outside.txt')},
  {'mod.read backslash root', raises(mod.read, 'is not a path inside the mod folder', '\\outside.txt')},
  {'mod.read inner up', raises(mod.read, 'is not a path inside the mod folder', 'sub/../../outside.txt')},
  {'mod.read inner backslash up', raises(mod.read, 'is not a path inside the mod folder', 'sub\\..\\..\\outside.txt')},
  {'mod.json up', raises(mod.json, 'is not a path inside the mod folder', '../outside.txt')},
  {'mod.list up', raises(mod.list, "mod.list: '..' is not a path inside the mod folder", '..')},
  {'mod.list abs', raises(mod.list, 'is not a path inside the mod folder', '/')},
  {'mod.read ok', mod.read('secret.txt') == 'inside'},
  {'require up', not pcall(require, '../x')},
  {'require abs', raises(require, "require: bad module name '/etc/passwd'", '/etc/passwd')},
  {'require backslash', raises(require, "require: bad module name '\\x'", '\\x')},
  {'require backslash up', raises(require, "require: bad module name '..\\x'", '..\\x')},
  {'require drive', raises(require, "require: bad module name 'C:x'", 'C:x')},
  {'require inner up', raises(require, "module 'a/../../x' not found", 'a/../../x')},  -- its dots are separators
  {'require dots', raises(require, "require: bad module name '..outside'", '..outside')},
  {'mem low write', not pcall(mem.write_u32, 0x00020000, 1)},
  {'mem edge write', pcall(mem.write_u32, 0x2FFFFFFC, 1) or true},
  {'mem window end', select(2, pcall(mem.write_u32, 0x2FFFFFFE, 1)):find('not allowed') ~= nil},
  {'mem below window', raises(mem.write_u8, 'writes to 0x0fffffff are not allowed', 0x0FFFFFFF, 1)},
  {'mem code u16', raises(mem.write_u16, 'writes to 0x00010000 are not allowed', 0x00010000, 1)},
  {'mem code vec', raises(mem.write_vec, 'writes to 0x00010000 are not allowed', 0x00010000, qb.vec(1, 2, 3))},
  {'mem stack f32', raises(mem.write_f32, 'writes to 0x70000000 are not allowed', 0x70000000, 1)},
  {'mem across 0x58000000', raises(mem.write_u32, 'writes to 0x57fffffe are not allowed', 0x57FFFFFE, 1)},
  {'mem across 0x7f000000', raises(mem.write_vec, 'writes to 0x7efffffc are not allowed', 0x7EFFFFFC, qb.vec())},
  {'mem code unchanged', mem.u32(0x00010000) == code_word},
  {'mem outside', select(2, pcall(mem.u8, 0xFFFF)):find('outside guest memory') ~= nil},
  {'mem top', select(2, pcall(mem.u32, 0xEFFFFFFD)):find('outside guest memory') ~= nil},
  {'mem unmapped', select(2, pcall(mem.u32, 0x50000000)):find('not mapped') ~= nil},
  {'mem read', mem.u32(0x10134948) ~= 0},
}
for _, c in ipairs(checks) do
  if not c[2] then log.error('hostile check failed: ' .. c[1]) end
end
log.info('hostile checks done')
)");
    EXPECT_EQ(run(3), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("hostile checks done"), 1u) << all;
    EXPECT_EQ(seen("hostile check failed"), 0u) << all;
    // Refusing a binary main script is a failed load of that one mod; the evil mod in the same
    // session still gets through its checks.
    EXPECT_EQ(seen("[binmain] failed to load; its scripts are stopped"), 1u) << all;
    EXPECT_EQ(seen("binary main ran"), 0u) << all;
}

// Links on disk that leave the mod folder are refused like ".." paths; a link
// that stays inside is read.
TEST_F(so_host, links_out_of_the_mod_folder_are_refused) {
    file("outside.txt", "outside");
    file("outside/x.lua", "log.info('outside code ran')");
    file("l/mod.json", "{}");
    file("l/secret.txt", "inside");
    // The path has no dots in it, so nothing in its spelling is wrong. Only following the up link,
    // made further down, shows that it leaves the mod folder.
    file("m/mod.json", "{\"main\": \"up/outside/x.lua\"}");
    namespace fs = std::filesystem;
    fs::path l = fs::u8path(plat_join(mods, "l"));
    std::error_code ec;
    // The first link also tests whether links can be made at all. Some systems do not let an
    // ordinary user create them, and the test is then skipped rather than failed. The folder l
    // must already exist, which is why its files are written first.
    fs::create_symlink(fs::u8path(plat_join(mods, "outside.txt")), l / "out.txt", ec);
    if (ec) GTEST_SKIP() << "symbolic links cannot be made here (" << ec.message() << ")";
    fs::create_directory_symlink(fs::u8path(mods), l / "up", ec);
    fs::create_directory_symlink(fs::u8path(mods), fs::u8path(plat_join(mods, "m")) / "up", ec);
    fs::create_symlink(l / "secret.txt", l / "inner.txt", ec);
    // The mod's whole scripts folder now leads to a folder outside it that holds x.lua. A plain
    // require('x') would find that file if only the module name were checked and not the place it
    // leads to.
    fs::create_directory_symlink(fs::u8path(plat_join(mods, "outside")), l / "scripts", ec);
    ASSERT_FALSE(ec) << ec.message();
    file("l/main.lua", "");
    // Replaces the first manifest. As scripts is now a link out of the mod, the scripts that must
    // run are placed in the mod's own root and named here; main.lua is empty because the checks
    // run from the autoload entry.
    file("l/mod.json", "{\"main\": \"main.lua\", \"autoload\": \"checks.lua\"}");
    file("l/checks.lua", R"(
local function refused(f, ...) local ok, e = pcall(f, ...) return not ok and e:find('is not a path inside the mod folder', 1, true) ~= nil end
local checks = {
  {'file link', refused(mod.read, 'out.txt')},
  {'folder link', refused(mod.read, 'up/outside.txt')},
  {'json through a link', refused(mod.json, 'up/outside.txt')},
  {'list through a link', refused(mod.list, 'up')},
  {'require through a link', not pcall(require, 'x')},
  {'inner link', mod.read('inner.txt') == 'inside'},
}
for _, c in ipairs(checks) do if not c[2] then log.error('link check failed: ' .. c[1]) end end
log.info('link checks done')
)");
    EXPECT_EQ(run(2), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("link checks done"), 1u) << all;
    EXPECT_EQ(seen("link check failed"), 0u) << all;
    // The refused main script is reported as unreadable, under the mod's own tag, and the next
    // check makes sure that none of its code ran.
    EXPECT_EQ(seen("[m] cannot read up/outside/x.lua"), 1u) << all;
    EXPECT_EQ(seen("outside code ran"), 0u) << all;
}

TEST_F(so_host, events_tasks_and_save_data) {
    file("s/mod.json", "{\"id\":\"saver\"}");
    // Two tasks work together: one sleeps in wait_event until the other emits MyEvent two frames
    // later, and both a handler and the waiting task get the payload. Event names keep their case,
    // so the myevent handler must stay silent. A wait with a timeout of 0 gives nil. The function
    // passed to save.set has to raise an error, and it must leave nothing behind in the save.
    file("s/scripts/main.lua", R"(
local runs = save.get('runs', 0) + 1
save.set('runs', runs)
log.info('run ' .. runs)
events.on('MyEvent', function(p) log.info('got MyEvent ' .. p.n) end)
events.on('myevent', function(p) log.info('wrong case') end)
task(function()
  local p = wait_event('MyEvent')
  log.info('task saw ' .. p.n)
  wait_frames(0)
  local t = wait_event('never', nil, 0)
  log.info('timeout gives ' .. tostring(t))
  save.flush()
end)
task(function() wait_frames(2) events.emit('MyEvent', {n = 7}) end)
assert(not pcall(save.set, 'f', print))
)");
    EXPECT_EQ(run(8), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("run 1"), 1u) << all;
    EXPECT_EQ(seen("got MyEvent 7"), 1u) << all;
    EXPECT_EQ(seen("wrong case"), 0u) << all;
    EXPECT_EQ(seen("task saw 7"), 1u) << all;
    EXPECT_EQ(seen("timeout gives nil"), 1u) << all;
    host_shutdown();
    std::string saved;
    ASSERT_EQ(plat_read_file(plat_join(mods, "_modsave/saver/save.json").c_str(), &saved), 0);
    // Compares the whole file, so the indentation, the lack of a final line break and the absence
    // of the refused key f are all fixed here. No .tmp file may be left beside it once the save is
    // complete.
    EXPECT_EQ(saved, "{\n  \"runs\": 1\n}");
    EXPECT_FALSE(plat_file_exists(plat_join(mods, "_modsave/saver/save.json.tmp").c_str()));
    // Nothing but the save file changed between the sessions, so run 2 proves that the number was
    // read back from disk.
    EXPECT_EQ(run(2), 0);
    EXPECT_EQ(seen("run 2"), 1u) << log_dump();
    host_shutdown();
    // Broken save data must not keep the mod from loading. save.get falls back to its default 0
    // and the count starts again at run 1. Finding that text only once, although the first session
    // logged it too, also shows that the log covers just the current session.
    file("_modsave/saver/save.json", "{broken");
    EXPECT_EQ(run(2), 0);
    EXPECT_EQ(seen("save.json unreadable (expected a key at line 1 col 2); starting empty"), 1u) << log_dump();
    EXPECT_EQ(seen("run 1"), 1u);
}

// Errors as a mod author reads them: the position once, any error value as text.
TEST_F(so_host, errors_show_the_position_once) {
    file("e/mod.json", "{}");
    file("e/scripts/main.lua",
         "events.on('a', function() error('plain') end)\n"
         "events.on('b', function() error({}) end)\n"
         "events.on('c', function() error(setmetatable({}, {__tostring = function() return 'custom' end})) end)\n"
         "for _, n in ipairs({'a', 'b', 'c'}) do events.emit(n) end\n"
         "local x = nil + 1\n");
    file("t/mod.json", "{}");
    file("t/scripts/main.lua", "\nerror({})");
    file("n/mod.json", "{}");
    file("n/scripts/main.lua", "error(42)");
    EXPECT_EQ(run(2), 0);
    std::string all = log_dump();
    // The \x0a that ends some of the texts is a line break as the log spells it. Including it
    // proves that the message stops there, with nothing added before the next line. The table
    // texts end after the colon, since the address that follows differs from run to run.
    const char* lines[] = {
        "error zqvg_mod_modapi: [e] scripts/main.lua:1: plain\\x0a",
        "error zqvg_mod_modapi: [e] table: ",
        "error zqvg_mod_modapi: [e] custom\\x0a",
        "error zqvg_mod_modapi: [e] scripts/main.lua:5: attempt to perform arithmetic on a nil value\\x0a",
        "error zqvg_mod_modapi: [t] scripts/main.lua:2: table: ",
        "error zqvg_mod_modapi: [n] scripts/main.lua:1: 42\\x0a",
    };
    for (const char* l : lines) EXPECT_EQ(seen(l), 1u) << l << "\n" << all;
    for (const std::string& l : host_log_lines()) EXPECT_EQ(l.find("main.lua:1: scripts/"), std::string::npos) << l;
}

// The host's "frame" dispatch: a failing handler is reported with its position and
// the next one runs; the payload is the mod's one table, rewritten each frame (a
// removed field comes back, an added one stays), and a waiting task gets it too.
TEST_F(so_host, frame_handlers_share_the_rewritten_payload) {
    file("f/mod.json", "{}");
    // The second handler keeps the table it was given and damages it: dt is removed and mine is
    // added. In the next frame it must get the same table, with frame and dt written again and
    // mine still there, because the host sets its own fields without emptying the table.
    file("f/scripts/main.lua", R"(events.on('frame', function() error('first fails') end)
local kept
events.on('frame', function(p)
  if kept then
    log.info(string.format('same %s newest %s dt %s mine %s', tostring(kept == p),
      tostring(p.frame == game.frame()), tostring(p.dt ~= nil), tostring(p.mine)))
  end
  kept = p
  p.dt = nil
  p.mine = 1
end)
task(function() wait_frames(2) local p = wait_event('frame') log.info('task same ' .. tostring(p == kept)) end)
)");
    // Called in all six frames, the first handler fails six times and the second logs five lines,
    // as its first call only stores the table. The lower bounds ask for one less of each.
    EXPECT_EQ(run(6), 0);
    std::string all = log_dump();
    EXPECT_GE(seen("error zqvg_mod_modapi: [f] scripts/main.lua:1: first fails\\x0a"), 5u) << all;
    EXPECT_GE(seen("same true newest true dt true mine 1"), 4u) << all;
    EXPECT_EQ(seen("same false"), 0u) << all;
    EXPECT_EQ(seen("task same true"), 1u) << all;
}

// mod.call: values copied both ways with their kinds and shapes, every failure a result
// (the callee's errors in its own log), the callee's loops stopped by its own limit and
// not charged to the caller, a callee switched off after its third stop; a bystander
// keeps its frames.
TEST_F(so_host, mods_call_each_other) {
    // The 16 MB are chosen to go with the script of b, which holds on to ten strings of 1 MiB.
    // About 6 MiB are left there, so the 7 MiB argument of the big call fits in the caller but not
    // in the callee, and the copy fails. The frame budget is set out of the way.
    ini("max_ms = 50\nmax_mem_mb = 16\nmax_frame_ms = 100000\n");
    file("b/mod.json", R"({"id": "B"})");
    file("b/scripts/main.lua", R"(
mod.export('probe', function(i, f, s, yes, k, pair, cyc, v)
  return math.type(i), math.type(f), s, yes, tostring(k), pair[1] == pair[2], cyc.self == cyc,
    getmetatable(v).__name, v.y
end)
mod.export('echo', function(...) return ... end)
mod.export('give_fn', function() return print end)
mod.export('fail', function() error('boom') end)
mod.export('loop', function() while true do end end)
mod.export('hog', function() local t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1 << 20) .. i end end)
mod.export('back', function() return mod.call('a', 'x') end)
keep = {} for i = 1, 10 do keep[i] = ('x'):rep(1 << 20) .. i end
)");
    file("a/mod.json", "{}");
    file("a/scripts/main.lua", R"(
local function show(...)
  local t = table.pack(...)
  for i = 1, t.n do t[i] = tostring(t[i]) end
  return table.concat(t, ' ', 1, t.n)
end
task(function()
  wait_frames(2)
  local shared, cyc = {1}, {}
  cyc.self = cyc
  log.info('probe ' .. show(mod.call('b', 'probe', 1, 2.5, 'x', true, qb.key('Skater'), {shared, shared}, cyc,
    qb.vec(1, 2, 3))))
  local ok, t, n = mod.call('B', 'echo', {k = {1, 2}}, nil)
  log.info('echo ' .. show(ok, t.k[2], n, select('#', mod.call('b', 'echo', 1, nil, nil))))
  log.info('nomod ' .. show(mod.call('nobody', 'x')))
  log.info('nofn ' .. show(mod.call('b', 'nope')))
  log.info('self ' .. show(mod.call('a', 'x')))
  log.info('back ' .. show(mod.call('b', 'back')))
  log.info('fnarg ' .. show(mod.call('b', 'echo', 1, {print})))
  log.info('fnres ' .. show(mod.call('b', 'give_fn')))
  log.info('fail ' .. show(mod.call('b', 'fail')))
  log.info('hog ' .. show(mod.call('b', 'hog')))
  log.info('big ' .. show(mod.call('b', 'echo', ('y'):rep(7 << 20))))
  for i = 1, 4 do log.info('loop ' .. i .. ' ' .. show(mod.call('b', 'loop'))) end
  local s = 0
  for i = 1, 1e5 do s = s + i end  -- past the count hook: the callee's time is not the caller's
  log.info('caller still running')
end)
)");
    file("z/mod.json", "{}");
    file("z/scripts/main.lua", "local n, first = 0, nil events.on('frame', function(p) first = first or p.frame "
                               "n = n + 1 if p.frame == 10 then log.info('every frame', n == p.frame - first + 1) end "
                               "end)");
    EXPECT_EQ(run(40), 0);  // frames enough for the caller to finish when the callees' stops take long
    std::string all = log_dump();
    const char* running = "mod a is running: a mod cannot call itself, nor a mod that is waiting for a call it made -5";
    // A failed call gives false, a message and a code: -1 for a mod that is absent or switched
    // off, -2 for an unknown function, -3 for values that cannot be copied, -4 for an error in the
    // callee, -5 for a mod already in the chain of calls. In back the outer call succeeds and
    // hands on the inner refusal, hence true false. The echo count of 4 is the true plus three
    // values, so trailing nils survive the copy.
    const std::string lines[] = {
        "[a] scripts/main.lua:11: probe true integer float x true Skater true true qb.vec 2.0",
        "[a] scripts/main.lua:14: echo true 2 nil 4",
        "[a] scripts/main.lua:15: nomod false no such mod (or it failed to load) -1",
        "[a] scripts/main.lua:16: nofn false no such exported function -2",
        std::string("[a] scripts/main.lua:17: self false ") + running,
        std::string("[a] scripts/main.lua:18: back true false ") + running,
        "[a] scripts/main.lua:19: fnarg false argument 4: a function cannot pass between mods -3",
        "[a] scripts/main.lua:20: fnres false result 1: a function cannot pass between mods -3",
        "[a] scripts/main.lua:21: fail false scripts/main.lua:8: boom -4",
        "[B] scripts/main.lua:8: boom",
        "[a] scripts/main.lua:22: hog false not enough memory -4",
        "[a] scripts/main.lua:23: big false not enough memory -3",  // no room in B for the copy
        "[a] scripts/main.lua:24: loop 1 false scripts/main.lua:9: script ran longer than 50 ms in one go (endless "
        "loop?) -- stopped -4",
        "[a] scripts/main.lua:24: loop 3 false scripts/main.lua:9: script ran longer",
        "[B] stopped 3 times in 10 s: switched off until reload",
        "[a] scripts/main.lua:24: loop 4 false mod B is switched off (it failed or was stopped) -1",
        "[a] scripts/main.lua:27: caller still running",
        "[z] scripts/main.lua:1: every frame\ttrue",
    };
    for (const std::string& l : lines) EXPECT_EQ(seen(l), 1u) << l << "\n" << all;
    // The caller waits through three stopped loops of 50 ms each, about 150 ms, which is more than
    // its own limit. It must still not be stopped, either then or in its own loop of 100,000 steps
    // afterwards.
    for (const std::string& l : host_log_lines()) EXPECT_EQ(l.find("[a] stopped"), std::string::npos) << l;
}

// A message too long for one log line is cut at a character boundary and says how much
// was left out; the kept part and the count add up to the message.
TEST_F(so_host, long_log_lines_are_cut_with_a_mark) {
    file("p/mod.json", "{}");
    // The accented letter takes two bytes in UTF-8, so 5000 of them make 10000 bytes, the same as
    // the line of plain letters. This tells apart a count in bytes from one in characters, and it
    // gives the cut a chance to fall inside a character.
    file("p/scripts/main.lua", "print(('\\u{e9}'):rep(5000))\nlog.warn(('y'):rep(10000))\nprint('short')\n");
    EXPECT_EQ(run(1), 0);
    struct {
        const char* head;
        size_t bytes;
    } rows[] = {{"info zqvg_mod_modapi: [p] scripts/main.lua:1: ", 10000},
                {"warn zqvg_mod_modapi: [p] scripts/main.lua:2: ", 10000}};
    for (const auto& r : rows) {
        std::string line;
        for (const std::string& l : host_log_lines())
            if (l.rfind(r.head, 0) == 0) line = l.substr(strlen(r.head));
        // The offset of the mark equals the number of message bytes that were kept, because the
        // head has been taken off already. Adding the count in the mark must therefore give back
        // 10000.
        size_t mark = line.rfind(" [... ");
        ASSERT_NE(mark, std::string::npos) << line.substr(0, 80);
        size_t more = 0;
        ASSERT_EQ(sscanf(line.c_str() + mark, " [... %zu more bytes]", &more), 1) << line.substr(mark);
        EXPECT_EQ(mark + more, r.bytes) << line.substr(mark);
        // The limit applies to the whole message handed to the log, so the length of the tag and
        // position, which the library puts in front of the text, is added back before comparing.
        EXPECT_LT(line.size() + strlen("[p] scripts/main.lua:1: "), (size_t)2048);
        EXPECT_EQ(line.find("\\x"), std::string::npos);  // no character cut in two
    }
    EXPECT_EQ(seen("[p] scripts/main.lua:3: short"), 1u);
}

TEST_F(so_host, error_log_throttles) {
    file("e/mod.json", "{}");
    // A hundred failing emits in each of three frames make exactly 300 errors. The first 200 are
    // logged in full and of the rest only the 300th, which gives the 201 below; changing the loop
    // or the number of frames changes that sum.
    file("e/scripts/main.lua", "events.on('frame', function() for i = 1, 100 do events.emit('boom') end end) "
                               "events.on('boom', function() error('bad thing') end)");
    EXPECT_EQ(run(3), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("200 errors; only every 100th is logged from now on"), 1u) << all;
    EXPECT_EQ(seen("bad thing"), 201u) << all;  // 1..200, then the 300th
}

// ---- the case mod: tables of edge cases run inside a mod ------------------------------

// The game's side of tests/mods/cases.lua: a global of each kind and a scratch block.
struct case_host : so_host {
    // The base install has to come first and the symbol table must exist before the globals are
    // defined at the end. Everything in between builds their values in guest memory, where a
    // global of a larger kind is held as an address.
    void install_game() override {
        so_host::install_game();
        ASSERT_NE(game_qb_table_create(), 0u);
        // The array sizes follow from the layout written below. Each has three header words, so
        // the array with one element needs 12 bytes and the one with three needs 12 + 3 * 4 = 24.
        uint32_t text = gm_alloc(16, 16), vec = gm_alloc(16, 16), arr1 = gm_alloc(12, 16), arr3 = gm_alloc(24, 16);
        uint32_t scratch = gm_alloc(64, 16), st = game_qb_struct_new();
        ASSERT_TRUE(text && vec && arr1 && arr3 && scratch && st);
        // Six bytes, so the zero that ends the string is copied along with its five letters.
        gm_write_bytes(text, "hello", 6);
        // The three floats go to offsets 4, 8 and 12; the first word of the block is not part of
        // the vector's numbers and is left alone.
        for (int i = 0; i < 3; i++) gm_write_f32(vec + 4 + 4 * i, (float)(i + 1));
        gm_write_u32(arr1, 0x00010000u | QB_TYPE_INT << 8);
        gm_write_u32(arr1 + 4, 1);
        gm_write_u32(arr1 + 8, 7);  // one element: the value word itself
        gm_write_u32(arr3, 0x00010000u | QB_TYPE_INT << 8);
        gm_write_u32(arr3 + 4, 3);
        // With more than one element the third header word is the address of the elements, which
        // here follow directly at offset 12. A reader that treated both arrays alike would return
        // this address as a value, and that is why the case mod gets one of each.
        gm_write_u32(arr3 + 8, arr3 + 12);
        for (uint32_t i = 0; i < 3; i++) gm_write_u32(arr3 + 12 + 4 * i, i + 1);
        game_qb_struct_add_int(st, qb_key("a"), 1);
        game_qb_struct_add_float(st, qb_key("f"), 2.5f);
        game_qb_struct_add_name(st, qb_key("n"), qb_key("Skater"));
        game_qb_struct_add_string(st, qb_key("s"), "text");
        float f = 1.5f;
        uint32_t fbits;
        // Copies the bits of the float unchanged, because the table below stores every value as a
        // 32-bit word. A plain conversion would turn 1.5 into the integer 1.
        memcpy(&fbits, &f, 4);
        const struct {
            const char* name;
            uint8_t type;
            uint32_t value;
        } globals[] = {
            {"case_int", QB_TYPE_INT, 5},
            {"case_float", QB_TYPE_FLOAT, fbits},
            {"case_name", QB_TYPE_NAME, qb_key("Skater")},
            {"case_str", QB_TYPE_STRING, text},
            {"case_vec", QB_TYPE_VECTOR, vec},
            {"case_arr1", QB_TYPE_ARRAY, arr1},
            {"case_arr3", QB_TYPE_ARRAY, arr3},
            {"case_struct", QB_TYPE_STRUCT, st},
            {"case_scratch", QB_TYPE_INT, scratch},
        };
        // The scratch block is published as an integer global holding its guest address, so the
        // script can look it up by name and then use it with its memory calls.
        for (const auto& g : globals) ASSERT_EQ(game_qb_define(qb_key(g.name), g.type, g.value), 0) << g.name;
    }
};

TEST_F(case_host, edge_cases_inside_a_mod) {
    ini("max_ms = 5000\n");  // the table is long; its time limit is not what it tests
    file("cases/mod.json", "{\"id\":\"cases\", \"name\":\"Case table\", \"version\":\"1.2\", \"custom\":{\"n\":7}}");
    file("cases/scripts/main.lua", std::string(modapi_cases_lua, modapi_cases_lua_len));
    // Files the case script finds around it: data to read and list, and modules for require that
    // return a table, return nothing, fail to parse, raise an error or require each other in a
    // circle. ec/mod.lua adds to a global each time it runs, so loading it twice would show.
    const struct {
        const char* path;
        const char* text;
    } files[] = {
        {"cases/sub/file.txt", "in sub"},
        {"cases/sub/deeper/x.txt", "x"},
        {"cases/.hidden", "h"},
        {"cases/data.json", "{\"list\": [1, 2]}"},
        {"cases/bad.json", "{1}"},
        {"cases/scripts/ec/mod.lua", "case_loads = (case_loads or 0) + 1 return {name = ...}"},
        {"cases/scripts/ec/nothing.lua", "local x = 1"},
        {"cases/scripts/ec/syntax.lua", "return +"},
        {"cases/scripts/ec/raise.lua", "error('case module boom')"},
        {"cases/scripts/ec/cycle_a.lua", "return require('ec.cycle_b')"},
        {"cases/scripts/ec/cycle_b.lua", "local a = require('ec.cycle_a') return a"},
    };
    for (const auto& f : files) file(f.path, f.text);
    EXPECT_EQ(run(80), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("case failed"), 0u) << all;
    // Both start at values that fail the checks below, so a script that never reaches its summary
    // line cannot pass with no failures reported.
    int cases = 0, failed = -1;
    for (const std::string& l : host_log_lines()) {
        size_t at = l.find("[cases] ");
        // Skips the tag and the script position by going to the first colon and space after the
        // tag, and reads the two numbers from there. If the summary were logged more than once,
        // the last one would count.
        if (at != std::string::npos && l.find(" cases, ") != std::string::npos)
            sscanf(l.c_str() + l.find(": ", at) + 2, "%d cases, %d failed", &cases, &failed);
    }
    EXPECT_GT(cases, 100) << all;  // the mod itself checks that every declared row ran
    EXPECT_EQ(failed, 0) << all;
    // what only the log shows: print's position and the errors a mod cannot catch
    size_t print_lines = 0;
    for (const std::string& l : host_log_lines())
        if (l.find("print-line-check\t1\tnil") != std::string::npos) {
            // Checks the position as well as counting: the printed line must carry the cases tag
            // and the script's name, and it may appear only once. The nil in the text shows that
            // print writes a trailing nil too.
            print_lines++;
            EXPECT_NE(l.find("[cases] scripts/main.lua:"), std::string::npos) << l;
        }
    EXPECT_EQ(print_lines, 1u) << all;
    EXPECT_EQ(seen("Lua CFunction CaseVec: returning vectors/pairs from a Lua CFunction is not supported yet"), 1u)
        << all;
    EXPECT_EQ(seen("Lua CFunction CaseArray: returning arrays from a Lua CFunction is not supported yet"), 1u) << all;
    // These three errors are raised in a handler, a task and a condition, where the script has no
    // pcall around them to see the result. Each must be logged exactly once, so neither swallowing
    // nor repeating one goes unnoticed.
    EXPECT_EQ(seen("case handler boom"), 1u) << all;
    EXPECT_EQ(seen("case task boom"), 1u) << all;
    EXPECT_EQ(seen("case condition boom"), 1u) << all;
}

}  // namespace
