// ll_script_test.cpp - the live link with the real script-mod host in the reference host,
// over real sockets: QB script runs, mods' exports, mod reloads, forwarded log lines, and
// the answers without the script-mod host.
#include "ll_test_util.h"

#include "game_modapi.h"
#include "qb.h"
#ifdef QV_GAME_SESSION
#include "game_session.h"
#endif

#include <functional>

namespace {

std::string modapi_path() { return built_plugin_path("zqvg_mod_modapi"); }

// The order of these lines matters: tests expect the log line of shout from the third line and the
// error of boom from the fifth. hold waits so long that it stays running for a whole test, which
// keeps its call slot occupied.
const char k_mod[] = R"(mod.export('add', function(a, b) return { sum = a + (b or 0) } end)
mod.export('keys', function(t) return t.a end)
mod.export('shout', function(text) log.info('shout ' .. text) return true end)
qb.register('EchoParams', function(p) return { got = p.n } end)
mod.export('boom', function() error('boom in export') end)
qb.script('hold', { { 'Wait', { 1000000 } } })
)";

struct script : livelink {
    std::unique_ptr<client> c;
    bool with_modapi = true;
    std::string scenario;  // played by the simulated game session when set
    void begin() {
        write_mod("m", k_mod);
        ASSERT_EQ(host_create(&opt), HOST_OK);
        ASSERT_EQ(game_modapi_install(), 0);
        ASSERT_EQ(game_livelink_install(), 0);
#ifdef QV_GAME_SESSION
        if (!scenario.empty()) {
            session_scenario sc;
            std::string err;
            ASSERT_TRUE(session_scenario_parse(scenario.data(), scenario.size(), "t.qvs", &sc, &err)) << err;
            ASSERT_EQ(game_session_install(&sc, nullptr), 0);
        }
#endif
        if (with_modapi) {
            ASSERT_EQ(host_load_plugin(modapi_path().c_str()), HOST_OK);
        }
        ASSERT_EQ(host_load_plugin(plugin_path().c_str()), HOST_OK);
        read_session();
        host_run_frames(2, false);
        c = authed();
    }
    // A request completed on the game thread: frames run until its reply comes (events skipped).
    std::string ask_frames_on(client& k, const std::string& line) {
        k.send_line(line);
        std::string l;
        for (int i = 0; i < 200; i++) {
            host_run_frames(1, false);
            // Drains everything that has arrived after each frame, so a subscribed client's events
            // do not pile up ahead of the reply.
            while (k.read_line(&l, 10))
                if (l.rfind("{\"ev\"", 0) != 0) return l;
        }
        ADD_FAILURE() << "no answer to " << line;
        return "";
    }
    std::string ask_frames(const std::string& line) { return ask_frames_on(*c, line); }
    // The same with the host clock moved on by step seconds before each frame.
    std::string ask_clock(const std::string& line, double step) {
        c->send_line(line);
        std::string l;
        for (int i = 0; i < 400; i++) {
            host_clock_advance(step);
            host_run_frames(1, false);
            if (c->read_line(&l, 1)) return l;
        }
        ADD_FAILURE() << "no answer to " << line;
        return "";
    }
    // A zone pak as the game finds it through a mod's folder.
    void write_pak(const char* name, size_t size) {
        char chk[32];
        // The file is named by the key of the pak's name, as eight upper-case hex digits.
        snprintf(chk, sizeof chk, "%08X.CHK", qb_key(name));
        fs::path zones = dir / "mods" / "zonemod" / "PS3_GAME" / "USRDIR" / "DATA" / "ZONES";
        fs::create_directories(zones);
        std::string data(size, 'p');
        ASSERT_EQ(plat_write_file((zones / chk).generic_string().c_str(), data.data(), data.size()), 0);
    }
    std::vector<float> skater_pos() {
        // The address is looked up on every call because a level load replaces the skater.
        uint32_t s = game_livelink_skater();
        return {gm_read_f32(s + GAME_SKATER_POS), gm_read_f32(s + GAME_SKATER_POS + 4),
                gm_read_f32(s + GAME_SKATER_POS + 8)};
    }
};

TEST_F(script, scripts_exports_reloads_and_log_lines_through_the_script_mod_host) {
    begin();
    json_line hi(ask(*c, hello()));
    // Searches for one unbroken piece of text, so both the order of these capabilities and their
    // being adjacent are checked.
    EXPECT_NE(hi.dump(hi.at("capabilities"))
                  .find("\"qb.run\",\"mod.call\",\"script.reload\",\"restart\","
                        "\"node.move\",\"level.load\",\"reload.zone\",\"reload.level\",\"mods\""),
              std::string::npos);
    EXPECT_EQ(host_log_count("script-mod host found: forwarding script logs"), 1u);
    // These need game frames before their answer comes. In the "args":5 row b is nil, so the
    // export adds 0 and returns 5. The params of a qb.run must be an object, so the array is
    // refused.
    const char* cases[][2] = {
        {"{\"op\":\"qb.run\",\"id\":1,\"script\":\"EchoParams\",\"params\":{\"n\":5}}",
         "{\"id\":1,\"ok\":true,\"rc\":1,\"result\":{\"got\":5}}"},
        {"{\"op\":\"qb.run\",\"id\":2,\"script\":\"EchoParams\",\"params\":[1,2]}",
         "{\"id\":2,\"ok\":false,\"error\":\"script_error\",\"msg\":\"bad params JSON\"}"},
        {"{\"op\":\"mod.call\",\"id\":3,\"mod\":\"m\",\"fn\":\"add\",\"args\":[1,2]}",
         "{\"id\":3,\"ok\":true,\"rc\":0,\"result\":{\"sum\":3}}"},
        // an object is one argument, a number is the argument itself
        {"{\"op\":\"mod.call\",\"id\":4,\"mod\":\"m\",\"fn\":\"keys\",\"args\":{\"a\":7}}",
         "{\"id\":4,\"ok\":true,\"rc\":0,\"result\":7}"},
        {"{\"op\":\"mod.call\",\"id\":5,\"mod\":\"m\",\"fn\":\"add\",\"args\":5}",
         "{\"id\":5,\"ok\":true,\"rc\":0,\"result\":{\"sum\":5}}"},
        {"{\"op\":\"mod.call\",\"id\":6,\"mod\":\"m\",\"fn\":\"nope\"}",
         "{\"id\":6,\"ok\":false,\"error\":\"script_error\",\"msg\":\"no such exported function\"}"},
        // the export's own error reaches the editor, once quoted
        {"{\"op\":\"mod.call\",\"id\":15,\"mod\":\"m\",\"fn\":\"boom\"}",
         "{\"id\":15,\"ok\":false,\"error\":\"script_error\",\"msg\":\"scripts/main.lua:5: boom in export\"}"},
    };
    for (auto& k : cases) EXPECT_EQ(ask_frames(k[0]), k[1]);
    // These are asked without running frames here: malformed requests are refused and reloads
    // acknowledged before the game thread has done any work.
    const char* at_once[][2] = {
        {"{\"op\":\"qb.run\",\"id\":7}", "{\"id\":7,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"script required\"}"},
        {"{\"op\":\"mod.call\",\"id\":8,\"mod\":\"m\"}",
         "{\"id\":8,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"mod and fn required\"}"},
        {"{\"op\":\"node.move\",\"id\":9,\"name\":\"n\",\"pos\":[1,2]}",
         "{\"id\":9,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"name, pos\"}"},
        {"{\"op\":\"script.reload\",\"id\":10}", "{\"id\":10,\"ok\":true,\"rc\":0,\"mod\":\"*\"}"},
        {"{\"op\":\"script.reload\",\"id\":11,\"mod\":\"m\"}", "{\"id\":11,\"ok\":true,\"rc\":0,\"mod\":\"m\"}"},
    };
    for (auto& k : at_once) EXPECT_EQ(ask(*c, k[0]), k[1]);
    // The acknowledged reloads take effect on the game thread, so frames must pass before the
    // export is called again.
    host_run_frames(3, false);
    EXPECT_EQ(ask_frames("{\"op\":\"mod.call\",\"id\":12,\"mod\":\"m\",\"fn\":\"add\",\"args\":[2,2]}"),
              "{\"id\":12,\"ok\":true,\"rc\":0,\"result\":{\"sum\":4}}");  // reloaded and alive

    ask(*c, "{\"op\":\"subscribe\",\"id\":13,\"log\":true}");
    c->send_line("{\"op\":\"mod.call\",\"id\":14,\"mod\":\"m\",\"fn\":\"shout\",\"args\":[\"hi\"]}");
    std::vector<std::string> lines;
    std::string l;
    // ask_frames would throw the log event away, so both lines are collected by hand. The event
    // comes first because the export logs before it returns.
    for (int i = 0; i < 200 && lines.size() < 2; i++) {
        host_run_frames(1, false);
        while (c->read_line(&l, 10)) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0],
        "{\"ev\":\"log\",\"level\":2,\"mod\":\"m\",\"file\":\"scripts/main.lua\",\"line\":3,\"msg\":\"shout hi\"}");
    EXPECT_EQ(lines[1], "{\"id\":14,\"ok\":true,\"rc\":0,\"result\":true}");
}

// The table of mods: a mod whose frame handler loops is switched off, its neighbour keeps running.
TEST_F(script, mods_lists_each_mod_with_its_state_and_profile) {
    // begin() runs two frames, so the endless loop starts only once the mods are up.
    write_mod("spin", "events.on('frame', function(p) if p.frame >= 3 then while true do end end end)");
    begin();
    std::string spin, m;
    // Being switched off may take several frames. Each request runs at least one, so asking again
    // also moves the game on.
    for (int i = 0; i < 100 && spin.find("switched off") == std::string::npos; i++) {
        json_line r(ask_frames("{\"op\":\"mods\",\"id\":1}"));
        ASSERT_TRUE(r.boolean("ok"));
        // Rows are told apart by id and not by position, so the order of the list does not matter.
        for (int32_t k = 0; k < 2; k++) {
            // The row is dumped and parsed again as its own document, so that str() can look up
            // members from its root.
            json_line row(r.dump(ll_json_at(&r.doc, r.at("mods"), k)));
            (row.str("id") == "spin" ? spin : m) = row.dump(0);
        }
    }
    EXPECT_NE(spin.find("\"state\":\"switched off\""), std::string::npos) << spin;
    EXPECT_NE(spin.find("\"errors\":"), std::string::npos) << spin;
    // frame_ms and mem_kb vary from run to run, so only their presence is checked.
    EXPECT_NE(m.find("\"id\":\"m\",\"name\":\"m\",\"state\":\"running\",\"frame_ms\":"), std::string::npos) << m;
    EXPECT_NE(m.find("\"mem_kb\":"), std::string::npos) << m;
}

#ifdef QV_GAME_SESSION
// The level in play and its zone, as the game names them: absent until a level is in, then
// in info and in each level event that says it is ready; absent again while the next loads.
TEST_F(script, info_and_level_events_name_the_level_and_zone_the_game_loaded) {
    // The leading numbers are frames: nothing is loaded before frame 100, and the second level
    // follows at 300. The stops at 60, 260 and 520 fall before, between and after the two.
    scenario = "0 boot\n100 level load_z_school\n300 level load_z_pier\n";
    begin();
    ask(*c, "{\"op\":\"subscribe\",\"id\":1,\"level\":true}");
    std::vector<std::string> events, replies;
    // Runs up to an absolute frame number and not for a number of frames, so the frames already
    // used by begin() do not shift the schedule. Lines are sorted into events and replies as they
    // arrive.
    auto frames_to = [&](uint64_t frame) {
        std::string l;
        while (host_frames_run() < frame) {
            host_run_frames(1, false);
            while (c->read_line(&l, 1)) (l.rfind("{\"ev\"", 0) == 0 ? events : replies).push_back(l);
        }
    };
    auto info = [&]() {
        json_line i(ask(*c, "{\"op\":\"info\",\"id\":2}"));
        return i.str("level") + " " + i.str("zone") + (i.boolean("paused") == 0 ? " running" : " ?");
    };
    frames_to(60);
    EXPECT_EQ(info(), "<none> <none> running");
    frames_to(260);
    EXPECT_EQ(info(), "load_z_school z_school running");
    frames_to(520);  // the skater stays: the new names come with the next look a second later
    EXPECT_EQ(info(), "load_z_pier z_pier running");
    // a level change from the editor: loading without names, ready with them
    c->send_line("{\"op\":\"level.load\",\"id\":3,\"level\":\"z_pier\"}");
    frames_to(700);
    // Only the level.load reply lands here, since the info replies were taken by ask.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(json_line(replies[0]).boolean("ok"), 1) << replies[0];
    std::string seen;
    for (const std::string& e : events) {
        json_line j(e);
        seen += j.str("state") + " " + j.str("level") + " " + j.str("zone") + "\n";
    }
    // The change at frame 300 adds no event because the skater stays throughout. The loading and
    // ready pair comes from the editor's level.load alone.
    EXPECT_EQ(seen, "ready load_z_school z_school\n"
                    "loading <none> <none>\n"
                    "ready load_z_pier z_pier\n");
}
#endif

TEST_F(script, without_the_script_mod_host_the_operations_are_unavailable) {
    with_modapi = false;
    begin();
    json_line hi(ask(*c, hello()));
    // The capability list must leave out what cannot work, so that a client can tell before it
    // tries.
    EXPECT_EQ(hi.dump(hi.at("capabilities")).find("qb.run"), std::string::npos);
    const char* cases[][2] = {
        {"{\"op\":\"qb.run\",\"id\":1,\"script\":\"X\"}",
         "{\"id\":1,\"ok\":false,\"error\":\"unavailable\",\"msg\":\"needs the modapi plugin (zqvg_mod_modapi.dll)\"}"},
        {"{\"op\":\"mod.call\",\"id\":2,\"mod\":\"m\",\"fn\":\"f\"}",
         "{\"id\":2,\"ok\":false,\"error\":\"unavailable\",\"msg\":\"needs the modapi plugin\"}"},
        {"{\"op\":\"script.reload\",\"id\":3}",
         "{\"id\":3,\"ok\":false,\"error\":\"unavailable\",\"msg\":\"needs the modapi plugin\"}"},
        {"{\"op\":\"restart\",\"id\":4}",
         "{\"id\":4,\"ok\":false,\"error\":\"unavailable\",\"msg\":\"needs the modapi plugin\"}"},
        {"{\"op\":\"level.load\",\"id\":5}",
         "{\"id\":5,\"ok\":false,\"error\":\"unavailable\",\"msg\":\"needs the modapi plugin\"}"},
    };
    for (auto& k : cases) EXPECT_EQ(ask(*c, k[0]), k[1]);
    // The zone reload is asked with frames running, unlike the requests above, and its refusal has
    // its own wording.
    EXPECT_EQ(
        ask_frames("{\"op\":\"reload\",\"id\":6,\"what\":\"zone\"}"),
        "{\"id\":6,\"ok\":false,\"error\":\"unavailable\",\"msg\":\"zone/level reload needs the modapi plugin\"}");
}

TEST_F(script, level_load_replaces_the_skater_and_finishes_when_it_is_back) {
    begin();
    json_line r(ask_frames("{\"op\":\"level.load\",\"id\":1,\"level\":\"Z_Pool\"}"));
    EXPECT_EQ(r.boolean("ok"), 1);
    EXPECT_EQ(r.str("what"), "level");
    EXPECT_EQ(r.str("zone"), "Z_Pool");
    uint32_t levels = 0, zones = 0, blocks = 0;
    game_livelink_reloads(&levels, &zones, &blocks);
    EXPECT_EQ(levels, 1u);
    EXPECT_NE(game_livelink_skater(), 0u);
    // the next one is accepted again once the first has finished
    EXPECT_EQ(json_line(ask_frames("{\"op\":\"level.load\",\"id\":2}")).boolean("ok"), 1);
}

TEST_F(script, level_changes_that_never_start_or_never_settle_fail_on_the_host_clock) {
    // The first row's change is ignored and fails after 30 host seconds, which is 12 frames at 2.5
    // s. The second row's skater stays away for about a billion frames, so it runs into the 300 s
    // limit after 120. The upper bounds leave room for one more step.
    struct row {
        int frames_away;  // < 0: the game ignores the change
        double step;      // host seconds before each frame
        const char* reason;
        double min_ms, max_ms;
    } rows[] = {
        {-1, 2.5, "the level change did not start", 30000, 33000},
        {1 << 30, 2.5, "timeout", 300000, 303000},
    };
    begin();
    int id = 1;
    for (const row& k : rows) {
        SCOPED_TRACE(k.reason);
        game_livelink_set_level_change(k.frames_away);
        json_line r(ask_clock("{\"op\":\"level.load\",\"id\":" + std::to_string(id++) + "}", k.step));
        EXPECT_EQ(r.str("error"), "reload_failed");
        EXPECT_EQ(r.str("msg"), k.reason);
        // The time must be measured on the host clock: these few frames take far less real time
        // than 30 seconds.
        EXPECT_GE(r.num("ms"), k.min_ms);
        EXPECT_LT(r.num("ms"), k.max_ms);
        // Puts the level back, so that the next row starts with a skater present.
        game_livelink_set_level(true);
    }
}

// A mod that holds every call slot: the level change cannot start, and says why at once.
TEST_F(script, a_level_change_that_cannot_start_names_the_cause) {
    // The 512 calls fill every slot while the mod loads, and each waits far longer than the test
    // lasts, so Change_Level finds no room.
    write_mod("hog", "qb.script('hog_hold', { { 'Wait', { 1000000 } } })\nfor i = 1, 512 do qb.call('hog_hold') end\n");
    begin();
    json_line r(ask_frames("{\"op\":\"level.load\",\"id\":1}"));
    EXPECT_EQ(r.str("error"), "reload_failed");
    EXPECT_EQ(r.str("msg"), "the level change did not start: Change_Level: too many QB calls still running (512)");
    // Well under the 30 seconds of the "did not start" limit, which shows that the refusal was
    // noticed directly and not by waiting.
    EXPECT_LT(r.num("ms"), 1000);
}

// The script-mod host installed on a host whose table has no service registry.
TEST_F(script, on_an_abi_1_1_host_the_reason_is_the_host_table) {
    // Both fields must be set before begin(), because host_create takes its table from opt.
    opt.table_size = PS3MOD_HOST_SIZE_1_1;
    opt.abi_version = PS3MOD_ABI(1, 1);
    begin();
    const char* why = "host ABI 1.1: its table of 320 bytes has no service registry (needs ABI 1.2)";
    // The script-mod host is loaded here, so the usual "needs the modapi plugin" would mislead.
    // The real cause has to be reported, both for reload and for qb.run.
    EXPECT_EQ(json_line(ask_frames("{\"op\":\"reload\",\"id\":1,\"what\":\"zone\"}")).str("msg"), why);
    EXPECT_EQ(json_line(ask(*c, "{\"op\":\"qb.run\",\"id\":2,\"script\":\"X\"}")).str("msg"), why);
}

// A pak missing at the first measurement is measured once it is there, so it escalates later.
TEST_F(script, a_zone_pak_that_appears_later_is_measured_and_escalates) {
    begin();
    const char* reload = "{\"op\":\"reload\",\"id\":1,\"what\":\"zone\",\"zone\":\"z_houses\"}";
    // With no pak on disk there is no size to compare, so the request stays a plain zone reload.
    EXPECT_EQ(json_line(ask_frames(reload)).str("what"), "zone");
    write_pak("z_houses.pak.ps3", 1000000);
    EXPECT_EQ(json_line(ask_frames(reload)).str("what"), "zone");
    // The slot's lower bound, 3302400, is now known from the 1000000-byte pak. The vram pak is
    // still missing and shows as -1.
    EXPECT_EQ(host_log_count("level slots (lower bound): z_houses main 3302400 vram -1 (paks 1000000 / -1)"), 1u);
    // 5000000 exceeds the 3302400 bytes recorded for the slot, so the next reload of the same zone
    // becomes a level load.
    write_pak("z_houses.pak.ps3", 5000000);
    json_line e(ask_frames(reload));
    EXPECT_EQ(e.str("what"), "level");
    EXPECT_EQ(e.str("escalated"), "zone pak larger than its link slot");
}

TEST_F(script, zone_reload_puts_the_skater_back_and_escalates_when_the_pak_outgrew_its_slot) {
    // Written before begin(), so both paks are already measured when the first reload comes.
    write_pak("z_houses.pak.ps3", 1000);
    write_pak("z_houses_vram.pak.ps3", 2000);
    begin();
    EXPECT_EQ(host_log_count("level slots (lower bound): z_houses main 3302400 vram 14786560 (paks 1000 / 2000)"), 1u);
    // A position away from the origin, where the reload drops the skater; otherwise the test could
    // not tell whether it was put back.
    const float at[3] = {3, 0.5f, -4}, still[3] = {0, 0, 0};
    game_livelink_place_skater(at, 0, still);
    host_run_frames(1, false);  // the frame's snapshot holds the position
    json_line r(ask_frames("{\"op\":\"reload\",\"id\":1,\"what\":\"zone\",\"zone\":\"z_houses\"}"));
    EXPECT_EQ(r.boolean("ok"), 1);
    EXPECT_EQ(r.str("what"), "zone");
    // -1 means that the member is absent: a reload that fits does not mention escalation.
    EXPECT_EQ(r.at("escalated"), -1);
    uint32_t levels = 0, zones = 0, blocks = 0;
    game_livelink_reloads(&levels, &zones, &blocks);
    EXPECT_EQ(zones, 1u);
    EXPECT_EQ(blocks, 1u);
    // Putting the skater back takes frames after the reply, so the position is read only after two
    // more.
    host_run_frames(2, false);
    EXPECT_EQ(skater_pos(), std::vector<float>(at, at + 3));  // reload_zones put it at the origin

    // One byte above the slot's lower bound, the smallest size that must escalate.
    write_pak("z_houses.pak.ps3", 3302400 + 1);
    json_line e(ask_frames("{\"op\":\"reload\",\"id\":2,\"what\":\"zone\",\"zone\":\"z_houses\"}"));
    EXPECT_EQ(e.boolean("ok"), 1);
    EXPECT_EQ(e.str("what"), "level");
    EXPECT_EQ(e.str("escalated"), "zone pak larger than its link slot");
    game_livelink_reloads(&levels, &zones, &blocks);
    EXPECT_EQ(levels, 1u);
    // Still 1: the escalated request loads the level instead of reloading the zone, not in
    // addition to it.
    EXPECT_EQ(zones, 1u);
}

TEST_F(script, node_move_and_restart_at_the_moved_node) {
    begin();
    EXPECT_EQ(json_line(ask_frames("{\"op\":\"node.move\",\"id\":1,\"name\":\"Z_Houses_TRG_Restart_Pool\","
                                   "\"pos\":[1.5,2,-3]}"))
                  .boolean("ok"),
              1);
    float pos[3];
    ASSERT_TRUE(game_livelink_node("Z_Houses_TRG_Restart_Pool", pos));
    EXPECT_EQ(std::vector<float>(pos, pos + 3), (std::vector<float>{1.5f, 2, -3}));
    EXPECT_EQ(
        json_line(ask_frames("{\"op\":\"restart\",\"id\":2,\"node\":\"Z_Houses_TRG_Restart_Pool\"}")).boolean("ok"), 1);
    host_run_frames(1, false);
    EXPECT_EQ(skater_pos(), (std::vector<float>{1.5f, 2, -3}));
    // Without a node the restart goes to the origin, a different place from the moved node used
    // just before.
    EXPECT_EQ(json_line(ask_frames("{\"op\":\"restart\",\"id\":3}")).boolean("ok"), 1);
    EXPECT_EQ(skater_pos(), (std::vector<float>{0, 0, 0}));
}

// Each row is a hostile client; after it, a bystander client still gets a skater event
// for every frame, its script requests and a level change still work.
TEST_F(script, hostile_clients_leave_the_game_and_other_clients_working) {
    // A single call may run 20 ms and all calls in a frame 10 ms. These must be set before begin()
    // loads the plug-in, and the 20 reappears in the error text checked below.
    env("PS3MOD_ZQVG_MOD_MODAPI_MAX_MS", "20");
    env("PS3MOD_ZQVG_MOD_MODAPI_MAX_FRAME_MS", "10");
    write_mod("spin", "mod.export('spin', function() while true do end end)\n");
    begin();
    auto by = authed("bystander");
    // The rate is set high so that no frame is skipped; the checks below expect one event for each
    // frame.
    ASSERT_EQ(json_line(ask(*by, "{\"op\":\"subscribe\",\"id\":1,\"skater\":240}")).num("skater"), 240);
    int64_t seen_frame = -1;
    // After each frame, reads on until the event for that very frame arrives. Events left over
    // from frames run inside a row are read first and need only be in rising order.
    auto keeps_streaming = [&](int frames) {
        for (int i = 0; i < frames; i++) {
            host_run_frames(1, false);
            int64_t want = (int64_t)host_frames_run();
            std::string l;
            int64_t got = -1;
            while (got < want && by->read_line(&l, 5000)) {
                json_line j(l);
                if (j.str("ev") != "skater") continue;
                got = (int64_t)j.num("frame");
                EXPECT_GT(got, seen_frame);
                seen_frame = got;
            }
            // The ASSERT leaves only this lambda, so the remaining checks of the row still run.
            ASSERT_EQ(got, want) << "the bystander's stream missed a frame";
        }
    };
    struct row {
        const char* what;
        std::function<void()> act;
    };
    // The rows run in this order on one host, so damage done by one would show in those after it.
    // Each captures the fixture by reference and is used only within this test.
    const row rows[] = {
        {"silent connections take every slot: a new editor still gets in",
         [&] {
             // The vector keeps the silent connections open until the row ends. Without it each
             // would close at once and the slots would not fill.
             std::vector<std::unique_ptr<client>> silent;
             for (int i = 0; i < 20; i++) silent.push_back(std::make_unique<client>(ses.port));
             std::unique_ptr<client> editor;
             // A single attempt may fail while the slots are contested, so the editor retries. A
             // failed connection is closed at the end of its round and holds no slot during the
             // next.
             for (int tries = 0; tries < 50 && !editor; tries++) {
                 auto e = std::make_unique<client>(ses.port);
                 e->send_line(hello(",\"client\":\"editor\""));
                 std::string l;
                 if (e->read_line(&l, 1000) && json_line(l).boolean("ok") == 1) editor = std::move(e);
             }
             ASSERT_TRUE(editor) << "no hello got through";
             EXPECT_GE(host_log_count("no hello yet and every slot is taken: closed for a new connection"), 1u);
             EXPECT_EQ(ask(*editor, "{\"op\":\"ping\",\"id\":2}"), "{\"id\":2,\"ok\":true}");
         }},
        {"pipelined never-ending qb.run from one client after another",
         [&] {
             // Ids 100 to 139. One client may have 32 requests running, so 100 to 131 are accepted
             // and 132 to 139 refused.
             std::string burst;
             for (int i = 0; i < 40; i++)
                 burst += "{\"op\":\"qb.run\",\"id\":" + std::to_string(100 + i) + ",\"script\":\"hold\"}\n";
             // 20 rounds of 32 make 640 calls, more than the 512 the script host can hold. If a
             // disconnect did not cancel its client's calls, the later checks would run out of
             // slots.
             for (int round = 0; round < 20; round++) {
                 // Counted before connecting, because earlier rounds have left the same log text;
                 // a rise then means that this client has gone.
                 size_t gone = host_log_count("(flood) disconnected");
                 auto flood = authed("flood");
                 flood->send_raw(burst);
                 // The eight refusals are the first lines to arrive, since the accepted requests
                 // have no answer while hold is waiting.
                 for (int i = 32; i < 40; i++) {
                     std::string l;
                     ASSERT_TRUE(flood->read_line(&l, 5000)) << "round " << round;
                     json_line r(l);
                     EXPECT_EQ(r.num("id"), 100 + i);
                     EXPECT_EQ(r.str("error"), "busy");
                     EXPECT_EQ(r.str("msg"), "32 requests of this client still running");
                 }
                 host_run_frames(1, false);  // the 32 start and wait
                 flood->close();
                 // The disconnect is noticed without running frames, so this waits in real time,
                 // up to 400 times 5 ms or two seconds.
                 for (int i = 0; i < 400 && host_log_count("(flood) disconnected") == gone; i++) plat_sleep_ms(5);
                 host_run_frames(1, false);  // the cancel runs
             }
         }},
        {"a position beyond float range",
         [&] {
             // 3.4e39 is an ordinary double but ten times the largest float, so it would turn into
             // infinity once stored as a game position.
             auto h = authed("far");
             EXPECT_EQ(ask(*h, "{\"op\":\"node.move\",\"id\":3,\"name\":\"Z_Houses_TRG_Restart_Pool\","
                               "\"pos\":[3.4e39,0,0]}"),
                       "{\"id\":3,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"pos: not a finite number within "
                       "float range\"}");
         }},
        {"pipelined calls of an export that never returns",
         [&] {
             auto h = authed("spinner");
             std::string burst;
             for (int i = 0; i < 40; i++)
                 burst +=
                     "{\"op\":\"mod.call\",\"id\":" + std::to_string(200 + i) + ",\"mod\":\"spin\",\"fn\":\"spin\"}\n";
             h->send_raw(burst);
             // The same limit of 32 applies to mod.call, and the refusals again come before any
             // frame has run.
             for (int i = 32; i < 40; i++) EXPECT_EQ(json_line(h->line()).str("error"), "busy");
             // the game thread's frame budget bounds them: one stopped call a frame at most
             int answered = 0;
             // With one stopped call a frame, 32 answers need at most 32 frames; 40 leaves some
             // room.
             for (int f = 0; f < 40 && answered < 32; f++) {
                 host_run_frames(1, false);
                 int stopped = 0;
                 std::string l;
                 // Waits long for the frame's first stopped call. Once that has come, or all 32
                 // are answered, a short wait is enough to catch a second one that would break the
                 // limit.
                 while (h->read_line(&l, answered + stopped < 32 && stopped == 0 ? 5000 : 50)) {
                     json_line r(l);
                     EXPECT_EQ(r.str("error"), "script_error") << l;
                     // Only calls cut off at their own limit count as stopped. The 20 ms one of
                     // them takes already uses up the frame's 10 ms, so another must not run in
                     // the same frame.
                     if (r.str("msg").find("ran longer than 20 ms") != std::string::npos) stopped++;
                     answered++;
                 }
                 EXPECT_LE(stopped, 1) << "frame " << f;
             }
             EXPECT_EQ(answered, 32);
         }},
    };
    int id = 1000;
    // After each row the bystander must still get its stream, and a script call must still find a
    // free slot and finish.
    for (const row& k : rows) {
        SCOPED_TRACE(k.what);
        k.act();
        keeps_streaming(5);
        EXPECT_EQ(json_line(ask_frames_on(*by, "{\"op\":\"qb.run\",\"id\":" + std::to_string(id++) +
                                                   ",\"script\":\"EchoParams\",\"params\":{\"n\":1}}"))
                      .boolean("ok"),
                  1);
    }
    // A level change also needs a free call slot, so this would fail if the flooding clients'
    // calls were still held.
    EXPECT_EQ(json_line(ask_frames_on(*by, "{\"op\":\"level.load\",\"id\":1}")).boolean("ok"), 1);
}

}  // namespace
