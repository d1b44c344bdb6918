// bridge_test.cpp - the plug-in's code linked into the test and driven by the
// reference host: reload of one mod and of all, and the QB call bridge.
#include "bridge.h"
#include "game_build.h"
#include "game_modapi.h"
#include "mod_fixture.h"
#include "modapi.h"
#include "qb.h"

#ifdef QV_TEST_GAME_QB
#include "game_qb.h"
#include "qbc_lib.h"
#endif

#include <string>
#include <vector>

namespace {

// Fixture that hands the host the plug-in's linked-in functions instead of a library file, so a
// test can read g_modapi, bridge_stub_count() and other internals in the same process.
// install_game sets up the QB machine first when it is built in, lets define_game fill it, and
// installs the modapi game side last.
struct inproc_host : mod_host {
    void install_game() override {
#ifdef QV_TEST_GAME_QB
        game_qb_options qo;
        qo.table_frame = 0;
        // Zero leaves the value game_qb_options already holds, so a test that wants another limit
        // must set max_steps before it calls run().
        if (max_steps) qo.max_steps = max_steps;
        // A failed ASSERT returns from install_game alone, which skips define_game and the modapi
        // install below.
        ASSERT_EQ(game_qb_install(&qo), 0);
        define_game();
#endif
        EXPECT_EQ(game_modapi_install(), 0);
    }
    // Hook for derived fixtures. It runs when the QB machine is installed but the modapi game side
    // is not yet.
    virtual void define_game() {}
    uint32_t max_steps = 0;  // the QB machine's runaway limit; 0: its default
    int load_plugin() override {
        host_plugin_fns fns = {ps3mod_query, ps3mod_init, ps3mod_shutdown};
        return host_add_plugin("zqvg_mod_modapi", "zqvg_mod_modapi", &fns);
    }
    // Queues a reload (NULL: all) as the services do and runs the frame that takes it.
    void reload(const char* id) {
        // The job gets the address of this string, so it is static and outlives the call whenever
        // the job runs. All reloads share it, so a second one must not be queued before the first
        // has run.
        static std::string arg;
        // The empty string carries the null id through the queue, and the job turns it back into
        // nullptr before calling mods_reload.
        arg = id ? id : "";
        ASSERT_EQ(modapi_queue_job(
                      [](ps3mod_ctx*, void* a) {
                          const std::string* s = (const std::string*)a;
                          mods_reload(s->empty() ? nullptr : s->c_str());
                      },
                      &arg),
                  0);
        // The queued job runs inside this frame, so the caller can check the log and the listen
        // counts as soon as reload() returns.
        host_run_frames(1, false);
    }
};

// Jobs queued between frames run before the game's frame function, jobs queued while
// it runs (as another plug-in's thread would) run after it in the same frame; the
// game's own time is not the frame budget's, so a slow game frame holds no job back,
// and a bystander's frame handler runs in every frame.
std::vector<std::string> g_job_order;
void note_job(ps3mod_ctx*, void* what) { g_job_order.push_back((const char*)what); }
void slow_game_frame(ps3mod_ctx* ctx, void*) {
    g_job_order.push_back("game");
    for (const char* j : {"during 1", "during 2"}) modapi_queue_job(note_job, (void*)j);
    plat_sleep_ms(30);
    ctx->gpr[3] = 0;
}

TEST_F(inproc_host, jobs_run_before_and_after_the_game_frame) {
    ini("max_frame_ms = 10\n");
    file("b/mod.json", "{}");
    // a task, not a frame listen: the listen registry outlives the host in this process
    file("b/scripts/main.lua", "task(function() while true do log.info('bystander') wait_frames(1) end end)");
    ASSERT_EQ(run(2), 0);
    size_t ran = seen("bystander");
    ASSERT_EQ(host_function_register(GAME_FN_FRAME_UPDATE, slow_game_frame, nullptr, 0), HOST_OK);
    g_job_order.clear();
    for (const char* j : {"between 1", "between 2"}) ASSERT_EQ(modapi_queue_job(note_job, (void*)j), 0);
    uint64_t frame = g_modapi.frame;
    host_run_frames(1, false);
    const std::vector<std::string> want = {"between 1", "between 2", "game", "during 1", "during 2"};
    ASSERT_GE(g_job_order.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(g_job_order.begin(), g_job_order.begin() + 5), want);
    EXPECT_EQ(g_modapi.frame, frame + 1);
    EXPECT_EQ(seen("bystander"), ran + 1) << log_dump();
    EXPECT_EQ(seen("the mods used the frame budget"), 0u) << log_dump();
    host_shutdown();
}

// Counts from seen() cover the whole log since the start, so the expected numbers grow from step
// to step instead of starting again after each reload.
TEST_F(inproc_host, reload_of_one_and_of_all) {
    // The manifest id is A while the folder is a. The log lines below carry [A], yet reload("a")
    // still has to find the mod.
    file("a/mod.json", "{\"id\":\"A\"}");
    file("a/scripts/main.lua", R"(
log.info('a loads ' .. save.get('n', 0))
events.on('frame', function() end)
events.on('unload', function() save.set('n', save.get('n', 0) + 1) log.info('a unload') end)
)");
    file("b/mod.json", "{}");
    file("b/scripts/main.lua", "log.info('b loads') events.on('frame', function() end)");
    ASSERT_EQ(run(2), 0);
    int frame = listen_find("frame");
    ASSERT_GE(frame, 0);
    // One frame listener from each of the two mods. The same total after every reload shows that
    // none was leaked or lost.
    EXPECT_EQ(listen_total(frame), 2);

    // The new text has no unload handler, so n can change only once, when the first version is
    // unloaded.
    file("a/scripts/main.lua", "log.info('a v2 loads ' .. save.get('n', 0)) events.on('frame', function() end)");
    reload("a");
    std::string all = log_dump();
    EXPECT_EQ(seen("[A] scripts/main.lua:4: a unload"), 1u) << all;
    EXPECT_EQ(seen("[A] unloaded for reload"), 1u) << all;
    EXPECT_EQ(seen("[A] scripts/main.lua:1: a v2 loads 1"), 1u) << all;  // save written before the new state read it
    EXPECT_EQ(seen("b loads"), 1u) << all;
    EXPECT_EQ(seen("reload a: 2 mod(s) running, 0 failed"), 1u) << all;
    EXPECT_EQ(listen_total(frame), 2);  // the old state's listens were released

    reload(nullptr);
    all = log_dump();
    // One unload came from the reload of a, and two more come from the reload of both mods: 1 + 2
    // = 3.
    EXPECT_EQ(seen("unloaded for reload"), 3u) << all;
    EXPECT_EQ(seen("a v2 loads 1"), 2u) << all;  // the v2 unload has no handler: n stays
    EXPECT_EQ(seen("b loads"), 2u) << all;
    EXPECT_EQ(seen("reload (all): 2 mod(s) running, 0 failed"), 1u) << all;
    EXPECT_EQ(listen_total(frame), 2);

    // An id that matches no mod still gets its summary line but unloads nothing, so the count
    // below stays at 3.
    reload("nosuch");
    EXPECT_EQ(seen("reload nosuch: 2 mod(s) running, 0 failed"), 1u) << log_dump();
    EXPECT_EQ(seen("unloaded for reload"), 3u);
    host_run_frames(2, false);
}

#ifdef QV_TEST_GAME_QB

// ---- the bridge against the simulated QB machine ------------------------------------

// The game's side of the tests: compiled QB scripts and native CFunctions.
const char* const k_game_source = R"(
script bq_instant
    return answer = 42 text = "hi"
endscript
script bq_wait
    Wait 3
    return waited = 1
endscript
script bq_uses_lua
    LuaAdd a = 2 b = 3
    return sum = <sum>
endscript
script bq_calls_adds
    BqAdds
endscript
script bq_returns_adds
    BqAdds
    return added = <added>
endscript
script bq_runaway
    begin
    repeat
endscript
script bq_wait_runaway
    Wait 1
    begin
    repeat
endscript
script bq_forever
    begin
        Wait 1
    repeat
endscript
script bq_checks_lua
    if LuaNo
        return branch = 1
    else
        return branch = 2
    endif
endscript
)";

// What the native CFunctions saw, read by the tests after frames have run.
struct native_counts {
    int game_fn = 0;      // calls of the game's BqGame
    int count = 0;        // calls of BqCount
    int32_t last_n = -1;  // its n parameter
};
// Global because the CFunctions are lambdas without captures, registered with a null user pointer,
// and have no other way to reach the counters.
native_counts g_native;

// Adds a small game to the QB machine: the compiled scripts of k_game_source and the native Bq
// functions. The tests then reach both through the Lua qb functions.
struct qb_host : inproc_host {
    void define_game() override {
        // The global outlives a single test, so it is reset here, before anything can call the
        // functions that change it.
        g_native = native_counts();
        qbc_unit u;
        qbc_error e;
        ASSERT_EQ(qbc_compile("bridge_test.qb", k_game_source, &u, &e), 0) << qbc_error_text(e);
        // The compiler yields one symbol for each script. Each is defined under its key, the form
        // in which a later lookup by name finds it.
        for (const qbc_symbol& sym : u.symbols)
            ASSERT_EQ(game_qb_script_define_key(sym.key, sym.value.body.data(), sym.value.body.size()), 0);
        // BqNo and BqYes do nothing but answer, so a test can see that a CFunction's return value
        // becomes the ok result of qb.call.
        game_qb_cfunc_register(
            "BqNo", [](const game_qb_cfunc_call*, void*) { return false; }, nullptr);
        game_qb_cfunc_register(
            "BqYes", [](const game_qb_cfunc_call*, void*) { return true; }, nullptr);
        game_qb_cfunc_register(
            "BqGame",
            [](const game_qb_cfunc_call*, void*) {
                g_native.game_fn++;
                return true;
            },
            nullptr);
        // Writes added = 1 into the parameters of the script that called it, not into its own.
        // With no calling script, or one without a parameter structure, it adds nothing and still
        // answers true.
        game_qb_cfunc_register(
            "BqAdds",
            [](const game_qb_cfunc_call* c, void*) {
                uint32_t params = c->script ? gm_read_u32(c->script + GAME_QB_INSTANCE_PARAMS) : 0;
                if (params) game_qb_struct_add_int(params, qb_key("added"), 1);
                return true;
            },
            nullptr);
        // Holds the game thread for 300 ms inside a QB call, many times the 10 ms step the
        // watchdog test sets.
        game_qb_cfunc_register(
            "BqSleep",
            [](const game_qb_cfunc_call*, void*) {
                plat_sleep_ms(300);
                return true;
            },
            nullptr);
        game_qb_cfunc_register(
            "BqCount",
            [](const game_qb_cfunc_call* c, void*) {
                g_native.count++;
                // Copies the n parameter out of the call's own parameters, which lets a test tell
                // the steps of a script apart.
                game_qb_member_int(c->params, qb_key("n"), &g_native.last_n);
                return true;
            },
            nullptr);
    }
};

// Covers the ways a call can end: with results at once, with false, or later. Outside a task,
// qb.call cannot wait, so bq_wait answers nil, false and "pending". Inside a task the same call
// suspends the coroutine and returns the results when the script ends.
TEST_F(qb_host, calls_finish_at_once_answer_false_or_complete_later) {
    file("c/mod.json", "{}");
    file("c/scripts/main.lua", R"(
local r, ok = qb.call("bq_instant", { x = 1 })
log.info("instant", ok, r.answer, r.text, r.__mcid, r.__ok, r.x)
log.info("false", select(2, qb.call("BqNo")), select(2, qb.call("BqYes")))
log.info("outside a task", qb.call("bq_wait"))
task(function()
  local f = game.frame()
  local r, ok = qb.call("bq_wait")
  log.info("waited", ok, r.waited, r.__mcid, game.frame() - f)
end)
local h = qb.spawn("bq_wait")
log.info("spawn done at once", h.done)
task(function() local r, ok = h:wait() log.info("spawn done", ok, r.waited) end)
local hi = qb.spawn("bq_instant")
log.info("instant spawn", hi.done, hi.ok, hi.result.answer)
log.info("errors", select(2, pcall(qb.call, "NoSuch")), select(2, pcall(qb.call, 5.5)))
)");
    // Ten frames leave room for the Wait 3 in bq_wait, both for the task's call and for the
    // spawned one.
    ASSERT_EQ(run(10), 0);
    std::string all = log_dump();
    // The three nils show that neither the fields __mcid and __ok nor the caller's own parameter x
    // turn up among the results.
    EXPECT_EQ(seen("instant\ttrue\t42\thi\tnil\tnil\tnil"), 1u) << all;
    EXPECT_EQ(seen("false\tfalse\ttrue"), 1u) << all;
    EXPECT_EQ(seen("outside a task\tnil\tfalse\tpending"), 1u) << all;
    EXPECT_EQ(seen("spawn done at once\tfalse"), 1u) << all;
    EXPECT_EQ(seen("instant spawn\ttrue\ttrue\t42"), 1u) << all;
    EXPECT_EQ(seen("no QB script or CFunction named 'NoSuch'"), 1u) << all;
    EXPECT_EQ(seen("name (string) or qb.key"), 1u) << all;
    // The text stops after the tab because the number of frames waited is logged but not fixed by
    // the test.
    EXPECT_EQ(seen("waited\ttrue\t1\tnil\t"), 1u) << all;
    EXPECT_EQ(seen("spawn done\ttrue\t1"), 1u) << all;
    EXPECT_EQ(bridge_calls_in_use(), 0);  // the call abandoned outside a task completed too
}

// What a call's results hold: what a called CFunction adds to the caller's
// parameters, and what a called script returns (its own calls' additions only so).
TEST_F(qb_host, what_a_call_returns) {
    file("w/mod.json", "{}");
    file("w/scripts/main.lua", "log.info('results', qb.call('BqAdds').added, qb.call('bq_calls_adds').added, "
                               "qb.call('bq_returns_adds').added)");
    ASSERT_EQ(run(2), 0);
    // Called directly, BqAdds adds to the call itself and gives 1. Through bq_calls_adds the
    // addition stays in that script's parameters and gives nil. bq_returns_adds passes <added> on
    // in its return and gives 1 again.
    EXPECT_EQ(seen("results\t1\tnil\t1"), 1u) << log_dump();
}

// Calls go from Lua to QB and back into Lua. A returned table becomes result fields, a returned
// boolean becomes the answer the QB script tests, and an error inside the function becomes false.
TEST_F(qb_host, lua_cfunctions_called_from_qb) {
    file("l/mod.json", "{}");
    file("l/scripts/main.lua", R"(
qb.register("LuaAdd", function(p, ctx)
  log.info("LuaAdd", p.a, p.b, ctx.script ~= 0, tostring(ctx.name))
  return { sum = p.a + p.b }
end)
qb.register("LuaNo", function() return false end)
qb.register("LuaBoom", function() error("boom in cfunc") end)
qb.register("LuaVec", function() return { pos = qb.vec(1, 2, 3) }, true end)
qb.register("LuaNested", function(p, ctx) local r, ok = ctx:call("bq_instant") return { inner = r.answer }, ok end)
local r, ok = qb.call("bq_uses_lua")
log.info("sum", ok, r.sum)
log.info("branch", qb.call("bq_checks_lua").branch)
log.info("boom", select(2, qb.call("LuaBoom")))
log.info("vec", select(2, qb.call("LuaVec")))
local n, nok = qb.call("LuaNested")
log.info("nested", nok, n.inner)
log.info("direct", qb.call("LuaAdd", { a = 10, b = 1 }).sum)
qb.register("LuaMixed", function() return { word = "text", n = 2, f = 0.5, k = "#abc", flag = true, sub = { x = 1 } } end)
task(function()  -- the Lua CFunction runs while this task's coroutine waits in the call
  wait_frames(1)
  log.info("from a task", qb.call("bq_uses_lua").sum)
end)
local m = qb.call("LuaMixed")
log.info("mixed", m.word, m.n, m.f, tostring(m.k), tostring(m[1]), m.sub and m.sub.x)
)");
    // The last call sits in a task that first waits one frame, so a single frame would not be
    // enough.
    ASSERT_EQ(run(3), 0);
    std::string all = log_dump();
    // The direct call passes 10 and 1 and so logs a different line, which keeps it out of this
    // count.
    EXPECT_EQ(seen("LuaAdd\t2\t3\ttrue\tLuaAdd"), 2u) << all;  // at load and from the task
    EXPECT_EQ(seen("sum\ttrue\t5"), 1u) << all;
    // LuaNo answers false, so the QB "if" takes its else branch and returns 2.
    EXPECT_EQ(seen("branch\t2"), 1u) << all;
    EXPECT_EQ(seen("boom in cfunc"), 1u) << all;  // the mod's error log
    EXPECT_EQ(seen("boom\tfalse"), 1u) << all;
    // The vector is refused with a log line, but the function's second return value, true, still
    // decides ok, as the next check shows.
    EXPECT_EQ(seen("returning vectors/pairs from a Lua CFunction is not supported yet"), 1u) << all;
    EXPECT_EQ(seen("vec\ttrue"), 1u) << all;
    // The nested call runs bq_instant while LuaNested is itself being called, and gets its 42
    // before LuaNested returns.
    EXPECT_EQ(seen("nested\ttrue\t42"), 1u) << all;
    EXPECT_EQ(seen("direct\t11"), 1u) << all;
    EXPECT_EQ(seen("from a task\t5"), 1u) << all;
    // "#abc" comes back as a key that prints as abc. The true value of flag becomes an unnamed
    // entry, so the name is found at m[1] and not under m.flag.
    EXPECT_EQ(seen("mixed\ttext\t2\t0.5\tabc\tflag\t1"), 1u) << all;
}

// A name the game or another mod owns cannot be registered; taking over a game function needs
// qb.override. Once the owning mod is reloaded without its functions, the name must be free again
// and the game's function back in place.
TEST_F(qb_host, register_override_and_restore_on_reload) {
    file("a/mod.json", "{}");
    file("a/scripts/main.lua", R"(
log.info("register game name", select(2, pcall(qb.register, "BqGame", function() end)))
qb.override("BqGame", function() return false end)
qb.register("Shared", function() return true end)
qb.register("LuaOnly", function() return true end)
log.info("overridden", select(2, qb.call("BqGame")))
)");
    file("b/mod.json", "{}");
    file("b/scripts/main.lua", R"(
log.info("b first", select(2, pcall(qb.register, "Shared", function() return false end)))
task(function()
  wait_frames(4)
  qb.register("Shared", function() return false end)
  log.info("b registered", select(2, qb.call("Shared")))
  log.info("game again", select(2, qb.call("BqGame")))
  log.info("unloaded", select(2, qb.call("LuaOnly")))
end)
)");
    // Mod b waits 4 frames, longer than these 2 and the reload frame together. Its task therefore
    // goes on only after a has given up its functions.
    ASSERT_EQ(run(2), 0);
    EXPECT_EQ(seen("register game name\t"), 1u);
    EXPECT_EQ(seen("'BqGame' already exists in the game (a cfunc); use qb.override to replace it"), 1u) << log_dump();
    EXPECT_EQ(seen("overridden\tfalse"), 1u) << log_dump();
    EXPECT_EQ(seen("b first\t"), 1u);
    EXPECT_EQ(seen("'Shared' is already registered by mod a"), 1u) << log_dump();
    // The overridden call above was answered by Lua alone and never reached the native BqGame.
    EXPECT_EQ(g_native.game_fn, 0);

    file("a/scripts/main.lua", "log.info('a without CFunctions')");
    reload("a");
    host_run_frames(5, false);
    std::string all = log_dump();
    EXPECT_EQ(seen("b registered\tfalse"), 1u) << all;
    // With the override gone the call reaches the native function, which answers true and counts
    // itself once.
    EXPECT_EQ(seen("game again\ttrue"), 1u) << all;
    EXPECT_EQ(g_native.game_fn, 1);
    // LuaOnly had no game function to go back to. QB can still call the name, and the call is
    // answered with false and a log line.
    EXPECT_EQ(seen("QB called a Lua CFunction of an unloaded mod (LuaOnly); returned false"), 1u) << all;
    EXPECT_EQ(seen("unloaded\tfalse"), 1u) << all;
}

// The override is made before the script raises its error, so a failed load has to undo what the
// mod had already changed.
TEST_F(qb_host, a_mod_that_fails_at_load_gives_back_its_overrides) {
    file("a/mod.json", "{}");
    file("a/scripts/main.lua", "qb.override('BqGame', function() return false end) error('boom at load')");
    file("b/mod.json", "{}");
    // The one-frame wait puts the call after the loading of both mods, whichever of them comes
    // first.
    file("b/scripts/main.lua", "task(function() wait_frames(1) log.info('game fn', select(2, qb.call('BqGame'))) end)");
    ASSERT_EQ(run(3), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("[a] failed to load; its scripts are stopped"), 1u) << all;
    EXPECT_EQ(seen("game fn\ttrue"), 1u) << all;
    EXPECT_EQ(g_native.game_fn, 1);
    // This line would appear if the call had ended in a leftover of mod a instead of the game's
    // function.
    EXPECT_EQ(seen("unloaded mod"), 0u) << all;
}

// qb.script builds a QB script from a list of steps, where a step is a name or a table of name and
// parameters. Redefining one must keep the old entry's memory for a while, since the game may
// still be running it.
TEST_F(qb_host, scripts_from_lua_and_the_retire_list) {
    file("s/mod.json", "{}");
    file("s/scripts/main.lua", R"(
qb.script("lua_seq", { "BqCount", { "BqCount", { n = 5 } } })
log.info("seq", select(2, qb.call("lua_seq")))
log.info("game name", select(2, pcall(qb.script, "bq_instant", {})))
log.info("bad step", select(2, pcall(qb.script, "x", { "BqCount", 7.5 })))
log.info("bad step 2", select(2, pcall(qb.script, "x", { "BqCount", true })))
events.on("redefine", function()
  qb.script("lua_seq", { { "BqCount", { n = 9 } } })
  qb.call("lua_seq")
end)
)");
    ASSERT_EQ(run(1), 0);
    std::string all = log_dump();
    // One call of lua_seq runs both steps, the first without parameters and the second with n = 5.
    EXPECT_EQ(g_native.count, 2);
    EXPECT_EQ(g_native.last_n, 5);
    EXPECT_EQ(seen("seq\ttrue"), 1u) << all;
    EXPECT_EQ(seen("'bq_instant' already exists in the game (a script)"), 1u) << all;
    // The step 7.5 is a number and fails as a name, while the step true is neither a name nor a
    // table and gets the message checked next.
    EXPECT_EQ(seen("name (string) or qb.key"), 1u) << all;
    EXPECT_EQ(seen("qb.script: step 2 must be a name or {name, params, object}"), 1u) << all;

    // Lets whatever was retired during loading be freed, so the counts below belong to the
    // redefinition alone.
    host_run_frames(3, false);
    ASSERT_EQ(qb_retire_count(), 0u);
    uint32_t old_entry = symbol_find(qb_key("lua_seq"));
    ASSERT_NE(old_entry, 0u);
    ASSERT_EQ(modapi_queue_job(
                  [](ps3mod_ctx*, void*) {
                      for (int i = 0; i < g_modapi.mod_count; i++) send_host_event(g_modapi.mods[i], "redefine");
                  },
                  nullptr),
              0);
    host_run_frames(1, false);  // frame F: redefined; the old entry retired
    EXPECT_EQ(g_native.last_n, 9);
    // The old entry is retired but not yet freed, so the new one cannot have been given the same
    // address.
    EXPECT_NE(symbol_find(qb_key("lua_seq")), old_entry);
    size_t retired = qb_retire_count();
    EXPECT_GE(retired, 2u);     // the script and the stub's previous body
    host_run_frames(1, false);  // F + 1: still kept
    // The count must not move in this frame. Memory freed here would be gone one frame too early
    // for a script still using it.
    EXPECT_EQ(qb_retire_count(), retired);
    host_run_frames(1, false);  // F + 2: freed
    EXPECT_EQ(qb_retire_count(), 0u);
}

// Two limits of 512 are reached in turn: calls still running, then stubs used within one frame.
// After each the bridge has to recover without making more stubs.
TEST_F(qb_host, call_and_stub_limits_and_recovery) {
    file("p/mod.json", "{}");
    file("p/scripts/main.lua", R"(
local pending = 0
for i = 1, 512 do
  local r, ok, st = qb.call("bq_wait")
  if st == "pending" then pending = pending + 1 end
end
log.info("pending", pending)
log.info("513th", select(2, pcall(function() local r = qb.call("bq_wait") return r end)))
task(function()
  wait_frames(8)
  log.info("after", select(2, qb.call("bq_instant")))
  for i = 1, 511 do qb.call("bq_instant") end  -- a stub used in this frame waits for the next
  log.info("513th in a frame", select(2, pcall(qb.call, "bq_instant")))
end)
)");
    ASSERT_EQ(run(1), 0);
    // Each waiting call holds its own stub, so both counts stand at the limit after the first
    // frame.
    EXPECT_EQ(bridge_calls_in_use(), 512);
    EXPECT_EQ(bridge_stub_count(), 512);
    // Long enough for the waiting scripts to end and for the task to resume after its 8 frames.
    // There it makes 1 + 511 = 512 instant calls, and the next one must fail.
    host_run_frames(10, false);
    std::string all = log_dump();
    EXPECT_EQ(seen("pending\t512"), 1u) << all;
    // Lua adds the position because a Lua function makes the call. "local r = ... return r" avoids
    // a tail call, which would drop that function's frame. The later pcall(qb.call, ...) has no
    // Lua caller and so shows no position.
    EXPECT_EQ(seen("513th\tscripts/main.lua:8: too many QB calls still running (512)"), 1u) << all;
    EXPECT_EQ(seen("after\ttrue"), 1u) << all;
    EXPECT_EQ(seen("too many QB calls still running (512)"), 2u) << all;  // the stubs' line in the log
    EXPECT_EQ(seen("513th in a frame\tQB call could not be started (see the log)"), 1u) << all;
    EXPECT_EQ(bridge_calls_in_use(), 0);
    EXPECT_EQ(bridge_stub_count(), 512);  // reused, never more
}

// Stubs the game stops before they return (at once, or in a later frame) end their
// call with ok = false and are reused: far more such calls than stubs all finish.
TEST_F(qb_host, calls_the_game_stops_end_and_return_their_stub) {
    // 200 calls in each of 4 frames make 800, more than the 512 stubs. They can all finish only if
    // a stopped stub is used again.
    file("r/mod.json", "{}");
    file("r/scripts/main.lua", R"(
local stopped, later = 0, 0
events.on("frame", function(p)
  if p.frame > 4 then return end
  for i = 1, 200 do
    local r, ok = qb.call("bq_runaway")
    if ok == false and next(r) == nil then stopped = stopped + 1 end
  end
  task(function() local r, ok = qb.call("bq_wait_runaway") if ok == false then later = later + 1 end end)
  if p.frame == 4 then task(function() wait_frames(3) log.info("stopped", stopped, later, select(2, qb.call("bq_instant"))) end) end
end)
)");
    // Must be set before run(), because install_game hands it to the QB machine. It makes the
    // endless loops stop quickly.
    max_steps = 1000;
    ASSERT_EQ(run(10), 0);
    std::string all = log_dump();
    // The task that logs this waits 3 frames, so the last bq_wait_runaway, started in frame 4, has
    // been stopped by then and later stands at 4.
    EXPECT_EQ(seen("stopped\t800\t4\ttrue"), 1u) << all;
    EXPECT_EQ(seen("[r] QB call of bq_runaway ended without returning (the game refused or stopped it): ok = false"),
              800u);
    EXPECT_EQ(bridge_calls_in_use(), 0);
    EXPECT_LE(bridge_stub_count(), 512);
}

// The watchdog (its step shortened) names what blocks the game thread: a mod's own
// code, or the QB call a mod started.
TEST_F(qb_host, watchdog_names_the_blocking_mod) {
    g_modapi.watchdog_step_ms = 10;
    // Raises the script time limit far above the 300 ms busy loop, so the loop is reported by the
    // watchdog and not cut short.
    ini("max_ms = 5000\n");
    file("busy/mod.json", "{}");
    file("busy/scripts/main.lua",
         "task(function() wait_frames(2) local t = os.clock() while os.clock() - t < 0.3 do end end)");
    file("qbc/mod.json", "{}");
    // Blocks in a later frame than busy does, so frames run in between and the watchdog can report
    // each block and its end separately.
    file("qbc/scripts/main.lua", "task(function() wait_frames(6) qb.call('BqSleep') end)");
    ASSERT_EQ(run(10), 0);
    plat_sleep_ms(25);  // a step of the watchdog (not five) sees the frames after the last block
    // g_modapi is global and would carry the short step into the tests that follow in this
    // process.
    g_modapi.watchdog_step_ms = 0;
    std::string all = log_dump();
    // a loaded machine may see a block twice; each report names the right culprit
    EXPECT_GE(seen("Mod busy is running and has not returned: its own code stops the game thread."), 1u) << all;
    EXPECT_GE(seen("Last QB call started from Lua: BqSleep (mod qbc)."), 1u) << all;
    // qbc may be named only as the starter of the QB call, since the time is spent in BqSleep and
    // not in its Lua code. In the same way busy, which starts no QB call, must not be named as a
    // starter.
    EXPECT_EQ(seen("Mod qbc is running"), 0u) << all;
    EXPECT_EQ(seen("(mod busy)"), 0u) << all;
    EXPECT_GE(seen("watchdog: the game thread runs frames again"), 2u) << all;
}

// A game global in the chain of the first stub's bucket: each call redefines the
// stub, and a retired entry must leave the chain before its memory is reused.
std::string bystander_name() {
    // The mask picks the bucket from the low bits of the key, which needs QB_SYMBOL_BUCKETS to be
    // a power of two.
    uint32_t bucket = qb_key("modapi_stub_0") & (QB_SYMBOL_BUCKETS - 1);
    // Tries numbered names until one falls into the wanted bucket, so the test does not depend on
    // a name worked out by hand.
    for (int i = 0;; i++) {
        std::string n = "bystander_" + std::to_string(i);
        if ((qb_key(n.c_str()) & (QB_SYMBOL_BUCKETS - 1)) == bucket) return n;
    }
}
// Built once, so the fixture that defines the global and the Lua text that reads it use the same
// name.
const std::string g_bystander = bystander_name();
struct bucket_host : qb_host {
    void define_game() override {
        qb_host::define_game();
        ASSERT_EQ(game_qb_define(qb_key(g_bystander.c_str()), QB_TYPE_INT, 5), 0);
    }
};

TEST_F(bucket_host, retired_entries_leave_their_chain) {
    file("c/mod.json", "{}");
    file("c/scripts/main.lua", "local name = '" + g_bystander + R"('
local lost = 0
events.on('frame', function(p)
  for i = 1, 3 do qb.call('bq_instant') end
  if qb.get_global(name) ~= 5 then lost = lost + 1 end
  if p.frame == 40 then log.info('lost', lost) end
end)
)");
    ASSERT_EQ(run(41), 0);
    EXPECT_EQ(seen("lost\t0"), 1u) << log_dump();
    EXPECT_NE(game_qb_find(qb_key(g_bystander.c_str())), 0u);
}

// A reload storm of a mod whose calls wait: each unload drops its pending calls and
// gives their stubs back at once, so the mod loads every time and a bystander mod's
// calls keep working.
TEST_F(qb_host, a_reload_storm_leaves_every_call_slot_and_stub_free) {
    ini("max_frame_ms = 100000\n");  // slots are the point here: no frame's work waits for the next
    file("w/mod.json", "{\"id\":\"w\"}");
    file("w/scripts/main.lua", R"(
qb.register("LuaHi", function() return true end)
qb.call("bq_forever") qb.call("bq_wait")
task(function() qb.call("bq_forever") end)
)");
    file("by/mod.json", "{\"id\":\"by\"}");
    file("by/scripts/main.lua", R"(
local frames, ok = 0, 0
events.on("frame", function()
  frames = frames + 1
  if select(2, qb.call("bq_instant")) then ok = ok + 1 end
end)
events.on("report", function() log.info("bystander", frames, ok) end)
)");
    ASSERT_EQ(run(2), 0);
    for (int i = 0; i < 100; i++) {
        for (int k = 0; k < 6; k++)
            ASSERT_EQ(modapi_queue_job([](ps3mod_ctx*, void*) { mods_reload("w"); }, nullptr), 0);
        host_run_frames(1, false);
    }
    EXPECT_EQ(seen("[w] loaded"), 601u);
    EXPECT_EQ(seen("failed to load"), 0u) << log_dump();
    EXPECT_EQ(seen("too many QB calls"), 0u);
    EXPECT_EQ(bridge_calls_in_use(), 3);  // the last load's own
    EXPECT_EQ(bridge_stubs_busy(), 3);
    ASSERT_EQ(modapi_queue_job(
                  [](ps3mod_ctx*, void*) {
                      for (int i = 0; i < g_modapi.mod_count; i++) send_host_event(g_modapi.mods[i], "report");
                  },
                  nullptr),
              0);
    host_run_frames(1, false);
    EXPECT_EQ(seen("bystander\t102\t102"), 1u) << log_dump();
}

#endif  // QV_TEST_GAME_QB

}  // namespace
