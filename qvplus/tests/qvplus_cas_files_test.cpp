// The character editor's PC-side files: saved looks (text, names, labels,
// folder scans) and mod item files (cas_items.json), on real files in a
// temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "test_support.h"
#include "cas_files.h"
#include "qb.h"

namespace fs = std::filesystem;

namespace {

class cas_files_test : public ::testing::Test {
protected:
    scoped_temp_dir tmp{"qvplus_cas"};
    std::string dir = tmp.path;
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }
    void put(const std::string& rel, const std::string& text) {
        std::string path = plat_join(dir, rel);
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_EQ(plat_write_file(path.c_str(), text.data(), text.size()), 0);
    }
};

// Four entries, chosen so that writing drops some: the body loses the member with name 0 and the
// one of form 's', and bad_top goes entirely because of its form 'x'. That leaves three entries,
// the first with three members.
cas_look sample_look() {
    cas_look look;
    look.name = "Ana";
    look.style = 0xCC424795;
    // Members are name, form, value, and the value is raw 32 bits whatever the form: 0x3F800000 is
    // the float 1.0, and -7 is held as 0xFFFFFFF9.
    cas_look_entry body{0x24613344,
                        true,
                        {},
                        {{0x4BB2084E, 'k', 0x1234ABCD},
                         {0x7323E97C, 'f', 0x3F800000},
                         {0x0424D9EA, 'i', (uint32_t)-7},
                         {0, 'k', 1},
                         {0x9D2D8850, 's', 2}}};
    cas_look_entry top{0x105D9608, false, {0x105D9608, 'k', 0xAA721F56}, {}};
    cas_look_entry bad_top{0x11111111, false, {0x11111111, 'x', 5}, {}};
    cas_look_entry empty_part{0x92ECF00B, true, {}, {}};
    look.entries = {body, top, bad_top, empty_part};
    return look;
}

}  // namespace

// The text a look is saved as, and the same look read back: members without a name or
// of another form are left out, values keep their form (negative integers included).
TEST_F(cas_files_test, look_text_writes_and_reads_back) {
    // Lines end in CRLF. Names and the k and f values are eight lower-case hex digits, while i
    // values are signed decimal. A part without members still gets its line.
    const char* expected = "qvcas 1\r\nname Ana\r\nstyle cc424795\r\n"
                           "part 24613344 4bb2084e=k:1234abcd 7323e97c=f:3f800000 0424d9ea=i:-7\r\n"
                           "top 105d9608 k:aa721f56\r\n"
                           "part 92ecf00b\r\n";
    EXPECT_EQ(cas_look_text(sample_look()), expected);

    std::string path = plat_join(dir, "Ana-20240131-235959.qvcas");
    // The same text must come out through a file, with no .tmp file left beside it once the write
    // has returned 0.
    ASSERT_EQ(cas_look_write(path.c_str(), sample_look()), 0);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    std::string text;
    ASSERT_EQ(plat_read_file(path.c_str(), &text), 0);
    EXPECT_EQ(text, expected);

    cas_look back;
    ASSERT_EQ(cas_look_parse(text.data(), text.size(), false, &back), 0);
    EXPECT_EQ(back.name, "Ana");
    EXPECT_EQ(back.style, 0xCC424795u);
    ASSERT_EQ(back.entries.size(), 3u);
    ASSERT_EQ(back.entries[0].members.size(), 3u);
    EXPECT_EQ(back.entries[0].members[2].value, (uint32_t)-7);
    EXPECT_EQ(back.entries[0].members[1].form, 'f');
    EXPECT_FALSE(back.entries[1].part);
    EXPECT_EQ(back.entries[1].top.value, 0xAA721F56u);
    EXPECT_TRUE(back.entries[2].part);
    // Writing the parsed look gives the same text again, so what the first write left out is the
    // only loss in a round trip.
    EXPECT_EQ(cas_look_text(back), expected);

    // A look with no name is saved as Skater.
    cas_look unnamed;
    EXPECT_EQ(cas_look_text(unnamed), "qvcas 1\r\nname Skater\r\nstyle 00000000\r\n");
}

// Reading: only "qvcas 1" files are looks; LF endings, stray lines, bad tokens and very
// long part lines; a header read stops at the first part.
TEST_F(cas_files_test, look_parse_edge_cases) {
    cas_look l;
    // The first line must match exactly: another version, an empty file, upper case and a missing
    // version number are each refused with -1.
    for (const char* not_look : {"qvcas 2\r\nname A\r\n", "", "QVCAS 1\n", "qvcas\n"})
        EXPECT_EQ(cas_look_parse(not_look, strlen(not_look), false, &l), -1) << not_look;

    // Of the first part's tokens only 1=k:2 and 6=i:-3 survive: "junk" has no value, q is no known
    // form, x is no number and 99999999999 does not fit 32 bits. A bad token costs only itself,
    // but a top line with the unknown form z is dropped whole.
    std::string text = "qvcas 1\nstyle 0000002a\nhello\npart 0000000a 1=k:2 junk 3=q:4 4=i:x 5=i:99999999999 6=i:-3\n"
                       "top 0000000b i:12\ntop 0000000c z:1\nname Late\n";
    // Builds a part line of 1229 characters: 13 for the start and 19 for each of the 64 members.
    // The value is the lowest 32-bit integer, which must come back as 0x80000000.
    std::string line = "part 0000000d";
    for (int i = 1; i <= 64; i++) line += " " + std::to_string(1000 + i) + "=i:-2147483648";
    text += line + "\r\n";
    ASSERT_EQ(cas_look_parse(text.data(), text.size(), false, &l), 0);
    // Style is read as hex, so 2a is 42.
    EXPECT_EQ(l.style, 42u);
    EXPECT_EQ(l.name, "Late");
    ASSERT_EQ(l.entries.size(), 3u);
    ASSERT_EQ(l.entries[0].members.size(), 2u);
    EXPECT_EQ(l.entries[0].members[1].name, 6u);
    EXPECT_EQ(l.entries[0].members[1].value, (uint32_t)-3);
    EXPECT_EQ(l.entries[1].top.value, 12u);
    EXPECT_EQ(l.entries[2].members.size(), 64u);
    EXPECT_EQ(l.entries[2].members[63].value, 0x80000000u);

    // The third argument asks for the header only. l still holds the three entries of the full
    // read, so the empty list also shows that a parse resets its output.
    ASSERT_EQ(cas_look_parse(text.data(), text.size(), true, &l), 0);
    EXPECT_TRUE(l.entries.empty());
    EXPECT_FALSE(l.has_name);  // the name line comes after the first part
}

// Checks the two forms of a skater's name: UTF-8 for the name line, which keeps every character
// here, and a plain ASCII stem for the file name. In the stem a space becomes '_', other
// characters outside letters, digits, '-' and '_' are dropped, the length stops at 36, and
// "skater" stands in when nothing is left.
TEST(cas_files, name_line_and_file_stem) {
    struct {
        std::u16string name;
        const char* utf8;
        const char* stem;
    } cases[] = {
        {u"Tony Ha-wk_2!", "Tony Ha-wk_2!", "Tony_Ha-wk_2"},
        {u"\u00e9\u2605\u2605", "\xc3\xa9\xe2\x98\x85\xe2\x98\x85", "skater"},
        {u"", "", "skater"},
        {u"abcdefghijklmnopqrstuvwxyz0123456789XYZ", "abcdefghijklmnopqrstuvwxyz0123456789XYZ",
         "abcdefghijklmnopqrstuvwxyz0123456789"},
    };
    for (const auto& c : cases) {
        // Both functions take UTF-16 units and a count of units, not bytes.
        const uint16_t* u = (const uint16_t*)c.name.data();
        EXPECT_EQ(cas_look_name_utf8(u, c.name.size()), c.utf8);
        EXPECT_EQ(cas_look_stem(u, c.name.size()), c.stem);
    }
    // 63 units at most, and none once 156 bytes are written.
    std::u16string wide(70, u'\u2605');
    // U+2605 takes three bytes in UTF-8, so the byte limit acts first: 52 characters make 156
    // bytes, well before 63 units.
    EXPECT_EQ(cas_look_name_utf8((const uint16_t*)wide.data(), wide.size()).size(), 156u);
    std::u16string ascii(70, u'a');
    // At one byte per character the unit limit acts first and cuts 70 to 63.
    EXPECT_EQ(cas_look_name_utf8((const uint16_t*)ascii.data(), ascii.size()).size(), 63u);

    plat_time t{2024, 1, 31, 23, 59, 59, 0};
    EXPECT_EQ(cas_look_file_name("", "Blue", t), "Blue-20240131-235959.qvcas");
}

// A label is the name line plus the date and time from the file name, without the seconds. With a
// date but no name line it says Skater; with neither it is the whole file name, extension
// included.
TEST(cas_files, menu_labels) {
    struct {
        const char* file;
        const char* name;  // NULL: no name line
        const char* label;
    } cases[] = {
        {"Blue-20240131-235959.qvcas", "Blue", "Blue  2024-01-31 23:59"},
        {"Blue-20240131-235959.qvcas", nullptr, "Skater  2024-01-31 23:59"},
        {"my look.QVCAS", nullptr, "my look.QVCAS"},
        {"my look.qvcas", "Ana", "Ana"},
        {"x20240131-235959.qvcas", nullptr, "x20240131-235959.qvcas"},  // 16 characters: no date
    };
    for (const auto& c : cases) {
        cas_look h;
        h.has_name = c.name != nullptr;
        if (c.name) h.name = c.name;
        EXPECT_EQ(cas_look_label(c.file, h), c.label) << c.file;
    }
    cas_look h;
    h.has_name = true;
    h.name = std::string(200, 'n');
    // Long names are cut so that the label has at most 127 bytes.
    EXPECT_EQ(cas_look_label("a.qvcas", h).size(), 127u);
}

// A scan takes look files of the asked style (or of none) in directory order, at most 64.
TEST_F(cas_files_test, scan_filters_and_stops_at_64) {
    // Only a, b and c can be listed: d has the wrong version, e the wrong extension, and f.qvcas
    // is a folder. The extension is matched in either case, and b's style 0 fits any style asked
    // for.
    put("a.qvcas", "qvcas 1\r\nname A\r\nstyle 00000001\r\n");
    put("b.QVCAS", "qvcas 1\r\nname B\r\nstyle 00000000\r\n");
    put("c.qvcas", "qvcas 1\r\nname C\r\nstyle 00000002\r\n");
    put("d.qvcas", "qvcas 2\r\nname D\r\n");
    put("e.txt", "qvcas 1\r\nname E\r\n");
    put("f.qvcas/inner", "");
    std::vector<cas_look_item> list;
    cas_looks_scan(dir, 1, &list);
    std::vector<std::string> labels;
    for (const auto& i : list) labels.push_back(i.label);
    // Directory order differs between file systems, so the labels are sorted before comparing.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"A", "B"}));
    list.clear();
    cas_looks_scan(dir, 0, &list);
    // Asking for style 0 filters nothing by style, so C joins A and B.
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(plat_dirname(list[0].path), dir);

    // The first line alone is enough for a file to count as a look.
    for (int i = 0; i < 70; i++) put("many/" + std::to_string(i) + ".qvcas", "qvcas 1\r\n");
    list.clear();
    cas_looks_scan(plat_join(dir, "many"), 0, &list);
    EXPECT_EQ(list.size(), 64u);
    // A scan adds to the list it is given, hence the clear() calls above. Had it started afresh,
    // this one would leave 3 entries, not 64.
    cas_looks_scan(dir, 0, &list);  // already full
    EXPECT_EQ(list.size(), 64u);
    cas_looks_scan(plat_join(dir, "missing"), 0, &list);
}

namespace {

// added is checked against both the return value and the stored count; note needs to be only a
// part of a note's text.
struct items_case {
    const char* name;
    std::string json;
    int added;
    const char* note;  // a level-1 note that must appear (NULL: none at all)
};

// Joins n copies with commas and none at either end, as a JSON array needs: "{}" three times gives
// {},{},{}.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += (i ? "," : "") + s;
    return out;
}

// The smallest item that is accepted: the three required texts, without a label. Cases repeat it
// unchanged, as equal items are not merged.
const std::string k_item = R"({"table":"cas_hat","desc_id":"hat_x","mesh":"m.skin"})";

}  // namespace

// Good, bad and hostile cas_items.json texts: how many items each adds and what it notes.
TEST(cas_files, items_files_good_bad_and_hostile) {
    const items_case cases[] = {
        {"two items", "{\"items\":[" + k_item + ",\n" + k_item + "]}", 2, nullptr},
        {"bad json names the line, the items before it kept", "{\n\"items\": [\n" + k_item + ",\n{\"table\": tru}\n]}",
         1,
         "cas plus: modA/cas_items.json line 4: unexpected character: the file ends there, the items before it kept"},
        {"unterminated string after two items", "{\"items\":[" + k_item + "," + k_item + ",\n{\"table\":\"cas_hat", 2,
         "cas plus: modA/cas_items.json line 2: unterminated string: the file ends there"},
        {"broken in the first item", "{\"items\":[{\"table\":\"cas_hat\",\"desc_id\" \"x\"}]}", 0,
         "line 1: expected ':': no items read from it"},
        {"trailing text after the items", "{\"items\":[" + k_item + "]} x", 1, "line 1: trailing characters"},
        {"no items array", R"({"things":[]})", 0, "cas plus: modA/cas_items.json has no \"items\" array"},
        {"items not an array", R"({"items":{"table":"a"}})", 0, "has no \"items\" array"},
        {"root an array", "[" + k_item + "]", 0, "has no \"items\" array"},
        {"wrong types",
         R"({"items":[{"table":1,"desc_id":"d","mesh":"m"},{"table":"t","desc_id":["d"],"mesh":"m"},)"
         R"({"table":"t","desc_id":"d","mesh":true},"text",[],{"table":"t","desc_id":"d","mesh":""}, )" +
             k_item + "]}",
         1, "cas plus: modA: an item without table / desc_id / mesh: left out"},
        {"deep nesting", "{\"items\":[" + std::string(100, '[') + std::string(100, ']') + "]}", 0, "nested too deep"},
        {"nested values ignored", R"({"items":[{"x":{"a":[1,{"b":2}]},"table":"t","desc_id":"d","mesh":"m"}]})", 1,
         nullptr},
        {"more than 256", "{\"items\":[" + repeat(k_item, 300) + "]}", 256, nullptr},
        {"many bad ones noted briefly", "{\"items\":[" + repeat("{}", 5000) + "]}", 0,
         "cas plus: modA: 4990 more items without table / desc_id / mesh: left out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* items = new cas_mod_items{};
        std::vector<cas_note> notes;
        EXPECT_EQ(cas_items_parse("modA", c.json.data(), c.json.size(), items, &notes), c.added) << c.name;
        EXPECT_EQ(items->count, c.added) << c.name;
        int warnings = 0;
        bool found = !c.note;
        for (const auto& n : notes) {
            if (n.level != 1) continue;
            warnings++;
            if (c.note && n.text.find(c.note) != std::string::npos) found = true;
        }
        EXPECT_TRUE(found) << c.name;
        if (!c.note) {
            EXPECT_EQ(warnings, 0) << c.name;
        }
        EXPECT_LE(warnings, 11) << c.name;
        delete items;
    }
}

// Checks how each JSON field lands in the record, with texts longer than the limits: mesh is cut
// to 159 characters, label to 63 and table to 95.
TEST(cas_files, item_record_fields) {
    std::string json = R"({"items":[
        {"table":"cas_hat","desc_id":"hat_x","mesh":"models/hat.skin","label":"Red Hat","colourable":false},
        {"table":"cas_hat","desc_id":"hat_y","mesh":")" +
                       std::string(200, 'm') + R"(","colourable":"no"},
        {"table":")" + std::string(120, 't') +
                       R"(","desc_id":"d","mesh":"m","label":")" + std::string(80, 'l') + R"("}
    ]})";
    auto* items = new cas_mod_items{};
    std::vector<cas_note> notes;
    ASSERT_EQ(cas_items_parse("m", json.data(), json.size(), items, &notes), 3);
    const cas_mod_item& a = items->item[0];
    EXPECT_EQ(a.list_key, qb_key("cas_hat"));
    EXPECT_EQ(a.desc_key, qb_key("hat_x"));
    EXPECT_STREQ(a.label, "Red Hat");
    EXPECT_STREQ(a.mesh, "models/hat.skin");
    EXPECT_EQ(a.colourable, 0u);
    EXPECT_EQ(a.guest, 0u);
    EXPECT_STREQ(items->item[1].label, "hat_y");  // label defaults to desc_id
    EXPECT_EQ(strlen(items->item[1].mesh), 159u);
    EXPECT_EQ(items->item[1].colourable, 1u);  // only false turns it off
    // The table name is cut before its key is made, so a name over 95 characters gets the key of
    // its first 95.
    EXPECT_EQ(items->item[2].list_key, qb_key(std::string(95, 't').c_str()));
    EXPECT_EQ(strlen(items->item[2].label), 63u);
    ASSERT_FALSE(notes.empty());
    // Accepted items are noted too, at level 2, which keeps them out of the level-1 count in the
    // test above.
    EXPECT_EQ(notes[0].level, 2);
    EXPECT_EQ(notes[0].text, "cas plus: item hat_x (Red Hat) in cas_hat from m");
    delete items;
}

// Keys are made of the file's texts with \uXXXX as '?', \n and \t as themselves and any
// other escaped character as itself; the label is the decoded UTF-8.
TEST(cas_files, item_keys_read_escapes_as_stored_looks_do) {
    const struct {
        const char* json_text;  // desc_id as written in the file
        std::string key_text;
        const char* label;
    } cases[] = {
        {R"(caf\u00e9)", "caf?", "caf\xC3\xA9"},
        {R"(a\"b\\c\/d)", "a\"b\\c/d", "a\"b\\c/d"},
        {R"(x\ty\nz)", "x\ty\nz", "x\ty\nz"},
        {R"(r\rb\b)", "rrbb", "r\rb\b"},
        {R"(\ud83d\ude00.)", "??.", "\xF0\x9F\x98\x80."},
    };
    for (const auto& c : cases) {
        std::string json =
            std::string(R"({"items":[{"table":"cas_hat\u00e9","mesh":"m","desc_id":")") + c.json_text + R"("}]})";
        auto* items = new cas_mod_items{};
        std::vector<cas_note> notes;
        ASSERT_EQ(cas_items_parse("m", json.data(), json.size(), items, &notes), 1) << c.json_text;
        EXPECT_EQ(items->item[0].desc_key, qb_key(c.key_text.data(), c.key_text.size())) << c.json_text;
        EXPECT_EQ(items->item[0].list_key, qb_key("cas_hat?")) << c.json_text;
        EXPECT_STREQ(items->item[0].label, c.label) << c.json_text;
        delete items;
    }
}

// Mod folders: '.' and '_' folders are never read, the others in case-blind name order;
// a broken file leaves the other mods' items.
TEST_F(cas_files_test, items_from_mod_folders) {
    auto one = [](const char* desc) {
        return std::string(R"({"items":[{"table":"cas_hat","desc_id":")") + desc + R"(","mesh":"m"}]})";
    };
    // Written with beta before Alpha, so creation order would not pass. Only Alpha, beta and zeta
    // add an item: gamma's file has another name, and the empty and broken files yield none.
    put("beta/cas_items.json", one("b"));
    put("Alpha/cas_items.json", one("a"));
    put("_hidden/cas_items.json", one("h"));
    put(".dot/cas_items.json", one("d"));
    put("broken/cas_items.json", "{\"items\":[");
    put("empty/cas_items.json", "");
    put("gamma/other.json", one("g"));
    put("zeta/cas_items.json", one("z"));
    auto* items = new cas_mod_items{};
    std::vector<cas_note> notes;
    cas_items_load_dir(dir, items, &notes);
    ASSERT_EQ(items->count, 3);
    EXPECT_EQ(items->item[0].desc_key, qb_key("a"));
    EXPECT_EQ(items->item[1].desc_key, qb_key("b"));
    EXPECT_EQ(items->item[2].desc_key, qb_key("z"));
    bool broken_noted = false;
    for (const auto& n : notes) broken_noted |= n.text.find("broken/cas_items.json line 1") != std::string::npos;
    EXPECT_TRUE(broken_noted);
    // A missing folder adds nothing, and the three items already loaded stay.
    cas_items_load_dir(plat_join(dir, "missing"), items, &notes);
    EXPECT_EQ(items->count, 3);
    delete items;
}
