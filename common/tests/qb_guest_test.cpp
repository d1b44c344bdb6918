// qb_guest_test.cpp - the QB helpers on guest memory of the reference host: symbol
// lookups and limits, defining and retiring symbols, structures, arrays and texts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "host.h"
#include "qb.h"

namespace {

// While false, insert_fn returns before linking anything, which lets a test see how symbol_define
// reports an insert without effect. SetUp sets it back to true, so a test that clears it does not
// disturb the next one.
bool g_insert_takes = true;

// Stand-in of the game's insert function: puts r3's entry in front of its chain.
void insert_fn(ps3mod_ctx* ctx, void*) {
    uint32_t e = (uint32_t)ctx->gpr[3];
    uint32_t table = gm_read_u32(QB_SYMBOL_TABLE_WORD);
    if (!g_insert_takes || !e || !table) return;
    // The low bits of the key pick one four-byte chain head, which needs QB_SYMBOL_BUCKETS to be a
    // power of two. Keys 0x00001234 and 0x00011234 therefore share a chain.
    uint32_t bucket = table + 4 * (gm_read_u32(e + 4) & (QB_SYMBOL_BUCKETS - 1));
    // The old head goes into the new entry's link before the head is replaced; the other way
    // round, the rest of the chain would be lost.
    gm_write_u32(e + 16, gm_read_u32(bucket));
    gm_write_u32(bucket, e);
}

// Gives each test a fresh host with insert_fn registered as the guest's insert function. No symbol
// table is set up here: tests that define or find symbols call make_table first, and
// NoTableFindsNothingAndDefinesNothing depends on doing without it.
struct qb_guest : ::testing::Test {
    ps3mod_host* t = nullptr;
    ps3mod_ctx ctx;
    uint32_t table = 0;

    void SetUp() override {
        host_options o;
        o.quiet = true;
        ASSERT_EQ(host_create(&o), HOST_OK);
        t = host_table_new("qbtest");
        ASSERT_TRUE(t);
        qb_init(t);
        // Tests compare exact retire counts, so each has to start with an empty list.
        qb_retire_reset();
        g_insert_takes = true;
        ASSERT_EQ(host_function_register(QB_FN_INSERT, insert_fn, nullptr, QB_DESC_INSERT), 0);
        host_ctx_init(&ctx);
    }
    void TearDown() override {
        qb_retire_reset();
        // The QB code is detached from the host table before the host that made it shuts down.
        qb_init(nullptr);
        host_shutdown();
    }

    void make_table() {
        table = gm_alloc(QB_SYMBOL_BUCKETS * 4, 16);
        ASSERT_NE(table, 0u);
        // A zero word ends a chain, so every head is cleared before the table's address is
        // published at QB_SYMBOL_TABLE_WORD.
        std::vector<uint8_t> zero(QB_SYMBOL_BUCKETS * 4, 0);
        gm_write_bytes(table, zero.data(), (uint32_t)zero.size());
        gm_write_u32(QB_SYMBOL_TABLE_WORD, table);
    }
    // An entry put in front of its chain directly, as a game file would have it.
    uint32_t game_entry(uint32_t key, uint8_t type, uint32_t file_key, uint32_t value) {
        uint32_t e = gm_alloc(QB_ENTRY_SIZE, 16);
        // The type sits in the second-lowest byte: QB_TYPE_INT gives 0x00200100, the header
        // EntryLayoutAndDefine expects from symbol_entry_new.
        gm_write_u32(e, 0x00200000u | (uint32_t)type << 8);
        gm_write_u32(e + 4, key);
        gm_write_u32(e + 8, file_key);
        gm_write_u32(e + 12, value);
        uint32_t bucket = table + 4 * (key & (QB_SYMBOL_BUCKETS - 1));
        gm_write_u32(e + 16, gm_read_u32(bucket));
        gm_write_u32(bucket, e);
        return e;
    }
    // A script record block and its entry, made the way the script-mod host makes them.
    uint32_t own_script(uint32_t key, uint32_t* block) {
        *block = gm_alloc(32, 16);
        // The entry's value is the address of the record, and its file key marks it as the
        // plug-in's own. Redefining such a symbol retires both blocks, while an entry with a game
        // file key stays in the chain.
        return symbol_entry_new(QB_TYPE_SCRIPT, key, QB_FILE_KEY_MODAPI, *block);
    }
};

TEST_F(qb_guest, NoTableFindsNothingAndDefinesNothing) {
    gm_write_u32(QB_SYMBOL_TABLE_WORD, 0);
    for (uint32_t key : {0u, 0x5B8AB877u, 0xFFFFFFFFu}) EXPECT_EQ(symbol_find(key), 0u);
    // Building an entry needs no table; the missing table shows up at the define.
    uint32_t e = symbol_entry_new(QB_TYPE_INT, 1, QB_FILE_KEY_MODAPI, 5);
    EXPECT_EQ(symbol_define(&ctx, e, 1), QB_DEFINE_NO_TABLE);
    EXPECT_EQ(symbol_type(0), 0u);
    EXPECT_EQ(symbol_value(0), 0u);
}

TEST_F(qb_guest, EntryLayoutAndDefine) {
    make_table();
    uint32_t key = qb_key_of_text("qbtest_value", 12);
    uint32_t e = symbol_entry_new(QB_TYPE_INT, key, QB_FILE_KEY_MODAPI, 42);
    ASSERT_NE(e, 0u);
    EXPECT_EQ(e % 16, 0u);
    EXPECT_EQ(gm_read_u32(e), 0x00200100u);
    EXPECT_EQ(gm_read_u32(e + 4), key);
    EXPECT_EQ(gm_read_u32(e + 8), QB_FILE_KEY_MODAPI);
    // The link stays zero until the insert function fills it in.
    EXPECT_EQ(gm_read_u32(e + 16), 0u);
    ASSERT_EQ(symbol_define(&ctx, e, key), QB_DEFINE_OK);
    EXPECT_EQ(symbol_find(key), e);
    EXPECT_EQ(symbol_type(e), (uint32_t)QB_TYPE_INT);
    EXPECT_EQ(symbol_value(e), 42u);
    EXPECT_EQ(symbol_file_key(e), QB_FILE_KEY_MODAPI);
    EXPECT_EQ(qb_retire_count(), 0u);
}

// A redefinition of the plug-in's own symbol retires the old entry and its
// script record, freed two frames later; a game symbol is only shadowed.
TEST_F(qb_guest, RetireOwnSymbolTwoFramesLaterShadowGameSymbol) {
    make_table();
    uint32_t key = qb_key("qbtest_script"), block1, block2;
    qb_retire_frame(10);
    uint32_t e1 = own_script(key, &block1);
    ASSERT_EQ(symbol_define(&ctx, e1, key), QB_DEFINE_OK);
    uint32_t e2 = own_script(key, &block2);
    // Measured once both entries and records exist, so the later drop can come only from freeing
    // the retired pair.
    uint32_t used = gm_heap_used();
    ASSERT_EQ(symbol_define(&ctx, e2, key), QB_DEFINE_OK);
    EXPECT_EQ(symbol_find(key), e2);
    EXPECT_EQ(qb_retire_count(), 1u);
    qb_retire_frame(11);
    EXPECT_EQ(qb_retire_count(), 1u);
    EXPECT_EQ(gm_heap_used(), used);
    // Retired in frame 10, the old pair is still held in frame 11 and is freed in frame 12.
    qb_retire_frame(12);
    EXPECT_EQ(qb_retire_count(), 0u);
    EXPECT_LT(gm_heap_used(), used);
    EXPECT_EQ(symbol_find(key), e2);

    uint32_t game_key = qb_key("qbtest_game_script");
    uint32_t game_record = gm_alloc(32, 16);
    uint32_t game = game_entry(game_key, QB_TYPE_SCRIPT, 0xA11C8D25, game_record);
    uint32_t mine = own_script(game_key, &block1);
    ASSERT_EQ(symbol_define(&ctx, mine, game_key), QB_DEFINE_OK);
    EXPECT_EQ(symbol_find(game_key), mine);
    EXPECT_EQ(gm_read_u32(mine + 16), game);  // still in the chain behind ours
    EXPECT_EQ(qb_retire_count(), 0u);
    // Putting the game's entry in front again restores it.
    uint64_t args[2] = {game, 0xA11C8D25};
    // insert_fn takes the entry from r3, the first argument, and ignores the file key passed
    // second.
    t->guest_call(&ctx, QB_DESC_INSERT, 2, args);
    EXPECT_EQ(symbol_find(game_key), game);
}

TEST_F(qb_guest, InsertThatDoesNotTake) {
    make_table();
    host_log_clear();
    uint32_t named = qb_key_of_text("qbtest_named", 12);
    g_insert_takes = false;
    uint32_t e = symbol_entry_new(QB_TYPE_INT, named, QB_FILE_KEY_MODAPI, 1);
    EXPECT_EQ(symbol_define(&ctx, e, named), QB_DEFINE_NOT_TAKEN);
    char line[96];
    // The name can be printed because qb_key_of_text entered it in the name registry. The key
    // 0x0A0B0C0D below was given no text, so the log shows a question mark.
    snprintf(line, sizeof line, "symbol insert of qbtest_named (0x%08X) did not take", named);
    EXPECT_EQ(host_log_count(line), 1u);
    e = symbol_entry_new(QB_TYPE_INT, 0x0A0B0C0D, QB_FILE_KEY_MODAPI, 1);
    EXPECT_EQ(symbol_define(&ctx, e, 0x0A0B0C0D), QB_DEFINE_NOT_TAKEN);
    EXPECT_EQ(host_log_count("symbol insert of ? (0x0A0B0C0D) did not take"), 1u);

    g_insert_takes = true;
    e = symbol_entry_new(QB_TYPE_INT, named, QB_FILE_KEY_MODAPI, 1);
    // Inserting works again here, but without a context the guest call is ignored, so the define
    // ends just as it does when the insert has no effect.
    EXPECT_EQ(symbol_define(nullptr, e, named), QB_DEFINE_NOT_TAKEN);
    EXPECT_EQ(host_log_count("guest call 0x004456B4 without a game-thread context (ignored)"), 1u);
    EXPECT_EQ(symbol_find(named), 0u);
}

TEST_F(qb_guest, RetireListFull) {
    host_log_clear();
    qb_retire_frame(1);
    // Zero addresses fill the slots without needing any real blocks to free.
    for (uint32_t i = 0; i < QB_RETIRE_MAX; i++) ASSERT_EQ(qb_retire(0, 0, "symbol"), 0);
    EXPECT_EQ(qb_retire(0, 0, "symbol"), -1);
    EXPECT_EQ(host_log_count("retire list full; leaking a symbol"), 1u);
    // Entries retired in frame 1 are due in frame 3, and going there directly without frame 2
    // still releases them.
    qb_retire_frame(3);
    EXPECT_EQ(qb_retire_count(), 0u);
}

TEST_F(qb_guest, ChainWalkLimits) {
    make_table();
    const uint32_t key = 0x00001234;
    // A chain that loops onto itself without the key ends.
    uint32_t loop = game_entry(0x00011234, QB_TYPE_INT, 1, 0);
    gm_write_u32(loop + 16, loop);
    EXPECT_EQ(symbol_find(key), 0u);
    // An invalid link ends the chain.
    gm_write_u32(loop + 16, 0xF0000000u);
    EXPECT_EQ(symbol_find(key), 0u);
    gm_write_u32(loop + 16, 0);
    // The key as the 100000th entry is found, as the 100001st it is not.
    uint32_t target = game_entry(key, QB_TYPE_INT, 1, 7);
    // Cuts off the entry used above, leaving the target alone in its chain. The loop then puts
    // QB_MAX_CHAIN - 1 entries in front, which makes the target the last one within the limit.
    gm_write_u32(target + 16, 0);
    gm_write_u32(table + 4 * (key & 0x7FFF), target);
    // The upper half runs from 1 to 0xFFFF and is never 0, so no filler equals the sought key.
    // Fillers repeat after 65535 entries, which does no harm.
    for (uint32_t i = 1; i < QB_MAX_CHAIN; i++) game_entry(0x00010000u * (i % 0xFFFF + 1) | 0x1234, QB_TYPE_INT, 1, 0);
    EXPECT_EQ(symbol_find(key), target);
    game_entry(0x7FFF1234, QB_TYPE_INT, 1, 0);
    EXPECT_EQ(symbol_find(key), 0u);
}

// Writes one 16-byte member: type byte in bits 16 to 23 of the first word, then name key, value
// and the address of the next member, 0 for the last.
uint32_t member(uint32_t name, uint8_t info_type, uint32_t value, uint32_t next) {
    uint32_t m = gm_alloc(16, 16);
    gm_write_u32(m, (uint32_t)info_type << 16);
    gm_write_u32(m + 4, name);
    gm_write_u32(m + 8, value);
    gm_write_u32(m + 12, next);
    return m;
}

// Returning 0 lets struct_walk go on to the next member.
int count_unnamed(const qb_member* m, void* user) {
    if (!m->name) ++*(int*)user;
    return 0;
}

TEST_F(qb_guest, StructureMembers) {
    // Built from last to first, because each member stores the address of the one after it.
    uint32_t m3 = member(qb_key("h"), 0x81, 350, 0);
    uint32_t m2 = member(0, 0x8D, qb_key("color_all_materials"), m3);
    uint32_t m1 = member(qb_key("mesh"), 0x03, 0x20000000, m2);
    uint32_t s = gm_alloc(8, 16);
    gm_write_u32(s, QB_STRUCT_HEADER);
    gm_write_u32(s + 4, m1);
    // The odd start values prove that a hit writes both outputs and that a miss sets both to 0.
    uint32_t type = 99, value = 99;
    EXPECT_EQ(struct_find_member(s, qb_key("h"), &type, &value), m3);
    EXPECT_EQ(type, 1u);  // bit 7 ignored
    EXPECT_EQ(value, 350u);
    EXPECT_EQ(struct_find_member(s, qb_key("mesh"), &type, &value), m1);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(struct_find_member(s, qb_key("absent"), &type, &value), 0u);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(struct_find_member(0, qb_key("h"), &type, &value), 0u);
    EXPECT_EQ(struct_find_member(0xF8000000u, qb_key("h"), nullptr, nullptr), 0u);
    int unnamed = 0;
    EXPECT_EQ(struct_walk(s, count_unnamed, &unnamed), 3u);
    EXPECT_EQ(unnamed, 1);
    // A member chain that loops is walked at most 4096 times.
    gm_write_u32(m3 + 12, m1);
    EXPECT_EQ(struct_walk(s, count_unnamed, &unnamed), QB_MAX_MEMBERS);
    EXPECT_EQ(struct_find_member(s, qb_key("absent"), nullptr, nullptr), 0u);
    // Empty structure.
    gm_write_u32(s + 4, 0);
    EXPECT_EQ(struct_first_member(s), 0u);
}

TEST_F(qb_guest, ArraysOfOneAndMany) {
    uint32_t one = gm_alloc(12, 16);
    // The element type is the second-lowest byte, here 0x0D or 13.
    gm_write_u32(one, 0x00010D00);
    gm_write_u32(one + 4, 1);
    gm_write_u32(one + 8, 0x00000005);  // the element itself, not a pointer
    qb_array a;
    ASSERT_EQ(qb_array_read(one, &a), 0);
    EXPECT_EQ(a.elem_type, 13u);
    EXPECT_EQ(a.count, 1u);
    EXPECT_EQ(qb_array_element(&a, 0), 5u);
    EXPECT_EQ(qb_array_element(&a, 1), 0u);

    uint32_t run = gm_alloc(12, 16), many = gm_alloc(12, 16);
    // Elements are four bytes apart and hold 10, 11 and 12, so index 2 gives 12 and index 3 lies
    // outside the count.
    for (uint32_t i = 0; i < 3; i++) gm_write_u32(run + 4 * i, 10 + i);
    gm_write_u32(many, 0x00018100);  // element type byte with bit 7 set
    gm_write_u32(many + 4, 3);
    gm_write_u32(many + 8, run);
    ASSERT_EQ(qb_array_read(many, &a), 0);
    EXPECT_EQ(a.elem_type, 1u);
    EXPECT_EQ(qb_array_element(&a, 2), 12u);
    EXPECT_EQ(qb_array_element(&a, 3), 0u);
    // A count beyond the limit reads at most 65536 elements.
    gm_write_u32(many + 4, 70000);
    ASSERT_EQ(qb_array_read(many, &a), 0);
    // Index 65536 is below the stored count of 70000 but past the limit, so it gives 0.
    EXPECT_EQ(qb_array_element(&a, 65536), 0u);
    EXPECT_NE(qb_array_read(0x100, &a), 0);
    EXPECT_EQ(a.count, 0u);
}

TEST_F(qb_guest, Texts) {
    uint32_t s = gm_alloc(16, 16);
    gm_write_bytes(s, "hello", 6);
    // The leftover text shows that a read replaces the output; a failed read empties it.
    std::string out = "x";
    EXPECT_EQ(qb_read_string(s, &out), 0);
    EXPECT_EQ(out, "hello");
    EXPECT_NE(qb_read_string(0x0000FFFF, &out), 0);
    EXPECT_EQ(out, "");
    // Text running to the end of mapped memory stops there.
    uint32_t end = HOST_DATA_END - 3;
    // Three bytes with no terminator fill the last mapped addresses, and the read still succeeds.
    gm_write_bytes(end, "abc", 3);
    EXPECT_EQ(qb_read_string(end, &out), 0);
    EXPECT_EQ(out, "abc");

    const uint8_t be[] = {0, 'E', 0, 'y', 0, 'e', 0, 0};
    const uint8_t le[] = {'E', 0, 'y', 0, 'e', 0, 0, 0};
    uint32_t w = gm_alloc(16, 16);
    gm_write_bytes(w, be, sizeof be);
    EXPECT_EQ(qb_read_wstring(w, &out), 0);
    EXPECT_EQ(out, "Eye");
    EXPECT_EQ(qb_read_text16(w, &out), 0);
    EXPECT_EQ(out, "Eye");
    // The same text with its bytes swapped replaces the first at the same address; the reader
    // works out the byte order from the bytes themselves.
    gm_write_bytes(w, le, sizeof le);
    EXPECT_EQ(qb_read_wstring(w, &out), 0);
    EXPECT_EQ(out, "Eye");

    uint32_t v = gm_alloc(16, 16);
    // The floats start four bytes into the block, after its first word.
    gm_write_f32(v + 4, 1.5f);
    gm_write_f32(v + 8, -2.0f);
    gm_write_f32(v + 12, 3.25f);
    float f[3];
    ASSERT_EQ(qb_read_floats(v, 3, f), 0);
    EXPECT_EQ(f[0], 1.5f);
    EXPECT_EQ(f[1], -2.0f);
    EXPECT_EQ(f[2], 3.25f);
    // A failed read clears the output, which still held 1.5 from the read before.
    EXPECT_NE(qb_read_floats(0, 2, f), 0);
    EXPECT_EQ(f[0], 0.0f);
}

}  // namespace
