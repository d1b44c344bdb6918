// The game session in the reference host: the default session with the plug-ins loaded,
// the guest layouts a plug-in reads at the session's calls, scenarios, pictures and pacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "game_cas.h"
#include "game_livelink.h"
#include "game_modapi.h"
#include "game_qvplus.h"
#include "game_session.h"
#include "host.h"
#include "platform/platform.h"
#include "qb.h"
#include "qvplus.h"
#include "test_support.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace fs = std::filesystem;

static std::string plugin(const char* stem) { return built_plugin_path(stem); }

static std::string env(const char* name) {
    std::string v;
    plat_getenv(name, &v);
    return v;
}
static std::string source_path(const char* rel) { return source_tree_path(rel); }

// Runs the built qvhost with args, both streams into out; the exit code.
static int run_qvhost(const std::string& args, const std::string& out) {
    std::string bin = built_program_dir();
#ifdef _WIN32
    std::string exe = (fs::path(bin) / "qvhost.exe").make_preferred().string();
    return std::system(("\"\"" + exe + "\" " + args + " >\"" + out + "\" 2>&1\"").c_str());
#else
    int st = std::system(("'" + bin + "/qvhost' " + args + " >'" + out + "' 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
}

class game_session : public ::testing::Test {
protected:
    scoped_temp_dir tmp{"game_session"};
    std::string dir = tmp.path;

    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        fs::create_directories(dir + "/config");
    }
    void TearDown() override {
        host_shutdown();
        for (const auto& [name, value] : kept_env) plat_setenv(name.c_str(), value.empty() ? nullptr : value.c_str());
    }

    // Sets an environment variable (NULL: unsets it) until the test ends.
    std::vector<std::pair<std::string, std::string>> kept_env;
    void keep_env(const char* name, const char* value) {
        kept_env.emplace_back(name, env(name));
        plat_setenv(name, value);
    }

    // Plays the scenario with the session's own game data (below dir/app, the test switch for
    // their keys not given) and the enhancement plug-in in process; the mods folder is dir/mods.
    void play_with_game_data(const std::string& scenario, const std::string& qvplus_ini = "") {
        keep_env("PS3_APP_HOME", (dir + "/app").c_str());
        keep_env("QVPLUS_TEST_ANY_DISC", nullptr);
        session_scenario sc = parse(scenario);
        host_options o;
        o.mods_dir = dir + "/mods";
        fs::create_directories(o.mods_dir);
        start(&sc, qvplus_ini, o);
        host_plugin_fns fns{qvplus_query, qvplus_init, qvplus_shutdown};
        ASSERT_EQ(host_add_plugin("zqvg_mod_qvplus", "in-process", &fns), HOST_OK);
    }
    // The same with examples/scenarios/<name>.
    void play_example(const char* name) {
        std::string text;
        ASSERT_EQ(plat_read_file(source_path((std::string("examples/scenarios/") + name).c_str()).c_str(), &text), 0);
        play_with_game_data(text);
    }

    // A host with every game part and the session (NULL: the default one).
    void start(const session_scenario* sc, const std::string& qvplus_ini = "", host_options o = host_options()) {
        // The settings file is written before the host exists and before any plug-in is added, so
        // it is in place when they start. Empty text writes no file at all.
        if (!qvplus_ini.empty()) {
            ASSERT_EQ(
                plat_write_file((dir + "/config/zqvg_mod_qvplus.ini").c_str(), qvplus_ini.data(), qvplus_ini.size()),
                0);
        }
        // o is the caller's copy, so window size and mods folder set by a test are kept, while
        // these three fields are overwritten whatever the test chose.
        o.quiet = true;
        o.config_dir = dir + "/config";
        o.screenshot_dir = dir;
        ASSERT_EQ(host_create(&o), HOST_OK);
        ASSERT_EQ(game_qvplus_install(), 0);
        ASSERT_EQ(game_modapi_install(), 0);
        ASSERT_EQ(game_livelink_install(), 0);
        ASSERT_EQ(game_session_install(sc, nullptr), 0);
    }

    static session_scenario parse(const std::string& text) {
        session_scenario sc;
        std::string err;
        // This is an EXPECT, so after a bad timeline the test goes on with an empty scenario,
        // since the parser fills sc only on success.
        EXPECT_TRUE(session_scenario_parse(text.data(), text.size(), "t.qvs", &sc, &err)) << err;
        return sc;
    }
};

// ---- every enabled feature of the enhancement plug-in counts ---------------------------

static std::vector<std::pair<uint32_t, std::vector<uint32_t>>> g_sites;  // per qvplus hook: entry, sites
// Calls seen per entry of qvplus_hooks. It must have HOOK_COUNT elements before a counting hook
// can fire, as count_hook indexes it with the hook's user value unchecked.
static std::vector<int64_t> g_calls;

// user is the index into qvplus_hooks. As a wrap hook it has to call through, or neither the hooks
// inside it nor the game function would run.
static void count_hook(ps3mod_ctx* ctx, uint64_t hv, uint64_t user, uint32_t) {
    g_calls[user]++;
    host_table_new("counter")->call_through(ctx, hv);
}

TEST_F(game_session, default_session_reaches_every_enabled_feature) {
    // the shipped settings, and one that turns on the features they leave off
    std::string shipped;
    ASSERT_EQ(plat_read_file(source_path("examples/config/zqvg_mod_qvplus.ini").c_str(), &shipped), 0);
    const std::string settings[] = {
        shipped,
        "fps = 144\ncutscenes60 = 1\ndof = 0\nscreen_blur = off\nbloom = 0\nfilm_grain = 0\nshadow_distance = 2\n"
        "nolod = 1\nhaze = 50\n",
        "screen_blur = tints\nhor_plus = 32:9\n",
    };
    for (const std::string& ini : settings) {
        SCOPED_TRACE(ini.substr(0, 40));
        start(nullptr, ini, [] {
            host_options o;
            o.window_width = 3440;
            o.window_height = 1440;
            return o;
        }());
        // Count each qvplus hook's calls from the game side: a wrap hook outside the plug-in's
        // with the same call sites (registered first, so it sees every call).
        ps3mod_host* t = host_table_new("counter");
        g_calls.assign(qvplus_hook_count, 0);
        for (int i = 0; i < qvplus_hook_count; i++) {
            const qvplus_hook& h = qvplus_hooks[i];
            uint32_t n = 0;
            while (n < 4 && h.sites[n]) n++;
            if (host_function_known(h.entry)) {
                ASSERT_EQ(
                    t->hook_register(t, h.entry, count_hook, (uint64_t)i, PS3MOD_HOOK_WRAP, n ? h.sites : nullptr, n),
                    0);
            }
        }
        host_plugin_fns fns{qvplus_query, qvplus_init, qvplus_shutdown};
        ASSERT_EQ(host_add_plugin("zqvg_mod_qvplus", "in-process", &fns), HOST_OK);
        ASSERT_EQ(host_load_plugin(plugin("zqvg_mod_modapi").c_str()), HOST_OK);
        ASSERT_EQ(host_load_plugin(plugin("zqvg_mod_livelink").c_str()), HOST_OK);
        host_run_frames(300, false);
        int on = 0;
        for (int f = 0; f < FEATURE_COUNT; f++) {
            if (!qvplus_features[f].enabled() ||
                host_log_count((std::string(qvplus_features[f].name) + ": on").c_str()) == 0)
                continue;
            on++;
            for (int i = 0; i < qvplus_hook_count; i++)
                if ((int)qvplus_hooks[i].feature == f) {
                    EXPECT_GT(g_calls[i], 0) << qvplus_features[f].name << ": " << qvplus_hooks[i].title;
                }
        }
        EXPECT_GE(on, 8);
        // The display hit counters, each with the feature that counts it.
        static const struct {
            hit_id hit;
            feature_id feature;
        } display_hits[] = {
            {HIT_ENGINE_LOCK, FEAT_FPS},     {HIT_MENUS60, FEAT_MENUS60},          {HIT_LERP_STEPS, FEAT_FPS},
            {HIT_VIEWPORT, FEAT_HOR_PLUS},   {HIT_TANGENT, FEAT_HOR_PLUS},         {HIT_HUD_TEXT, FEAT_HUD169},
            {HIT_HUD_SPRITE, FEAT_HUD169},   {HIT_HUD_SPRITE_FULL, FEAT_HUD169},   {HIT_POS3D, FEAT_HUD169},
            {HIT_BINK_QUAD, FEAT_PILLARBOX}, {HIT_LOADING_SCREEN, FEAT_PILLARBOX},
        };
        for (const auto& d : display_hits)
            if (qvplus_features[d.feature].enabled()) {
                EXPECT_GT(qv.hits[d.hit].load(), 0) << qvplus_hit_names[d.hit].name;
            }
        host_shutdown();
    }
}

// ---- the guest layouts at the session's calls, read as a plug-in reads them -------------

static struct {
    // One line per recorded call. Combos and pauses are added after the call has gone through, the
    // others before it.
    std::vector<std::string> seen;
    ps3mod_host* t;
} g_probe;

// Reads 16-bit characters up to a zero, at most 51 of them. Each is cut down to one byte, which is
// enough for the plain ASCII names this test uses.
static std::string trick_name(uint32_t comp) {
    std::string s;
    for (uint32_t i = 0; i < 51; i++) {
        uint16_t u = g_probe.t->read_u16(comp + 5042 + 2 * i);
        if (!u) break;
        s += (char)u;
    }
    return s;
}

static void probe(ps3mod_ctx* ctx, uint64_t hv, uint64_t user, uint32_t) {
    ps3mod_host* t = g_probe.t;
    // The first integer argument of a guest function arrives in r3, the second in r4, and so on;
    // for tricks, combos and gaps r3 is the trick component.
    uint32_t a = (uint32_t)ctx->gpr[3];
    char buf[200] = "";
    if (user == GAME_FN_TRICK_DISPLAY) {
        // The component points to its owner at +12, whose byte at +224 is the local flag, and to
        // the score object at +28, which holds the pot at +20 and the multiplier as a float at
        // +96.
        uint32_t owner = t->read_u32(a + 12), score = t->read_u32(a + 28);
        snprintf(buf, sizeof buf, "trick %s %u local %u pot %u mult %.1f", trick_name(a).c_str(), t->read_u32(a + 5144),
                 t->read_u8(owner + 224), t->read_u32(score + 20), t->read_f32(score + 96));
    } else if (user == GAME_FN_COMBO_LANDED || user == GAME_FN_COMBO_BAILED) {
        // Pot and multiplier are read before the call, since the combo's end may clear them; total
        // and last combo are read after it, when the result is in. With a pot of 400 and a
        // multiplier of 2.0 the total becomes 800.
        uint32_t score = t->read_u32(a + 28), pot = t->read_u32(score + 20);
        float mult = t->read_f32(score + 96);
        t->call_through(ctx, hv);
        snprintf(buf, sizeof buf, "combo %s pot %u mult %.1f total %u last %u",
                 user == GAME_FN_COMBO_LANDED ? "landed" : "bailed", pot, mult, t->read_u32(score + 12),
                 t->read_u32(score + 32));
        g_probe.seen.push_back(buf);
        return;
    } else if (user == GAME_FN_GAP) {
        int32_t id = -1;
        uint32_t s = (uint32_t)ctx->gpr[4];
        // The parameters are a linked list with its head at +4 of the structure; each member has
        // its key at +4, its value at +8 and the next member at +12. The limit of 16 ends the walk
        // even if the list runs in a circle, and id stays -1 when GapID is absent.
        for (uint32_t m = t->read_u32(s + 4), n = 0; m && n < 16; m = t->read_u32(m + 12), n++)
            if (t->read_u32(m + 4) == qb_key("GapID")) id = (int32_t)t->read_u32(m + 8);
        snprintf(buf, sizeof buf, "gap %d local %u", id, t->read_u8(t->read_u32(a + 12) + 224));
    } else if (user == GAME_FN_PAUSE) {
        // The byte is read on both sides of the call, so a second pause while paused shows as 1 ->
        // 1 and an unpause as 1 -> 0.
        uint8_t before = t->read_u8(GAME_WORD_PAUSED);
        t->call_through(ctx, hv);
        snprintf(buf, sizeof buf, "pause %u -> %u", before, t->read_u8(GAME_WORD_PAUSED));
        g_probe.seen.push_back(buf);
        return;
    } else if (user == GAME_FN_EVENT_LAUNCH) {
        std::string type = qb_key_text((uint32_t)ctx->gpr[4]);
        // Other event types leave buf empty: nothing is recorded, but the call still goes through
        // below.
        if (type == "SkaterEnterAir" || type == "SkaterLanded" || type == "goal_activate") {
            // the local skater through the manager word and QB_FN_LOCAL_SKATER, with its state
            ps3mod_call c{};
            c.size = sizeof c;
            c.entry = QB_FN_LOCAL_SKATER;
            c.toc = PS3MOD_GAME_TOC;
            c.int_count = 1;
            // The argument is the value stored at that word, not the word's address.
            c.ints[0] = t->read_u32(QB_SKATER_ARG_WORD);
            t->guest_call_ex(ctx, &c);
            // The skater has its component table at +96 and the number of entries at +100. Each
            // entry is 8 bytes, a key and then a pointer, and the loop picks the pointer whose key
            // is the state component's.
            uint32_t sk = (uint32_t)c.r3, comps = t->read_u32(sk + 96), state = 0;
            for (uint32_t i = 0; i < t->read_u32(sk + 100); i++)
                if (t->read_u32(comps + 8 * i) == GAME_KEY_STATE_COMPONENT) state = t->read_u32(comps + 8 * i + 4);
            // The speed is the length of the three-part velocity at +208, +212 and +216, printed
            // without decimals.
            float speed = std::hypot(t->read_f32(sk + 208), t->read_f32(sk + 212), t->read_f32(sk + 216));
            snprintf(buf, sizeof buf, "event %s source %s state %u speed %.0f", type.c_str(),
                     qb_key_text((uint32_t)ctx->gpr[6]).c_str(), t->read_u32(state + 24), speed);
        }
    }
    if (buf[0]) g_probe.seen.push_back(buf);
    t->call_through(ctx, hv);
}

TEST_F(game_session, tricks_combos_gaps_pause_and_events_reach_the_stand_ins_with_the_layouts) {
    // The second pause comes while the game is already paused, and the bail follows a landed
    // combo, so both have an earlier state to preserve.
    session_scenario sc = parse("0 level load_sch\n"
                                "80 trick Kickflip 100\n"
                                "82 trick Heelflip 300\n"
                                "84 gap 7 Big Gap\n"
                                "86 combo landed\n"
                                "88 trick Ollie 50\n"
                                "90 combo bailed\n"
                                "92 pause\n94 pause\n96 unpause\n"
                                "98 event goal_activate goal_one\n");
    start(&sc);
    g_probe = {};
    g_probe.t = host_table_new("probe");
    // Each entry is also passed as the user value, which is how probe tells which function it is
    // standing in.
    for (uint32_t e : {GAME_FN_TRICK_DISPLAY, GAME_FN_COMBO_LANDED, GAME_FN_COMBO_BAILED, GAME_FN_GAP, GAME_FN_PAUSE,
                       GAME_FN_EVENT_LAUNCH})
        ASSERT_EQ(g_probe.t->hook_register(g_probe.t, e, probe, e, PS3MOD_HOOK_WRAP, nullptr, 0), 0);
    host_run_frames(150, false);
    // Heelflip adds 300 to the pot of 100 and raises the multiplier to 2.0, so landing scores 400
    // x 2.0 = 800. Ollie then starts a new pot of 50; the bail adds nothing, leaving the total at
    // 800 and the last combo at 0.
    std::vector<std::string> want = {
        "trick Kickflip 100 local 1 pot 100 mult 1.0",
        "trick Heelflip 300 local 1 pot 400 mult 2.0",
        "gap 7 local 1",
        "combo landed pot 400 mult 2.0 total 800 last 800",
        "trick Ollie 50 local 1 pot 50 mult 1.0",
        "combo bailed pot 50 mult 1.0 total 800 last 0",
        "pause 0 -> 1",
        "pause 1 -> 1",
        "pause 1 -> 0",
        "event goal_activate source goal_one state 0 speed 8",
    };
    std::vector<std::string> got;
    // The skater's own air and landing events come from its movement, not from the timeline, so
    // they are kept out of the exact comparison and checked separately below.
    for (const std::string& s : g_probe.seen)
        if (s.rfind("event Skater", 0) != 0) got.push_back(s);
    EXPECT_EQ(got, want);
    // the skater line: in the air it is in state 1, moving; it lands again
    bool air = false, landed = false;
    for (const std::string& s : g_probe.seen) {
        air |= s == "event SkaterEnterAir source Skater state 1 speed 8";
        // Only the start of the landing line is compared, leaving state and speed open.
        landed |= s.rfind("event SkaterLanded source Skater state", 0) == 0;
    }
    EXPECT_TRUE(air) << testing::PrintToString(g_probe.seen);
    EXPECT_TRUE(landed);
    EXPECT_EQ(host_log_count("info qvhost: level load_sch loaded; the skater is in it"), 1u);
    EXPECT_EQ(host_log_count("info qvhost: zone load_sch loaded"), 1u);
}

// ---- scenarios ---------------------------------------------------------------------------

TEST_F(game_session, a_scenario_played_twice_gives_the_same_log) {
    std::string text;
    ASSERT_EQ(plat_read_file(source_path("examples/scenarios/default.qvs").c_str(), &text), 0);
    session_scenario sc = parse(text);
    std::vector<std::string> runs[2];
    const char* folders[] = {"PS3_VFS_ROOT", "PS3_HDD0_ROOT", "PS3_APP_HOME"};  // one name, made afresh each run
    for (auto& run : runs) {
        for (const char* v : folders) {
            fs::remove_all(dir + "/" + v);
            plat_setenv(v, (dir + "/" + v).c_str());
        }
        start(&sc);
        host_run_frames(700, false);
        run = host_log_lines();
        host_shutdown();
    }
    for (const char* v : folders) plat_setenv(v, nullptr);
    EXPECT_EQ(runs[0], runs[1]);
    size_t tricks = 0;
    for (const std::string& l : runs[0]) tricks += l.find("info qvhost: trick '") == 0;
    EXPECT_EQ(tricks, 10u);  // five before the loop at 460 and five after it

    sc = parse("0 boot\n5 quit\n9 pause\n");
    start(&sc);
    EXPECT_EQ(host_run_frames(100, false), 6u);  // quit ends the run after its frame
    EXPECT_EQ(host_log_count("scenario: quit at frame 5"), 1u);
}

TEST_F(game_session, a_bad_scenario_line_names_its_file_and_line) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"0 boot\n# fine\n\n10 jump\n", "t.qvs:4: unknown action 'jump'"},
        {"x boot\n", "t.qvs:1: 'x' is not a frame number"},
        {"10 boot\n5 pause\n", "t.qvs:2: frame 5 comes before the line above (10)"},
        {"0 trick Kickflip\n", "t.qvs:1: trick needs a name and a points count (trick NAME POINTS)"},
        {"0 combo maybe\n", "t.qvs:1: combo needs landed or bailed (combo landed|bailed)"},
        {"0 controller unplug\n", "t.qvs:1: controller needs connect or remove (controller connect|remove)"},
        {"0 window 3440by1440\n", "t.qvs:1: window needs WIDTHxHEIGHT (1..16384) (window WxH)"},
        {"0 script foo {bad\n", "t.qvs:1: script the parameters are not a JSON object (script NAME [JSON params])"},
        {"0 movie 0\n", "t.qvs:1: movie needs a number of seconds (above 0, at most 3600) (movie SECONDS)"},
        {"5 loop 9\n", "t.qvs:1: loop goes forward to a later frame"},
        {"0 move 1 2\n", "t.qvs:1: move needs three numbers (move X Y Z)"},
        {"0 skater jump\n", "t.qvs:1: skater needs hold or follow (skater hold|follow)"},
        {"0 keys de Space Jump\n", "t.qvs:1: keys names a key the host does not know (keys us|de [KEY ...])"},
        {"0 press X 0\n",
         "t.qvs:1: press needs a button name and an optional frame count (1..3600) (press BUTTON [FRAMES])"},
    };
    for (const auto& c : cases) {
        session_scenario sc;
        std::string err;
        EXPECT_FALSE(session_scenario_parse(c.text, strlen(c.text), "t.qvs", &sc, &err)) << c.text;
        EXPECT_EQ(err, c.error);
    }
    // qvhost stops before the first frame with exit 2
    std::string bad = dir + "/bad.qvs", out_path = dir + "/out.txt";
    ASSERT_EQ(plat_write_file(bad.c_str(), "0 boot\n3 frobnicate\n", 20), 0);
    EXPECT_EQ(run_qvhost("run --plugins \"" + dir + "\" --frames 5 --scenario \"" + bad + "\"", out_path), 2);
    std::string out;
    plat_read_file(out_path.c_str(), &out);
    EXPECT_NE(out.find("qvhost: " + bad + ":2: unknown action 'frobnicate'"), std::string::npos) << out;
    EXPECT_EQ(out.find(" frames, "), std::string::npos) << out;
}

// Every action of the table has a row of the scenario table in docs/host.md.
TEST(game_session_docs, every_scenario_action_is_in_the_host_docs) {
    std::string docs;
    ASSERT_EQ(plat_read_file(source_path("docs/host.md").c_str(), &docs), 0);
    size_t from = docs.find("### Scenarios"), to = docs.find("\n### ", from + 1);
    ASSERT_NE(from, std::string::npos);
    std::string table = docs.substr(from, to - from);
    for (size_t i = 0; i < session_action_count; i++) {
        std::string name = std::string("`") + session_actions[i].name;
        bool found = false;
        for (size_t at = table.find(name); at != std::string::npos && !found; at = table.find(name, at + 1))
            found = table[at + name.size()] == ' ' || table[at + name.size()] == '`';
        EXPECT_TRUE(found) << session_actions[i].name << " is not in the scenario table of docs/host.md";
    }
}

// The game's own CFunctions read arrays from guest memory themselves: in qvhost each plug-in
// carries its own QB reader, so the game side must not lean on one (GetArraySize answered
// nothing there and the character editor's scripts stopped).
TEST_F(game_session, the_character_editor_scripts_run_to_their_end_under_qvhost) {
    fs::create_directories(dir + "/mods");
    std::string out_path = dir + "/out.txt", out;
    ASSERT_EQ(run_qvhost("run --plugins \"" + built_plugin_dir() + "\" --mods \"" + dir + "/mods\" --config \"" + dir +
                             "/config\" --frames 90",
                         out_path),
              0);
    plat_read_file(out_path.c_str(), &out);
    EXPECT_NE(out.find("cas plus: create_edit_skater_menu wrapped"), std::string::npos) << out;
    EXPECT_NE(out.find("script cas_editor_close"), std::string::npos) << out;
    EXPECT_EQ(out.find("stopped:"), std::string::npos) << out;
}

// The character editor scenario with the example mod: its items are in the body list, a
// preview shows, and the look saved to a .qvcas file comes back after the body changed.
TEST_F(game_session, character_editor_scenario_saves_and_loads_a_look) {
    std::string text;
    ASSERT_EQ(plat_read_file(source_path("examples/scenarios/character_editor.txt").c_str(), &text), 0);
    session_scenario sc = parse(text);
    fs::create_directories(dir + "/mods");
    fs::copy(source_path("examples/mods/street_wear"), dir + "/mods/street_wear", fs::copy_options::recursive);
    host_options o;
    o.mods_dir = dir + "/mods";
    start(&sc, "", o);
    host_plugin_fns fns{qvplus_query, qvplus_init, qvplus_shutdown};
    ASSERT_EQ(host_add_plugin("zqvg_mod_qvplus", "in-process", &fns), HOST_OK);
    host_run_frames(77, false);
    uint32_t body = game_qb_find(qb_key("cas_body"));
    ASSERT_NE(body, 0u);
    EXPECT_EQ(gm_read_u32(gm_read_u32(body + 12) + 4), 5u) << "3 items of the game, 2 of the mod";
    EXPECT_EQ(host_log_count("cas preview: preview RefreshSkaterModel"), 2u) << "items 2 and 3";
    ASSERT_EQ(host_log_count("cas plus: look saved: "), 1u);
    for (const char* n : {"desc_id", "body_street_hoodie"}) name_registry_add(qb_key(n), n, strlen(n));
    const std::string saved = game_cas_dump(game_cas_appearance());
    EXPECT_NE(saved.find("cas_body={desc_id=body_street_hoodie"), std::string::npos) << saved;
    host_run_frames(2, false);
    EXPECT_NE(game_cas_dump(game_cas_appearance()), saved);
    host_run_frames(9, false);
    EXPECT_EQ(host_log_count("cas plus: look loaded: "), 1u);
    EXPECT_EQ(game_cas_dump(game_cas_appearance()), saved);
    EXPECT_EQ(host_log_count("stopped:"), 0u);
    int looks = 0;
    for (const auto& f : fs::directory_iterator(dir + "/mods/_cas_presets")) looks += f.path().extension() == ".qvcas";
    EXPECT_EQ(looks, 1);
}

// Preview on focus does not need the character editor extensions: the same scenario in
// qvhost with the real plug-in and cas_plus off previews the game's own item 2 (the mod's
// items are listed only by the extensions).
TEST_F(game_session, character_editor_scenario_previews_with_the_extensions_off) {
    fs::create_directories(dir + "/mods");
    fs::create_directories(dir + "/config");
    fs::copy(source_path("examples/mods/street_wear"), dir + "/mods/street_wear", fs::copy_options::recursive);
    const std::string ini = "cas_plus = 0\nverbose = 1\n", out_path = dir + "/out.txt";
    ASSERT_EQ(plat_write_file((dir + "/config/zqvg_mod_qvplus.ini").c_str(), ini.data(), ini.size()), 0);
    ASSERT_EQ(run_qvhost("run --plugins \"" + built_plugin_dir() + "\" --mods \"" + dir + "/mods\" --config \"" + dir +
                             "/config\" --frames 90 --scenario \"" +
                             source_path("examples/scenarios/character_editor.txt") + "\"",
                         out_path),
              0);
    std::string out;
    plat_read_file(out_path.c_str(), &out);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("cas plus: QB file registered"), 0u) << out;
    EXPECT_EQ(count("cas preview: 12 helper scripts + 2 globals defined"), 1u) << out;
    // one rebuild line, and the summary's line of that class
    EXPECT_EQ(count("cas preview: preview RefreshSkaterModel "), 2u) << out;
    EXPECT_EQ(count("cas preview: preview RefreshSkaterModel n=1 "), 1u) << out;
    EXPECT_EQ(count("cas preview: character editor file loads 1, wrappers installed 4"), 1u) << out;
    EXPECT_EQ(count("stopped:"), 0u) << out;
}

// A preparation run in qvhost: the plug-in hides the game's window at display-ready and, with
// the cache built, writes "done" and closes the window, which ends the process well before
// its frame limit.
TEST_F(game_session, a_preparation_run_closes_qvhost_through_its_window) {
    fs::create_directories(dir + "/plugins");
    std::string so = plugin("zqvg_mod_qvplus");
    fs::copy_file(so, dir + "/plugins/" + fs::path(so).filename().string());
    std::string scenario = dir + "/prepare.qvs", progress = dir + "/progress.txt", out_path = dir + "/out.txt";
    const std::string timeline = "0 first_launch 1\n0 boot\n";
    ASSERT_EQ(plat_write_file(scenario.c_str(), timeline.data(), timeline.size()), 0);
    const std::pair<const char*, std::string> vars[] = {{"QVPLUS_PREPARE", progress},
                                                        {"PS3_HDD0_ROOT", dir + "/hdd0"},
                                                        {"PS3_VFS_ROOT", dir + "/vfs"},
                                                        {"PS3_APP_HOME", dir + "/app"}};
    const int n = 4;
    std::string saved[n];
    bool had[n];
    for (int i = 0; i < n; i++) {
        had[i] = plat_getenv(vars[i].first, &saved[i]);
        plat_setenv(vars[i].first, vars[i].second.c_str());
    }
    const uint64_t limit = 20000000;  // a minute or more of unpaced frames; the run needs a few thousand
    int rc = run_qvhost("run --plugins \"" + dir + "/plugins\" --frames " + std::to_string(limit) + " --scenario \"" +
                            scenario + "\"",
                        out_path);
    for (int i = 0; i < n; i++) plat_setenv(vars[i].first, had[i] ? saved[i].c_str() : nullptr);
    std::string out, text;
    plat_read_file(out_path.c_str(), &out);
    EXPECT_EQ(rc, 0) << out;
    ASSERT_EQ(plat_read_file(progress.c_str(), &text), 0) << out;
    const std::string want = "state=done\nfiles=40/40\nbytes=";
    EXPECT_EQ(text.substr(0, want.size()), want) << text;
    for (const char* line :
         {"info zqvg_mod_qvplus: first launch: prepare run done: closing the game",
          "info qvhost: stop requested; shutting down", "info qvhost: the ps3kiln_null window was hidden"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    size_t at = out.rfind("qvhost: ");
    ASSERT_NE(at, std::string::npos) << out;
    uint64_t frames = strtoull(out.c_str() + at + 8, nullptr, 10);
    EXPECT_GT(frames, 0u) << out;
    EXPECT_LT(frames, limit) << out;
}

// The session's generated game data: the plug-in draws keyboard glyphs from it, the game
// loads them through the redirects, and a controller's arrival switches to the Xbox pack live.
TEST_F(game_session, game_textures_follow_the_device_through_the_redirects) {
    play_with_game_data("0 boot\n3 controller connect\n6 controller remove\n", "center_button_glyphs = 0\n");
    host_run_frames(8, false);
    std::vector<std::string> served;
    for (const std::string& l : host_log_lines())
        if (l.find("info qvhost: textures: 0BD65605.CHK") == 0 || l.find("info qvhost: controller") == 0)
            served.push_back(l);
    char file[64];
    snprintf(file, sizeof file, "%016llx.dds (", (unsigned long long)game_qvplus_texture_key(0));
    auto from = [&file](const std::string& line, const char* pack, const char* size) {
        return line.find(pack) != std::string::npos && line.find(std::string(file) + size) != std::string::npos;
    };
    ASSERT_EQ(served.size(), 5u);
    EXPECT_TRUE(from(served[0], "_kb_prompts", "16384 x 240, 3 levels)")) << served[0];
    EXPECT_EQ(served[1], "info qvhost: controller connected: the controller is in use");
    EXPECT_TRUE(from(served[2], "_xbox_prompts", "4096 x 60, 1 level)")) << served[2];
    EXPECT_TRUE(from(served[4], "_kb_prompts", "16384 x 240, 3 levels)")) << served[4];
    EXPECT_EQ(host_log_count("textures: 63A15E48.CHK served from "), 3u);
    EXPECT_EQ(host_log_count("textures: A2951DF0.CHK served from "), 3u);
}

// examples/scenarios/german_keys.qvs: the layout and bindings of a frame-0 keys line are the
// port's when the plug-in draws its keyboard prompts; qvhost refuses a layout it has not.
TEST_F(game_session, the_german_keys_example_labels_the_keyboard_prompts) {
    play_example("german_keys.qvs");
    host_run_frames(5, false);
    std::string cache;
    EXPECT_EQ(plat_read_file((dir + "/mods/_kb_prompts/kb_prompts.txt").c_str(), &cache), 0);
    for (const char* b :
         {"0=Space(Space) ", "1=Enter(Enter) ", "2=Z(Y) ", "3=Y(Z) ", "4=Oem1(\xC3\x9C) ", "5=Oem3(\xC3\x96) "})
        EXPECT_NE(cache.find(b), std::string::npos) << b << " in " << cache;
    EXPECT_EQ(host_log_count("keys: layout de, 6 bindings set"), 1u);
    host_shutdown();
    std::string out_path = dir + "/out.txt", out;
    EXPECT_EQ(run_qvhost("run --plugins \"" + dir + "\" --frames 1 --key-layout fr", out_path), 2);
    plat_read_file(out_path.c_str(), &out);
    EXPECT_NE(out.find("qvhost: --key-layout: 'fr' is not us or de"), std::string::npos) << out;
}

// examples/scenarios/eye_colour.qvs: the session's own eye textures let the plug-in repaint
// them; the game loads the repainted files through the redirects, then its own again.
TEST_F(game_session, the_eye_colour_example_repaints_the_eye_textures) {
    play_example("eye_colour.qvs");
    host_run_frames(95, false);
    char name[40];
    snprintf(name, sizeof name, "eye_%016llx.dds", (unsigned long long)game_qvplus_eye_texture_key(0));
    std::string dds;
    EXPECT_EQ(plat_read_file((dir + "/mods/_cas_plus/" + name).c_str(), &dds), 0);
    ASSERT_EQ(dds.size(), 128u + 128 * 128 * 4);
    const uint8_t* ring = (const uint8_t*)dds.data() + 128 + 4 * (64 * 128 + 64 + 12);
    EXPECT_GT(ring[1], ring[0] + 40) << "a green iris";
    EXPECT_EQ(host_log_count("textures: 8356E518.CHK served from "), 1u);
    EXPECT_EQ(host_log_count("textures: BADBD9DD.CHK served from "), 1u);
    host_run_frames(40, false);
    EXPECT_EQ(host_log_count("textures: 8356E518.CHK is the game's own"), 1u);  // after the reset
    EXPECT_EQ(host_log_count("textures: BADBD9DD.CHK is the game's own"), 1u);
    EXPECT_EQ(host_log_count("is not the one expected"), 0u);
}

TEST_F(game_session, script_lines_pass_their_json_params) {
    // The script is due on frame 1, which leaves time after frame 0 to register the function and
    // define the script it needs.
    session_scenario sc =
        parse("1 script probe_params {\"n\": 3, \"f\": 1.5, \"s\": \"hi\", \"on\": true, \"sub\": {\"m\": 4}}\n");
    start(&sc);
    host_run_frames(1, false);  // the symbol table appears in the first frame
    // These are static because the callback below captures nothing and so cannot reach ordinary
    // locals. They are cleared by hand, as they would keep their values if the test ran again in
    // the same process.
    static int32_t n, on, m;
    static float f;
    static std::string text;
    n = on = m = 0;
    f = 0;
    text.clear();
    ASSERT_EQ(game_qb_cfunc_register(
                  "ProbeParams",
                  [](const game_qb_cfunc_call* c, void*) {
                      uint32_t type = 0, v = 0;
                      game_qb_member_int(c->params, qb_key("n"), &n);
                      game_qb_member_int(c->params, qb_key("on"), &on);
                      // A float member arrives as its raw 32 bits, so they are copied over, not
                      // converted; 1.5 is exact in binary and can be compared with ==.
                      if (game_qb_member(c->params, qb_key("f"), &type, &v) && type == QB_TYPE_FLOAT) memcpy(&f, &v, 4);
                      if (game_qb_member(c->params, qb_key("s"), &type, &v) && type == QB_TYPE_STRING)
                          text = gm_read_string(v, 16);
                      if (game_qb_member(c->params, qb_key("sub"), &type, &v) && type == QB_TYPE_STRUCT)
                          game_qb_member_int(v, qb_key("m"), &m);
                      return true;
                  },
                  nullptr),
              0);
    uint32_t k = qb_key("ProbeParams");
    // The function's key is written into the script body low byte first.
    const uint8_t body[] = {0x01, 0x16, (uint8_t)k, (uint8_t)(k >> 8), (uint8_t)(k >> 16), (uint8_t)(k >> 24),
                            0x2C, 0x01, 0x24};
    ASSERT_EQ(game_qb_script_define("probe_params", body, sizeof body), 0);
    host_run_frames(2, false);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(text, "hi");
    EXPECT_EQ(on, 1);
    EXPECT_EQ(m, 4);
}

// ---- pictures ----------------------------------------------------------------------------

// The game's own render lock paces its frames while the port leaves flips to it: the stock
// engine renders every second vblank (30 fps), and the enhancement plug-in's fps = 60 lifts
// the lock in the level and in the menus; fps = 30 leaves the game alone.
TEST_F(game_session, the_render_lock_paces_the_frames) {
    std::string text;
    ASSERT_EQ(plat_read_file(source_path("examples/scenarios/display.qvs").c_str(), &text), 0);
    const struct {
        const char* ini;      // nullptr: no plug-in
        double menus, level;  // seconds of 30 frames
    } cases[] = {{nullptr, 1.0, 1.0}, {"fps = 60\n", 0.5, 0.5}, {"fps = 30\n", 1.0, 1.0}};
    for (const auto& c : cases) {
        session_scenario sc = parse(text);
        start(&sc, c.ini ? c.ini : "");
        if (c.ini) {
            host_plugin_fns fns{qvplus_query, qvplus_init, qvplus_shutdown};
            ASSERT_EQ(host_add_plugin("zqvg_mod_qvplus", "in-process", &fns), HOST_OK);
        }
        host_run_frames(10, false);  // the boot's logo movie
        double t0 = host_sim_time();
        host_run_frames(30, false);
        EXPECT_NEAR(host_sim_time() - t0, c.menus, 1e-6) << (c.ini ? c.ini : "no plug-in");
        host_run_frames(130, false);  // in the level
        t0 = host_sim_time();
        host_run_frames(30, false);
        EXPECT_NEAR(host_sim_time() - t0, c.level, 1e-6) << (c.ini ? c.ini : "no plug-in");
        host_shutdown();
    }
}

// examples/scenarios/display.qvs at a 5:4 render size in a 2.5:1 window: the viewport aspect
// Hor+ widens is the render's, the movie quad carries the movie's size, the loading screen's
// bars are black, and the render lists fill bucket 0 only at a draw distance above stock.
TEST_F(game_session, the_display_example_follows_the_render_size_and_draw_distance) {
    std::string text;
    ASSERT_EQ(plat_read_file(source_path("examples/scenarios/display.qvs").c_str(), &text), 0);
    for (const char* distance : {"1", "2"}) {
        session_scenario sc = parse(text);
        host_options o;
        o.window_width = 2560;
        o.window_height = 1024;
        o.render_width = 1280;
        o.render_height = 1024;
        start(&sc, std::string("fps = 60\ndraw_distance = ") + distance + "\n", o);
        host_plugin_fns fns{qvplus_query, qvplus_init, qvplus_shutdown};
        ASSERT_EQ(host_add_plugin("zqvg_mod_qvplus", "in-process", &fns), HOST_OK);
        uint32_t most = 0;
        for (int f = 0; f < 230; f++) {
            host_run_frames(1, false);
            most = std::max(most, gm_read_u32(GQ_WALK_COUNT));
        }
        // the frame's topmost colour at a point
        auto colour_at = [](float x, float y) {
            uint32_t c = 0;
            for (const host_draw_item& it : host_picture())
                if (x >= it.x0 && x < it.x1 && y >= it.y0 && y < it.y1) c = it.rgba;
            return c;
        };
        EXPECT_EQ(colour_at(100, 500), 0x000000FFu) << "left bar";
        EXPECT_EQ(colour_at(2500, 500), 0x000000FFu) << "right bar";
        EXPECT_NE(colour_at(1280, 500), 0x000000FFu) << "the loading screen";
        host_run_frames(80, false);  // near the loading screen's end: the wheel is still inside the 16:9 middle
        bool wheel = false;
        for (const host_draw_item& it : host_picture())
            if (it.rgba == 0xF0F0F0FFu) {
                wheel = true;
                EXPECT_GE(it.x0, 640.0f);
                EXPECT_LE(it.x1, 1920.0f);
            }
        EXPECT_TRUE(wheel);
        host_run_frames(120, false);
        EXPECT_EQ(host_log_count("Hor+: first viewport aspect 1.2500 -> 2.5000 (k 2.0000"), 1u);
        EXPECT_EQ(host_log_count("Pillarbox: first Bink quad x 0.0 -> 320.0, x scale 1.0000 -> 0.5000 (w 1280, h 720,"),
                  1u);
        bool stock = distance[0] == '1';
        if (stock) {
            EXPECT_LT(most, 1000u) << "bucket 0 held up to " << most;  // 1000 would be full
        }
        EXPECT_EQ(host_log_count("render lists: scene") > 0, !stock) << distance;
        host_shutdown();
    }
}

TEST_F(game_session, pillarboxed_movie_at_21_9_has_its_bars_where_k_puts_them) {
    session_scenario sc = parse("0 movie 2\n10 screenshot " + dir + "/movie.png\n");
    host_options o;
    o.window_width = 2560;  // 64:27 with a 16:9 render: k = 4/3
    o.window_height = 1080;
    start(&sc, "fps = 60\n", o);
    host_plugin_fns fns{qvplus_query, qvplus_init, qvplus_shutdown};
    ASSERT_EQ(host_add_plugin("zqvg_mod_qvplus", "in-process", &fns), HOST_OK);
    host_run_frames(12, false);
    std::vector<host_draw_item> items = host_picture();
    ASSERT_FALSE(items.empty());
    // the movie quad spans the middle 16:9: 1920 of 2560 pixels, 320 black on each side
    bool found = false;
    // Only items that span the full height are looked at, and each of them has to have the movie's
    // edges; found makes sure there was at least one.
    for (const host_draw_item& it : items)
        if (it.y0 == 0 && it.y1 == 1080) {
            EXPECT_NEAR(it.x0, 320, 0.5);
            EXPECT_NEAR(it.x1, 2240, 0.5);
            found = true;
        }
    EXPECT_TRUE(found);
    ASSERT_TRUE(fs::exists(dir + "/movie.png"));
    EXPECT_GT(fs::file_size(dir + "/movie.png"), 100u);
    int w = 0, h = 0, ch = 0;
    uint8_t* rgba = stbi_load((dir + "/movie.png").c_str(), &w, &h, &ch, 4);
    ASSERT_NE(rgba, nullptr);
    // These sizes are hard requirements because px below counts rows of 2560 pixels; another width
    // would read the wrong place.
    ASSERT_EQ(w, 2560);
    ASSERT_EQ(h, 1080);
    // Packs red and green into one number and leaves out blue and alpha, so an opaque black pixel
    // gives 0.
    auto px = [&](int x, int y) {
        return rgba[((size_t)y * 2560 + x) * 4] | rgba[((size_t)y * 2560 + x) * 4 + 1] << 8;
    };
    EXPECT_EQ(px(100, 540), 0);   // bar
    EXPECT_EQ(px(2450, 100), 0);  // bar
    // 330 lies 10 pixels inside the left edge at 320, and 2230 lies 10 inside the right edge at
    // 2240, so a picture that was too narrow would show black here.
    EXPECT_NE(px(330, 100), 0);   // movie
    EXPECT_NE(px(2230, 1000), 0);
    stbi_image_free(rgba);
}
