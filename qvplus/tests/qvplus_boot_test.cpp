// The boot sequence and the first-launch screen of the enhancement plug-in, in process in
// the reference host playing the session's boot: presses across the logos, straight_to_menu,
// the preparation run's progress file; the screen's layout, progress and totals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

#include "fl_screen.h"
#include "game_qvplus.h"
#include "game_session.h"
#include "host.h"
#include "platform/plat_text.h"
#include "platform/platform.h"
#include "test_support.h"
#include "qvplus.h"

namespace fs = std::filesystem;

class boot : public ::testing::Test {
protected:
    scoped_temp_dir tmp{"qvplus_boot"};
    std::string dir;
    void TearDown() override {
        host_shutdown();
        boot_set_clock(nullptr);
        for (const char* v :
             {"QVPLUS_TEST_PAD", "QVPLUS_TEST_INTRO_PRESS", "QVPLUS_PREPARE", "PS3_HDD0_ROOT", "PS3_VFS_ROOT"})
            plat_setenv(v, nullptr);
        if (!dir.empty()) fs::remove_all(dir);
    }
    // The session (scenario text) with the plug-in loaded in process; the init result.
    // plugin_file: the plug-in's file name in the test folder, with qvplus_ui beside it
    // holding ui_fonts (copied); else no file and no fonts.
    std::string cache_index;  // the next start's cache index, when set
    int start(const std::string& ini, const std::string& scenario, const std::string& plugin_file = "",
              const std::vector<std::string>& ui_fonts = {}) {
        dir = tmp.renew();
        if (dir.empty()) return -1;
        fs::create_directories(dir + "/qvplus_ui");
        for (const std::string& f : ui_fonts) fs::copy_file(f, dir + "/qvplus_ui/" + fs::path(f).filename().string());
        plat_setenv("PS3_HDD0_ROOT", (dir + "/hdd0").c_str());
        plat_setenv("PS3_VFS_ROOT", (dir + "/vfs").c_str());
        if (!cache_index.empty()) {  // the cache a previous start left
            fs::create_directories(dir + "/hdd0/game/BLXQ41207/USRDIR/DATA");
            plat_write_file((dir + "/hdd0/game/BLXQ41207/USRDIR/DATA/D1848E4C.CHK").c_str(), cache_index.data(),
                            cache_index.size());
        }
        std::string ini_path = dir + "/zqvg_mod_qvplus.ini";
        plat_write_file(ini_path.c_str(), ini.data(), ini.size());
        host_options o;
        o.quiet = true;
        o.config_dir = dir;
        o.mods_dir = dir + "/mods";  // else the mods folder is the one above the ini's
        session_scenario sc;
        std::string err;
        if (!session_scenario_parse(scenario.data(), scenario.size(), "t.qvs", &sc, &err)) return 1000;
        if (host_create(&o) != HOST_OK || game_qvplus_install() != 0 || game_session_install(&sc, nullptr) != 0)
            return 1001;
        host_plugin_fns fns{qvplus_query, qvplus_init, qvplus_shutdown};
        std::string path = plugin_file.empty() ? "in process" : dir + "/" + plugin_file;
        if (host_add_plugin("zqvg_mod_qvplus", path.c_str(), &fns) != HOST_OK) return 1002;
        host_plugin_status st{};
        host_plugin_get(0, &st);
        return st.init_rc;
    }
    size_t logged(const std::string& s) { return host_log_count(s.c_str()); }
    // Plays frames (a few at a time, leaving the screen thread time) until line is logged.
    bool play_until(const std::string& line, int rounds = 400) {
        for (int i = 0; i < rounds && !logged(line); i++) {
            host_run_frames(5, false);
            plat_sleep_ms(10);
        }
        return logged(line) > 0;
    }
};

// The boot's presses on the simulated game's clock.
static uint64_t sim_ms() { return (uint64_t)(host_sim_time() * 1000.0); }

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
    EXPECT_EQ(logged("intro: movie \"intro\" not played"), 1u);  // the cache is complete
    EXPECT_EQ(logged("boot: movie zelk"), 0u);
    EXPECT_EQ(logged("intro: boot splash shown for 1 s"), 1u);
    EXPECT_EQ(logged("intro: PRESS START screen passed"), 1u);
    EXPECT_EQ(logged("front end"), 1u);
    EXPECT_EQ(logged("first launch:"), 0u);  // a later start: no first-launch run
    // the game's order: splash, the PRESS START wait behind the main menu movie, then the intro
    std::vector<std::string> order;
    for (const auto& l : host_log_lines())
        for (const char* s :
             {"boot splash shown", "PRESS START screen passed", "movie \"intro\" not played", "front end"})
            if (l.find(s) != std::string::npos) order.push_back(s);
    EXPECT_EQ(order, (std::vector<std::string>{"boot splash shown", "PRESS START screen passed",
                                               "movie \"intro\" not played", "front end"}));
}

TEST_F(boot, presses_during_the_cache_build_are_ignored_and_noted_once) {
    // three separate presses while the intro plays (from 1.05 s) and the cache builds (until 2.0 s)
    plat_setenv("QVPLUS_TEST_INTRO_PRESS", "1.1,1.5,1.9");
    boot_set_clock(sim_ms);
    ASSERT_EQ(start("fps = 60\nfirst_launch_screen = 0\n", "0 first_launch 2\n0 boot\n"), 0);
    host_run_frames(240, false);
    EXPECT_EQ(logged("boot: movie intro"), 2u);  // started, then ended on its own
    EXPECT_EQ(qv.intro.ignored, 3u);
    EXPECT_EQ(logged("intro: press ignored -- the game is still building its file cache behind the intro"), 1u);
    EXPECT_EQ(logged("intro: movie intro cut"), 0u);
    EXPECT_EQ(logged("boot: movie intro ended"), 1u);
    EXPECT_EQ(logged("front end"), 1u);
}

// examples/scenarios/intro_after_cache.qvs: the intro runs on past the cache's completion, so
// the press after it cuts the intro (the press during the build only gets the note).
TEST_F(boot, after_the_cache_is_built_the_next_press_cuts_the_intro) {
    std::string scenario;
    ASSERT_EQ(plat_read_file(source_tree_path("examples/scenarios/intro_after_cache.qvs").c_str(), &scenario), 0);
    plat_setenv("QVPLUS_TEST_INTRO_PRESS", "1.5,3.5");
    boot_set_clock(sim_ms);
    ASSERT_EQ(start("fps = 60\nfirst_launch_screen = 0\n", scenario), 0);
    host_run_frames(300, false);
    EXPECT_EQ(qv.intro.ignored, 1u);
    EXPECT_EQ(logged("boot: data cache built"), 1u);
    EXPECT_EQ(logged("intro: movie intro cut (button / key press)"), 1u);
    EXPECT_EQ(logged("boot: movie intro ended"), 0u);
    EXPECT_EQ(logged("front end"), 1u);
    // the cache was complete before the cut
    size_t built = 0, cut = 0, i = 0;
    for (const auto& l : host_log_lines()) {
        i++;
        if (l.find("boot: data cache built") != std::string::npos) built = i;
        if (l.find("intro: movie intro cut") != std::string::npos) cut = i;
    }
    EXPECT_LT(built, cut);
}

TEST_F(boot, the_preparation_run_writes_its_progress_file) {
    scoped_temp_dir prep("qvplus_prep");
    ASSERT_TRUE(prep.ok());
    std::string progress = prep / "progress";
    plat_setenv("QVPLUS_PREPARE", progress.c_str());
    ASSERT_EQ(start("fps = 60\n", "0 first_launch 1\n0 boot\n"), 0);
    EXPECT_EQ(logged("first launch: prepare run: builds the data cache in a hidden window, progress -> " + progress),
              1u);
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
    snprintf(want, sizeof want,
             "state=done\nfiles=40/40\nbytes=%llu/%llu\npct=100.0\nelapsed=", (unsigned long long)p.bytes_done,
             (unsigned long long)p.bytes_total);
    EXPECT_EQ(text.substr(0, strlen(want)), want);
    EXPECT_GT(p.bytes_done, 0u);
}

TEST_F(boot, missing_fonts_fall_back_and_the_screen_still_comes_up) {
    const std::string inter = built_plugin_dir() + "/qvplus_ui/Inter-Regular.otf";
    const struct {
        std::vector<std::string> fonts;
        std::string note;
    } cases[] = {
        {{}, std::string("first launch screen: no qvplus_ui fonts next to the plugin: ") + plat_font_fallbacks.all},
        {{inter},
         std::string("first launch screen: some QvPlus fonts missing (qvplus_ui): ") + plat_font_fallbacks.some +
             " for those"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
#ifndef _WIN32
        EXPECT_EQ(c.note.find("Windows"), std::string::npos);
#endif
        if (!c.fonts.empty() && !fs::exists(c.fonts[0])) continue;  // no Inter in this build
        ASSERT_EQ(start("fps = 60\n", "0 first_launch 2\n0 boot\n", "zqvg_mod_qvplus.dll", c.fonts), 0);
        EXPECT_EQ(logged(c.note), 1u);
        EXPECT_TRUE(play_until("first launch screen: up ("));
        EXPECT_EQ(logged("first launch screen: the host refused"), 0u);
        TearDown();
    }
}

// The cache index's counts: entries and the sum of their sizes.
static void index_counts(const std::string& dir, uint32_t* files, uint64_t* bytes) {
    std::string idx;
    *files = 0, *bytes = 0;
    if (plat_read_file((dir + "/hdd0/game/BLXQ41207/USRDIR/DATA/D1848E4C.CHK").c_str(), &idx) != 0 || idx.size() < 12)
        return;
    auto be = [&](size_t o) {
        return (uint32_t)(uint8_t)idx[o] << 24 | (uint32_t)(uint8_t)idx[o + 1] << 16 |
               (uint32_t)(uint8_t)idx[o + 2] << 8 | (uint8_t)idx[o + 3];
    };
    *files = be(8);
    for (uint32_t i = 0; i < *files && 12 + 256 * (i + 1) <= idx.size(); i++) *bytes += be(12 + 256 * i + 252);
}

TEST_F(boot, the_screenshot_shows_the_screen_with_the_bar_at_the_progress) {
    ASSERT_EQ(start("fps = 60\n", "0 first_launch 4\n0 boot\n"), 0);
    ASSERT_TRUE(play_until("first launch screen: up ("));
    // on to about a third of the files: the game thread stands still meanwhile, so the
    // screen thread catches up with the cache on disk
    uint32_t files = 0;
    uint64_t bytes = 0;
    for (int i = 0; i < 300 && files < 14; i++) {
        host_run_frames(1, false);
        index_counts(dir, &files, &bytes);
    }
    ASSERT_GE(files, 14u);
    ASSERT_LT(files, 40u);
    plat_sleep_ms(300);
    plat_spin_lock(&qv.fl.lock);
    const uint64_t queued_bytes = qv.fl.queued_bytes;
    const uint32_t queued = qv.fl.queued_count;
    plat_spin_unlock(&qv.fl.lock);
    ASSERT_EQ(queued, 40u);
    auto fraction = [&] { return files / 80.0 + (double)bytes / (double)queued_bytes / 2; };
    double before = fraction();
    const std::string png = dir + "/screen.png";
    ASSERT_EQ(host_screenshot(png.c_str(), false), 0);
    host_run_frames(1, false);  // the frame may copy one more file
    index_counts(dir, &files, &bytes);
    double after = fraction();

    int w = 0, h = 0, ch = 0;
    uint8_t* rgba = stbi_load(png.c_str(), &w, &h, &ch, 4);
    ASSERT_NE(rgba, nullptr);
    auto px = [&](int x, int y) {
        const uint8_t* p = rgba + ((size_t)y * w + x) * 4;
        return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    };
    const float F = (float)fl_scale((uint32_t)w, (uint32_t)h), col = std::min(w - 40 * F, 880 * F), x0 = (w - col) / 2,
                top = h / 2.0f - 230 * F, panel = top + (52 + 96 + 32 + 58) * F, ix0 = x0 + 24 * F,
                ix1 = x0 + col - 24 * F;
    EXPECT_EQ(px(2, 2), 0x0D0F15u);
    EXPECT_EQ(px(w - 3, h - 3), 0x0D0F15u);
    // the bar's middle row: fill, then track, with the fill in proportion to the progress
    int fill = 0, track = 0, bar_y = (int)(panel + 76 * F);
    for (int x = (int)std::ceil(ix0); x < (int)ix1; x++)
        fill += px(x, bar_y) == 0xE8335Eu, track += px(x, bar_y) == 0x2A2F3Cu;
    double shown = fill / (double)(ix1 - ix0);
    EXPECT_GT(shown, before - 0.01) << fill << " of " << (ix1 - ix0);
    EXPECT_LT(shown, after + 0.01) << fill << " of " << (ix1 - ix0);
    EXPECT_GT(track, 0);
    // the heading's box holds light text pixels; the band above the title is background only
    int heading = 0, above = 0;
    for (int y = (int)(top + 52 * F); y < (int)(top + 116 * F); y++)
        for (int x = (int)x0; x < (int)(x0 + 500 * F); x++) heading += (px(x, y) >> 16) > 160;
    for (int y = (int)(top - 60 * F); y < (int)(top - 20 * F); y++)
        for (int x = (int)x0; x < (int)(x0 + col); x++) above += px(x, y) != 0x0D0F15u;
    EXPECT_GT(heading, (int)(2000 * F * F));
    EXPECT_EQ(above, 0);
    stbi_image_free(rgba);
}

// A preparation run stopped part-way says so and leaves its progress at "building"; the
// next start finds the part-built index, builds the rest behind the screen and then says done.
TEST_F(boot, a_first_start_stopped_part_way_resumes_at_the_next_start) {
    scoped_temp_dir prep("qvplus_prep");  // outlives the game folders of both starts
    const std::string progress = prep / "progress.txt";
    plat_setenv("QVPLUS_PREPARE", progress.c_str());
    ASSERT_EQ(start("fps = 60\n", "0 first_launch 4\n0 boot\n"), 0);
    const std::string index_path = dir + "/hdd0/game/BLXQ41207/USRDIR/DATA/D1848E4C.CHK";
    uint32_t files = 0;
    uint64_t bytes = 0;
    for (int i = 0; i < 2000 && files < 16; i++) {
        host_run_frames(1, false);
        index_counts(dir, &files, &bytes);
    }
    ASSERT_EQ(files, 16u);
    ASSERT_TRUE(play_until("first launch: data cache build: "));
    std::string index, text;
    ASSERT_EQ(plat_read_file(index_path.c_str(), &index), 0);
    host_shutdown();  // the game stops with 16 of its 40 files cached
    EXPECT_EQ(logged("first launch: data cache build stopped after 16 of 40 files ("), 1u);
    EXPECT_EQ(logged("first launch: data cache finished"), 0u);
    EXPECT_EQ(logged("prepare run done"), 0u);
    ASSERT_EQ(plat_read_file(progress.c_str(), &text), 0);
    EXPECT_EQ(text.substr(0, 15), "state=building\n") << text;

    cache_index = index;
    ASSERT_EQ(start("fps = 60\n", "0 boot\n"), 0);
    cache_index.clear();
    EXPECT_TRUE(play_until("first launch: prepare run done: closing the game", 1000));
    EXPECT_EQ(logged("boot: the data cache is part-built (16 of 40 files): the build resumes"), 1u);
    EXPECT_EQ(logged("first launch: the data cache is being built (40 files, "), 1u);
    EXPECT_EQ(logged("first launch: data cache finished: 40 files, "), 1u);
    ASSERT_EQ(plat_read_file(progress.c_str(), &text), 0);
    plat_remove_file(progress.c_str());
    cache_progress p;
    cache_progress_read(&p);
    char want[96];
    snprintf(want, sizeof want, "state=done\nfiles=40/40\nbytes=%llu/%llu\npct=100.0\n",
             (unsigned long long)p.bytes_done, (unsigned long long)p.bytes_total);
    EXPECT_EQ(text.substr(0, strlen(want)), want) << text;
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
    static const fl_font fonts[FL_FONTS] = {
        {"DejaVu Sans", 700}, {"DejaVu Sans", 700}, {"DejaVu Sans", 400}, {"DejaVu Sans", 400}};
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
        if (tris.items[i].colour == 0xE8335EFFu && tris.items[i].y0 > 360)
            fill_right = std::max(fill_right, tris.items[i].x0);
    EXPECT_NEAR(fill_right, ix0 + 0.25f * (ix1 - ix0), 0.5f);
    // texts of earlier progress leave the cache: a long build does not grow it
    size_t texts_now = texts.entries.size();
    for (int k = 11; k < 40; k++) {
        in.progress = cache_progress{k, 40, (uint64_t)k << 20, 40 << 20, k / 40.0};
        ASSERT_EQ(fl_build_screen(in, fonts, &texts, &tris), 0);
    }
    EXPECT_EQ(texts.entries.size(), texts_now);
    for (const auto& t : texts.entries) EXPECT_NE(t.text, "Starting");
    EXPECT_EQ(fl_build_screen(
                  in =
                      [&] {
                          auto c = in;
                          c.width = 300;
                          return c;
                      }(),
                  fonts, &texts, &tris),
              -1);
    fl_list_free(&tris);
}

TEST(first_launch_screen, time_left_rounds_up) {
    fl_screen_input in{};
    in.first_fraction = -1;
    in.progress.fraction = 0.5;
    const struct {
        double elapsed;
        const char* want;
    } cases[] = {{2.0, ""}, {12.0, "About 15 s left"}, {1.0 + 3.0, "About 5 s left"}, {100.0, "About 2 min left"}};
    for (const auto& c : cases) {
        in.elapsed_s = c.elapsed;
        EXPECT_EQ(fl_time_left(in), c.want) << c.elapsed;
    }
    in.complete = true;
    EXPECT_EQ(fl_time_left(in), "Done");
}
