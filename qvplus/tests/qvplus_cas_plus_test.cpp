// The character editor extension at run time: the plug-in (in process) with the
// simulated game's character editor file, profile and CFunctions. Registration and the
// changes to the editor's file, every changed word back after the file unloads, heads
// painted only with the skin tone, saved looks through PrintStruct, mod items and
// hostile files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bc3.h"
#include "cas_eyes.h"
#include "cas_files.h"
#include "kb_textures.h"
#include "cas_qb.h"
#include "game_cas.h"
#include "game_qvplus.h"
#include "host.h"
#include "platform/platform.h"
#include "test_support.h"
#include "qb.h"
#include "qbc_lib.h"
#include "qvplus.h"

namespace fs = std::filesystem;

extern const unsigned char gs_cas_editor_image[];
extern const size_t gs_cas_editor_image_size;

namespace {

struct cas_plus : ::testing::Test {
    scoped_temp_dir tmp{"qvplus_cas"};
    std::string dir;

    void TearDown() override {
        host_shutdown();
        if (!dir.empty()) fs::remove_all(dir);
    }

    // The host with the plug-in, the game stand-ins and the editor's CFunctions; the frame
    // in which the symbol table appears (our file registers at its first insert).
    // A fresh folder for config, mods and looks (start makes it when a test did not).
    void fresh_dir() { dir = tmp.renew(); }

    void start(const std::string& ini = "") {
        if (dir.empty()) fresh_dir();
        fs::create_directories(dir + "/config");
        fs::create_directories(dir + "/mods");
        std::string text = "fps = 30\nvsync = default\n" + ini;
        ASSERT_EQ(plat_write_file((dir + "/config/zqvg_mod_qvplus.ini").c_str(), text.data(), text.size()), 0);
        host_options o;
        o.quiet = true;
        o.log_as_given = true;  // what shows is the plug-in's own escaping
        o.config_dir = dir + "/config";
        o.mods_dir = dir + "/mods";
        ASSERT_EQ(host_create(&o), HOST_OK);
        ASSERT_EQ(game_qvplus_install(), 0);
        ASSERT_EQ(game_cas_install(), 0);
        host_plugin_fns fns{qvplus_query, qvplus_init, qvplus_shutdown};
        ASSERT_EQ(host_add_plugin("zqvg_mod_qvplus", "in process", &fns), HOST_OK);
        host_run_frames(1, false);
        for (const char* n : {"desc_id", "frontend_desc", "mesh", "color_all_materials", "body_a", "body_b", "shoes_a",
                              "body_mod", "body_plain"})
            name_registry_add(qb_key(n), n, strlen(n));
    }

    void spawn(const char* script, uint32_t params = 0) {
        game_qb_spawn(qb_key(script), params, 0);
        EXPECT_EQ(host_log_count("stopped"), 0u) << script;
    }

    // A script with name = key parameters.
    void spawn_with(const char* script, std::vector<std::pair<const char*, const char*>> keys) {
        uint32_t p = game_qb_struct_new();
        for (auto& k : keys) game_qb_struct_add_name(p, qb_key(k.first), qb_key(k.second));
        spawn(script, p);
        game_qb_struct_free(p);
    }
    void load_look() {
        spawn("qvc_look_list");
        spawn("qvc_look_load");
    }

    uint32_t value(const char* name) { return gm_read_u32(game_qb_find(qb_key(name)) + 12); }
    uint32_t array_count(const char* name) { return gm_read_u32(value(name) + 4); }
    std::string part(const char* name) {
        uint32_t t, w;
        if (!game_qb_member(game_cas_appearance(), qb_key(name), &t, &w)) return "";
        return game_cas_dump(w);
    }
};

}  // namespace

// The editor's file: wrapped (the game body kept under its second name), replaced,
// extended and made colourable; after it unloads every word of it reads as the loader
// left it, and loading it again changes it again.
TEST_F(cas_plus, editor_file_changed_then_put_back_at_unload) {
    start("verbose = 1\n");
    EXPECT_EQ(
        host_log_count(("cas plus: QB file registered (" + std::to_string(cas_plus_image_size) + " B at").c_str()), 1u);
    ASSERT_EQ(game_cas_load_editor(), 0);
    uint32_t img = game_cas_editor_image();

    // What the loader alone makes of the file (root records' chain links aside).
    std::vector<uint8_t> expect(gs_cas_editor_image, gs_cas_editor_image + gs_cas_editor_image_size);
    std::vector<uint32_t> records;
    ASSERT_EQ(qb_image_relocate(expect.data(), expect.size(), img, &records), 0);
    expect[0] = 1;
    for (uint32_t r : records)
        for (int i = 0; i < 4; i++) expect[r + 8 + i] = (uint8_t)(GAME_FILE_KEY_CAS >> (24 - 8 * i));

    for (const cas_qb_pair& w : cas_qb_wraps) {
        uint32_t e = game_qb_find(qb_key(w.game));
        // preview on focus wraps cas_add_item around our wrapper
        bool outer = std::string(w.game) == "cas_add_item";
        EXPECT_EQ(outer ? value("qvp_orig_cas_add_item") : gm_read_u32(e + 12), value(w.ours)) << w.game;
        EXPECT_NE(game_qb_find(qb_key((std::string(CAS_QB_ORIG_PREFIX) + w.game).c_str())), 0u) << w.game;
    }
    EXPECT_EQ(value("colormenu_hue_increment"), 3u);
    EXPECT_EQ(array_count("edit_skater_head_options"), 5u);
    EXPECT_EQ(array_count("master_scaling_list"), 13u);
    // cas_body: a and vert get the flag, b (materials) does not; shoes_vert had it already.
    qb_array body, shoes;
    ASSERT_EQ(qb_array_read(value("cas_body"), &body), 0);
    ASSERT_EQ(qb_array_read(value("cas_shoes"), &shoes), 0);
    auto flagged = [](uint32_t st) {
        uint32_t m = gm_read_u32(st + 4);
        return gm_read_u32(m) == 0x008D0000u && gm_read_u32(m + 4) == 0 &&
               gm_read_u32(m + 8) == qb_key("color_all_materials");
    };
    EXPECT_TRUE(flagged(qb_array_element(&body, 0)));
    EXPECT_FALSE(flagged(qb_array_element(&body, 1)));
    EXPECT_TRUE(flagged(qb_array_element(&body, 2)));
    EXPECT_TRUE(flagged(qb_array_element(&shoes, 0)));
    EXPECT_EQ(host_log_count("cas plus: item table 24613344: 2 of 3 items made colourable"), 1u);
    EXPECT_EQ(host_log_count("cas plus: item table 92ECF00B: 1 of 2 items made colourable"), 1u);

    ASSERT_EQ(game_cas_unload_editor(), 0);
    EXPECT_EQ(host_log_count("changed words put back"), 1u);
    std::vector<uint8_t> now(expect.size());
    ASSERT_EQ(gm_read_bytes(img, now.data(), (uint32_t)now.size()), 0);
    for (uint32_t r : records)
        for (int i = 0; i < 4; i++) now[r + 16 + i] = expect[r + 16 + i];
    for (size_t i = 0; i < now.size(); i += 4)
        ASSERT_EQ(memcmp(&now[i], &expect[i], 4), 0) << "word at +" << i << " not put back";

    ASSERT_EQ(game_cas_load_editor(), 0);
    EXPECT_EQ(value("colormenu_hue_increment"), 3u);
    cas_report(true);
    EXPECT_EQ(host_log_count("cas plus: wrapped 30, replaced 10, appended 10, item tables 4"), 1u);
}

// A rebuild paints the head from the skin-tone site with the 22 skin materials; the
// head's own colour call paints nothing (noted once), other parts keep their two tints.
TEST_F(cas_plus, heads_take_only_the_skin_tone) {
    start();
    ASSERT_EQ(game_cas_load_editor(), 0);
    gm_write_u32(GQ_TINTS, 0);
    spawn("create_model_from_appearance");
    spawn("create_model_from_appearance");
    // each rebuild: 22 skin tints + 2 per non-head part (cas_body, cas_shoes, cas_hat)
    EXPECT_EQ(gm_read_u32(GQ_TINTS), 2u * (22 + 3 * GQ_PART_MATERIALS));
    EXPECT_EQ(host_log_count("cas plus: a head's default colour dropped (heads take only skin tone; part 4EC72327)"),
              1u);
}

// SAVE LOOK writes a .qvcas file, LOAD LOOK lists it and puts the saved parts back on
// the profile; a part whose item left its table is left out and counted.
TEST_F(cas_plus, look_saved_listed_and_loaded) {
    start();
    ASSERT_EQ(game_cas_load_editor(), 0);
    game_cas_set_name("Zo\xC3\xAB Blue!");
    spawn("qvc_look_save");
    EXPECT_EQ(value("qvc_look_result"), 1u);
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(dir + "/mods/_cas_presets")) files.push_back(f.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("Zo_Blue-", 0), 0u) << files[0];
    std::string text;
    ASSERT_EQ(plat_read_file(files[0].string().c_str(), &text), 0);
    EXPECT_EQ(text.rfind("qvcas 1\r\nname Zo\xC3\xAB Blue!\r\nstyle ", 0), 0u) << text;
    EXPECT_NE(text.find("part 24613344 4bb2084e=k:"), std::string::npos) << text;
    EXPECT_NE(text.find("top "), std::string::npos) << text;

    spawn_with("cas_add_item", {{"part", "cas_body"}, {"desc_id", "body_b"}});
    EXPECT_EQ(part("cas_body"), "desc_id=body_b");
    load_look();
    EXPECT_EQ(value("qvc_look_count"), 1u);
    EXPECT_EQ(value("qvc_look_result"), 1u);
    EXPECT_EQ(part("cas_body"), "desc_id=body_a");
    EXPECT_EQ(host_log_count("(4 parts, 0 left out"), 1u);

    // shoes_a leaves its table: loading the look again leaves the shoes out
    std::string edited = text;
    size_t at = edited.find("k:" + [] {
        char b[16];
        snprintf(b, sizeof b, "%08x", qb_key("shoes_a"));
        return std::string(b);
    }());
    ASSERT_NE(at, std::string::npos);
    edited.replace(at + 2, 8, "0badf00d");
    ASSERT_EQ(plat_write_file(files[0].string().c_str(), edited.data(), edited.size()), 0);
    load_look();
    EXPECT_EQ(host_log_count("(3 parts, 1 left out: their items are gone)"), 1u);
    EXPECT_EQ(part("cas_shoes"), "desc_id=shoes_a");  // the profile keeps what it had
}

// Unreadable looks and hostile cas_items.json files leave the editor working: the good
// look is listed, the good mod's items are in their list, the bad files are named.
TEST_F(cas_plus, hostile_files_leave_the_editor_working) {
    fresh_dir();
    std::string deep(5000, '[');
    const struct {
        const char* mod;
        std::string json;
    } mods[] = {
        {"a_good", R"({"items":[{"table":"cas_body","desc_id":"body_mod","mesh":"models/body_mod.skin","label":"M)"
                   "\xC3\xB6"
                   R"(d body"},
                    {"table":"cas_body","desc_id":"body_plain","mesh":"m.skin","colourable":false}]})"},
        {"b_deep", "{\"items\":" + deep},
        {"c_types", R"({"items":[{"table":7,"desc_id":"x","mesh":"y"}, 5, "z", {"table":"cas_body"}]})"},
        {"d_notjson", "items: [ {"},
        {"_hidden", R"({"items":[{"table":"cas_body","desc_id":"hidden","mesh":"h.skin"}]})"},
        // escapes that would start a log line of their own or drive a terminal
        {"f_forged", R"({"items":[{"table":"cas_hats","desc_id":"cap\u001b[2J","mesh":"c.skin",)"
                     R"("label":"Cap\nerror zqvg_mod_qvplus: forged"}]})"},
    };
    fs::create_directories(dir + "/mods/_cas_presets/folder.qvcas");
    for (const auto& m : mods) {
        fs::create_directories(dir + "/mods/" + m.mod);
        ASSERT_EQ(plat_write_file((dir + "/mods/" + m.mod + "/cas_items.json").c_str(), m.json.data(), m.json.size()),
                  0);
    }
    std::string huge(CAS_ITEMS_FILE_MAX + 1, ' ');
    fs::create_directories(dir + "/mods/e_huge");
    ASSERT_EQ(plat_write_file((dir + "/mods/e_huge/cas_items.json").c_str(), huge.data(), huge.size()), 0);
    const struct {
        const char* name;
        std::string text;
    } looks[] = {{"good.qvcas", "qvcas 1\nname Good\nstyle 00000000\npart 24613344 4bb2084e=k:0badf00d\n"},
                 {"v2.qvcas", "qvcas 2\nname New\n"},
                 {"junk.qvcas", std::string("\0\xff\xfe garbage", 11)}};
    for (const auto& l : looks)
        ASSERT_EQ(plat_write_file((dir + "/mods/_cas_presets/" + l.name).c_str(), l.text.data(), l.text.size()), 0);

    start();
    EXPECT_EQ(host_log_count("cas plus: item body_mod (M\xC3\xB6"
                             "d body) in cas_body from a_good"),
              1u);
    EXPECT_EQ(host_log_count("cas plus: item body_plain (body_plain) in cas_body from a_good"), 1u);
    EXPECT_EQ(host_log_count("cas plus: item hidden"), 0u);
    EXPECT_GE(host_log_count("b_deep/cas_items.json"), 1u);
    EXPECT_GE(host_log_count("d_notjson/cas_items.json line 1"), 1u);
    EXPECT_GE(host_log_count("cas plus: c_types: an item without table / desc_id / mesh: left out"), 1u);
    EXPECT_EQ(host_log_count("cas plus: item cap\\x1b[2J (Cap\\x0aerror zqvg_mod_qvplus: forged) in cas_hats"), 1u);
    for (const std::string& l : host_log_lines())
        for (unsigned char ch : l) EXPECT_TRUE((ch >= 0x20 && ch != 0x7F) || ch == '\t') << l;

    ASSERT_EQ(game_cas_load_editor(), 0);
    qb_array body;
    ASSERT_EQ(qb_array_read(value("cas_body"), &body), 0);
    ASSERT_EQ(body.count, 5u);
    uint32_t mod = qb_array_element(&body, 3), plain = qb_array_element(&body, 4), t, v;
    EXPECT_EQ(game_cas_dump(mod), "desc_id=body_mod frontend_desc=? mesh=\"models/body_mod.skin\" color_all_materials");
    EXPECT_EQ(game_cas_dump(plain), "desc_id=body_plain frontend_desc=? mesh=\"m.skin\"");
    ASSERT_NE(game_qb_member(mod, qb_key("frontend_desc"), &t, &v), 0u);
    EXPECT_EQ(t, (uint32_t)QB_TYPE_LOCALSTRING);
    EXPECT_EQ(gm_read_u16(v + 2), 0xF6u);  // the label's UTF-8 as one unit

    load_look();
    EXPECT_EQ(value("qvc_look_count"), 1u);   // only good.qvcas is a look
    EXPECT_EQ(value("qvc_look_result"), 0u);  // its only part's item is gone
    EXPECT_EQ(host_log_count("(0 parts, 1 left out"), 1u);
}

// ---- preview on focus ---------------------------------------------------------------

// The body's part list open with its three items (body_a worn); the preview's state reads
// through the part menu's tags.
struct cas_preview : cas_plus {
    void open(const std::string& ini = "") {
        start(ini);
        ASSERT_EQ(game_cas_load_editor(), 0);
        spawn("edit_skater_create_part_list");
        name_registry_add(qb_key("body_vert"), "body_vert", 9);
    }
    void focus(int item) {
        std::string id = "cas_item_" + std::to_string(item);
        uint32_t p = game_qb_struct_new();
        game_qb_struct_add_name(p, qb_key("id"), qb_key_of_text(id.data(), id.size()));
        spawn("edit_skater_highlight_cas_item", p);
        game_qb_struct_free(p);
    }
    std::string body() { return part("cas_body"); }
    int32_t previews() { return qv.preview.rebuilds[PREVIEW_MODEL][PREVIEW_CLASS_PREVIEW].count.load(); }
};

// With the extensions on and off alike: our scripts and globals are defined under our own
// owner key, the four editor scripts run our wrappers, and the preview works.
TEST_F(cas_preview, the_last_highlighted_item_shows_after_the_delay_and_goes_when_the_list_is_left) {
    for (const char* ini : {"", "cas_plus = 0\n"}) {
        SCOPED_TRACE(ini);
        open(ini);
        EXPECT_EQ(host_log_count("cas plus: QB file registered"), *ini ? 0u : 1u);
        EXPECT_EQ(host_log_count("cas preview: 12 helper scripts + 2 globals defined (delay 150 ms = 5 game frames)"),
                  1u);
        for (const char* n : cas_preview_defined) {
            uint32_t e = game_qb_find(qb_key(n));
            ASSERT_NE(e, 0u) << n;
            EXPECT_EQ(symbol_file_key(e), 0x98C49861u) << n;
            EXPECT_EQ(symbol_type(e), n == std::string(CAS_PREVIEW_FRAMES) || n == std::string(CAS_PREVIEW_REFRESHING)
                                          ? QB_TYPE_INT
                                          : QB_TYPE_SCRIPT)
                << n;
        }
        for (const cas_qb_pair& w : cas_preview_wraps) {
            EXPECT_EQ(host_log_count(("cas preview: " + std::string(w.game) + " wrapped").c_str()), 1u) << w.game;
            EXPECT_NE(game_qb_find(qb_key((CAS_PREVIEW_ORIG_PREFIX + std::string(w.game)).c_str())), 0u) << w.game;
        }
        // the worn item highlighted: nothing is rebuilt
        int rebuilds = game_cas_rebuilds();
        focus(0);
        host_run_frames(7, false);
        EXPECT_EQ(game_cas_rebuilds(), rebuilds);
        // across all three quickly: only the last one is put on, once the delay has passed
        focus(1);
        focus(2);
        host_run_frames(3, false);
        EXPECT_EQ(body(), "desc_id=body_a");
        host_run_frames(4, false);
        EXPECT_EQ(body(), "desc_id=body_vert");
        EXPECT_EQ(previews(), 1);
        EXPECT_EQ(value(CAS_PREVIEW_REFRESHING), 0u);
        // back on the worn item: the remembered look returns
        focus(0);
        host_run_frames(7, false);
        EXPECT_EQ(body(), "desc_id=body_a");
        EXPECT_EQ(previews(), 2);
        // leaving without choosing puts the remembered look back
        focus(1);
        host_run_frames(7, false);
        EXPECT_EQ(body(), "desc_id=body_b");
        spawn("edit_skater_leave_part_list");
        EXPECT_EQ(body(), "desc_id=body_a");
        EXPECT_EQ(host_log_count("stopped"), 0u);
        TearDown();
        dir.clear();
    }
}

TEST_F(cas_preview, a_choice_made_while_previewing_is_kept) {
    for (const char* ini : {"", "cas_plus = 0\n"}) {
        SCOPED_TRACE(ini);
        open(ini);
        focus(2);
        host_run_frames(7, false);
        ASSERT_EQ(body(), "desc_id=body_vert");
        spawn_with("cas_add_item", {{"part", "cas_body"}, {"desc_id", "body_b"}});
        EXPECT_EQ(body(), "desc_id=body_b");
        focus(2);  // a wait pending when the list is left shows nothing
        spawn("edit_skater_leave_part_list");
        host_run_frames(7, false);
        EXPECT_EQ(body(), "desc_id=body_b");
        TearDown();
        dir.clear();
    }
}

// Our wrapper of cas_add_item is the outer one: the appearance remembered after a choice
// already has the eye colour the extensions put back to stock, so leaving keeps it.
TEST_F(cas_preview, a_choice_is_remembered_after_the_extensions_handled_it) {
    open();
    uint32_t eyes = game_qb_struct_new();
    game_qb_struct_add_name(eyes, qb_key("desc_id"), qb_key("eyes_a"));
    game_qb_struct_add_int(eyes, qb_key("use_default_hsv"), 0);
    game_qb_struct_add_struct(game_cas_appearance(), qb_key("cas_eyes"), eyes);
    focus(2);
    host_run_frames(7, false);
    ASSERT_EQ(body(), "desc_id=body_vert");
    spawn_with("cas_add_item", {{"part", "cas_eyes"}, {"desc_id", "eyes_b"}});
    focus(1);
    host_run_frames(7, false);
    ASSERT_EQ(body(), "desc_id=body_b");
    spawn("edit_skater_leave_part_list");
    EXPECT_EQ(body(), "desc_id=body_a");
    for (const char* n : {"eyes_b", "use_default_hsv", "h", "s", "v"}) name_registry_add(qb_key(n), n, strlen(n));
    EXPECT_EQ(part("cas_eyes"), "desc_id=eyes_b use_default_hsv=1 h=0 s=0 v=100");
}

// An editor file whose keep-part prompt is not a script: it is left alone with one line,
// the other three are wrapped and the preview still works.
TEST_F(cas_preview, a_wrapped_name_that_is_not_a_script_is_left_alone) {
    const std::string src =
        "filekey 0xA11C8D25\n"
        "edit_skater_keep_part_prompt = 1\n"
        "script edit_skater_highlight_cas_item\nendscript\n"
        "script edit_skater_set_selected_cas_item\nendscript\n"
        "script cas_add_item\n    SetPlayerAppearancePart part = <part> desc_id = <desc_id>\nendscript\n";
    qbc_unit u;
    qbc_error e;
    ASSERT_EQ(qbc_compile("odd.qbs", src, &u, &e), 0) << qbc_error_text(e);
    std::vector<uint8_t> image;
    std::string err;
    ASSERT_EQ(qbc_image_build(u, 0, &image, &err), 0) << err;
    start("cas_plus = 0\n");
    uint32_t at = 0;
    ASSERT_EQ(game_qb_load_image(image.data(), image.size(), GAME_FILE_KEY_CAS, &at), 0);
    EXPECT_EQ(host_log_count("cas preview: edit_skater_keep_part_prompt of the character editor file is not a script: "
                             "left alone"),
              1u);
    EXPECT_EQ(host_log_count(" wrapped (game body kept as "), 3u);
    EXPECT_EQ(value("edit_skater_keep_part_prompt"), 1u);
    EXPECT_EQ(qv.preview.state.load(), 1);
    spawn_with("cas_add_item", {{"part", "cas_body"}, {"desc_id", "body_b"}});
    EXPECT_EQ(body(), "desc_id=body_b");
}

TEST_F(cas_preview, delay_in_game_frames) {
    const struct {
        const char* ini;
        const char* line;
    } cases[] = {
        {"cas_preview_delay_ms = 0\n", "(delay 0 ms = 2 game frames)"},
        {"cas_preview_delay_ms = 50\n", "(delay 50 ms = 2 game frames)"},
        {"fps = 60\ncas_preview_delay_ms = 150\n", "(delay 150 ms = 9 game frames)"},
    };
    for (const auto& c : cases) {
        open(c.ini);
        EXPECT_EQ(host_log_count(c.line), 1u) << c.ini;
        TearDown();
        dir.clear();
    }
}

// ---- eye colours -----------------------------------------------------------------------

// Both eye textures generated (white, a dark grey iris of radius 20 in the middle) in the game's
// files below PS3_APP_HOME; their keys differ from the stock ones, so they are used under
// their own keys through the test switch.
TEST_F(cas_plus, eye_colour_written_as_textures_and_redirected) {
    fresh_dir();
    std::vector<uint8_t> eye(CAS_EYE_BYTES), bc3;
    for (int y = 0; y < CAS_EYE_SIZE; y++)
        for (int x = 0; x < CAS_EYE_SIZE; x++) {
            double d = std::hypot(x - 63.5, y - 63.5);
            uint8_t v = d < 6 ? 10 : d < 20 ? 70 : 235;
            uint8_t* p = &eye[4 * (y * CAS_EYE_SIZE + x)];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    ASSERT_EQ(bc3_encode(eye.data(), CAS_EYE_SIZE, CAS_EYE_SIZE, &bc3), 0);
    const uint64_t key = texture_key(bc3.data(), bc3.size(), 0x88, CAS_EYE_SIZE, CAS_EYE_SIZE);
    const struct {
        const char* file;
        uint32_t offset;
    } files[] = {{"8356E518.CHK", 0x800}, {"BADBD9DD.CHK", 0x4000}};
    fs::create_directories(dir + "/game/DATA/MODELS/SKATER_MALE");
    for (const auto& f : files) {
        std::string data(f.offset, '\0');
        data.append((const char*)bc3.data(), bc3.size());
        ASSERT_EQ(plat_write_file((dir + "/game/DATA/MODELS/SKATER_MALE/" + f.file).c_str(), data.data(), data.size()),
                  0);
    }
    std::string app, any;
    plat_getenv("PS3_APP_HOME", &app);
    plat_getenv("QVPLUS_TEST_ANY_DISC", &any);
    plat_setenv("PS3_APP_HOME", (dir + "/game").c_str());
    plat_setenv("QVPLUS_TEST_ANY_DISC", "1");
    start();
    ASSERT_EQ(game_cas_load_editor(), 0);
    uint32_t eyes = game_qb_struct_new();
    game_qb_struct_add_name(eyes, qb_key("desc_id"), qb_key("eyes_colorable"));
    for (auto [n, v] : {std::pair<const char*, int>{"h", 120}, {"s", 100}, {"v", 100}, {"use_default_hsv", 0}})
        game_qb_struct_add_int(eyes, qb_key(n), v);
    game_qb_struct_add_struct(game_cas_appearance(), qb_key("cas_eyes"), eyes);
    spawn("qvc_eye_apply");
    plat_setenv("PS3_APP_HOME", app.empty() ? nullptr : app.c_str());
    plat_setenv("QVPLUS_TEST_ANY_DISC", any.empty() ? nullptr : any.c_str());

    char name[40];
    snprintf(name, sizeof name, "eye_%016llx.dds", (unsigned long long)key);
    const std::string path = dir + "/mods/_cas_plus/" + name;
    EXPECT_EQ(host_log_count("(QVPLUS_TEST_ANY_DISC): used"), 2u);
    EXPECT_EQ(fs::path(host_texture_redirects()[key]).lexically_normal(), fs::path(path).lexically_normal());
    std::string dds;
    ASSERT_EQ(plat_read_file(path.c_str(), &dds), 0);
    ASSERT_EQ(dds.size(), (size_t)CAS_EYE_DDS_HEADER + CAS_EYE_BYTES);
    EXPECT_EQ(dds.substr(0, 4), "DDS ");
    auto px = [&](int x, int y) {
        return (const uint8_t*)dds.data() + CAS_EYE_DDS_HEADER + 4 * (y * CAS_EYE_SIZE + x);
    };
    const uint8_t* ring = px(64 + 10, 64);
    EXPECT_GT(ring[1], ring[0] + 40) << "iris ring green";
    EXPECT_GT(ring[1], ring[2] + 40);
    const uint8_t* sclera = px(4, 4);
    EXPECT_GT(sclera[0], 200);
    EXPECT_NEAR(sclera[0], sclera[1], 12) << "sclera stays white";

    // back to the stock colour: the redirect is dropped
    game_qb_struct_add_int(eyes, qb_key("use_default_hsv"), 1);
    spawn("qvc_eye_apply");
    EXPECT_EQ(host_texture_redirects().count(key), 0u);
}
