// Configuration of the enhancement plug-in read through the reference host's
// getters: every key's edge cases as one table, the user settings file, the
// environment override and the renderer variables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "host.h"
#include "platform/platform.h"
#include "test_support.h"
#include "qvplus.h"

namespace fs = std::filesystem;

// Turns ini text, a user settings file and environment variables into qv.cfg, and checks both the
// parsed values and the log lines that come with them. One host serves the whole suite over a
// temporary folder. Each read() replaces the ini there, clears the log and gives the plug-in a
// fresh table, so a count taken afterwards covers that read alone. Environment variables and files
// under user_dir() outlive a read(), so the tests that depend on them set them up or clear them
// themselves.
class config_test : public ::testing::Test {
protected:
    // Static because the suite-wide setup and teardown are static; owned here from
    // SetUpTestSuite() until TearDownTestSuite() deletes it.
    static inline scoped_temp_dir* tmp;
    static inline std::string dir;

    static void SetUpTestSuite() {
        tmp = new scoped_temp_dir("qvplus_config");
        dir = tmp->path;
        ASSERT_TRUE(tmp->ok());
        host_options o;
        // The host looks for its ini files here, which is why read() writes into the same folder.
        o.config_dir = dir;
        o.quiet = true;
        ASSERT_EQ(host_create(&o), HOST_OK);
    }
    static void TearDownTestSuite() {
        // The host goes down first, while the folder it was configured with still exists.
        host_shutdown();
        delete tmp;
    }

    // Writes the ini, gives the plug-in's code a fresh table for it and reads the configuration.
    void read(const std::string& ini) {
        // The file's base name has to match the table name passed to host_table_new() below, or
        // the getters would not see these keys.
        std::string path = dir + "/zqvg_mod_qvplus.ini";
        // The whole file is replaced, so no key of an earlier case carries over.
        ASSERT_EQ(plat_write_file(path.c_str(), ini.data(), ini.size()), 0);
        // Cleared before the table is made and the keys are parsed, so the exact counts in the
        // tests include everything this read logs and nothing older.
        host_log_clear();
        qvplus_reset(host_table_new("zqvg_mod_qvplus"));
        // A failed ASSERT returns from read() only; the calling test records the failure and
        // carries on with whatever qv.cfg holds.
        ASSERT_NE(qv.host, nullptr);
        config_read();
    }
    // Only forms the path. The folder comes into being through the test itself or through a read()
    // whose ini names it as user_data_dir.
    std::string user_dir() const { return dir + "/user"; }
};

// One row of the key table: a complete ini and what must come of it. The ini may hold several
// lines, which is how keys that influence each other are tested together.
struct config_case {
    const char* ini;                        // ini lines
    // A plain function pointer, so the lambdas in the table cannot capture anything and see only
    // the configuration they are given.
    bool (*check)(const qvplus_config& c);  // the parsed result
    // Matched as part of a line and expected exactly once. A row that names a line does not rule
    // out further warnings; only a null row does.
    const char* log;                        // a line that must appear (NULL: no warning at all)
};

// Rows are independent of each other, since each gets its own read(). Out-of-range numbers are
// mostly clamped (bloom = 250 gives 200), but frame_latency = 4 falls back to 0, not 3. Unreadable
// text gives the default, or "not set" for the renderer keys. Values midway between two choices
// differ by key: aniso = 12 goes down to 8, shadow_resolution = 3 goes up to 4. Spacing matters
// too: "21 : 9" stops after the 21 and gives a ratio of 21, and "50 %" is refused where "50%" is
// taken.
static const config_case cases[] = {
    // fps
    {"fps = 60.5", [](const qvplus_config& c) { return c.fps_mode == FPS_60; }, nullptr},
    {"fps = 61", [](const qvplus_config& c) { return c.fps_mode == FPS_HZ && c.fps_hz == 61; }, nullptr},
    {"fps = 45", [](const qvplus_config& c) { return c.fps_mode == FPS_60; },
     "fps = '45' not understood (30 | 60 | 120 | 144 | 61..360 | monitor | unlocked): using 60"},
    {"fps = 120hz", [](const qvplus_config& c) { return c.fps_mode == FPS_HZ && c.fps_hz == 120; }, nullptr},
    {"fps = VRR", [](const qvplus_config& c) { return c.fps_mode == FPS_UNLOCKED; }, nullptr},
    {"fps = stock", [](const qvplus_config& c) { return c.fps_mode == FPS_STOCK && !c.menus60; },
     "menus60 needs fps = 60 or unlocked: off"},
    {"fps = 0x90", [](const qvplus_config& c) { return c.fps_mode == FPS_60; }, "fps = '0x90' not understood"},
    // pacing words
    {"vsync = tearing\nframe_latency = 4\nfps_method = vblank",
     [](const qvplus_config& c) { return c.vsync == 0 && c.frame_latency == 0 && c.fps_method == FPS_METHOD_VBLANK; },
     "frame_latency = 4 out of range 0..3: 0 (port default)"},
    {"vsync = maybe", [](const qvplus_config& c) { return c.vsync == 1; },
     "vsync = 'maybe' not understood (on | off): using on"},
    {"cutscenes60 = 1\nmenus60 = 0", [](const qvplus_config& c) { return !c.cutscenes60; },
     "cutscenes60 needs fps = 60/unlocked and menus60 = on: off"},
    // hor_plus
    {"hor_plus = 3440x1440",
     [](const qvplus_config& c) { return c.hor_plus == HOR_FIXED && std::fabs(c.hor_ratio - 2.3889) < 1e-4; }, nullptr},
    {"hor_plus = 21:0", [](const qvplus_config& c) { return c.hor_plus == HOR_AUTO; },
     "hor_plus = '21:0' not understood (auto | off | 21:9 | 3440x1440 | 2.37): using auto"},
    {"hor_plus = 2.37wide", [](const qvplus_config& c) { return c.hor_plus == HOR_FIXED && c.hor_ratio == 2.37; },
     "hor_plus = '2.37wide': text after the number ignored (auto | off | 21:9 | 3440x1440 | 2.37): using 2.3700"},
    {"hor_plus = 21 : 9", [](const qvplus_config& c) { return c.hor_plus == HOR_FIXED && c.hor_ratio == 21; },
     "hor_plus = '21 : 9': text after the number ignored (auto | off | 21:9 | 3440x1440 | 2.37): using 21.0000"},
    {"hor_plus = 16:9", [](const qvplus_config& c) { return c.hor_plus == HOR_OFF; },
     "hud169 has no effect with hor_plus = off"},
    // effects and distances
    {"bloom = -5", [](const qvplus_config& c) { return c.bloom == 0; }, "bloom = -5 out of range 0..200: clamped"},
    {"bloom = 250", [](const qvplus_config& c) { return c.bloom == 200; }, "bloom = 250 out of range 0..200: clamped"},
    {"bloom = 150", [](const qvplus_config& c) { return c.bloom == 150; },
     "bloom = 150%: above stock strength (untested)"},
    {"screen_blur = NoRadial", [](const qvplus_config& c) { return c.screen_blur == BLUR_TINTS; }, nullptr},
    {"draw_distance = 9", [](const qvplus_config& c) { return c.draw_distance == 8; },
     "draw_distance = 9.000 out of range 1..8: clamped"},
    {"draw_distance = 4\nnolod = 1", [](const qvplus_config& c) { return c.draw_distance == 1 && c.nolod; },
     "nolod (debug) and draw_distance do not combine (yml note): draw_distance = 1"},
    {"haze = 300", [](const qvplus_config& c) { return c.haze == 200; }, "haze = 300 out of range 0..200: clamped"},
    {"shadow_distance = 0.5", [](const qvplus_config& c) { return c.shadow_distance == 1; },
     "shadow_distance = 0.500 out of range 1..4: clamped"},
    {"shadow_resolution = 3", [](const qvplus_config& c) { return c.shadow_resolution == 4; },
     "shadow_resolution = 3: use 1, 2 or 4 (using 4)"},
    {"shadow_resolution = -2", [](const qvplus_config& c) { return c.shadow_resolution == 1; },
     "shadow_resolution = -2: use 1, 2 or 4 (using 1)"},
    {"shadow_filter = contact", [](const qvplus_config& c) { return c.shadow_filter == SHADOW_PCSS; }, nullptr},
    // renderer keys
    {"graphics_preset = preset\naa = none",
     [](const qvplus_config& c) { return c.graphics_preset == PRESET_UNSET && c.aa == AA_OFF; }, nullptr},
    {"graphics_preset = extreme", [](const qvplus_config& c) { return c.graphics_preset == PRESET_UNSET; },
     "graphics_preset = 'extreme' not understood (vanilla | high | ultra): ignored"},
    {"aniso = 12", [](const qvplus_config& c) { return c.aniso == 8; }, "aniso = 12: use 1, 2, 4, 8 or 16 (using 8)"},
    {"aniso = 8x", [](const qvplus_config& c) { return c.aniso == 8; }, nullptr},
    {"aniso = 8xx", [](const qvplus_config& c) { return c.aniso == -1; },
     "aniso = '8xx' not understood (1 | 2 | 4 | 8 | 16): ignored"},
    {"sharpen = 50%", [](const qvplus_config& c) { return c.sharpen == 50; }, nullptr},
    {"sharpen = 50 %", [](const qvplus_config& c) { return c.sharpen == -1; },
     "sharpen = '50 %' not understood (0..100): ignored"},
    {"sharpen = 150", [](const qvplus_config& c) { return c.sharpen == 100; },
     "sharpen = 150 out of range 0..100: clamped"},
    {"render_scale = 3840x2160", [](const qvplus_config& c) { return strcmp(c.render_scale, "3840x2160") == 0; },
     nullptr},
    {"render_scale = 10", [](const qvplus_config& c) { return strcmp(c.render_scale, "6") == 0; },
     "render_scale = 10 out of range 1..6: clamped"},
    {"render_scale = 32x32", [](const qvplus_config& c) { return c.render_scale[0] == 0; },
     "render_scale = '32x32' not understood (1 | 2 | 3 | auto | 3840x2160): ignored"},
    {"kick = 5", [](const qvplus_config& c) { return c.kick == 16; }, "kick = 5 below the minimum: using 16"},
    {"kick = 200000", [](const qvplus_config& c) { return c.kick == 100000; },
     "kick = 200000 above the maximum: using 100000"},
    {"kick = -3", [](const qvplus_config& c) { return c.kick == -1; },
     "kick = '-3' not understood (0 = off, or a draw count such as 128): ignored"},
    {"kick = on\nsupersample = 1.5x",
     [](const qvplus_config& c) { return c.kick == 128 && strcmp(c.supersample, "1.5") == 0; }, nullptr},
    {"supersample = 3", [](const qvplus_config& c) { return strcmp(c.supersample, "2") == 0; },
     "supersample = 3 out of range 1..2: clamped"},
    // the rest
    {"button_prompts = KB", [](const qvplus_config& c) { return c.button_prompts == PROMPTS_KEYBOARD; }, nullptr},
    {"cas_items = All", [](const qvplus_config& c) { return c.cas_items_stock == 0; },
     "cas_items = 'All' not understood (all | stock): using all"},
    {"cas_items = stock", [](const qvplus_config& c) { return c.cas_items_stock == 1; }, nullptr},
    {"cas_preview_delay_ms = 5000", [](const qvplus_config& c) { return c.cas_preview_delay_ms == 1000; },
     "cas_preview_delay_ms = 5000 out of range 0..1000: clamped"},
    {"skip_intro = 1", [](const qvplus_config&) { return true; }, "config: skip_intro is no longer read"},
    {"count_calls = 1\nverbose = 0", [](const qvplus_config& c) { return c.count_calls && c.verbose; }, nullptr},
    {"",
     [](const qvplus_config& c) {
         // An empty ini yields the defaults. In aniso, kick and sharpen -1 means not set, as
         // opposed to a chosen 0. The row's null log also requires that the defaults agree with
         // each other, so a changed default that triggers one of the "needs" or "has no effect"
         // warnings fails here.
         return c.fps_mode == FPS_60 && c.vsync == 1 && c.menus60 && !c.cutscenes60 && c.hor_plus == HOR_AUTO &&
                c.hud169 && c.pillarbox && c.bloom == 50 && c.draw_distance == 2 && c.haze == 100 &&
                c.shadow_resolution == 1 && c.aniso == -1 && c.kick == -1 && c.sharpen == -1 && c.cas_plus &&
                c.hud_guard && !c.verbose;
     },
     nullptr},
};

TEST_F(config_test, key_table) {
    for (const config_case& k : cases) {
        // Adds the row's ini text to any failure message, as all rows share the same checks below.
        SCOPED_TRACE(k.ini);
        read(k.ini);
        EXPECT_TRUE(k.check(qv.cfg));
        if (k.log) {
            // Exactly one, so a warning that is missing and one that is logged twice both fail.
            EXPECT_EQ(host_log_count(k.log), 1u);
        } else {
            // The common start of the plug-in's warnings, so any one of them fails the row,
            // whatever its key.
            EXPECT_EQ(host_log_count("warn zqvg_mod_qvplus"), 0u);
        }
    }
}

TEST_F(config_test, summary_lines) {
    // Only these five keys are set; everything else in the expected lines is a default. 21:9 is
    // stored as the ratio 21 / 9, printed as 2.3333.
    read("fps = 144\nfps_method = vblank\nhor_plus = 21:9\naniso = 4\nscreen_blur = tints");
    config_log_summary();
    EXPECT_EQ(host_log_count("config: fps=144 via vblank menus60=1 cutscenes60=0 hor_plus=fixed 2.3333 hud169=1 "
                             "pillarbox=1"),
              1u);
    EXPECT_EQ(host_log_count("config: bloom=50% neutral_grading=1 dof=1 screen_blur=tints film_grain=1 "
                             "draw_distance=2.00 shadow_distance=1.00 nolod=0 haze=100%"),
              1u);
    // Of the renderer keys only aniso was given, so the rest must print as "-" and not as -1 or an
    // empty text.
    EXPECT_EQ(host_log_count("config: graphics_preset=- render_scale=- aa=- aniso=4 kick=- supersample=- sharpen=- "
                             "(host renderer; - = not set)"),
              1u);
    EXPECT_EQ(host_log_count("config: cas_plus=1 cas_items=all cas_color_all=1"), 1u);
    EXPECT_EQ(host_log_count("config: shadow_resolution=1x shadow_filter=hw (host renderer)"), 1u);
    EXPECT_EQ(host_log_count("config: button_prompts=auto camera_invert_x=0 camera_invert_y=0 center_button_glyphs=1 "
                             "straight_to_menu=0 first_launch_screen=1"),
              1u);
    EXPECT_EQ(host_log_count("config: cas_preview_on_focus=1 cas_preview_delay_ms=150"), 1u);
}

TEST_F(config_test, user_settings_layer_and_override) {
    fs::create_directories(user_dir());
    // Covers what the user file's reader has to cope with: a comment line, a section header, a
    // quoted value, notes after a value and a hexadecimal number. 0x20 is 32, which must replace
    // the ini's 75 for bloom.
    std::string user =
        "; comment\n[user]\ncamera_invert_x = on\ncamera_invert_y = \"yes\" ; quoted\nbloom = 0x20 # hex\n"
        "user_data_dir = elsewhere\n";
    std::string upath = user_dir() + "/zqvg_mod_qvplus.user.ini";
    ASSERT_EQ(plat_write_file(upath.c_str(), user.data(), user.size()), 0);
    // The slash and blank at the end of the folder are deliberate: the "user data:" line expected
    // below shows the path without them.
    std::string ini = "user_data_dir = " + user_dir() + "/ \ncamera_invert_x = 0\nbloom = 75\n";

    read(ini);
    EXPECT_EQ(qv.cfg.camera_invert_x, 1);  // the user settings win over the ini
    EXPECT_EQ(qv.cfg.camera_invert_y, 1);
    EXPECT_EQ(qv.cfg.bloom, 32);
    EXPECT_EQ(user_settings_count(), 3);  // user_data_dir is never taken from the file
    EXPECT_EQ(host_log_count("user settings: 3 from "), 1u);
    EXPECT_EQ(host_log_count(("user data: " + user_dir() + " (saved looks").c_str()), 1u);

    // The host's environment override beats the user settings.
    plat_setenv("PS3MOD_ZQVG_MOD_QVPLUS_CAMERA_INVERT_X", "off");
    // The variable is needed only while the configuration is read; the result stays in qv.cfg
    // after it is removed, and the later read is not affected by it.
    read(ini);
    plat_setenv("PS3MOD_ZQVG_MOD_QVPLUS_CAMERA_INVERT_X", nullptr);
    EXPECT_EQ(qv.cfg.camera_invert_x, 0);
    // The override acts on its own key alone, so this one still comes from the user file.
    EXPECT_EQ(qv.cfg.camera_invert_y, 1);

    // A real too small for a double reads as 0, not as the largest value.
    user = "draw_distance = 1e-999\n";
    // Replaces the whole user file, leaving draw_distance as its only key.
    ASSERT_EQ(plat_write_file(upath.c_str(), user.data(), user.size()), 0);
    read(ini);
    // The value underflows to 0, which lies below the range 1..8 and is raised to 1. Taken for an
    // overflow, it would have ended at 8.
    EXPECT_EQ(qv.cfg.draw_distance, 1);
    EXPECT_EQ(host_log_count("draw_distance = 0.000 out of range 1..8: clamped"), 1u);
}

// A byte-order mark before the first key of the user settings does not hide that key, and a long
// bad value is quoted by its start and its length.
TEST_F(config_test, byte_order_mark_and_long_bad_value) {
    // The suite shares one temporary folder, so a user file from another test could still be
    // there.
    fs::remove_all(user_dir());
    fs::create_directories(user_dir());
    // The literal is split after the mark because a hex escape takes in every hex digit that
    // follows: joined, the "ca" of "camera" would become part of the last escape.
    std::string user = "\xEF\xBB\xBF"
                       "camera_invert_x = on\n";
    ASSERT_EQ(plat_write_file((user_dir() + "/zqvg_mod_qvplus.user.ini").c_str(), user.data(), user.size()), 0);
    read("user_data_dir = " + user_dir() + "\nfps = " + std::string(100000, 'z') + "\n");
    EXPECT_EQ(qv.cfg.camera_invert_x, 1);
    EXPECT_EQ(qv.cfg.fps_mode, FPS_60);
    // Of the 100000 characters the first 80 are quoted, followed by "..." and the full length.
    std::string want = "fps = '" + std::string(80, 'z') + "...' (100000 characters) not understood (";
    EXPECT_EQ(host_log_count(want.c_str()), 1u);
    // Checks every line in the log, so the long value may not appear in full through some other
    // message either.
    for (const std::string& l : host_log_lines()) EXPECT_LT(l.size(), 300u);
    fs::remove_all(user_dir());
}

TEST_F(config_test, user_setting_write_and_49th_key) {
    fs::remove_all(user_dir());
    std::string lines;
    // Writes key0 to key48, one more than the 48 settings that are kept.
    for (int i = 0; i < 49; i++) lines += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    std::string upath = user_dir() + "/zqvg_mod_qvplus.user.ini";
    // This first read is there to create the folder; without it the file below would have nowhere
    // to go.
    read("user_data_dir = " + user_dir());
    ASSERT_TRUE(fs::is_directory(user_dir()));  // the folder is created
    ASSERT_EQ(plat_write_file(upath.c_str(), lines.data(), lines.size()), 0);
    // The second read is the one that loads the 49 lines.
    read("user_data_dir = " + user_dir());
    EXPECT_EQ(user_settings_count(), 48);  // the 49th line is not stored
    EXPECT_EQ(user_setting_find("key48"), nullptr);
    // The table is full and the key is new, so the write reports 0.
    EXPECT_EQ(user_setting_write("key48", "x"), 0);       // nor accepted by a write
    // Names match without regard to case. Replacing needs no free place, so it works with a full
    // table, and the file keeps the spelling key3.
    EXPECT_EQ(user_setting_write("KEY3", "changed"), 1);  // an existing key is replaced in place
    EXPECT_EQ(user_setting_write(std::string(48, 'k').c_str(), "x"), 0);

    std::string text;
    // Read straight after the write, with no config_read() between, so the change must already be
    // on disk.
    ASSERT_EQ(plat_read_file(upath.c_str(), &text), 0);
    EXPECT_EQ(text.rfind("; Quorvan Plus -- settings changed in the game", 0), 0u);
    EXPECT_NE(text.find("[user]\nkey0 = 0\n"), std::string::npos);
    EXPECT_NE(text.find("\nkey3 = changed\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(upath + ".tmp"));
    // Loads the settings again, so the value checked next comes from the file and not from memory.
    read("user_data_dir = " + user_dir());
    EXPECT_STREQ(user_setting_find("key3"), "changed");

    // Without a user data folder nothing is written.
    read("");
    EXPECT_EQ(user_setting_write("camera_invert_x", "on"), 0);
}

TEST_F(config_test, renderer_variables) {
    // Set to something other than the ini's aa, to show that a value already in the environment is
    // kept and that the log names both.
    plat_setenv("PS3_GFX_AA", "fxaa_all");
    plat_setenv("PS3_GFX_ANISO", "");
    read("shadow_resolution = 2\naa = fxaa\naniso = 16\nshadow_filter = pcf");
    // Passes on what read() left in qv.cfg, so it has to come after it.
    config_pass_renderer();
    std::string v;
    EXPECT_TRUE(plat_getenv("PS3_GFX_SHADOW_SCALE", &v) && v == "2");
    EXPECT_TRUE(plat_getenv("PS3_GFX_SHADOW_FILTER", &v) && v == "pcf");
    EXPECT_TRUE(plat_getenv("PS3_GFX_ANISO", &v) && v == "16");  // empty counts as unset
    EXPECT_TRUE(plat_getenv("PS3_GFX_AA", &v) && v == "fxaa_all");
    EXPECT_EQ(host_log_count("PS3_GFX_AA=fxaa_all already set in the environment: kept (QvPlus wanted fxaa)"), 1u);
    EXPECT_EQ(host_log_count("host renderer: PS3_GFX_ANISO=16"), 1u);
    // The ini gives no graphics_preset, so no value may be passed on for it.
    EXPECT_FALSE(plat_getenv("PS3_GFX_PRESET", &v) && !v.empty());
    // The environment belongs to the whole process; values left here would look like the user's
    // own choice to later code.
    for (const char* n : {"PS3_GFX_SHADOW_SCALE", "PS3_GFX_SHADOW_FILTER", "PS3_GFX_AA", "PS3_GFX_ANISO"})
        plat_setenv(n, nullptr);
}

// Every key the plug-in reads is described in docs/qvplus.md and has a line in the example ini.
TEST_F(config_test, every_key_is_documented_and_in_the_example_ini) {
    std::string doc, ini;
    ASSERT_EQ(plat_read_file(source_tree_path("docs/qvplus.md").c_str(), &doc), 0);
    ASSERT_EQ(plat_read_file(source_tree_path("examples/config/zqvg_mod_qvplus.ini").c_str(), &ini), 0);
    // Lets a key on the very first line match the patterns below, which begin with a line break.
    ini = "\n" + ini;
    // The list of names ends with a null, which ends the loop.
    for (int i = 0; const char* key = config_key_name(i); i++) {
        std::string k = key;
        // The backticks keep a short name from being found inside a longer one, such as fps in
        // fps_method.
        EXPECT_NE(doc.find("`" + k + "`"), std::string::npos) << k << " is not described in docs/qvplus.md";
        EXPECT_TRUE(ini.find("\n" + k + " =") != std::string::npos || ini.find("\n; " + k + " =") != std::string::npos)
            << k << " has no line in examples/config/zqvg_mod_qvplus.ini";
    }
}

// The shipped example with every "; key = value" line uncommented (their notes stay after the
// value) reads without a warning and gives each value.
TEST_F(config_test, example_ini_reads_with_every_commented_key_turned_on) {
    std::string text, line;
    ASSERT_EQ(plat_read_file(source_tree_path("examples/config/zqvg_mod_qvplus.ini").c_str(), &text), 0);
    std::string ini;
    int uncommented = 0;
    // Also handles a last line without a line break: end becomes the text's size and pos then
    // passes it.
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = line.find(" = ");
        // Tells a switched-off key from prose: between "; " and " = " only the characters of a key
        // name may stand. In "; aniso = 16" the first other character is the blank at 7, where " =
        // " begins, so the line counts. In "; set aniso = 16" it is the blank at 5 while " = "
        // begins at 11, so the line stays a comment.
        if (line.rfind("; ", 0) == 0 && eq != std::string::npos &&
            line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", 2) == eq) {
            line = line.substr(2);
            uncommented++;
        }
        ini += line + "\n";
    }
    // Without this the test would pass with nothing uncommented if the example's style of comment
    // changed.
    ASSERT_GT(uncommented, 0);
    std::string users = dir + "/example_user";
    fs::remove_all(users);
    // The environment beats the ini, so the read uses a folder inside the temporary one.
    plat_setenv("PS3MOD_ZQVG_MOD_QVPLUS_USER_DATA_DIR", users.c_str());  // not the example's folder
    read(ini);
    plat_setenv("PS3MOD_ZQVG_MOD_QVPLUS_USER_DATA_DIR", nullptr);
    // Looks for warnings from any source, not only those of the plug-in.
    for (const std::string& l : host_log_lines()) EXPECT_NE(l.rfind("warn ", 0), 0u) << l;
    const qvplus_config& c = qv.cfg;
    EXPECT_EQ(c.graphics_preset, PRESET_HIGH);
    EXPECT_STREQ(c.render_scale, "2");
    EXPECT_EQ(c.aa, AA_FXAA);
    EXPECT_EQ(c.aniso, 16);
    EXPECT_EQ(c.kick, 128);
    EXPECT_STREQ(c.supersample, "1.5");
    EXPECT_EQ(c.sharpen, 50);
    // Asks the host again instead of looking at qv.cfg, so the override must be gone by now for
    // the ini's own value to show. The path has to arrive with its backslashes and blank intact.
    EXPECT_STREQ(qv.host->config_string(qv.host, "user_data_dir", ""), "C:\\Users\\me\\Documents\\Quorvan Plus");
}
