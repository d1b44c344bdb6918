// The character editor's QB file as the plug-in carries it: the embedded image is
// what qbc makes of the source, it disassembles back to the source's symbols, its
// tables hold what the editor needs, and its scripts run in the simulated QB
// machine against recording stand-ins of the game's calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cas_qb.h"
#include "game_cas.h"
#include "game_qb.h"
#include "gqb_internal.h"
#include "host.h"
#include "platform/platform.h"
#include "test_support.h"
#include "qb.h"
#include "qbc_lib.h"

namespace {

std::string source_text(const char* file = "cas_plus.qbs") {
    std::string text;
    plat_read_file(source_tree_path((std::string("qvplus/qb/") + file).c_str()).c_str(), &text);
    return text;
}

// A script body calls the name (a name token with its key).
bool body_calls(const std::vector<uint8_t>& b, const std::string& name) {
    uint32_t key = qb_key(name.c_str());
    for (size_t i = 0; i + 5 <= b.size(); i++)
        if (b[i] == 0x16 && (uint32_t)(b[i + 1] | b[i + 2] << 8 | b[i + 3] << 16 | (uint32_t)b[i + 4] << 24) == key)
            return true;
    return false;
}

// Compares hashed keys, not text. The returned pointer points into u.symbols, so it is good only
// while the unit lives and its symbol list is unchanged; an absent name gives nullptr.
const qbc_symbol* find(const qbc_unit& u, const char* name) {
    for (const qbc_symbol& s : u.symbols)
        if (s.key == qb_key(name)) return &s;
    return nullptr;
}

// Looks only at the direct items of v and takes the first match. To reach nested data, call it
// again on the value it returned.
const qbc_value* member(const qbc_value& v, const char* name) {
    for (const qbc_item& i : v.items)
        if (i.name == qb_key(name)) return &i.value;
    return nullptr;
}

// A missing member and one of another type both give -99999, a number none of the tables expects,
// so the comparison in the caller fails instead of a null pointer being read.
int int_member(const qbc_value& v, const char* name) {
    const qbc_value* m = member(v, name);
    return m && m->type == QB_TYPE_INT ? (int32_t)m->word : -99999;
}

// A 16-bit text's units as 8-bit text (the file's texts are ASCII).
std::string units_text(const qbc_value* v) {
    std::string s;
    // A null value gives an empty text, so the result of member() can be passed in unchecked and a
    // missing text shows up as a mismatch.
    if (v)
        for (uint16_t u : v->units) s += (char)u;
    return s;
}

qbc_unit embedded_unit(const uint8_t* image = cas_plus_image, size_t size = cas_plus_image_size) {
    qbc_unit u;
    std::string err;
    EXPECT_EQ(qbc_image_read(image, size, &u, &err), 0) << err;
    return u;
}

// The disassembly of the image names the source's root symbols in its order with its values.
void disassembles_to_the_source(const std::string& src, const qbc_unit& from_source, const uint8_t* image, size_t size);

}  // namespace

// The embedded bytes of both files are their sources compiled now; the disassembly names the
// same root symbols in the same order with the same values, and compiles to the same bytes.
TEST(cas_qb, embedded_images_are_the_sources_compiled) {
    const struct {
        const char* file;
        const uint8_t* image;
        size_t size;
        uint32_t file_key;
    } files[] = {{"cas_plus.qbs", cas_plus_image, cas_plus_image_size, cas_qb_file_key()},
                 {"cas_preview.qbs", cas_preview_image, cas_preview_image_size, cas_preview_owner_key()}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        std::string src = source_text(f.file);
        ASSERT_FALSE(src.empty()) << source_tree_path((std::string("qvplus/qb/") + f.file).c_str());
        qbc_unit from_source;
        qbc_error e;
        ASSERT_EQ(qbc_compile(f.file, src, &from_source, &e), 0) << qbc_error_text(e);
        EXPECT_EQ(from_source.file_key, f.file_key);
        std::vector<uint8_t> built;
        std::string err;
        ASSERT_EQ(qbc_image_build(from_source, 0, &built, &err), 0) << err;
        ASSERT_EQ(built.size(), f.size);
        EXPECT_EQ(memcmp(built.data(), f.image, built.size()), 0);
        disassembles_to_the_source(src, from_source, f.image, f.size);
    }
    EXPECT_EQ(cas_qb_file_key(), 0x855030AEu);
    EXPECT_EQ(cas_preview_owner_key(), 0x98C49861u);

    // Layout: size word, the fixed header bytes.
    const uint8_t fixed[20] = {0x1C, 0x08, 0x02, 0x04, 0x10, 0x04, 0x08, 0x0C, 0x0C, 0x08,
                               0x02, 0x04, 0x14, 0x02, 0x04, 0x0C, 0x10, 0x10, 0x0C, 0x00};
    EXPECT_EQ(cas_plus_image[0], 0);
    EXPECT_EQ((size_t)(cas_plus_image[4] << 24 | cas_plus_image[5] << 16 | cas_plus_image[6] << 8 | cas_plus_image[7]),
              cas_plus_image_size);
    EXPECT_EQ(memcmp(cas_plus_image + 8, fixed, 20), 0);
}

// Preview on focus: its image holds the helpers (scripts) and globals (integers) it defines
// and a wrapper of each editor script it wraps, which runs the game body by its second name.
TEST(cas_qb, preview_symbols) {
    qbc_unit u = embedded_unit(cas_preview_image, cas_preview_image_size);
    for (int i = 0; i < CAS_PREVIEW_HELPERS + CAS_PREVIEW_GLOBALS; i++) {
        const qbc_symbol* s = find(u, cas_preview_defined[i]);
        ASSERT_NE(s, nullptr) << cas_preview_defined[i];
        EXPECT_EQ(s->value.type, i < CAS_PREVIEW_HELPERS ? QB_TYPE_SCRIPT : QB_TYPE_INT) << cas_preview_defined[i];
    }
    for (const cas_qb_pair& w : cas_preview_wraps) {
        const qbc_symbol* s = find(u, w.ours);
        ASSERT_NE(s, nullptr) << w.ours;
        ASSERT_EQ(s->value.type, QB_TYPE_SCRIPT) << w.ours;
        EXPECT_TRUE(body_calls(s->value.body, CAS_PREVIEW_ORIG_PREFIX + std::string(w.game))) << w.ours;
    }
    EXPECT_EQ(u.symbols.size(), (size_t)(CAS_PREVIEW_HELPERS + CAS_PREVIEW_GLOBALS + CAS_PREVIEW_WRAPS));
    // the extensions' file no longer holds any of them
    qbc_unit plus = embedded_unit();
    for (const qbc_symbol& s : plus.symbols) EXPECT_EQ(qb_key_text(s.key).rfind("qvp_", 0), std::string::npos);
}

namespace {

void disassembles_to_the_source(const std::string& src, const qbc_unit& from_source, const uint8_t* image,
                                size_t size) {
    qbc_error e;
    std::string err;
    qbc_register_names(src);
    std::string text;
    ASSERT_EQ(qbc_disasm_image(image, size, &text, &err), 0) << err;
    qbc_unit from_disasm;
    ASSERT_EQ(qbc_compile("disasm.qbs", text, &from_disasm, &e), 0) << qbc_error_text(e);
    ASSERT_EQ(from_disasm.symbols.size(), from_source.symbols.size());
    for (size_t i = 0; i < from_source.symbols.size(); i++) {
        const qbc_symbol& a = from_source.symbols[i];
        const qbc_symbol& b = from_disasm.symbols[i];
        std::string name = qb_key_text(a.key);
        EXPECT_EQ(a.key, b.key) << i;
        EXPECT_EQ(a.value.type, b.value.type) << name;
        EXPECT_EQ(a.value.word, b.value.word) << name;
        EXPECT_EQ(a.value.body, b.value.body) << name;
        EXPECT_NE(text.find("\n" + std::string(a.value.type == QB_TYPE_SCRIPT ? "script " : "") + name),
                  std::string::npos)
            << name << " is not named in the disassembly";
    }
}

}  // namespace

// Every symbol the plug-in verifies at registration is in the file with the right type,
// the flags come first, and the replacements hold their values.
TEST(cas_qb, symbols_the_plugin_needs) {
    qbc_unit u = embedded_unit();
    ASSERT_GE(u.symbols.size(), 2u);
    EXPECT_EQ(u.symbols[0].key, qb_key(CAS_QB_ON));
    EXPECT_EQ(u.symbols[1].key, qb_key(CAS_QB_ITEMS_ALL));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(u.symbols[i].value.type, QB_TYPE_INT);
        EXPECT_EQ(u.symbols[i].value.word, 1u);
    }
    for (const cas_qb_pair& w : cas_qb_wraps) {
        const qbc_symbol* s = find(u, w.ours);
        ASSERT_NE(s, nullptr) << w.ours;
        EXPECT_EQ(s->value.type, QB_TYPE_SCRIPT) << w.ours;
        // The wrapper runs the game's body under its second name.
        EXPECT_TRUE(body_calls(s->value.body, CAS_QB_ORIG_PREFIX + std::string(w.game))) << w.ours;
    }
    struct {
        uint8_t type;
        uint32_t word;
    } replaced[CAS_QB_REPLACES] = {
        {QB_TYPE_FLOAT, 0x42C80000}, {QB_TYPE_FLOAT, 0x42C80000}, {QB_TYPE_INT, 3}, {QB_TYPE_INT, 2}, {QB_TYPE_INT, 2}};
    for (int i = 0; i < CAS_QB_REPLACES; i++) {
        const qbc_symbol* s = find(u, cas_qb_replaces[i].ours);
        ASSERT_NE(s, nullptr) << cas_qb_replaces[i].ours;
        EXPECT_EQ(s->value.type, replaced[i].type) << cas_qb_replaces[i].ours;
        EXPECT_EQ(s->value.word, replaced[i].word) << cas_qb_replaces[i].ours;
    }
    const size_t appended[CAS_QB_APPENDS] = {3, 3, 1, 12, 12};
    for (int i = 0; i < CAS_QB_APPENDS; i++) {
        const qbc_symbol* s = find(u, cas_qb_appends[i].ours);
        ASSERT_NE(s, nullptr) << cas_qb_appends[i].ours;
        EXPECT_EQ(s->value.type, QB_TYPE_ARRAY);
        EXPECT_EQ(s->value.elem_type, QB_TYPE_STRUCT);
        EXPECT_EQ(s->value.elems.size(), appended[i]) << cas_qb_appends[i].ours;
    }
    // Each colour menu entry names its text, part, the colour menu it opens, the modifier type
    // and its part_parent.
    for (const char* list : {"qvc_head_options", "qvc_torso_options", "qvc_leg_options"})
        for (const qbc_value& e : find(u, list)->value.elems) {
            for (const char* m : {"text", "part", "menu", "part_parent"})
                EXPECT_NE(member(e, m), nullptr) << list << " " << (member(e, "text") ? member(e, "text")->text : "");
            ASSERT_NE(member(e, "type"), nullptr) << list;
            EXPECT_EQ(member(e, "type")->word, qb_key("modifier")) << list;
        }
}

// The data tables: swatch colours agree with their h/s/v, limits per scaling group,
// pro bodies by sex, the lists of part names and the help rows.
TEST(cas_qb, data_tables) {
    qbc_unit u = embedded_unit();
    const struct {
        const char* name;
        size_t count;
    } swatches[] = {{"qvc_swatches", 24}, {"qvc_skin_swatches", 8}, {"qvc_eye_swatches", 11}};
    for (const auto& l : swatches) {
        const qbc_symbol* s = find(u, l.name);
        ASSERT_NE(s, nullptr) << l.name;
        ASSERT_EQ(s->value.elems.size(), l.count) << l.name;
        EXPECT_EQ(int_member(s->value.elems[0], "v"), 100) << l.name;  // every list starts with white
        for (const qbc_value& e : s->value.elems) {
            // Hue is in degrees, saturation and value are in percent and become fractions of 1
            // here.
            double h = int_member(e, "h"), sat = int_member(e, "s") / 100.0, val = int_member(e, "v") / 100.0;
            // The usual HSV to RGB conversion: c is the spread between the strongest and weakest
            // channel, x the middle channel before the offset, m the offset added to all three.
            // For h 24, s 62, v 38: c = 0.2356, hh = 0.4, x = 0.0942, m = 0.1444.
            double c = val * sat, hh = std::fmod(h, 360) / 60, x = c * (1 - std::fabs(std::fmod(hh, 2) - 1)),
                   m = val - c;
            double rgb[3];
            int sector = (int)hh;
            // One row for each 60 degree sector of hue. The fmod by 360 above turns a hue of 360
            // into 0, which keeps the index below 6.
            const double table[6][3] = {{c, x, 0}, {x, c, 0}, {0, c, x}, {0, x, c}, {x, 0, c}, {c, 0, x}};
            for (int k = 0; k < 3; k++) rgb[k] = table[sector][k] + m;
            const qbc_value* rgba = member(e, "rgba");
            ASSERT_NE(rgba, nullptr);
            ASSERT_EQ(rgba->elems.size(), 4u);
            // Channels run from 0 to 128, not 255, and round half up. The h 24, s 62, v 38 example
            // gives 0.38, 0.2386 and 0.1444, which become 49, 31 and 18.
            for (int k = 0; k < 3; k++)
                EXPECT_EQ((int)rgba->elems[k].word, (int)std::floor(rgb[k] * 128 + 0.5)) << l.name << " h " << h;
            EXPECT_EQ(rgba->elems[3].word, 128u);
        }
    }

    // Constraints: each group's limits, the same for both sexes, in the master list's order.
    const qbc_symbol* con = find(u, "qvc_scaling_constraints");
    const qbc_symbol* master = find(u, "qvc_master_scaling");
    ASSERT_TRUE(con && master);
    // Rows follow the order of the constraints table, since row i is compared with its element i.
    const struct {
        const char* group;
        int lo, hi;
    } limits[] = {{"qvc_bones_neck", 70, 150},  {"qvc_bones_arms", 75, 135},   {"qvc_bones_legs", 75, 135},
                  {"qvc_bones_feet", 80, 130},  {"qvc_bones_eyes", 70, 140},   {"qvc_bones_eyelids", 60, 150},
                  {"qvc_bones_brows", 60, 150}, {"qvc_bones_cheeks", 60, 150}, {"qvc_bones_lips", 60, 150},
                  {"qvc_bones_mouth", 70, 140}, {"qvc_bones_jaw", 70, 140},    {"qvc_bones_nose", 60, 150}};
    const size_t bones[] = {1, 12, 6, 4, 2, 4, 5, 4, 10, 1, 2, 1};  // master list order: ... nose, mouth, jaw
    for (size_t i = 0; i < 12; i++) {
        const qbc_value& c = con->value.elems[i];
        EXPECT_EQ(member(c, "part")->word, qb_key(limits[i].group));
        EXPECT_EQ(int_member(c, "male_min"), limits[i].lo) << limits[i].group;
        EXPECT_EQ(int_member(c, "female_min"), limits[i].lo) << limits[i].group;
        EXPECT_EQ(int_member(c, "male_max"), limits[i].hi) << limits[i].group;
        EXPECT_EQ(int_member(c, "female_max"), limits[i].hi) << limits[i].group;
        const qbc_value& m = master->value.elems[i];
        EXPECT_EQ(int_member(m, "bone_scaling"), 1);
        // find() takes a name, so the part's key is turned into text and hashed again. The group
        // comes from the master entry itself, so bones[i] follows the master list while limits[i]
        // follows the constraints list.
        const qbc_symbol* group = find(u, qb_key_text(member(m, "part")->word).c_str());
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->value.elems.size(), bones[i]) << qb_key_text(group->key);
        const qbc_symbol* cg = find(u, limits[i].group);
        ASSERT_NE(cg, nullptr) << limits[i].group;
    }

    const qbc_symbol* pros = find(u, "qvc_pro_bodies");
    ASSERT_NE(pros, nullptr);
    ASSERT_EQ(pros->value.elems.size(), 18u);
    int male = 0, female = 0;
    for (const qbc_value& p : pros->value.elems) {
        uint32_t sex = member(p, "sex")->word;
        // Each comparison adds 0 or 1. As 17 and 1 make up all 18 entries, the totals below also
        // prove that no entry has a third value for sex.
        male += sex == qb_key("male");
        female += sex == qb_key("female");
        EXPECT_EQ(member(p, "desc_id")->type, QB_TYPE_NAME);
        EXPECT_EQ(member(p, "text")->type, QB_TYPE_STRING);
    }
    EXPECT_EQ(male, 17);
    EXPECT_EQ(female, 1);

    const struct {
        const char* list;
        std::vector<std::string> texts;
    } texts[] = {
        {"qvc_skin_parts", {"Head", "Hands", "Scalp", "Bare_Torso", "Lower_Legs"}},
        {"qvc_pro_clear",
         {"Head", "Scalp", "Hair", "Hat_Hair", "Legs", "Lower_Legs", "Hands", "Bare_Torso", "Torso", "Socks", "Glasses",
          "Hat", "Accessory01", "Accessory02", "Accessory03"}},
    };
    // Compares whole vectors, so the order of the part names counts as well as their presence.
    for (const auto& t : texts) {
        const qbc_symbol* s = find(u, t.list);
        ASSERT_NE(s, nullptr);
        std::vector<std::string> got;
        for (const qbc_value& e : s->value.elems) got.push_back(e.text);
        EXPECT_EQ(got, t.texts) << t.list;
    }
    for (const char* helper : {"qvc_helper_color", "qvc_helper_swatch"}) {
        const qbc_symbol* s = find(u, helper);
        ASSERT_NE(s, nullptr);
        const qbc_value* rows = member(s->value, "helpers");
        ASSERT_NE(rows, nullptr);
        ASSERT_EQ(rows->elems.size(), 6u);
        // The second row is the one whose text must differ between the two helpers. The doubled
        // backslashes are C++ escapes; the stored text has single ones.
        EXPECT_EQ(units_text(member(rows->elems[1], "text")),
                  std::string(helper) == "qvc_helper_color" ? "\\b6/\\b5 ADJUST" : "\\b6/\\b5 SWATCH");
        EXPECT_EQ(member(rows->elems[3], "text")->type, QB_TYPE_LOCALSTRING);
    }
    const qbc_symbol* names = find(u, "qvc_look_names");
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->value.elems.size(), 1u);
    EXPECT_EQ(names->value.elems[0].type, QB_TYPE_LOCALSTRING);
    EXPECT_EQ(units_text(&names->value.elems[0]), "-");
}

// ---- the scripts in the simulated QB machine ---------------------------------------------

namespace {

// Global because the game functions are registered as plain function pointers and cannot reach the
// fixture. SetUp clears it, and a test that runs several scripts clears it between them when it
// wants only the newest calls.
std::vector<std::string> g_calls;
// Read by cf_profile on each call, so a test can change the skater's sex between two runs without
// a new setup.
int g_is_male = 1;

uint32_t params_of(const game_qb_cfunc_call* c) { return gm_read_u32(c->script + GAME_QB_INSTANCE_PARAMS); }

// Records "<name> <params>".
bool cf_record(const game_qb_cfunc_call* c, void* user) {
    // The user pointer is the recorder's own name, a string literal that outlives every call. The
    // single space after it is what calls() relies on to split the entry again.
    g_calls.push_back(std::string((const char*)user) + " " + game_cas_dump(c->params));
    return true;
}

// The fixed style_vert is what the STYLE BODY test depends on: it expects body_vert and shoes_vert
// in return.
bool cf_profile(const game_qb_cfunc_call* c, void*) {
    uint32_t p = params_of(c);
    game_qb_struct_add_int(p, qb_key("is_male"), g_is_male);
    game_qb_struct_add_name(p, qb_key("character_type"), qb_key("style_vert"));
    return true;
}

// Three different values, so a paste that mixed up two of the components would show.
bool cf_get_hsv(const game_qb_cfunc_call* c, void*) {
    uint32_t p = params_of(c);
    game_qb_struct_add_int(p, qb_key("h"), 10);
    game_qb_struct_add_int(p, qb_key("s"), 20);
    game_qb_struct_add_int(p, qb_key("v"), 30);
    return true;
}

// Answers "hidden" for every item, so an is_visible of 1 after the wrapper has run can only come
// from the wrapper itself.
bool cf_not_visible(const game_qb_cfunc_call* c, void*) {
    uint32_t p = params_of(c);
    game_qb_struct_add_int(p, qb_key("is_visible"), 0);
    game_qb_struct_add_int(p, qb_key("secret_color"), 0);
    return true;
}

// Gives each test a new host and QB machine with the embedded image loaded, so changes to the
// file's globals do not carry over from one test to the next.
struct cas_qb_run : ::testing::Test {
    void SetUp() override {
        host_options o;
        o.quiet = true;
        ASSERT_EQ(host_create(&o), HOST_OK);
        qb_init(host_table_new("cas_qb_test"));
        game_qb_options qo;
        qo.table_frame = 0;
        ASSERT_EQ(game_qb_install(&qo), 0);
        ASSERT_EQ(game_cas_install(), 0);  // Change, GetArraySize, GetArrayElement, FormatText, GotParam, ...
        uint32_t image;
        ASSERT_EQ(game_qb_load_image(cas_plus_image, cas_plus_image_size, cas_qb_file_key(), &image), 0);
        const struct {
            const char* name;
            game_qb_cfunc_fn fn;
        } fns[] = {{"GetSkaterProfileInfo", cf_profile},
                   {"colormenu_get_hsv", cf_get_hsv},
                   {"qvc_orig_cas_item_is_visible", cf_not_visible}};
        for (const auto& f : fns) ASSERT_EQ(game_qb_cfunc_register(f.name, f.fn, nullptr), 0);
        for (const char* rec : {"Record", "colormenu_set_hsv", "qvc_orig_add_cas_menu_item", "PrintStruct",
                                "SetPlayerAppearancePart", "PlaySound"})
            ASSERT_EQ(game_qb_cfunc_register(rec, cf_record, (void*)rec), 0);
        g_calls.clear();
        g_is_male = 1;
    }
    void TearDown() override {
        // The QB layer lets go of its table before the host that supplied it is shut down.
        qb_init(nullptr);
        host_shutdown();
    }
    // Runs QB source lines as the body of a fresh script.
    void run(const std::string& body) {
        // Static, so the script names t_1, t_2 and so on stay distinct across all calls, including
        // several in one test.
        static int n = 0;
        std::string name = "t_" + std::to_string(++n);
        qbc_unit u;
        qbc_error e;
        // A failed ASSERT leaves only this helper; the calling test carries on and will usually
        // report missing calls as well.
        ASSERT_EQ(qbc_compile("t.qbs", "script " + name + "\n" + body + "\nendscript\n", &u, &e), 0)
            << qbc_error_text(e);
        std::vector<uint8_t> b;
        std::string err;
        ASSERT_EQ(qbc_script_body(u, nullptr, &b, &err), 0) << err;
        ASSERT_EQ(game_qb_script_define(name.c_str(), b.data(), b.size()), 0);
        EXPECT_EQ(game_qb_spawn(qb_key(name.c_str()), 0, 0), 0u);
        // A script that is cut short need not show in the spawn result, so the log is checked too.
        EXPECT_EQ(host_log_count("stopped"), 0u);
    }
    // The calls of one recorder, in order.
    std::vector<std::string> calls(const char* who) {
        std::vector<std::string> out;
        // The compared prefix includes the space, so asking for "Record" would not also return
        // calls of a recorder whose name merely starts that way. The name and space are cut off,
        // leaving the dumped parameters.
        for (const std::string& c : g_calls)
            if (c.compare(0, strlen(who) + 1, std::string(who) + " ") == 0) out.push_back(c.substr(strlen(who) + 1));
        return out;
    }
    // Reads the value word 12 bytes into the symbol's record, which suits integer globals.
    int32_t global(const char* name) { return (int32_t)gm_read_u32(game_qb_find(qb_key(name)) + 12); }
};

}  // namespace

// Stepping left from the start goes to the last swatch, right from the last to the first;
// the eye and head parts have lists of their own.
TEST_F(cas_qb_run, swatch_steps_wrap_around) {
    run(" qvc_swatch_step part = cas_body dir = -1");
    EXPECT_EQ(global("qvc_swatch_index"), 23);
    run(" qvc_swatch_step part = cas_body dir = 1");
    EXPECT_EQ(global("qvc_swatch_index"), 0);
    run(" qvc_swatch_step part = cas_body dir = 1");
    EXPECT_EQ(global("qvc_swatch_index"), 1);
    // All parts share one qvc_swatch_index; only the list it steps through depends on the part. It
    // stands at 1 here, so the eyes step goes to 0 of 11, and the next step wraps to 7 of 8.
    run(" qvc_swatch_step part = cas_eyes dir = -1\n qvc_swatch_step part = #4ec72327 dir = -1");
    EXPECT_EQ(calls("colormenu_set_hsv"),
              (std::vector<std::string>{"part=cas_body h=24 s=62 v=38 use_default_hsv=0",
                                        "part=cas_body h=0 s=0 v=100 use_default_hsv=0",
                                        "part=cas_body h=0 s=0 v=72 use_default_hsv=0",
                                        "part=cas_eyes h=0 s=0 v=100 use_default_hsv=0",       // 1 -> 0 of 11
                                        "part=#4ec72327 h=18 s=40 v=32 use_default_hsv=0"}));  // 0 -> 7 of 8
}

TEST_F(cas_qb_run, paste_before_copy_does_nothing) {
    run(" qvc_color_paste part = cas_body");
    EXPECT_TRUE(calls("colormenu_set_hsv").empty());
    // The copied colour is the 10, 20, 30 from cf_get_hsv. Copying from one part and pasting to
    // another shows that the target comes from the paste call, not from the clipboard.
    run(" qvc_color_copy part = cas_body\n qvc_color_paste part = cas_shoes");
    EXPECT_EQ(global("qvc_clip_valid"), 1);
    EXPECT_EQ(calls("colormenu_set_hsv"),
              (std::vector<std::string>{"part=cas_shoes h=10 s=20 v=30 use_default_hsv=0"}));
}

// With all items every hidden item shows but none and head_mascot; with stock none does.
TEST_F(cas_qb_run, hidden_items_by_cas_items) {
    // The three lookups run in one script and record after each, so the results appear in the
    // order hat_x, none, head_mascot.
    const char* body = " qvc_w_cas_item_is_visible desc_id = hat_x\n Record v = <is_visible>\n"
                       " qvc_w_cas_item_is_visible desc_id = none\n Record v = <is_visible>\n"
                       " qvc_w_cas_item_is_visible desc_id = head_mascot\n Record v = <is_visible>";
    run(body);
    EXPECT_EQ(calls("Record"), (std::vector<std::string>{"v=1", "v=0", "v=0"}));
    g_calls.clear();
    // The flag is changed in the running machine with no reload, so the wrapper has to read it on
    // each call.
    run(" Change qvc_items_all = 0");
    run(body);
    EXPECT_EQ(calls("Record"), (std::vector<std::string>{"v=0", "v=0", "v=0"}));
}

// A female skater's list holds the one female body, a male's the other 17.
TEST_F(cas_qb_run, pro_bodies_by_sex) {
    for (int male : {1, 0}) {
        g_is_male = male;
        g_calls.clear();
        run(" qvc_pro_list");
        std::vector<std::string> rows = calls("qvc_orig_add_cas_menu_item");
        // Besides guarding front() and back(), this keeps the unsigned rows.size() - 2 below from
        // wrapping around.
        ASSERT_GE(rows.size(), 2u);
        EXPECT_EQ(rows.front().rfind("text=\"STYLE BODY\"", 0), 0u) << rows.front();
        EXPECT_EQ(rows.back().rfind("text=\"DONE\"", 0), 0u) << rows.back();
        // The two rows taken off are STYLE BODY and DONE; the rest are the bodies that passed the
        // filter.
        EXPECT_EQ(rows.size() - 2, male ? 17u : 1u);
        if (!male) {
            // The lone female row still carries number 13, so the id does not count rows of the
            // filtered list.
            EXPECT_NE(rows[1].find("id=qvc_pro_item_13"), std::string::npos) << rows[1];
        }
    }
}

// STYLE BODY puts on the preset of the skater's character type.
TEST_F(cas_qb_run, style_body_takes_the_character_type_preset) {
    // Registered only here, as no other test looks at what is written to the profile.
    ASSERT_EQ(game_qb_cfunc_register("SetSkaterProfileInfo", cf_record, (void*)"SetSkaterProfileInfo"), 0);
    run(" qvc_pro_style_body");
    EXPECT_EQ(calls("SetSkaterProfileInfo"),
              (std::vector<std::string>{"appearance={cas_body={desc_id=body_vert} cas_shoes={desc_id=shoes_vert}}"}));
}

// The eye colour request: stock without a stored colour.
TEST_F(cas_qb_run, eye_apply_sends_the_stored_colour) {
    run(" qvc_eye_apply");
    // The request leaves the script as the arguments of PrintStruct, which is why that call has a
    // recorder. With nothing stored, use_default_hsv is 1 and the colour sent along is plain
    // white.
    EXPECT_EQ(calls("PrintStruct"), (std::vector<std::string>{"qvc_cmd=qvc_eye h=0 s=0 v=100 use_default_hsv=1"}));
}
