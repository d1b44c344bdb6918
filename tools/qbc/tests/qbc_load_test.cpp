// qbc_load_test.cpp - a compiled file image copied into the reference host's guest
// memory, relocated and inserted the way the game's loader does: every root symbol
// is found and its values read back through the shared QB helpers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "host.h"
#include "qb.h"
#include "qbc_lib.h"

namespace {

// Compiles a short source, puts its image into guest memory and reads the values back through
// symbol lookup. The order matters: the host comes up first, then the QB helpers, then an empty
// bucket table whose address is published in a fixed guest word. Only then is the image copied,
// relocated in place and linked record by record into the buckets. The lookups at the end follow
// those links, so an error in any earlier step shows up as a missing symbol or a wrong value.
const char source[] =
    "filekey 0x855030AE\n"
    "qvc_on = 1\n"
    "qvc_max = 100.0\n"
    "qvc_title = \"LOAD LOOK\"\n"
    "qvc_wide = w\"Eye\"\n"
    "qvc_one = [cas_body]\n"
    "qvc_swatches = [{h = 0 s = 0 v = 100 rgba = [128 128 128 128]} {h = 350 s = 80 v = 52 rgba = [1 2 3 128]}]\n"
    "qvc_help = {text = l\"\\b1 COPY\" scale = 0.9 color_all_materials pos = (1.0, 2.0, 3.0)}\n"
    "script qvc_run a = 1\n    Foo <...>\nendscript\n";

TEST(QbcLoad, EveryRootSymbolFoundAfterLoading) {
    host_options o;
    o.quiet = true;
    ASSERT_EQ(host_create(&o), HOST_OK);
    qb_init(host_table_new("qbcload"));

    uint32_t table = gm_alloc(QB_SYMBOL_BUCKETS * 4, 16);
    // A zero head marks an empty bucket, so the table is cleared before the first insert.
    // Otherwise the first record in a bucket would link on to whatever the memory held.
    std::vector<uint8_t> zero(QB_SYMBOL_BUCKETS * 4, 0);
    gm_write_bytes(table, zero.data(), (uint32_t)zero.size());
    gm_write_u32(QB_SYMBOL_TABLE_WORD, table);

    qbc_unit u;
    qbc_error e;
    ASSERT_EQ(qbc_compile("load.qbs", source, &u, &e), 0) << qbc_error_text(e);
    std::vector<uint8_t> img;
    std::string err;
    // The 0 means the caller gives no file key; the source's filekey line supplies 0x855030AE,
    // which is checked in each record below.
    ASSERT_EQ(qbc_image_build(u, 0, &img, &err), 0) << err;

    // The loader's work: copy, turn offsets into addresses, insert each record.
    uint32_t base = gm_alloc((uint32_t)img.size(), 16);
    gm_write_bytes(base, img.data(), (uint32_t)img.size());
    // Relocation works on the guest copy itself through this host pointer, adding base to the
    // offsets so that they become guest addresses.
    uint8_t* raw = (uint8_t*)gm_ptr(base, (uint32_t)img.size());
    ASSERT_TRUE(raw);
    std::vector<uint32_t> records;
    ASSERT_EQ(qb_image_relocate(raw, img.size(), base, &records), 0);
    ASSERT_EQ(records.size(), u.symbols.size());
    for (uint32_t r : records) {
        uint32_t entry = base + r;
        // The mask takes the low bits of the record's key, which gives a bucket number only while
        // QB_SYMBOL_BUCKETS is a power of two.
        uint32_t bucket = table + 4 * (gm_read_u32(entry + 4) & (QB_SYMBOL_BUCKETS - 1));
        // The old head goes into the record's next word at +16 before the bucket is overwritten;
        // the other way round, the rest of the chain would be lost.
        gm_write_u32(entry + 16, gm_read_u32(bucket));
        gm_write_u32(bucket, entry);
    }

    for (const qbc_symbol& s : u.symbols) {
        uint32_t entry = symbol_find(s.key);
        ASSERT_NE(entry, 0u) << qb_key_text(s.key);
        EXPECT_EQ(symbol_type(entry), s.value.type);
        EXPECT_EQ(symbol_file_key(entry), 0x855030AEu);
    }
    EXPECT_EQ(symbol_value(symbol_find(qb_key("qvc_on"))), 1u);
    // Floats are kept as their raw bits in the value word: 0x42C80000 is 100.0.
    EXPECT_EQ(symbol_value(symbol_find(qb_key("qvc_max"))), 0x42C80000u);
    std::string text;
    qb_read_string(symbol_value(symbol_find(qb_key("qvc_title"))), &text);
    EXPECT_EQ(text, "LOAD LOOK");
    qb_read_wstring(symbol_value(symbol_find(qb_key("qvc_wide"))), &text);
    EXPECT_EQ(text, "Eye");

    qb_array a;
    ASSERT_EQ(qb_array_read(symbol_value(symbol_find(qb_key("qvc_one"))), &a), 0);
    EXPECT_EQ(a.count, 1u);
    EXPECT_EQ(qb_array_element(&a, 0), qb_key("cas_body"));

    ASSERT_EQ(qb_array_read(symbol_value(symbol_find(qb_key("qvc_swatches"))), &a), 0);
    EXPECT_EQ(a.elem_type, (uint32_t)QB_TYPE_STRUCT);
    ASSERT_EQ(a.count, 2u);
    uint32_t sw = qb_array_element(&a, 1), type, value;
    ASSERT_NE(struct_find_member(sw, qb_key("h"), &type, &value), 0u);
    EXPECT_EQ(type, (uint32_t)QB_TYPE_INT);
    EXPECT_EQ(value, 350u);
    ASSERT_NE(struct_find_member(sw, qb_key("rgba"), &type, &value), 0u);
    qb_array rgba;
    ASSERT_EQ(qb_array_read(value, &rgba), 0);
    EXPECT_EQ(qb_array_element(&rgba, 2), 3u);

    uint32_t help = symbol_value(symbol_find(qb_key("qvc_help")));
    ASSERT_NE(struct_find_member(help, qb_key("text"), &type, &value), 0u);
    EXPECT_EQ(type, (uint32_t)QB_TYPE_LOCALSTRING);
    qb_read_text16(value, &text);
    EXPECT_EQ(text, "\\b1 COPY");
    // A bare name in a structure becomes a member whose name is 0 and whose value is the key of
    // that name.
    ASSERT_NE(struct_find_member(help, 0, &type, &value), 0u);  // the unnamed flag
    EXPECT_EQ(value, qb_key("color_all_materials"));
    ASSERT_NE(struct_find_member(help, qb_key("pos"), &type, &value), 0u);
    float f[3];
    qb_read_floats(value, 3, f);
    EXPECT_EQ(f[2], 3.0f);

    uint32_t script = symbol_value(symbol_find(qb_key("qvc_run")));
    std::vector<uint8_t> body;
    ASSERT_EQ(qbc_script_body(u, "qvc_run", &body, &err), 0);
    // The script payload keeps the body size at +4 and the body itself from +12.
    EXPECT_EQ(gm_read_u32(script + 4), body.size());
    EXPECT_EQ(memcmp(gm_ptr(script + 12, (uint32_t)body.size()), body.data(), body.size()), 0);

    qb_init(nullptr);
    host_shutdown();
}

}  // namespace
