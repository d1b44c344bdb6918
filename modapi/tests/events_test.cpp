// events_test.cpp - the real zqvg_mod_modapi library in the reference host with the
// simulated game playing scenarios: game events, taps, the game library's derived
// events and helpers, and the services other plug-ins call through services.h.
#include "api_docs.h"
#include "game_modapi.h"
#include "game_qb.h"
#include "game_session.h"
#include "mod_fixture.h"
#include "qb.h"
#include "test_support.h"
#include "services.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// Plays scripted scenarios in the host and judges the mod API mainly by the log. A test sets the
// scenario text, writes a Lua mod that logs what it observes, runs some frames and counts the
// matching log lines with seen(). The fixture's two overrides supply the simulated game and the
// plug-in, so scenario and mod files have to be in place before the host starts. The last test
// creates the host by hand instead, and its C callbacks hand their results back through the global
// g_svc.
std::string plugin_path() { return modapi_plugin_path(); }

// The scenario is parsed when install_game runs, so a test assigns it first; a later change to the
// string has no effect on the installed session.
struct play : mod_host {
    std::string scenario;
    void install_game() override {
        EXPECT_EQ(game_modapi_install(), 0);
        session_scenario sc;
        std::string err;
        // ASSERT macros return from the function they stand in, which is why this work sits in a
        // void function. The parser's own message is added to the failure, as the scenario is only
        // a string with no file to open.
        ASSERT_TRUE(session_scenario_parse(scenario.data(), scenario.size(), "t.qvs", &sc, &err)) << err;
        ASSERT_EQ(game_session_install(&sc, nullptr), 0);
    }
    int load_plugin() override { return host_load_plugin(plugin_path().c_str()); }
    // The mod's id is m. The same id shows up later as the [m] prefix in log lines and as the
    // first argument of call_export.
    void mod(const std::string& main) {
        file("m/mod.json", "{\"id\":\"m\"}");
        file("m/scripts/main.lua", main);
    }
};

// An example scenario of examples/scenarios.
std::string example(const char* name) {
    std::string text;
    // EXPECT rather than ASSERT, because a function that returns a value can't use the returning
    // ASSERT form. A failed read fails the test but still hands back the text.
    EXPECT_EQ(plat_read_file(source_tree_path((std::string("examples/scenarios/") + name).c_str()).c_str(), &text), 0)
        << name;
    return text;
}

// A scenario with every source of the derived events once (after the level is in).
const char* const k_all = R"(0 boot
20 level load_z_pier
150 trick Kickflip 100
152 trick Heelflip 200
154 combo landed
156 trick Ollie 50
158 combo bailed
160 gap 7 Rail Gap
162 pause
164 pause
166 unpause
168 event SkaterEnterCombo
170 event goal_activate goal_a
172 event goal_win goal_a
174 event goal_lose goal_a
176 event GOAL_DEACTIVATE goal_a
178 script ped_speech_got_trigger {"ped_id":1}
180 script ped_speech_accept2 {"ped_id":2}
182 script secret_spot_found {"spot":3}
184 script got_gap_for_first_time {"gap_text":"Rail Gap"}
186 script ui_rank_up_message {"new_rank":2}
188 script session_career {"func":"career_go"}
190 script session_save
192 script create_speech_box {"text":"hi"}
194 script Fsm_Set {"state":"uistate_pausemenu"}
)";

// Each derived (or raw) event: its name and a Lua expression over the payload p that
// must be true for the first delivery.
struct event_check {
    // The name is pasted between single quotes in Lua, so it can't hold a single quote itself. The
    // check is pasted bare inside tostring(...), so it has to be one expression.
    const char* event;
    const char* check;
};
// The score numbers come from the first combo: Kickflip 100 plus Heelflip 200 gives base 300, two
// tricks give mult 2, and 300 * 2 = 600. As it is the first combo to land, total and last are 600
// as well. The Ollie combo that is bailed later doesn't matter here, since only first deliveries
// are checked.
const event_check k_events[] = {
    {"trick", "p.name == 'Kickflip' and p.points == 100 and p.base == 100 and p.mult == 1 and p.combo == 100"},
    {"combo_end", "p.landed and p.base == 300 and p.mult == 2 and p.score == 600 and p.total == 600 and p.last == 600"},
    {"combo", "#p.tricks == 2 and p.tricks[2].name == 'Heelflip' and p.landed and p.pos.x ~= nil"},
    {"trick_landed", "p.score == 600"},
    {"gap", "p.id == 7 and p.text == 'Rail Gap'"},
    {"pause", "true"},
    {"unpause", "true"},
    {"combo_start", "next(p) == nil"},
    {"goal_started", "p.goal ~= nil and p.params ~= nil"},
    {"goal_completed", "p.goal ~= nil and not p.kit"},
    {"goal_failed", "p.goal ~= nil"},
    {"goal_ended", "p.goal ~= nil and p.won == false"},
    {"level_loading", "tostring(p.level) == 'load_z_pier' and tostring(p.name) == 'load_z_pier'"},
    {"level_ready", "next(p) == nil and game.zone() == 'z_pier'"},
    {"level_unload", "next(p) == nil"},
    {"zone_loaded", "p.zone == 'load_z_pier' and tostring(p.pak) == 'load_z_pier'"},
    {"zone_unloaded", "p.params ~= nil"},
    {"menu", "p.state ~= nil"},
    {"ped_near", "p.ped_id == 1"},
    {"ped_talk", "p.ped_id == 2"},
    {"secret_spot", "p.spot == 3"},
    {"gap_first", "p.gap_text == 'Rail Gap'"},
    {"rank_up", "p.new_rank == 2"},
    {"speech_box", "p.text == 'hi'"},
    {"career", "tostring(p.func) == 'career_go' and p.result == true"},
    {"game_saved", "p.ok == true"},
    {"game_loaded", "p.ok == false"},
    {"grind_start", "p.pos ~= nil"},
    {"grind_end", "p.pos ~= nil"},
    {"air_start", "p.pos ~= nil"},
    {"air_end", "p.pos ~= nil"},
    {"ground_start", "p.pos ~= nil"},
    {"manual_start", "p.pos ~= nil"},
    {"manual_end", "p.pos ~= nil"},
    {"lip_start", "p.pos ~= nil"},
    {"wall_start", "p.pos ~= nil"},
    {"landed", "p.pos ~= nil"},
    {"bail", "p.pos ~= nil"},
    {"frame", "p.dt > 0 and p.frame > 0 and p.game_dt ~= nil"},
    {"script:load_level", "tostring(p.name) == 'load_level' and p.params.level ~= nil and p.script > 0"},
    {"cfunc:SaveToMemoryCard", "p.result == true and p.script > 0"},
    {"event:goal_activate", "p.source ~= nil and p.broadcast == false"},
};

// Mod code that logs "event NAME true|false" at each checked event's first delivery.
template <size_t N>
std::string log_first_deliveries(const event_check (&checks)[N]) {
    // Each name is marked as seen before its check is evaluated. A check that raises an error
    // therefore logs nothing and isn't tried again, and the test notices the missing line. Taking
    // the array by reference keeps its length, so both the big table and a test's local table can
    // be passed.
    std::string main = "local seen = {}\n";
    for (const auto& e : checks)
        main += std::string("events.on('") + e.event + "', function(p) if seen['" + e.event +
                "'] then return end seen['" + e.event + "'] = true log.info('event " + e.event + " ' .. tostring(" +
                e.check + ")) end)\n";
    return main;
}

TEST_F(play, every_event_fires_with_its_payload) {
    scenario = k_all;
    // No trick comes between the bail at frame 158 and this one at 200, so this is the bail with
    // an empty pot. It is also the second bail of the run, which the #2 diagnostic below confirms.
    scenario += "200 combo bailed\n700 quit\n";
    mod(log_first_deliveries(k_events));
    ASSERT_EQ(run(700), 0);
    std::string all = log_dump();
    // A count of exactly 1 covers both failures: an event that never came gives 0 lines, and a
    // wrong payload logs false instead of true.
    for (const auto& e : k_events)
        EXPECT_EQ(seen(std::string("event ") + e.event + " true"), 1u) << e.event << "\n" << all;
    // two pauses in a row give one "pause"; a combo with pot 0 gives no combo_end
    EXPECT_EQ(seen("diag ClearPanel_Bailed #2"), 1u) << all;
    // the trick diagnostics are detail lines
    EXPECT_GT(seen("detail zqvg_mod_modapi: diag trick Display #1"), 0u) << all;
    // The same diagnostic must not appear at info level, where it would fill the normal log.
    EXPECT_EQ(seen("info zqvg_mod_modapi: diag trick"), 0u) << all;
}

// The globals the setters and structure readers of the API need.
struct stub_play : play {
    // The base version runs first so that the structure and the two globals are added to a game
    // that is already installed.
    void install_game() override {
        play::install_game();
        // A handle of 0 means that no structure was made. The handle is later passed as the value
        // of the skater_physics global.
        uint32_t st = game_qb_struct_new();
        ASSERT_NE(st, 0u);
        game_qb_struct_add_float(st, qb_key("Skater_Max_Speed"), 10.0f);
        ASSERT_EQ(game_qb_define(qb_key("stub_int"), QB_TYPE_INT, 1), 0);
        ASSERT_EQ(game_qb_define(qb_key("skater_physics"), QB_TYPE_STRUCT, st), 0);
    }
};

// A live mod walks the API and the event payloads (tests/mods/stub_types.lua) and compares
// each value with the type the description table (the stubs' source) gives it.
TEST_F(stub_play, values_match_the_stubs) {
    // The test turns the C++ description tables into a Lua module, stubs.lua, with the lists
    // funcs, events and kinds. The checker script is installed as the mod's main.lua beside it, so
    // the types compared are those of the tables compiled into this test and not a second copy.
    scenario = k_all;
    scenario += "700 quit\n";
    // Long brackets keep quotes and backslashes in the descriptions literal, so nothing needs
    // escaping. The text must not contain the closing sequence ]==] itself.
    auto lua_text = [](const char* s) { return std::string("[==[") + s + "]==]"; };
    // A family such as event:<type> is a pattern and not a name to listen to, so it is replaced by
    // one member that the scenario triggers; goal_activate, for example, is launched at frame 170.
    auto concrete = [](std::string name) {  // a tap family: one tap of it
        if (name == "script:<name>") return std::string("script:load_level");
        if (name == "cfunc:<name>") return std::string("cfunc:SaveToMemoryCard");
        if (name == "event:<type>") return std::string("event:goal_activate");
        return name;
    };
    std::string stubs = "return {\nfuncs = {\n";
    for (size_t i = 0; i < k_api_doc_count; i++) {
        std::string name = k_api_docs[i].name;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (name.rfind("test.", 0) == 0) continue;  // only under qvhost test
        stubs += "{name = " + lua_text(name.c_str()) + ", results = " + lua_text(k_api_docs[i].results) + "},\n";
    }
    stubs += "},\nevents = {\n";
    for (size_t i = 0; i < k_api_event_count; i++)
        stubs += "{name = " + lua_text(concrete(k_api_events[i].name).c_str()) +
                 ", payload = " + lua_text(k_api_events[i].payload) + "},\n";
    stubs += "},\nkinds = {\n";
    // The space after the first bracket matters: without it the text would begin with [[ and Lua
    // would read a long string instead of a table key.
    for (size_t i = 0; i < k_api_kind_count; i++)
        stubs += "[ " + lua_text(k_api_kinds[i].cls) + " ] = " + lua_text(k_api_kinds[i].kind) + ",\n";
    stubs += "},\n}\n";
    file("m/mod.json", "{\"id\":\"m\"}");
    file("m/scripts/stubs.lua", stubs);
    std::string checker;
    ASSERT_EQ(plat_read_file(source_tree_path("modapi/tests/mods/stub_types.lua").c_str(), &checker), 0);
    file("m/scripts/main.lua", checker);
    // EXPECT lets the test go on after a failed run, so the log is still examined and printed.
    EXPECT_EQ(run(700), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("stub mismatch"), 0u) << all;
    EXPECT_EQ(seen("stub check done: 0 mismatches"), 1u) << all;
    // Zero mismatches would also be the result if the checker skipped functions. Asking for one
    // line per documented function closes that gap; the test. entries are left out here just as
    // they were when the stubs were written.
    for (size_t i = 0; i < k_api_doc_count; i++) {
        std::string name = k_api_docs[i].name;
        if (name.rfind("test.", 0) != 0) {
            EXPECT_EQ(seen("stub call " + name + " checked"), 1u) << name;
        }
    }
    // every event the scenario plays
    for (const auto& e : k_events) EXPECT_EQ(seen(std::string("stub event ") + e.event + " checked"), 1u) << e.event;
}

TEST_F(play, taps_switch_with_their_listeners) {
    scenario = "0 boot\n20 level load_z_pier\n150 trick Kickflip 100\n";
    // Listeners a and b share one event tap, and a goes at once while b stays until the task
    // removes it after five frames. The script tap is then added and removed while the game runs.
    // The 260 filler names exceed the limit of 256 by themselves, whatever the library has already
    // taken.
    mod(R"(
local a = events.on('event:SkaterLanded', function() end)
local b = events.on('event:SkaterLanded', function() end)
events.off(a)
events.on('cfunc:load_level', function() end)
events.on('cfunc:NoSuchThing', function() end)
task(function()
  wait_frames(5)
  events.off(b)
  local s = events.on('script:Fsm_Set', function() end)
  wait_frames(5)
  events.off(s)
  for i = 1, 260 do events.on('n' .. i, function() end) end
  events.on('late_name', function() log.info('late') end)
  events.emit('late_name', {})
end)
)");
    ASSERT_EQ(run(40), 0);
    std::string all = log_dump();
    // load_level exists as a script in the simulated game, as the script:load_level check shows,
    // but not as a CFunction, so it gets the same message as an invented name. The tap name is
    // logged in lower case: NoSuchThing becomes nosuchthing.
    EXPECT_EQ(seen("[m] cfunc:load_level: no CFunction of that name"), 1u) << all;
    EXPECT_EQ(seen("[m] cfunc:nosuchthing: no CFunction of that name"), 1u) << all;
    EXPECT_EQ(seen("late"), 1u) << all;  // local events work beyond the 256 names
}

// The funnel and the two script-tap hooks are on exactly while their totals are positive.
TEST_F(play, tap_hooks_follow_the_listen_totals) {
    scenario = "0 boot\n";
    // The exports let the C++ side add and remove listeners one at a time. off searches from the
    // newest record and stops after one removal, so two listeners of one name need two calls. It
    // compares with name:lower() because a handler record holds its name in lower case.
    mod(R"(
local hs = {}
mod.export('on', function(name) hs[#hs + 1] = events.on(name, function() end) end)
mod.export('off', function(name)
  for i = #hs, 1, -1 do
    if hs[i].name == name:lower() then events.off(table.remove(hs, i)) return end
  end
end)
)");
    ASSERT_EQ(run(3), 0);
    ps3mod_host* h = host_table_new("svc_user");
    auto* svc = (const zqvg_modapi_service*)h->service_lookup(h, ZQVG_MODAPI_SERVICE, ZQVG_MODAPI_VERSION);
    ASSERT_NE(svc, nullptr);
    // Each row gives an operation and the hook counts expected after it. The event listeners go 1,
    // 2, 1 and the funnel stays on throughout; only the second off brings the total to 0. The
    // script column is a sum over two hooks, so 2 means that both are on.
    const struct {
        const char* op;
        const char* name;
        int funnel, script_taps;
    } steps[] = {
        {nullptr, nullptr, 0, 0},  // no listeners
        {"on", "event:SkaterLanded", 1, 0},
        {"on", "event:SkaterLanded", 1, 0},
        {"off", "event:SkaterLanded", 1, 0},  // one listener left
        {"on", "script:Fsm_Set", 1, 2},
        {"off", "event:SkaterLanded", 0, 2},
        {"off", "script:Fsm_Set", 0, 0},
    };
    for (const auto& s : steps) {
        // The first row has no operation and checks the state before a listener exists.
        if (s.op) {
            // The argument is a JSON array with one string, such as ["script:Fsm_Set"], which
            // reaches the export as its single parameter.
            std::string args = std::string("[\"") + s.name + "\"]";
            EXPECT_EQ(svc->call_export("m", s.op, args.c_str(), nullptr, nullptr), 0);
        }
        // The return value 0 says only that the request was accepted. A frame has to pass before
        // the export has run and the hooks can be compared.
        host_run_frames(1, false);
        std::string at = std::string(s.op ? s.op : "start") + " " + (s.name ? s.name : "");
        EXPECT_EQ(host_hooks_on(GAME_FN_EVENT_LAUNCH), s.funnel) << at;
        EXPECT_EQ(host_hooks_on(QB_FN_SCRIPT_START) + host_hooks_on(QB_FN_SCRIPT_CALL), s.script_taps) << at;
    }
    EXPECT_EQ(seen("error"), 0u) << log_dump();
}

// Not delivered: a trick shown for another player, and a game event whose name came after
// the 256th.
TEST_F(play, undelivered_events) {
    scenario = "0 boot\n20 level load_z_pier\n150 trick Kickflip 100\n170 trick Heelflip 200\n"
               "172 event EarlyType\n174 event LateType\n";
    // EarlyType is registered before the 256 fillers and LateType after them. The fillers alone
    // use up the limit, so LateType lies beyond it however many names the library defined.
    mod(R"(
events.on('trick', function(t) log.info('trick seen ' .. t.name) end)
events.on('event:EarlyType', function() log.info('early type seen') end)
for i = 1, 256 do events.on('filler' .. i, function() end) end
events.on('event:LateType', function() log.info('late type seen') end)
)");
    // Stopping at 160 puts the Kickflip of frame 150 before the change of owner, and the Heelflip
    // at 170 and both events after it.
    ASSERT_EQ(run(160), 0);
    game_session_stats st;
    game_session_get_stats(&st);
    // The component and its owner live in the simulated game's memory, so they are reached by
    // address; an owner of 0 would make the write below go to a wrong place.
    uint32_t owner = gm_read_u32(st.trick_component + GAME_COMP_OWNER);
    ASSERT_NE(owner, 0u);
    gm_write_u8(owner + GAME_OBJ_LOCAL, 0);  // the trick component now belongs to another player
    host_run_frames(20, false);
    std::string all = log_dump();
    const struct {
        const char* line;
        size_t times;
    } want[] = {
        {"trick seen Kickflip", 1}, {"local 0 name 'Heelflip'", 1},  // the hook saw the second trick
        {"trick seen Heelflip", 0}, {"early type seen", 1},         {"late type seen", 0},
    };
    for (const auto& w : want) EXPECT_EQ(seen(w.line), w.times) << w.line << "\n" << all;
}

// Handlers added or removed (by a handler, between deliveries) count from the next
// delivery on, for game events and "frame" alike; a handler record's fn is read
// at each delivery.
TEST_F(play, handler_changes_count_from_the_next_delivery) {
    scenario = "0 boot\n20 level load_z_pier\n150 trick Kickflip 100\n152 trick Heelflip 200\n"
               "154 trick Ollie 50\n156 trick Nollie 60\n";
    // On Kickflip, keep and a run; a removes itself and adds b, which has to wait. On Heelflip,
    // keep and b run; b removes itself, adds a one-time frame handler and replaces keep.fn. Ollie
    // and Nollie therefore reach only the swapped function. The locals are declared before the
    // handlers so that the closures can refer to their own records.
    mod(R"(
local a, b
local keep = events.on('trick', function(t) log.info('keep ' .. t.name) end)
a = events.on('trick', function(t)
  log.info('a ' .. t.name)
  events.off(a)
  b = events.on('trick', function(t2)
    log.info('b ' .. t2.name)
    events.off(b)
    local f
    f = events.on('frame', function() log.info('frame after b') events.off(f) end)
    keep.fn = function(t3) log.info('swapped ' .. t3.name) end
  end)
end)
)");
    ASSERT_EQ(run(170), 0);
    std::string all = log_dump();
    // The zero rows are as important as the others: b Kickflip would show a handler running in the
    // delivery that added it, and a Heelflip one running after its removal.
    const struct {
        const char* line;
        size_t times;
    } want[] = {
        {"keep Kickflip", 1}, {"a Kickflip", 1},    {"b Kickflip", 0},     {"keep Heelflip", 1},
        {"a Heelflip", 0},    {"b Heelflip", 1},    {"frame after b", 1},  {"keep Ollie", 0},
        {"b Ollie", 0},       {"swapped Ollie", 1}, {"swapped Nollie", 1},
    };
    for (const auto& w : want) EXPECT_EQ(seen(w.line), w.times) << w.line << "\n" << all;
}

// An event line without a source comes from the local skater: the skater's own events pass.
TEST_F(play, an_event_line_without_a_source_is_the_local_skaters) {
    // The second line names Ped01 as its source. A count of 2 below would mean that another
    // object's bail had reached the mod.
    scenario = "0 boot\n20 level load_z_pier\n150 event SkaterBailed\n152 event SkaterBailed Ped01\n";
    mod("events.on('bail', function() log.info('bail seen') end)\n");
    ASSERT_EQ(run(160), 0);
    EXPECT_EQ(seen("bail seen"), 1u) << log_dump();
}

// examples/scenarios/gameplay_events.qvs: each event's payload as a mod sees it; the other
// player's trick reaches the trick hook but no mod.
TEST_F(play, the_gameplay_example_gives_each_event_its_payload) {
    scenario = example("gameplay_events.qvs");
    // Unlike the big table, these checks compare the goal's name, so goal_a and goal_b can't be
    // mixed up between the completed and the failed goal.
    const event_check want[] = {
        {"combo_start", "next(p) == nil"},
        {"trick", "p.name == 'Kickflip' and p.points == 100"},
        {"goal_started", "tostring(p.goal) == 'goal_a'"},
        {"goal_completed", "tostring(p.goal) == 'goal_a' and not p.kit"},
        {"goal_failed", "tostring(p.goal) == 'goal_b'"},
        {"goal_quit", "p.kit == true and p.params ~= nil"},
        {"ped_near", "p.ped_id == 1"},
        {"ped_talk", "p.ped_id == 2"},
        {"speech_box", "p.text == 'hi'"},
        {"career", "tostring(p.func) == 'career_go' and p.result == true"},
        {"game_saved", "p.ok == true"},
        {"game_loaded", "p.ok == false"},
    };
    // The qb.key calls come first so that both goal names are known before the checks compare
    // tostring(p.goal) with them. The extra trick handler logs each trick, because the generated
    // one falls silent after the first.
    mod("qb.key('goal_a') qb.key('goal_b')\n"
        "events.on('trick', function(t) log.info('trick seen ' .. t.name) end)\n" +
        log_first_deliveries(want));
    // The limit of 220 lies past the scenario's own quit at frame 200, so the quit line has a
    // chance to be logged.
    ASSERT_EQ(run(220), 0);
    std::string all = log_dump();
    for (const auto& e : want) EXPECT_EQ(seen(std::string("event ") + e.event + " true"), 1u) << e.event << "\n" << all;
    EXPECT_EQ(seen("trick seen Heelflip"), 0u) << all;
    EXPECT_EQ(seen("local 0 name 'Heelflip'"), 1u) << all;  // the hook saw the other player's trick
    EXPECT_EQ(seen("scenario: quit at frame 200"), 1u) << all;
}

// examples/scenarios/buttons.qvs: press lines hold buttons; input.held and the button event
// follow them, and a button that is not pressed stays up.
TEST_F(play, the_buttons_example_holds_and_releases_buttons) {
    scenario = example("buttons.qvs");
    // Square is watched but never pressed, so a Square line would be a false change. The frame
    // handler counts how long X is held and reports the total only at shutdown.
    mod(R"(
input.watch({ 'X', 'Circle', 'Square' })
events.on('button', function(b) log.info('button ' .. b.button .. ' ' .. tostring(b.down)) end)
local held = 0
events.on('frame', function() if input.held('X') then held = held + 1 end end)
events.on('shutdown', function() log.info('X held ' .. held .. ' frames') end)
)");
    ASSERT_EQ(run(200), 0);
    // The shutdown handler logs the held total, so the host has to be shut down before the log is
    // read.
    host_shutdown();
    std::string all = log_dump();
    for (const char* line : {"button X true", "button X false", "button Circle true", "button Circle false"})
        EXPECT_EQ(seen(line), 1u) << line << "\n" << all;
    EXPECT_EQ(seen("button Square"), 0u) << all;
    EXPECT_EQ(seen("X held 10 frames"), 1u) << all;
}

// examples/scenarios/skater_hold.qvs: held, the skater stays where the move put it; after
// skater follow its line goes on from there.
TEST_F(play, the_hold_example_keeps_the_skater_where_it_was_put) {
    scenario = example("skater_hold.qvs");
    mod(R"(
events.on('frame', function()
  local p = skater.pos()
  if p then log.info(string.format('skater at %.1f %.1f %.1f', p.x, p.y, p.z)) end
end)
)");
    ASSERT_EQ(run(280), 0);
    std::string all = log_dump();
    // Frames 151 to 199 are 49 frames. The bounds 45 and 50 leave a little room at both ends,
    // while the upper one still fails if the skater stays put after the hold.
    EXPECT_GE(seen("skater at 7.0 0.0 3.0"), 45u) << all;  // frames 151 to 199
    EXPECT_LE(seen("skater at 7.0 0.0 3.0"), 50u) << all;
    std::vector<std::string> lines = host_log_lines();
    // Zero stands for not found, which works as long as the message isn't the very first log line.
    // If there are several, the last one counts.
    size_t follow = 0;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find("skater: follows its line") != std::string::npos) follow = i;
    ASSERT_GT(follow, 0u);
    std::string later;
    // The search starts at the follow message and stops at the first position that differs from
    // the held one. An empty result means that the skater never left it.
    for (size_t i = follow; i < lines.size() && later.empty(); i++)
        if (lines[i].find("skater at ") != std::string::npos && lines[i].find("at 7.0 0.0 3.0") == std::string::npos)
            later = lines[i];
    EXPECT_NE(later, "") << "the skater did not move on after skater follow\n" << all;
}

// input.watch: a "button" event on each change of a watched button, none for the others.
TEST_F(play, watched_buttons_give_button_events) {
    scenario = "0 boot\n20 level load_z_pier\n";
    mod(R"(
input.watch({ 'X', 'Circle' })
events.on('button', function(b) log.info('button ' .. b.button .. ' ' .. tostring(b.down)) end)
)");
    ASSERT_EQ(run(150), 0);
    // The buttons are set directly and not by the scenario. Square is held too but isn't in the
    // watch list, so the total of 2 button lines below leaves room only for X going down and up.
    game_modapi_set_held("X", true);
    game_modapi_set_held("Square", true);
    // The held state is compared from frame to frame, so frames have to run between the press and
    // the release; otherwise the two changes would cancel out unseen.
    host_run_frames(3, false);
    game_modapi_set_held("X", false);
    host_run_frames(3, false);
    EXPECT_EQ(seen("button "), 2u) << log_dump();
    EXPECT_EQ(seen("button X true"), 1u) << log_dump();
    EXPECT_EQ(seen("button X false"), 1u) << log_dump();
}

TEST_F(play, game_library_helpers_call_the_game) {
    scenario = "0 boot\n20 level load_z_pier\n";
    // guard catches the error with pcall and logs its text, so one refused call doesn't stop the
    // rest. The four cases are a missing parameter, a missing one behind MakeSkaterGoto, a score
    // of the wrong type and a structure lacking a member. The vectors give (1,2,3) + (1,1,1) =
    // (2,3,4), and (3,4,0) has length 5.
    mod(R"(
events.on('level_ready', function()
  for i = 1, 9 do hud.message('m' .. i) end
  sound.play('Boom', { vol = 50 })
  world.global_flag('FLAG_A', true)
  skater.teleport(qb.vec(1, 2, 3))
  log.info('stance ' .. skater.stance())
  local function guard(...)
    local ok, err = pcall(qb.call, ...)
    log.info('guard ' .. tostring(err))
  end
  guard('GrabTrick', { Name = qb.wstr('Grab'), score = 100 }, 'Skater')
  guard('MakeSkaterGoto', { qb.key('fliptrick'), params = { Name = 'x', score = 1 } })
  guard('InvertTrick', { Name = 'x', score = 'a' })
  guard('InvertTrick', { Name = 'x', score = 1, AnimData = { struct = 1 } })
  local v = qb.vec(1, 2, 3) + qb.vec(1, 1, 1)
  log.info('vec ' .. tostring(v) .. ' ' .. tostring((2 * v).x == (v * 2).x) .. ' ' .. qb.vec(3, 4, 0):len())
end)
)");
    // the stand-ins record with this side's names
    for (const char* n : {"id", "position", "vol", "flag", "Boom", "FLAG_A", "modapi_msg_m_0", "modapi_msg_m_1"})
        name_registry_add(qb_key(n), n, strlen(n));
    ASSERT_EQ(run(160), 0);
    std::string all = log_dump();
    int msg_ids = 0;
    std::string first, ninth;
    // Calls of other kinds are skipped by their prefix, so the counter numbers only the panel
    // messages, in the order they were made.
    for (const std::string& c : game_modapi_calls()) {
        if (c.rfind("create_panel_message", 0) != 0) continue;
        size_t at = c.find(" id=");
        // Adding 4 skips " id=" and the id runs to the next space. If it is the last field, find
        // gives npos and substr takes the rest of the line.
        std::string id = c.substr(at + 4, c.find(' ', at + 4) - at - 4);
        if (++msg_ids == 1) first = id;
        if (msg_ids == 9) ninth = id;
    }
    EXPECT_EQ(msg_ids, 9);
    EXPECT_EQ(first, "modapi_msg_m_0");
    // Message ids are reused: the ninth message gets the id of the first, modapi_msg_m_0.
    EXPECT_EQ(ninth, first);
    const char* const calls[] = {"PlaySound _=Boom vol=50", "SetGlobalFlag flag=FLAG_A",
                                 "Obj_SetPosition position=", "flipped@Skater"};
    for (const char* want : calls) {
        bool found = false;
        // Only the start of a call is compared, so Obj_SetPosition matches whatever position text
        // follows. The order of the calls isn't checked.
        for (const std::string& c : game_modapi_calls()) found = found || c.rfind(want, 0) == 0;
        EXPECT_TRUE(found) << want;
    }
    EXPECT_EQ(seen("stance regular"), 1u) << all;
    const char* const guards[] = {
        "qb.call(GrabTrick): GrabTrick needs param 'AnimData' -- not called (the game would hang). Pass the game's "
        "data by reference: AnimData = qb.global(\"GrabTrick_Data\")",
        "qb.call(MakeSkaterGoto fliptrick): fliptrick needs param 'AnimData' (or 'anim') -- not called",
        "qb.call(InvertTrick): param 'score' must be a number",
        "qb.call(InvertTrick): AnimData is missing member 'init_anim' (InvertTrick needs: struct init_anim out_anim)",
    };
    // Each guard message must appear once, with its full advice to the modder as part of the
    // expected text.
    for (const char* g : guards) EXPECT_EQ(seen(g), 1u) << g << "\n" << all;
    EXPECT_EQ(seen("vec (2.0, 3.0, 4.0) true 5.0"), 1u) << all;
}

// ---- the services, called through services.h as another plug-in would ---------------

struct svc_state {
    const zqvg_game_service* game = nullptr;
    const zqvg_modapi_service* modapi = nullptr;
    // Filled by on_done while frames run and read by the test between its own host calls, so it
    // has no lock. off_thread_done is atomic because it counts just the case where that
    // expectation is broken.
    std::vector<std::string> done;
    std::atomic<int> off_thread_done{0};
    // 99 isn't a result that the test expects from a call, so a frame callback that never ran
    // shows up as a failure.
    int json_rc = 99;
    char out[256] = {0};
    uint64_t game_tid = 0;
    int global_rc[3] = {99, 99, 99};  // a list, the same into too small a buffer, a missing global
    char zones[64] = {0};
};
svc_state* g_svc;

void on_done(void* user, int32_t code, const char* json) {
    // Each completion becomes one line of tag, code and JSON, for example: add 0 {"sum":3}. The
    // user pointer carries the tag, so the shared state has to come from g_svc.
    g_svc->done.push_back(std::string((const char*)user) + " " + std::to_string(code) + " " + json);
    if (!g_svc->game->is_game_thread()) g_svc->off_thread_done++;
}

void frame_cb(ps3mod_ctx* ctx, uint64_t frame, double, void*) {
    g_svc->game_tid = plat_thread_id();
    // The calls below need the game thread, so they are made from a frame callback, and only once.
    // Frame 3 falls within the five frames that the test runs.
    if (frame != 3) return;
    // The input covers the JSON forms: _1 and _2 are unnamed items, "#foo" and $key give names,
    // and $float keeps 2 from becoming an integer. The script logs them as foo, 3 integer, 2.0
    // float and Skater.
    g_svc->json_rc = g_svc->game->qb_call_json(ctx, "ShowParams",
                                               "{\"_1\":\"#foo\",\"_2\":3,\"speed\":{\"$float\":2},"
                                               "\"who\":{\"$key\":\"Skater\"}}",
                                               nullptr, g_svc->out, sizeof g_svc->out);
    // Eight bytes can't hold the list of three zones, which is 30 characters long, while the 64
    // bytes of zones can.
    char small[8];
    g_svc->global_rc[0] = g_svc->game->global_json("ZoneList", g_svc->zones, sizeof g_svc->zones);
    g_svc->global_rc[1] = g_svc->game->global_json("ZoneList", small, sizeof small);
    g_svc->global_rc[2] = g_svc->game->global_json("NoSuchGlobal", small, sizeof small);
}

TEST_F(play, services_through_the_header) {
    scenario = "0 boot\n";
    mod(R"(
mod.export('add', function(a, b) return { sum = a + (b or 0) } end)
mod.export('fail', function() error('no') end)
qb.register('ShowParams', function(p)
  log.info('params ' .. tostring(p[1]) .. ' ' .. tostring(p[2]) .. ' ' .. tostring(math.type(p[2])) .. ' ' ..
    tostring(p.speed) .. ' ' .. tostring(math.type(p.speed)) .. ' ' .. tostring(p.who))
  return { echoed = 1 }
end)
)");
    svc_state st;
    g_svc = &st;
    // The host is created here and not through run(), because the tables, the callback slots and
    // the thread check have to be tested before the first frame.
    host_options o;
    o.mods_dir = mods;
    o.config_dir = config;
    o.quiet = true;
    ASSERT_EQ(host_create(&o), HOST_OK);
    // The simulated game has to be in place before the plug-in loads, the same order that the
    // fixture's overrides serve.
    install_game();
    ASSERT_EQ(load_plugin(), HOST_OK);
    ps3mod_host* h = host_table_new("svc_user");
    // The lookup goes through the host table of a second plug-in, so the services are found by
    // name and version as an outside caller would find them.
    st.game = (const zqvg_game_service*)h->service_lookup(h, ZQVG_GAME_SERVICE, ZQVG_GAME_VERSION);
    st.modapi = (const zqvg_modapi_service*)h->service_lookup(h, ZQVG_MODAPI_SERVICE, ZQVG_MODAPI_VERSION);
    ASSERT_NE(st.game, nullptr);
    ASSERT_NE(st.modapi, nullptr);
    EXPECT_EQ(st.game->size, 112u);
    // older callers get the tables they know
    const auto* game_2 = (const zqvg_game_service*)h->service_lookup(h, ZQVG_GAME_SERVICE, ZQVG_GAME_VERSION_2);
    ASSERT_NE(game_2, nullptr);
    EXPECT_EQ(game_2->size, 104u);
    EXPECT_EQ(game_2->cancel, st.game->cancel);
    const auto* game_1 = (const zqvg_game_service*)h->service_lookup(h, ZQVG_GAME_SERVICE, ZQVG_GAME_VERSION_1);
    ASSERT_NE(game_1, nullptr);
    // The game table is 96, 104 or 112 bytes long for the three versions. The equal function
    // pointers show that an older caller gets a shorter table over the same functions.
    EXPECT_EQ(game_1->size, 96u);
    EXPECT_EQ(game_1->version, 1u);
    EXPECT_EQ(game_1->qb_run, st.game->qb_run);
    EXPECT_EQ(st.modapi->size, 48u);
    const auto* modapi_1 = (const zqvg_modapi_service*)h->service_lookup(h, ZQVG_MODAPI_SERVICE, ZQVG_MODAPI_VERSION_1);
    ASSERT_NE(modapi_1, nullptr);
    EXPECT_EQ(modapi_1->size, 40u);
    EXPECT_EQ(modapi_1->call_export, st.modapi->call_export);
    EXPECT_EQ(st.game->is_game_thread(), 0);  // before the first frame

    // 64 frame callbacks; the 65th is refused; a removed handle is the next one given
    auto nop = [](ps3mod_ctx*, uint64_t, double, void*) {};
    // Handles count from 1, because 0 is the answer to a refused call. frame_cb takes the last
    // free slot, 64, so the removals below don't touch it.
    for (int i = 1; i <= 63; i++) EXPECT_EQ(st.game->add_frame_callback(nop, nullptr), i);
    EXPECT_EQ(st.game->add_frame_callback(frame_cb, nullptr), 64);
    EXPECT_EQ(st.game->add_frame_callback(nop, nullptr), 0);
    EXPECT_EQ(st.game->add_frame_callback(nullptr, nullptr), 0);
    st.game->remove_frame_callback(3);
    // 0 and 65 lie outside the handle range and must change nothing; the next callback added gets
    // 3, the one slot that was freed.
    st.game->remove_frame_callback(0);
    st.game->remove_frame_callback(65);
    EXPECT_EQ(st.game->add_frame_callback(nop, nullptr), 3);

    // requests from another thread only queue; completions run on the game thread, once
    std::thread t([&] {
        // The capital M must find the mod m, so ids are matched without regard to case. The tags
        // are string literals and stay valid until the completions run, long after the thread has
        // ended.
        EXPECT_EQ(st.modapi->call_export("M", "add", "[1, 2]", on_done, (void*)"add"), 0);
        // JSON that isn't an array is passed as a single argument: a is 5, b is missing and the
        // sum is 5.
        EXPECT_EQ(st.modapi->call_export("m", "add", "5", on_done, (void*)"add5"), 0);
        EXPECT_EQ(st.modapi->call_export("m", "fail", nullptr, on_done, (void*)"fail"), 0);
        EXPECT_EQ(st.modapi->call_export("m", "nope", nullptr, on_done, (void*)"nope"), 0);
        EXPECT_EQ(st.modapi->call_export("x", "add", nullptr, on_done, (void*)"nomod"), 0);
        EXPECT_EQ(st.modapi->call_export("m", "add", "[1,", on_done, (void*)"badjson"), 0);
        EXPECT_EQ(st.game->qb_run("ShowParams", "[1]", nullptr, on_done, (void*)"array"), 0);
        EXPECT_EQ(st.game->qb_run("ShowParams", "", nullptr, on_done, (void*)"empty"), 0);
        EXPECT_EQ(st.game->qb_run("NoSuchScript", "{}", nullptr, on_done, (void*)"missing"), 0);
        // A hex escape takes in all hex digits that follow it; S isn't one, so \x01 ends where it
        // should.
        EXPECT_EQ(st.game->qb_run("No\x01Such\n", "{}", nullptr, on_done, (void*)"missing"), 0);
        // A null script name is refused at once with -1 and must produce no completion, so the
        // null user pointer is never turned into a string.
        EXPECT_EQ(st.game->qb_run(nullptr, "{}", nullptr, on_done, nullptr), -1);
    });
    t.join();
    // The thread has ended and no frame has run since, so a completion at this point would have
    // run inside the request itself.
    EXPECT_TRUE(st.done.empty());
    host_run_frames(5, false);
    std::string all = log_dump();
    const char* const want[] = {
        "add 0 {\"sum\":3}",
        "add5 0 {\"sum\":5}",
        "fail -4 \"scripts/main.lua:3: no\"",  // the export's error, its first line
        "nope -2 \"no such exported function\"",
        "nomod -1 \"no such mod (or it failed to load)\"",
        "array -2 \"bad params JSON\"",
        "empty 1 {\"echoed\":1}",
    };
    for (const char* w : want) {
        size_t n = 0;
        // The comparison yields 0 or 1, so n counts the completions that match in full, and a
        // completion delivered twice fails as well as a lost one.
        for (const std::string& d : st.done) n += d == w;
        EXPECT_EQ(n, 1u) << w << "\n" << all;
    }
    bool bad_json = false, missing = false;
    for (const std::string& d : st.done) {
        // Only the start is compared for these two, since the rest of the message isn't what this
        // test is about.
        bad_json = bad_json || d.rfind("badjson -3 \"", 0) == 0;
        missing = missing || d.rfind("missing -3 ", 0) == 0;
    }
    EXPECT_TRUE(bad_json);
    EXPECT_TRUE(missing);
    // a missing script is named as the caller gave it, control bytes escaped
    EXPECT_EQ(seen("qb_run(NoSuchScript): no QB script or CFunction named 'NoSuchScript'"), 1u) << all;
    EXPECT_EQ(seen("qb_run(No\\x01Such\\x0A): no QB script or CFunction named 'No\\x01Such\\x0A'"), 1u) << all;
    // Six export calls and four qb_run calls were accepted, which makes ten completions; the
    // refused null name adds none.
    EXPECT_EQ(st.done.size(), 10u);
    EXPECT_EQ(st.off_thread_done.load(), 0);
    EXPECT_EQ(st.game->is_game_thread(), 0);  // this thread runs frames only through the host's loop thread

    // qb_call_json: unnamed items, a forced float and a key tag
    EXPECT_EQ(st.json_rc, 1) << all;
    EXPECT_STREQ(st.out, "{\"echoed\":1}");
    EXPECT_EQ(seen("params foo 3 integer 2.0 float Skater"), 1u) << all;
    // global_json: game thread only; a list of names, too small a buffer, a missing global
    char zones[64];
    // The same name that works inside frame_cb gives -1 here, because the test's own thread isn't
    // the game thread.
    EXPECT_EQ(st.game->global_json("ZoneList", zones, sizeof zones), -1);
    EXPECT_EQ(st.global_rc[0], 0);
    EXPECT_STREQ(st.zones, "[\"z_school\",\"z_pier\",\"z_park\"]");
    // -2 tells a caller that the buffer is too small, while -1 stands for a global that doesn't
    // exist, so only the first is worth a retry with more room.
    EXPECT_EQ(st.global_rc[1], -2);
    EXPECT_EQ(st.global_rc[2], -1);

    // 512 jobs queue before a frame, the 513th is refused
    auto job = [](ps3mod_ctx*, void*) {};
    // No frame runs during the loop, so the queue is never emptied and n ends as the number of
    // jobs accepted.
    int rc = 0, n = 0;
    while ((rc = st.game->run_on_game_thread(job, nullptr)) == 0) n++;
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(n, 512);
    EXPECT_EQ(st.game->run_on_game_thread(nullptr, nullptr), -1);
    // Starting at -1 makes sure that the 0 checked below was written by status().
    int32_t failed = -1;
    EXPECT_EQ(st.modapi->status(&failed), 1);
    EXPECT_EQ(failed, 0);
    // st is a local of this test, so the global pointer to it is cleared before it goes out of
    // scope.
    g_svc = nullptr;
}

}  // namespace
