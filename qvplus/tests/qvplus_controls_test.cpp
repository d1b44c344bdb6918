// Controls of the enhancement plug-in in the reference host: keyboard bindings, camera
// invert write-back, button prompts following the device, the keyboard glyph textures
// and their cache, and the glyph table watch. The plug-in's code runs in process so
// the glyph watch can be stepped pass by pass.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bc3.h"
#include "game_qvplus.h"
#include "host.h"
#include "kb_textures.h"
#include "platform/platform.h"
#include "test_support.h"
#include "qvplus.h"

namespace fs = std::filesystem;

// Each of these is unset before and after every test, because load() and the plug-in run in this
// process and a value left over would change the next test's result. A test that sets another
// variable has to add it here.
static const char* const test_env[] = {"PS3_APP_HOME",    "QVPLUS_TEST_ANY_DISC",    "PS3_KEYS",
                                       "QVPLUS_TEST_PAD", "PS3_TEXREPL_EXTRA_PACKS", "QVPLUS_GLYPH_CENTRE"};

class controls : public ::testing::Test {
protected:
    // The data members depend on this directory: SetUp builds dir, mods and ini_path from it, so
    // nothing is written outside it and TearDown can remove the whole tree.
    scoped_temp_dir tmp{"qvplus_controls"};
    std::string dir, mods, ini_path;
    host_plugin_status st{};

    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path;
        fs::create_directories(dir + "/mods");
        mods = dir + "/mods";
        ini_path = dir + "/zqvg_mod_qvplus.ini";
        for (const char* v : test_env) plat_setenv(v, nullptr);
    }
    // The host goes down first, while the variables and files the plug-in was started with still
    // exist. Several tests have already called host_shutdown() themselves, so this can be a second
    // call and has to do no harm then.
    void TearDown() override {
        host_shutdown();
        for (const char* v : test_env) plat_setenv(v, nullptr);
        fs::remove_all(dir);
    }

    // The generated game data under PS3_APP_HOME.
    void game_data() {
        // Call this before load(): the variables have to be in place when the host and the plug-in
        // start. key_of() takes its keys from the same generated textures.
        std::string home = dir + "/game";
        ASSERT_EQ(game_qvplus_write_data(home.c_str()), 0);
        plat_setenv("PS3_APP_HOME", home.c_str());
        plat_setenv("QVPLUS_TEST_ANY_DISC", "1");
    }

    // Loads the plug-in in process with the ini (fresh: written first), the port's input
    // record changed by edit and the key labels of layout; its ps3mod_init result.
    using input_edit = void (*)(ps3mod_input*);
    // The result is 0 only if every step worked and the plug-in's own init returned 0. The codes
    // from 1000 up tell which step of the helper failed, so a test needs just one
    // ASSERT_EQ(load(...), 0). They are kept well away from init results such as -1.
    int load(const std::string& ini, host_options o = host_options(), bool fresh = true, input_edit edit = nullptr,
             const char* layout = nullptr) {
        // With fresh false the ini argument is ignored and the file from the previous load stays
        // as it is, which is how a restart with unchanged settings is tested.
        if (fresh && plat_write_file(ini_path.c_str(), ini.data(), ini.size()) != 0) return 1000;
        o.config_dir = dir;
        o.mods_dir = mods;
        o.quiet = true;
        if (host_create(&o) != HOST_OK || game_qvplus_install() != 0) return 1001;
        // The input record belongs to the host, so it can be edited only after host_create. It
        // must also happen before host_add_plugin, because init already picks the prompts from the
        // device, bindings and key labels it finds.
        if (edit) set_input(edit);
        if (layout && host_set_key_layout(layout) != 0) return 1004;
        host_plugin_fns fns{qvplus_query, qvplus_init, qvplus_shutdown};
        if (host_add_plugin("zqvg_mod_qvplus", "zqvg_mod_qvplus (in process)", &fns) != HOST_OK) return 1002;
        if (host_plugin_get(0, &st) != 0) return 1003;
        return st.init_rc;
    }

    // Counts the log entries containing s, so a test can give just the fixed part of a message.
    // Comparing with an exact count also catches a message that is logged twice.
    size_t logged(const std::string& s) { return host_log_count(s.c_str()); }

    // Reads the whole record, lets edit change it and writes it back, so fields the test does not
    // name keep the host's values.
    static void set_input(input_edit edit) {
        ps3mod_input in{};
        host_get_input(&in);
        edit(&in);
        host_set_input(&in);
    }

    // Plays the port reporting a new device: the serial goes up along with the device, then one
    // frame runs so that the plug-in can react before the test looks at the result.
    void use_device(uint32_t device) {
        // input_edit is a plain function pointer, so the lambda below cannot capture device. A
        // static can be used without a capture.
        static uint32_t want;
        want = device;
        set_input([](ps3mod_input* in) {
            in->device = want;
            in->device_serial++;
        });
        host_run_frames(1, false);
    }
};

// The key covers the pixel data, format and size of the game's texture t. Printed as 16 hex digits
// it is the name of the replacement .dds file, and it is also the index into the host's redirects.
static uint64_t key_of(int t) {
    std::string data = game_qvplus_texture(t);
    const kb_source_texture& s = kb_source_textures[t];
    return texture_key(data.data(), data.size(), s.format, s.width, s.height);
}

TEST_F(controls, keyboard_bindings_go_before_the_ports_own) {
    plat_setenv("PS3_KEYS", "select=Tab");
    ASSERT_EQ(load("key_cross = \t Space\nkey_start =\nbutton_prompts = ps3\n"), 0);
    std::string v;
    ASSERT_TRUE(plat_getenv("PS3_KEYS", &v));
    // The ini's bindings come first and the earlier content of PS3_KEYS is kept behind them.
    // Blanks and tabs around Space are dropped, and an empty value turns into "none". The count of
    // 2 below leaves out select=Tab, which did not come from the ini.
    EXPECT_EQ(v, "cross=Space;start=none;select=Tab");
    EXPECT_EQ(logged("controls: 2 keyboard bindings from the ini handed to the port"), 1u);
}

TEST_F(controls, ini_value_edits) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"camera_invert_y=off ; mine\n", "camera_invert_y=on ; mine\n"},
        {"  camera_invert_y =\toff\r\nfps = 60\n", "  camera_invert_y =\ton\r\nfps = 60\n"},
        {"camera_invert_yy = off\n[controls]\nkey_cross = Space\n",
         "camera_invert_yy = off\n[controls]\ncamera_invert_y = on\nkey_cross = Space\n"},
        {"fps = 60", "fps = 60\ncamera_invert_y = on\n"},
        {"camera_invert_y\n", "camera_invert_y\ncamera_invert_y = on\n"},
    };
    // In order, the cases show that a trailing comment survives, that indentation, tabs and CRLF
    // survive, and that a longer key is no match, so the new line goes right below the section
    // header. Without a section it goes to the end, after a newline is added if the text lacks
    // one, and a key without "=" does not count as a setting.
    for (const auto& c : cases) EXPECT_EQ(ini_set_value(c.in, "camera_invert_y", "on"), c.out) << c.in;
}

TEST_F(controls, control_setup_change_written_once_to_the_ini_or_the_user_settings) {
    for (bool user : {false, true}) {
        SCOPED_TRACE(user ? "user settings" : "ini");
        std::string ini = "button_prompts = ps3\ncamera_invert_x = on\n[controls]\ncamera_invert_y=off ; menu\n";
        if (user) ini += "user_data_dir = " + dir + "/user\n";
        ASSERT_EQ(load(ini), 0);
        ps3mod_ctx ctx{};
        host_ctx_init(&ctx);
        // Stands in for the game's camera component in guest memory. Its address goes in r3, the
        // first argument, and setup is expected to store the ini's two invert settings in it: x on
        // as 1, y off as 0.
        uint32_t comp = gm_alloc(0x80, 16);
        ctx.gpr[3] = comp;
        host_call(&ctx, GAME_FN_CAMERA_SETUP, 0);
        EXPECT_EQ(gm_read_u8(comp + GAME_OFF_CAMERA_INVERT_X), 1);
        EXPECT_EQ(gm_read_u8(comp + GAME_OFF_CAMERA_INVERT_Y), 0);
        // The same value is set twice. Only the first call is a change from off to on, so the
        // counts of 1 below show that the second neither writes nor logs again.
        for (int i = 0; i < 2; i++) {
            host_ctx_init(&ctx);
            ctx.gpr[3] = comp, ctx.gpr[4] = 1;
            host_call(&ctx, GAME_FN_SET_INVERT_Y, 0);
        }
        std::string text;
        if (user) {
            EXPECT_EQ(logged("camera: camera_invert_y = on written to the user settings (user_data_dir)"), 1u);
            ASSERT_EQ(plat_read_file((dir + "/user/zqvg_mod_qvplus.user.ini").c_str(), &text), 0);
            EXPECT_NE(text.find("camera_invert_y = on\n"), std::string::npos);
        } else {
            EXPECT_EQ(logged("camera: camera_invert_y = on written to "), 1u);  // the host's form of the ini path
            ASSERT_EQ(plat_read_file(ini_path.c_str(), &text), 0);
            EXPECT_EQ(text, "button_prompts = ps3\ncamera_invert_x = on\n[controls]\ncamera_invert_y=on ; menu\n");
            // A leftover .tmp beside the ini would mean that the write was not completed.
            EXPECT_FALSE(plat_file_exists((ini_path + ".tmp").c_str()));
        }
        EXPECT_EQ(logged("camera: CONTROL SETUP set INVERT Y-AXIS on"), 1u);
        host_shutdown();
    }
}

TEST_F(controls, prompts_follow_the_device_in_use) {
    game_data();
    for (bool pack : {false, true}) {
        SCOPED_TRACE(pack ? "with the Xbox pack" : "without the Xbox pack");
        if (pack) {
            fs::create_directories(mods + "/_xbox_prompts/textures");
            // One byte per file is enough here, since the test looks only at which path each key
            // is redirected to and never decodes the pack's textures.
            for (int t = 0; t < 3; t++) {
                char name[32];
                snprintf(name, sizeof name, "/%016llx.dds", (unsigned long long)key_of(t));
                ASSERT_EQ(plat_write_file((mods + "/_xbox_prompts/textures" + name).c_str(), "x", 1), 0);
            }
        }
        ASSERT_EQ(load("center_button_glyphs = 0\n"), 0);
        auto redirects = host_texture_redirects();
        ASSERT_EQ(redirects.size(), 3u);
        for (int t = 0; t < 3; t++) EXPECT_NE(redirects[key_of(t)].find("_kb_prompts"), std::string::npos) << t;
        // With the pack the three keys move over to its files. Without it the redirects have to
        // disappear, because the PS3 glyphs are the game's own textures.
        use_device(PS3MOD_DEVICE_CONTROLLER);
        redirects = host_texture_redirects();
        if (pack) {
            ASSERT_EQ(redirects.size(), 3u);
            EXPECT_NE(redirects[key_of(0)].find("_xbox_prompts"), std::string::npos);
            EXPECT_EQ(logged("button prompts: Xbox (controller in use)"), 1u);
        } else {
            EXPECT_TRUE(redirects.empty());
            EXPECT_EQ(logged("button prompts: PS3 (controller in use)"), 1u);
        }
        use_device(PS3MOD_DEVICE_KEYBOARD);
        EXPECT_EQ(logged("button prompts: keyboard (keyboard in use)"), 1u);
        EXPECT_EQ(host_texture_redirects().size(), 3u);
        host_shutdown();
    }
}

TEST_F(controls, keyboard_play_off_starts_with_the_ps3_glyphs) {
    game_data();
    // keyboard play off in the port: no glyphs are drawn, a controller keeps the PS3 glyphs
    ASSERT_EQ(load("center_button_glyphs = 0\n", host_options(), true, [](ps3mod_input* in) { in->keyboard_play = 0; }),
              0);
    EXPECT_EQ(logged("button prompts: keyboard play is off in the port (PAD_NO_KEYBOARD): no keyboard glyphs"), 1u);
    EXPECT_EQ(logged("button prompts: PS3 at start-up"), 1u);
    // No Xbox pack folder was made in this test, so using a controller must leave the game's own
    // textures without redirects.
    use_device(PS3MOD_DEVICE_CONTROLLER);
    EXPECT_TRUE(host_texture_redirects().empty());
}

// Hook staging fails after the prompts were set up (the plug-in runs on a table whose
// hook_register refuses every hook): the redirects and the texture-pack variable are put back
// as they were.
TEST_F(controls, failed_staging_undoes_the_prompts) {
    game_data();
    fs::create_directories(mods + "/_xbox_prompts/textures");
    for (const char* packs : {"", "hd"}) {
        for (bool newer : {true, false}) {
            SCOPED_TRACE(std::string(newer ? "ABI 1.3" : "older port") + ", packs '" + packs + "'");
            plat_setenv("PS3_TEXREPL_EXTRA_PACKS", *packs ? packs : nullptr);
            plat_setenv("QVPLUS_TEST_PAD", newer ? nullptr : "s");
            // load() cannot be used here: the host table has to be changed between its creation
            // and qvplus_init. The steps are therefore done by hand, with init and shutdown called
            // directly.
            host_options o;
            o.config_dir = dir, o.mods_dir = mods, o.quiet = true;
            if (!newer) o.table_size = PS3MOD_HOST_SIZE_1_2, o.abi_version = PS3MOD_ABI(1, 2);
            ASSERT_EQ(plat_write_file(ini_path.c_str(), "center_button_glyphs = 0\n", 25), 0);
            ASSERT_EQ(host_create(&o), HOST_OK);
            ASSERT_EQ(game_qvplus_install(), 0);
            ps3mod_info info{};
            ASSERT_EQ(qvplus_query(&info), 0);
            ps3mod_host* t = host_table_new("zqvg_mod_qvplus");
            t->hook_register = [](ps3mod_host*, uint32_t, ps3mod_hook_fn, uint64_t, int32_t, const uint32_t*,
                                  uint32_t) -> int32_t { return HOST_HOOK_ERR_ENTRY; };
            EXPECT_EQ(qvplus_init(t, &info), -1);
            qvplus_shutdown();
            // Proves that the prompts really had been set up before the hook was refused. Without
            // this, the empty redirects below would also pass if init had given up earlier.
            EXPECT_EQ(logged(newer ? "button prompts: keyboard at start-up" : "button prompts: Xbox (auto: 1 XInput"),
                      1u);
            EXPECT_EQ(logged(", wrap) failed: 1"), 1u);  // the first hook refused
            EXPECT_TRUE(host_texture_redirects().empty());
            // The start value tells an unset variable from an empty one: if plat_getenv finds
            // nothing, v still reads "unset".
            std::string v = "unset";
            plat_getenv("PS3_TEXREPL_EXTRA_PACKS", &v);
            EXPECT_EQ(v, *packs ? packs : "unset");
            host_shutdown();
        }
    }
}

TEST_F(controls, glyph_textures_cached_by_bindings_and_layout) {
    game_data();
    ASSERT_EQ(load("center_button_glyphs = 0\n"), 0);
    EXPECT_EQ(logged("keyboard prompts: drawn for the current bindings in "), 1u);
    // the written files: the font texture at four times the size with three levels, the loading
    // screens at the game's size; in the game-sized level every block outside the glyph slots is
    // the game's own, bit for bit, and the slots were redrawn
    for (int t = 0; t < KB_TEXTURES; t++) {
        SCOPED_TRACE(t);
        const kb_source_texture& src = kb_source_textures[t];
        uint32_t scale = t == KB_FONT_TEXTURE ? 4 : 1, n = t == KB_FONT_TEXTURE ? 3 : 1;
        uint32_t w = src.width * scale, h = src.height * scale;
        std::string bytes;
        char name[32];
        snprintf(name, sizeof name, "/%016llx.dds", (unsigned long long)key_of(t));
        ASSERT_EQ(plat_read_file((mods + "/_kb_prompts/textures" + name).c_str(), &bytes), 0);
        ASSERT_GE(bytes.size(), 128u);
        auto u32 = [&bytes](size_t at) {
            // DDS header fields are little-endian, so they are put together byte by byte, whatever
            // the byte order or alignment of the test machine.
            const uint8_t* p = (const uint8_t*)bytes.data() + at;
            return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
        };
        const struct {
            size_t at;
            uint32_t value;
        } fields[] = {
            {0, 0x20534444},  // "DDS "
            {4, 124},
            {8, n > 1 ? GAME_DDS_FLAGS_MIPS : GAME_DDS_FLAGS},
            {12, h},
            {16, w},
            {20, w * h},
            {24, 0},
            {28, n},
            {76, 32},
            {80, 4},
            {84, 0x35545844},  // "DXT5"
            {108, n > 1 ? GAME_DDS_CAPS_MIPS : GAME_DDS_CAPS},
        };
        for (const auto& f : fields) EXPECT_EQ(u32(f.at), f.value) << "offset " << f.at;
        // Header words not listed above must be zero. Offsets 76 to 84 and 108 are left out
        // because the table has already checked them.
        for (size_t at = 32; at < 128; at += 4)
            if ((at < 76 || at > 84) && at != 108) {
                EXPECT_EQ(u32(at), 0u) << "offset " << at;
            }
        size_t total = 128;
        // One byte per pixel again, with each level half as wide and half as high. For the font
        // that is 16 + 4 + 1 = 21 times the game's size, plus the 128-byte header.
        for (uint32_t l = 0; l < n; l++) total += (size_t)(w >> l) * (h >> l);
        EXPECT_EQ(bytes.size(), total);

        uint32_t rw, rh;
        std::vector<std::vector<uint8_t>> levels;
        ASSERT_EQ(dds_read(bytes, &rw, &rh, &levels), 0);
        // Levels run from large to small, so the last one has the game's size: 4x, 2x, 1x for the
        // font, and the only level for the loading screens.
        const std::vector<uint8_t>& game_sized = levels.back();
        std::string game = game_qvplus_texture(t);
        ASSERT_EQ(game_sized.size(), game.size());
        std::vector<kb_rect> slots;
        for (const auto& s : kb_font_slots)
            if (t == KB_FONT_TEXTURE) slots.push_back({s.x, 0, (uint32_t)s.x + s.w, src.height});
        for (const auto& s : kb_screen_slots)
            if (s.texture == t) slots.push_back({s.x0, s.y0, s.x1, s.y1});
        size_t kept = 0, redrawn = 0, bw = src.width / 4;
        for (size_t b = 0; b < game.size() / 16; b++) {
            // Blocks are stored row by row. With a width of 512, bw is 128, so block 130 is the
            // third block of the second row, at x = 8, y = 4.
            uint32_t x = (uint32_t)(b % bw) * 4, y = (uint32_t)(b / bw) * 4;
            bool touched = false;
            // Slots exclude their right and bottom edges, and one shared pixel is enough to touch.
            // For a slot from x 10 to 20, the block at 8 is touched (12 > 10) and the block at 20
            // is not.
            for (const kb_rect& r : slots) touched |= x < r.x1 && x + 4 > r.x0 && y < r.y1 && y + 4 > r.y0;
            bool same = memcmp(&game_sized[b * 16], &game[b * 16], 16) == 0;
            if (!touched) kept += same;
            else redrawn += !same;
            if (!touched && !same) ADD_FAILURE() << "block " << b << " outside the slots changed";
        }
        // Both counts must be above zero, or the comparison could pass with slots covering
        // everything or with nothing drawn.
        EXPECT_GT(kept, 0u);
        EXPECT_GT(redrawn, 0u);
    }
    std::string cache;
    ASSERT_EQ(plat_read_file((mods + "/_kb_prompts/kb_prompts.txt").c_str(), &cache), 0);
    // The first 16 characters depend on the bindings and labels, so only the fixed line after them
    // is compared.
    EXPECT_EQ(cache.substr(16, 12), "\nkbglyphs 1\n");
    host_shutdown();

    host_log_clear();
    ASSERT_EQ(load("", host_options(), false), 0);
    EXPECT_EQ(logged("keyboard prompts: cached ("), 1u);
    EXPECT_EQ(logged("keyboard prompts: drawn"), 0u);
    host_shutdown();

    // another code, then the same codes with another layout's labels: a new signature each, drawn again
    auto z_for_cross = [](ps3mod_input* in) { in->bindings[KB_CROSS].key = 0x5A; };  // Z: prints Y on a German keyboard
    for (const char* layout : {"us", "de"}) {
        SCOPED_TRACE(layout);
        host_log_clear();
        ASSERT_EQ(load("", host_options(), false, z_for_cross, layout), 0);
        EXPECT_EQ(logged("keyboard prompts: drawn"), 1u);
        EXPECT_EQ(logged("keyboard prompts: cached"), 0u);
        host_shutdown();
    }
}

TEST_F(controls, glyph_table_found_patched_repatched_and_forgotten) {
    game_data();
    ASSERT_EQ(load("center_button_glyphs = 0\nbutton_prompts = ps3\n"), 0);
    uint8_t table[GQ_GLYPH_TABLE_BYTES];
    game_qvplus_glyph_table(table);
    // Passing 0 plants a new copy and returns its address; passing an address, as further down,
    // writes the unpatched table over that copy.
    uint32_t a = game_qvplus_plant_glyphs(0), b = game_qvplus_plant_glyphs(0);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(glyph_load());
    EXPECT_EQ(glyph_pass(), 3000u);
    // cross: width 33 -> trunc(16.5 + 25.1 + 0.5) = 42
    EXPECT_EQ(gm_read_u16(a + 3 * 24 + 20), 42);
    EXPECT_EQ(gm_read_u16(b + 3 * 24 + 20), 42);
    EXPECT_EQ(logged("button glyphs: centred on the text (font glyph table at"), 2u);
    EXPECT_EQ(logged("cross a 8 -> 42)"), 2u);
    game_qvplus_plant_glyphs(a);  // the game loads its font again in place
    EXPECT_EQ(glyph_pass(), 3000u);
    EXPECT_EQ(gm_read_u16(a + 3 * 24 + 20), 42);
    EXPECT_EQ(logged("button glyphs: re-patched"), 1u);
    // a copy lost: both are forgotten and the search finds what is left
    uint8_t zero[GQ_GLYPH_TABLE_BYTES] = {};
    gm_write_bytes(b, zero, sizeof zero);
    uint32_t c = game_qvplus_plant_glyphs(0);
    EXPECT_EQ(glyph_pass(), 3000u);
    EXPECT_EQ(gm_read_u16(c + 3 * 24 + 20), 42);
    gm_write_bytes(a, zero, sizeof zero);
    gm_write_bytes(c, zero, sizeof zero);
    EXPECT_EQ(glyph_pass(), 1000u);  // the known copy is lost and nothing is found
    // One message each for a, b and c. Finding a again after the search restarted adds none, as it
    // was already centred.
    EXPECT_EQ(logged("button glyphs: centred on the text"), 3u);
    // another centre value
    plat_setenv("QVPLUS_GLYPH_CENTRE", "0");
    // Loading again picks up the new centre value. With 0 the cross lands at trunc(16.5 + 0 + 0.5)
    // = 17.
    ASSERT_TRUE(glyph_load());
    uint32_t d = game_qvplus_plant_glyphs(0);
    glyph_pass();
    EXPECT_EQ(gm_read_u16(d + 3 * 24 + 20), 17);
}

TEST_F(controls, pad_input_thresholds) {
    // 128 in the second argument and 16000 either way in the last two still count as rest. The
    // lines below go just past that, one input at a time, so each is shown to be enough alone.
    EXPECT_FALSE(pad_shows_input(0, 128, 0, 16000, -16000));
    EXPECT_TRUE(pad_shows_input(0, 0, 0, 17000, 0));
    EXPECT_TRUE(pad_shows_input(0, 0, 0, 0, -17000));
    EXPECT_TRUE(pad_shows_input(0, 0, 129, 0, 0));
    EXPECT_TRUE(pad_shows_input(0x1000, 0, 0, 0, 0));
}

TEST_F(controls, older_port_waits_for_a_controller_then_enables_the_pack) {
    fs::create_directories(mods + "/_xbox_prompts/textures");
    plat_setenv("PS3_TEXREPL_EXTRA_PACKS", "hd");
    plat_setenv("QVPLUS_TEST_PAD", "l");
    host_options o;
    // A 1.2 table makes the plug-in use the pack variable in place of redirects, which is why this
    // test needs no game data.
    o.table_size = PS3MOD_HOST_SIZE_1_2;
    o.abi_version = PS3MOD_ABI(1, 2);
    ASSERT_EQ(load("center_button_glyphs = 0\n", o), 0);
    EXPECT_EQ(
        logged("button prompts: PS3 for now (auto: no XInput controller at start-up); Xbox as soon as one is used"),
        1u);
    // After 599 frames the variable must be untouched; two more frames take it past the 600th,
    // where the controller is noticed. The pack is then added behind "hd", so packs the user had
    // chosen stay enabled.
    host_run_frames(599, false);
    std::string v;
    plat_getenv("PS3_TEXREPL_EXTRA_PACKS", &v);
    EXPECT_EQ(v, "hd");
    host_run_frames(2, false);
    plat_getenv("PS3_TEXREPL_EXTRA_PACKS", &v);
    EXPECT_EQ(v, "hd;_xbox_prompts");
    host_shutdown();
    EXPECT_EQ(logged("button prompts: Xbox (auto: a controller was connected after start-up; texture rescan rc"), 1u);
}
