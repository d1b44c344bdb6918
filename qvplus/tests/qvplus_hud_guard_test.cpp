// The HUD guard of the enhancement plug-in in the reference host with the game's HUD
// scripts and CFunctions: its timing on a test clock, the hiding contexts, log-only
// mode and its set-up failures. The plug-in's code runs in process (same sources as
// the library) so that the clock can be driven.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "game_qvplus.h"
#include "host.h"
#include "platform/platform.h"
#include "test_support.h"
#include "qb.h"
#include "qb_tokens.h"
#include "qvplus.h"

namespace fs = std::filesystem;

static uint64_t g_now = 1000000;
static uint64_t test_clock() { return g_now; }

class hud_guard : public ::testing::Test {
protected:
    scoped_temp_dir tmp{"qvplus_hud"};
    std::string dir;
    host_plugin_status st{};

    void TearDown() override {
        host_shutdown();
        hud_guard_set_clock(nullptr);
        plat_setenv("QVPLUS_TEST_HUD_GUARD", nullptr);
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Starts a host with the stand-ins; fill_heap leaves the guest heap full.
    bool start(host_options o, bool fill_heap) {
        dir = tmp.renew();
        if (dir.empty()) return false;
        const std::string ini = "fps = 30\nvsync = default\n", path = dir + "/zqvg_mod_qvplus.ini";
        if (plat_write_file(path.c_str(), ini.data(), ini.size()) != 0) return false;
        o.config_dir = dir;
        o.quiet = true;
        if (host_create(&o) != HOST_OK || game_qvplus_install() != 0) return false;
        if (fill_heap)
            for (uint32_t size = 1u << 20; size >= 16; size /= 2)
                while (gm_alloc(size, 16)) {}
        return true;
    }

    // Loads the plug-in (QVPLUS_TEST_HUD_GUARD = env) and runs the frame in which the
    // game's symbol table appears; the ps3mod_init result.
    int load(const char* env = nullptr, host_options o = host_options(), bool fill_heap = false) {
        plat_setenv("QVPLUS_TEST_HUD_GUARD", env);
        hud_guard_set_clock(test_clock);
        if (!start(o, fill_heap)) return 1000;
        host_plugin_fns fns{qvplus_query, qvplus_init, qvplus_shutdown};
        if (host_add_plugin("zqvg_mod_qvplus", "zqvg_mod_qvplus (in process)", &fns) != HOST_OK) return 1001;
        if (host_plugin_get(0, &st) != 0) return 1002;
        host_run_frames(1, false);
        return st.init_rc;
    }

    size_t logged(const std::string& s) { return host_log_count(s.c_str()); }

    // Frames of step milliseconds for ms milliseconds.
    void run_ms(uint64_t ms, uint64_t step = 50) {
        for (uint64_t t = 0; t < ms; t += step) {
            g_now += step;
            host_run_frames(1, false);
        }
    }

    // A game script whose only line calls callee.
    void define_caller(const char* name, const char* callee) {
        uint32_t k = qb_key(callee);
        const uint8_t body[] = {QB_TOK_EOL,         QB_TOK_NAME,        (uint8_t)k, (uint8_t)(k >> 8),
                                (uint8_t)(k >> 16), (uint8_t)(k >> 24), QB_TOK_EOL, QB_TOK_END_SCRIPT};
        ASSERT_EQ(game_qb_script_define(name, body, sizeof body), 0);
    }

    void ui_state(const char* state) {
        uint32_t p = game_qb_struct_new();
        game_qb_struct_add_name(p, qb_key("state"), qb_key(state));
        game_qb_spawn(qb_key("ui_change_state_internal"), p, 0);
        game_qb_struct_free(p);
    }

    // goal_intro hides the HUD (the hiding script is the calling one).
    void hide_by_goal_intro() {
        define_caller("goal_intro", "hide_all_hud_sprites");
        game_qb_spawn(qb_key("goal_intro"), 0, 0);
        ASSERT_EQ(gm_read_u32(GQ_HUD_HIDDEN), 1u);
    }
    std::string goal_intro_hex() {
        char buf[16];
        snprintf(buf, sizeof buf, "%08X", qb_key("goal_intro"));
        return buf;
    }
};

TEST_F(hud_guard, shown_after_two_seconds_on_the_second_check_then_quiet_for_five) {
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(logged("hud guard: on (a HUD left hidden for 2 s with no hiding context is shown again)"), 1u);
    EXPECT_EQ(logged("-- QVPLUS_TEST_HUD_GUARD=log"), 0u);
    EXPECT_EQ(logged("HUD guard (show a HUD left hidden): on (3 hooks)"), 1u);
    ui_state("uistate_gameplay");
    EXPECT_EQ(gm_read_u32(GQ_UI_STATE), qb_key("uistate_gameplay"));
    hide_by_goal_intro();
    // checks at +50, +300, ... +2050 (the first with 2 s hidden only counts), +2300 acts
    run_ms(2250);
    EXPECT_EQ(gm_read_u32(GQ_HUD_SHOWS), 0u);
    EXPECT_GT(gm_read_u32(GQ_HUD_ASKED), 0u);
    run_ms(50);
    EXPECT_EQ(gm_read_u32(GQ_HUD_SHOWS), 1u);
    EXPECT_EQ(gm_read_u32(GQ_HUD_HIDDEN), 0u);
    EXPECT_EQ(logged("hud guard: HUD hidden 2.3 s (by script " + goal_intro_hex() +
                     ") with no hiding context active -> running show_all_hud_items"),
              1u);

    // hidden again at once (by a spawned start: no calling script): nothing for 5 s
    game_qb_spawn(qb_key("hide_all_hud_sprites"), 0, 0);
    EXPECT_EQ(gm_read_u32(GQ_HUD_HIDDEN), 1u);
    run_ms(4950);
    EXPECT_EQ(gm_read_u32(GQ_HUD_SHOWS), 1u);
    run_ms(350);  // quiet ends: a check that counts, then one that acts
    EXPECT_EQ(gm_read_u32(GQ_HUD_SHOWS), 2u);
    EXPECT_EQ(logged("(by script 00000000) with no hiding context active -> running show_all_hud_items"), 1u);

    // shown by the game itself: nothing left to do
    hide_by_goal_intro();
    run_ms(1000);
    game_qb_spawn(qb_key("show_all_hud_sprites"), 0, 0);
    run_ms(12000, 250);
    EXPECT_EQ(gm_read_u32(GQ_HUD_SHOWS), 3u);
    EXPECT_EQ(logged("with no hiding context active"), 2u);
}

struct context_case {
    const char* what;
    void (*set)();
    const char* label;  // the context that keeps the HUD hidden, NULL: none (shown)
};

static void set_elements(const char* id) {
    gm_write_u32(GQ_SCREEN_ELEMENTS, 1);
    gm_write_u32(GQ_SCREEN_ELEMENTS + 4, qb_key(id));
}

TEST_F(hud_guard, hiding_contexts_keep_the_hud_hidden_and_are_noted_once_at_ten_seconds) {
    const context_case cases[] = {
        {"paused byte", [] { gm_write_u8(GAME_WORD_PAUSED, 1); }, "paused"},
        {"GameIsPaused", [] { gm_write_u32(GQ_GAME_IS_PAUSED, 1); }, "GameIsPaused"},
        {"front end", [] { gm_write_u32(GQ_IN_FRONT_END, 1); }, "front end"},
        {"cam anim", [] { gm_write_u32(GQ_CAM_ANIM, 1); }, "skater cam anim"},
        {"cutscene", [] { gm_write_u32(GQ_CUTSCENE, qb_key("Cutscene")); }, "cutscene"},
        {"movie in slot 0", [] { gm_write_u32(GQ_MOVIE_SLOTS, 1); }, "movie"},
        {"telescope cam", [] { game_qb_define(qb_key("in_telescope_cam"), QB_TYPE_INT, 1); }, "telescope cam"},
        {"menu", [] { set_elements("current_menu_anchor"); }, "menu"},
        {"goal dialog", [] { set_elements("goal_start_dialog"); }, "goal dialog"},
        {"video phone", [] { set_elements("videophone_menu_item"); }, "video phone"},
        // what the game asks with other parameters is no hiding context
        {"another cutscene", [] { gm_write_u32(GQ_CUTSCENE, qb_key("other_cutscene")); }, nullptr},
        {"movie in slot 1", [] { gm_write_u32(GQ_MOVIE_SLOTS, 2); }, nullptr},
        {"another element", [] { set_elements("some_menu"); }, nullptr},
        {"telescope cam not an integer", [] { game_qb_define(qb_key("in_telescope_cam"), QB_TYPE_NAME, 1); }, nullptr},
        // a CFunction that cannot be called answers -1, not the 0 that would hold
        {"SkaterCamAnimFinished not a CFunction",
         [] { game_qb_define(qb_key("SkaterCamAnimFinished"), QB_TYPE_INT, 0); }, nullptr},
    };
    for (const context_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(load(), 0);
        c.set();
        ui_state("uistate_gameplay");
        hide_by_goal_intro();
        run_ms(9750, 250);  // checks every 250 ms: the note comes with the one at 10 s
        EXPECT_EQ(logged("left alone"), 0u);
        run_ms(2500, 250);
        if (c.label) {
            EXPECT_EQ(gm_read_u32(GQ_HUD_SHOWS), 0u);
            EXPECT_EQ(gm_read_u32(GQ_HUD_HIDDEN), 1u);
            EXPECT_EQ(logged("hud guard: HUD hidden 10 s (by script " + goal_intro_hex() + "), left alone: " + c.label),
                      1u);
            run_ms(5000, 250);
            EXPECT_EQ(logged("left alone"), 1u);
        } else {
            EXPECT_EQ(gm_read_u32(GQ_HUD_SHOWS), 1u);
            EXPECT_EQ(logged("left alone"), 0u);
        }
        host_shutdown();
    }
}

TEST_F(hud_guard, log_only_decides_and_logs_without_acting) {
    ASSERT_EQ(load("log"), 0);
    EXPECT_EQ(logged("hud guard: on (a HUD left hidden for 2 s with no hiding context is shown again) -- "
                     "QVPLUS_TEST_HUD_GUARD=log: decide and log only"),
              1u);
    ui_state("uistate_gameplay");
    hide_by_goal_intro();
    run_ms(2300);
    EXPECT_EQ(logged("hud guard: HUD hidden 2.3 s (by script " + goal_intro_hex() +
                     ") with no hiding context active -> WOULD run show_all_hud_items"),
              1u);
    EXPECT_EQ(gm_read_u32(GQ_HUD_SHOWS), 0u);
    EXPECT_EQ(gm_read_u32(GQ_HUD_HIDDEN), 1u);
    run_ms(4950);  // still quiet after the decision
    EXPECT_EQ(logged("WOULD run"), 1u);
}

TEST_F(hud_guard, only_in_gameplay_and_say_mode_notes) {
    ASSERT_EQ(load("say"), 0);
    ui_state("uistate_gameplay");
    ui_state("uistate_gameplay");
    char line[64];
    snprintf(line, sizeof line, "hud guard: ui state %08X", qb_key("uistate_gameplay"));
    EXPECT_EQ(logged(line), 1u);  // changes only
    ui_state("uistate_pausemenu");
    hide_by_goal_intro();
    run_ms(12000, 250);  // not in gameplay: no check at all
    EXPECT_EQ(gm_read_u32(GQ_HUD_SHOWS), 0u);
    EXPECT_EQ(gm_read_u32(GQ_HUD_ASKED), 0u);
    EXPECT_EQ(logged("hud guard: HUD hidden"), 0u);

    gm_write_u32(GQ_IN_FRONT_END, 1);
    ui_state("uistate_gameplay");  // hidden 12 s already: the note comes with the first check
    run_ms(50);
    EXPECT_EQ(logged("hud guard: HUD hidden 12 s (by script " + goal_intro_hex() + "), left alone: front end"), 1u);
    host_shutdown();

    ASSERT_EQ(load("say"), 0);  // the note after 3 s
    gm_write_u32(GQ_IN_FRONT_END, 1);
    ui_state("uistate_gameplay");
    hide_by_goal_intro();
    run_ms(2950);
    EXPECT_EQ(logged("left alone"), 0u);
    run_ms(300);
    EXPECT_EQ(logged("hud guard: HUD hidden 3 s (by script " + goal_intro_hex() + "), left alone: front end"), 1u);
}

TEST_F(hud_guard, no_guest_heap_switches_it_off) {
    host_options o;
    o.table_size = PS3MOD_HOST_SIZE_1_1;
    o.abi_version = PS3MOD_ABI(1, 1);
    ASSERT_EQ(load(nullptr, o), 0);
    EXPECT_EQ(logged("warn zqvg_mod_qvplus: hud guard: no guest heap (plugin ABI 1.2 guest_alloc): off"), 1u);
    EXPECT_EQ(logged("HUD guard (show a HUD left hidden): on"), 0u);
    ui_state("uistate_gameplay");
    hide_by_goal_intro();
    run_ms(3000);
    EXPECT_EQ(gm_read_u32(GQ_HUD_SHOWS), 0u);
    host_shutdown();

    host_options small;
    small.heap_size = 1u << 20;
    ASSERT_EQ(load(nullptr, small, true), 0);
    EXPECT_EQ(logged("warn zqvg_mod_qvplus: hud guard: guest heap full: off"), 1u);
    EXPECT_EQ(logged("HUD guard (show a HUD left hidden): on"), 0u);
    EXPECT_EQ(logged("hud guard: on"), 0u);
}
