// The boot sequence and the first-launch screen of the enhancement plug-in, in process in
// the reference host playing the session's boot: presses across the logos, straight_to_menu,
// the preparation run's progress file; the screen's layout, progress and totals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fl_screen.h"
#include "game_qvplus.h"
#include "game_session.h"
#include "host.h"
#include "platform/platform.h"
#include "qvplus.h"

namespace fs = std::filesystem;

class boot : public ::testing::Test {
protected:
    std::string dir;
    void TearDown() override {
        host_shutdown();
        for (const char* v : {"QVPLUS_TEST_PAD", "QVPLUS_PREPARE", "PS3_HDD0_ROOT", "PS3_VFS_ROOT"}) plat_setenv(v, nullptr);
        if (!dir.empty()) fs::remove_all(dir);
    }
    // The session (scenario text) with the plug-in loaded in process; the init result.
    int start(const std::string& ini, const std::string& scenario) {
        dir = (fs::temp_directory_path() / ("qvplus_boot_" + std::to_string(plat_thread_id()))).string();
        fs::remove_all(dir);
        fs::create_directories(dir);
        plat_setenv("PS3_HDD0_ROOT", (dir + "/hdd0").c_str());
        plat_setenv("PS3_VFS_ROOT", (dir + "/vfs").c_str());
        std::string path = dir + "/zqvg_mod_qvplus.ini";
        plat_write_file(path.c_str(), ini.data(), ini.size());
        host_options o;
        o.quiet = true;
        o.config_dir = dir;
        session_scenario sc;
        std::string err;
        if (!session_scenario_parse(scenario.data(), scenario.size(), "t.qvs", &sc, &err)) return 1000;
        if (host_create(&o) != HOST_OK || game_qvplus_install() != 0 || game_session_install(&sc, nullptr) != 0) return 1001;
        host_plugin_fns fns{qvplus_query, qvplus_init, qvplus_shutdown};
        if (host_add_plugin("zqvg_mod_qvplus", "in process", &fns) != HOST_OK) return 1002;
        host_plugin_status st{};
        host_plugin_get(0, &st);
        return st.init_rc;
    }
    size_t logged(const std::string& s) { return host_log_count(s.c_str()); }
};

TEST_F(boot, a_press_held_from_the_first_logo_cuts_only_that_one) {
#ifdef _WIN32
    GTEST_SKIP() << "controllers are real XInput devices here (QVPLUS_TEST_PAD is the POSIX stand-in)";
#endif
    plat_setenv("QVPLUS_TEST_PAD", "0");
    ASSERT_EQ(start("fps = 60\n", "0 boot\n"), 0);
    host_run_frames(120, false);
    EXPECT_EQ(logged("intro: movie zelk cut (button / key press)"), 1u);
    EXPECT_EQ(logged("intro: movie ry_logo cut"), 0u);
    EXPECT_EQ(logged("boot: movie ry_logo ended"), 1u);
    EXPECT_EQ(logged("intro: boot sequence done"), 1u);
    EXPECT_EQ(logged("front end"), 1u);
}

TEST_F(boot, straight_to_menu_leaves_out_the_logos_and_shortens_the_waits) {
    ASSERT_EQ(start("fps = 60\nstraight_to_menu = 1\n", "0 boot\n"), 0);
    host_run_frames(150, false);
    EXPECT_EQ(logged("intro: movie \"zelk\" not played"), 1u);
    EXPECT_EQ(logged("intro: movie \"ry_logo\" not played"), 1u);
    EXPECT_EQ(logged("intro: movie \"intro\" not played"), 1u);   // the cache is complete
    EXPECT_EQ(logged("boot: movie zelk"), 0u);
    EXPECT_EQ(logged("intro: boot splash shown for 1 s"), 1u);
    EXPECT_EQ(logged("intro: PRESS START screen passed"), 1u);
    EXPECT_EQ(logged("front end"), 1u);
    EXPECT_EQ(logged("first launch:"), 0u);   // a later start: no first-launch run
    // the game's order: splash, the PRESS START wait behind the main menu movie, then the intro
    std::vector<std::string> order;
    for (const auto& l : host_log_lines())
        for (const char* s : {"boot splash shown", "PRESS START screen passed", "movie \"intro\" not played", "front end"})
            if (l.find(s) != std::string::npos) order.push_back(s);
    EXPECT_EQ(order, (std::vector<std::string>{"boot splash shown", "PRESS START screen passed", "movie \"intro\" not played",
                                               "front end"}));
}

TEST_F(boot, a_press_during_the_cache_build_is_ignored_once_noted) {
#ifdef _WIN32
    GTEST_SKIP() << "controllers are real XInput devices here (QVPLUS_TEST_PAD is the POSIX stand-in)";
#endif
    plat_setenv("QVPLUS_TEST_PAD", "0");
    ASSERT_EQ(start("fps = 60\nfirst_launch_screen = 0\n", "0 first_launch 1\n0 boot\n40 script none\n"), 0);
    host_run_frames(200, false);
    EXPECT_EQ(logged("boot: movie intro"), 1u);
    EXPECT_EQ(logged("intro: movie intro cut"), 0u);
}

TEST_F(boot, the_preparation_run_writes_its_progress_file) {
    std::string progress = (fs::temp_directory_path() / ("qvplus_prep_" + std::to_string(plat_thread_id()))).string();
    plat_setenv("QVPLUS_PREPARE", progress.c_str());
    ASSERT_EQ(start("fps = 60\n", "0 first_launch 1\n0 boot\n"), 0);
    EXPECT_EQ(logged("first launch: prepare run: builds the data cache in a hidden window, progress -> " + progress), 1u);
    for (int i = 0; i < 400 && !logged("prepare run done"); i++) {
        host_run_frames(5, false);
        plat_sleep_ms(10);
    }
    EXPECT_EQ(logged("first launch: prepare run done: closing the game"), 1u);
    std::string text;
    ASSERT_EQ(plat_read_file(progress.c_str(), &text), 0);
    plat_remove_file(progress.c_str());
    cache_progress p;
    cache_progress_read(&p);
    char want[160];
    snprintf(want, sizeof want, "state=done\nfiles=40/40\nbytes=%llu/%llu\npct=100.0\nelapsed=",
             (unsigned long long)p.bytes_done, (unsigned long long)p.bytes_total);
    EXPECT_EQ(text.substr(0, strlen(want)), want);
    EXPECT_GT(p.bytes_done, 0u);
}

// ---- progress and the screen's layout --------------------------------------------------

TEST(first_launch_progress, missing_disc_files_extrapolate_the_byte_total) {
    qvplus_reset(nullptr);
    qv.fl.queued_count = 10;
    qv.fl.missing = 5;
    qv.fl.queued_bytes = 100ull << 20;
    cache_progress p;
    cache_progress_read(&p);
    EXPECT_EQ(p.bytes_total, 200ull << 20);
    EXPECT_EQ(p.files_total, 10);
    EXPECT_DOUBLE_EQ(p.fraction, 0.0);
}

TEST(first_launch_screen, scale_bar_and_counts) {
    EXPECT_NEAR(fl_scale(1280, 720), 0.6667, 1e-4);
    EXPECT_DOUBLE_EQ(fl_scale(640, 360), 0.4);
    static const fl_font fonts[FL_FONTS] = {{"DejaVu Sans", 700}, {"DejaVu Sans", 700}, {"DejaVu Sans", 400}, {"DejaVu Sans", 400}};
    fl_screen_input in{};
    in.width = 1280, in.height = 720, in.fade = 1, in.first_fraction = -1;
    fl_text_cache texts;
    fl_vertex_list tris;
    ASSERT_EQ(fl_build_screen(in, fonts, &texts, &tris), 0);
    // the background first, over the whole frame
    ASSERT_GE(tris.count, 6u);
    EXPECT_EQ(tris.items[0].colour, 0x0D0F15FFu);
    EXPECT_EQ(tris.items[2].x0, 1280.0f);
    EXPECT_EQ(tris.items[2].y0, 720.0f);
    bool starting = false;
    for (const auto& t : texts.entries) starting |= t.text == "Starting" && !t.rects.empty();
    EXPECT_TRUE(starting);
    // the bar's fill (accent colour below the title) ends in proportion to the fraction
    in.progress = cache_progress{10, 40, 1 << 20, 4 << 20, 0.25};
    ASSERT_EQ(fl_build_screen(in, fonts, &texts, &tris), 0);
    float F = (float)fl_scale(1280, 720), col = std::min(1280 - 40 * F, 880 * F), ix0 = (1280 - col) / 2 + 24 * F,
          ix1 = (1280 + col) / 2 - 24 * F, fill_right = 0;
    for (uint32_t i = 0; i < tris.count; i++)
        if (tris.items[i].colour == 0xE8335EFFu && tris.items[i].y0 > 360) fill_right = std::max(fill_right, tris.items[i].x0);
    EXPECT_NEAR(fill_right, ix0 + 0.25f * (ix1 - ix0), 0.5f);
    EXPECT_EQ(fl_build_screen(in = [&] { auto c = in; c.width = 300; return c; }(), fonts, &texts, &tris), -1);
    fl_list_free(&tris);
}

TEST(first_launch_screen, time_left_rounds_up) {
    fl_screen_input in{};
    in.first_fraction = -1;
    in.progress.fraction = 0.5;
    const struct { double elapsed; const char* want; } cases[] = {
        {2.0, ""}, {12.0, "About 15 s left"}, {1.0 + 3.0, "About 5 s left"}, {100.0, "About 2 min left"}};
    for (const auto& c : cases) {
        in.elapsed_s = c.elapsed;
        EXPECT_EQ(fl_time_left(in), c.want) << c.elapsed;
    }
    in.complete = true;
    EXPECT_EQ(fl_time_left(in), "Done");
}
