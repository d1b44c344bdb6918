// game_qb_table_test.cpp - the simulated game's symbol table, insert, file loader and
// unload, structure functions and the local skater, driven as game code and plug-ins do.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "game_qb.h"
#include "game_qb_test_util.h"
#include "host.h"
#include "qb.h"
#include "qbc_lib.h"
#include "qbc_test_util.h"

namespace {

// Fixture for the tests below. It has no SetUp: a test calls start() itself, because the frame in
// which the table appears and whether a skater is made differ from test to test.
struct qbtable : ::testing::Test {
    ps3mod_host* t = nullptr;
    ps3mod_ctx ctx;
    // The ASSERT returns from start() alone, so ctx is initialised only once the host has come up
    // without a failure.
    void start(uint64_t table_frame, bool make_skater = true) {
        game_qb_options qo;
        qo.table_frame = table_frame;
        qo.make_skater = make_skater;
        t = game_qb_test_start("qbtabletest", qo);
        ASSERT_FALSE(HasFailure());
        host_ctx_init(&ctx);
    }
    // gtest runs this even when an ASSERT ended the test early, so a failed test still shuts its
    // host down before the next one starts.
    void TearDown() override {
        qb_init(nullptr);
        host_shutdown();
    }
    // Puts the arguments in r3, r4 and so on, the PowerPC order for integer arguments, and returns
    // what host_call gives back. Registers beyond the list keep what earlier calls left in them,
    // and a floating-point argument must be put in ctx.fpr by the caller.
    uint64_t call(uint32_t entry, std::initializer_list<uint64_t> args) {
        int i = 3;
        for (uint64_t a : args) ctx.gpr[i++] = a;
        return host_call(&ctx, entry, 0x00400000);
    }
    std::vector<uint8_t> image(const char* src) { return qbc_test_image(src); }
};

bool cf_nothing(const game_qb_cfunc_call*, void*) { return true; }

TEST_F(qbtable, table_appears_in_the_chosen_frame_with_earlier_definitions) {
    start(3);
    ASSERT_EQ(game_qb_cfunc_register("EarlyFn", cf_nothing, nullptr), 0);  // waits for the table
    // With table_frame 3, frames 1 and 2 must leave the table word zero and lookups empty; the
    // single frame run after them is the third, which publishes the table.
    host_run_frames(2, false);
    EXPECT_EQ(gm_read_u32(QB_SYMBOL_TABLE_WORD), 0u);
    EXPECT_EQ(symbol_find(qb_key("EarlyFn")), 0u);
    host_run_frames(1, false);
    uint32_t table = gm_read_u32(QB_SYMBOL_TABLE_WORD);
    ASSERT_NE(table, 0u);
    uint32_t e = symbol_find(qb_key("EarlyFn"));
    ASSERT_NE(e, 0u);
    EXPECT_EQ(symbol_type(e), (uint32_t)QB_TYPE_CFUNC);
    // A cfunc symbol's value is the address of a word holding the function's entry, not the entry
    // itself, hence the extra read.
    EXPECT_EQ(gm_read_u32(symbol_value(e)), game_qb_cfunc_entry(qb_key("EarlyFn")));
    EXPECT_NE(symbol_find(qb_key("Wait")), 0u);
    // Later frames must not build a second table: the address has to stay the one seen in frame 3.
    host_run_frames(2, false);
    EXPECT_EQ(gm_read_u32(QB_SYMBOL_TABLE_WORD), table);
}

TEST_F(qbtable, insert_puts_entries_first_and_moves_an_old_one_back_to_the_front) {
    start(0);
    uint32_t key = qb_key("qbt_sym");
    // Both entries share one key but carry different values, 1 and 2, so the value a lookup
    // returns tells which entry is in front.
    uint32_t game = symbol_entry_new(QB_TYPE_INT, key, 0x11111111, 1);
    uint32_t mod = symbol_entry_new(QB_TYPE_INT, key, QB_FILE_KEY_MODAPI, 2);
    EXPECT_EQ(call(QB_FN_INSERT, {game, 0x11111111}), 1u);
    EXPECT_EQ(symbol_define(&ctx, mod, key), QB_DEFINE_OK);  // shadows the game's entry
    EXPECT_EQ(symbol_value(symbol_find(key)), 2u);
    // Before this call the chain runs mod, game. The insert must unlink game before putting it in
    // front, giving game, mod, 0. The word at +16 is the link to the next entry; without the
    // unlinking, mod would still point at game and a walk would never end.
    EXPECT_EQ(call(QB_FN_INSERT, {game, 0x11111111}), 1u);  // the game's entry again, as forget_mod does
    EXPECT_EQ(symbol_find(key), game);
    EXPECT_EQ(gm_read_u32(game + 16), mod);
    EXPECT_EQ(gm_read_u32(mod + 16), 0u);  // no loop
    // A null entry is refused with 0, where a successful insert returns 1.
    EXPECT_EQ(call(QB_FN_INSERT, {0, 0}), 0u);
}

// Ten root symbols of differing kinds. The loader test relies on this text: the insert count of
// 10, the names array and the file key in args must change along with it.
const char k_source[] = "filekey 0x855030AE\n"
                        "qvc_on = 0\n"
                        "qvc_max = 100.0\n"
                        "qvc_title = \"LOAD LOOK\"\n"
                        "qvc_label = l\"COPY\"\n"
                        "qvc_wide = w\"Eye\"\n"
                        "qvc_pos = (1.0, 2.0, 3.0)\n"
                        "qvc_part = cas_body\n"
                        "qvc_list = [{h = 1} {h = 2}]\n"
                        "qvc_help = {scale = 0.9 color_all_materials}\n"
                        "script qvc_run a = 1\n    Foo <...>\nendscript\n";

// Globals, because the hook is a plain function with no access to the fixture.
uint32_t g_insert_r4 = 0, g_inserts = 0;
ps3mod_host* g_t;
// Wraps the insert function: it notes the call and r4, the file key argument, then lets the real
// insert run through call_through. After a load g_insert_r4 holds the key of the last insert only.
void insert_hook(ps3mod_ctx* c, uint64_t hv, uint64_t, uint32_t) {
    g_inserts++;
    g_insert_r4 = (uint32_t)c->gpr[4];
    g_t->call_through(c, hv);
}

TEST_F(qbtable, loader_inserts_every_root_symbol_and_unload_takes_them_out) {
    start(0);
    g_t = t;
    g_inserts = 0;
    ASSERT_EQ(t->hook_register(t, QB_FN_INSERT, insert_hook, 0, PS3MOD_HOOK_WRAP, nullptr, 0), 0);
    uint32_t game = symbol_entry_new(QB_TYPE_INT, qb_key("qvc_on"), 0x11111111, 5);  // an older file's entry
    call(QB_FN_INSERT, {game, 0x11111111});
    // The insert of the older entry just above also went through the hook, so the count starts
    // again and the 10 expected below belongs to the loader alone.
    g_inserts = 0;

    std::vector<uint8_t> img = image(k_source);
    uint32_t a = gm_alloc((uint32_t)img.size(), 16);
    gm_write_bytes(a, img.data(), (uint32_t)img.size());
    // The file key here matches the filekey line of k_source, and each loaded entry must report
    // it. The same array serves again for the repeated load.
    uint64_t args[5] = {a, a, QB_DESC_INSERT, 0x855030AE, 0};
    EXPECT_EQ(t->guest_call(&ctx, QB_DESC_LOAD_FILE, 5, args), 1u);
    EXPECT_EQ(g_inserts, 10u);
    EXPECT_EQ(g_insert_r4, 0x855030AEu);
    const char* names[] = {"qvc_on",  "qvc_max",  "qvc_title", "qvc_label", "qvc_wide",
                           "qvc_pos", "qvc_part", "qvc_list",  "qvc_help",  "qvc_run"};
    for (const char* n : names) {
        uint32_t e = symbol_find(qb_key(n));
        ASSERT_NE(e, 0u) << n;
        EXPECT_EQ(symbol_file_key(e), 0x855030AEu) << n;
        // Entries are used in place inside the loaded image rather than copied out, so the block
        // at a has to stay allocated for as long as the file is loaded.
        EXPECT_TRUE(e >= a && e < a + img.size()) << n;
    }
    std::string text;
    qb_read_string(symbol_value(symbol_find(qb_key("qvc_title"))), &text);
    EXPECT_EQ(text, "LOAD LOOK");
    qb_read_text16(symbol_value(symbol_find(qb_key("qvc_label"))), &text);
    EXPECT_EQ(text, "COPY");
    qb_array arr;
    ASSERT_EQ(qb_array_read(symbol_value(symbol_find(qb_key("qvc_list"))), &arr), 0);
    uint32_t type, value;
    // Index 1 is the second element, {h = 2}, so the value read must be 2.
    ASSERT_NE(struct_find_member(qb_array_element(&arr, 1), qb_key("h"), &type, &value), 0u);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(gm_read_u32(symbol_value(symbol_find(qb_key("qvc_run"))) + 4),
              gm_read_u32(symbol_value(symbol_find(qb_key("qvc_run"))) + 8));

    // a second load of the same image and a malformed one are refused
    EXPECT_EQ(t->guest_call(&ctx, QB_DESC_LOAD_FILE, 5, args), 0u);
    EXPECT_EQ(host_log_count("is already loaded"), 1u);
    std::vector<uint8_t> bad = image(k_source);
    // The total size is a big-endian word at offset 4, so byte 7 is its low byte; a size ending in
    // 0x40 would then end in 0x38.
    bad[4 + 3] -= 8;  // total size shorter than the records
    uint32_t b = 0;
    EXPECT_NE(game_qb_load_image(bad.data(), bad.size(), 0x1234, &b), 0);
    EXPECT_EQ(host_log_count("is malformed (not loaded)"), 1u);

    EXPECT_EQ(call(QB_FN_UNLOAD_FILE, {a}), 1u);
    // The strcmp test is true for qvc_on alone: the other nine names must be gone, while qvc_on is
    // still found through the older entry the load had shadowed.
    for (const char* n : names) EXPECT_EQ(symbol_find(qb_key(n)) != 0, strcmp(n, "qvc_on") == 0) << n;
    EXPECT_EQ(symbol_find(qb_key("qvc_on")), game);  // the older file's entry is seen again
    // The first unload already took the file out, so a repeat finds nothing to unload and returns
    // 0.
    EXPECT_EQ(call(QB_FN_UNLOAD_FILE, {a}), 0u);
}

TEST_F(qbtable, structure_functions_build_read_and_free) {
    start(0);
    // One structure is allocated and freed before the baseline is read, so heap use that remains
    // after a first allocation counts in used and doesn't upset the comparison at the end.
    uint32_t warm = (uint32_t)call(QB_FN_STRUCT_ALLOC, {8, 1});
    call(QB_FN_STRUCT_FREE, {warm});
    uint32_t used = gm_heap_used();

    uint32_t s = (uint32_t)call(QB_FN_STRUCT_ALLOC, {8, 1});
    ASSERT_NE(s, 0u);
    call(QB_FN_STRUCT_CONSTRUCT, {s});
    EXPECT_EQ(gm_read_u32(s), QB_STRUCT_HEADER);
    uint32_t text = gm_alloc(8, 16);
    gm_write_bytes(text, "hello", 6);
    uint32_t sub = (uint32_t)call(QB_FN_STRUCT_ALLOC, {8, 1});
    call(QB_FN_STRUCT_CONSTRUCT, {sub});
    call(QB_FN_STRUCT_ADD_INT, {sub, qb_key("inner"), 3});
    call(QB_FN_STRUCT_ADD_INT, {s, qb_key("count"), 3});
    call(QB_FN_STRUCT_ADD_INT, {s, 0, 9});  // unnamed item
    // The float argument travels in f1, which call() doesn't fill. 2.5 is stored as a single,
    // 0x40200000, the value in the wants table.
    ctx.fpr[1] = 2.5;
    call(QB_FN_STRUCT_ADD_FLOAT, {s, qb_key("f")});
    call(QB_FN_STRUCT_ADD_NAME, {s, 0, qb_key("ok")});
    call(QB_FN_STRUCT_ADD_STRING, {s, qb_key("msg"), text});
    // The member holds sub itself, not a copy, and s takes it over: freeing s also frees sub, so
    // the test never frees it.
    call(QB_FN_STRUCT_ADD_STRUCT, {s, qb_key("sub"), sub});
    // The replaced member keeps its place: count stays first in the list, now with 4. Unnamed
    // items don't replace one another, so the 9 and the name ok both remain.
    call(QB_FN_STRUCT_ADD_INT, {s, qb_key("count"), 4});  // replaces
    // Adding a structure directly to itself is refused with 0 and leaves no member, which the end
    // of the member walk confirms.
    EXPECT_EQ(call(QB_FN_STRUCT_ADD_STRUCT, {s, qb_key("self"), s}), 0u);
    gm_write_bytes(text, "XXXXX", 6);  // the string was copied
    gm_free(text);

    // The expected members in list order, which is the order of first adding. A value of 0 means
    // the value isn't compared: the address of the copied string can't be known beforehand, so msg
    // is checked by its text afterwards.
    struct want {
        uint32_t name, type, value;
    } wants[] = {{qb_key("count"), QB_TYPE_INT, 4},        {0, QB_TYPE_INT, 9},
                 {qb_key("f"), QB_TYPE_FLOAT, 0x40200000}, {0, QB_TYPE_NAME, qb_key("ok")},
                 {qb_key("msg"), QB_TYPE_STRING, 0},       {qb_key("sub"), QB_TYPE_STRUCT, sub}};
    uint32_t m = struct_first_member(s);
    for (const want& w : wants) {
        qb_member got;
        ASSERT_EQ(qb_member_read(m, &got), 0);
        EXPECT_EQ(got.name, w.name);
        EXPECT_EQ(got.type, w.type);
        if (w.value) {
            EXPECT_EQ(got.value, w.value);
        }
        m = struct_next_member(m);
    }
    EXPECT_EQ(m, 0u);
    std::string msg;
    uint32_t type, value;
    struct_find_member(s, qb_key("msg"), &type, &value);
    qb_read_string(value, &msg);
    EXPECT_EQ(msg, "hello");
    EXPECT_EQ(gm_read_u32(GAME_QB_LAST_INT_VALUE), 4u);

    // Destroy releases the members and leaves an empty structure that can still be read; free then
    // gives back the structure itself.
    call(QB_FN_STRUCT_DESTROY, {s});
    EXPECT_EQ(struct_first_member(s), 0u);
    call(QB_FN_STRUCT_FREE, {s});
    EXPECT_EQ(gm_heap_used(), used);  // members, the copied text and the adopted structure are gone
    EXPECT_EQ(call(QB_FN_STRUCT_ADD_INT, {0, 1, 2}), 0u);
}

// A structure holding itself through a member's structure: freeing it releases each node
// once, so no node is handed out twice afterwards.
TEST_F(qbtable, a_structure_in_a_cycle_frees_each_node_once) {
    start(0);
    uint32_t s = (uint32_t)call(QB_FN_STRUCT_ALLOC, {8, 1});
    uint32_t sub = (uint32_t)call(QB_FN_STRUCT_ALLOC, {8, 1});
    call(QB_FN_STRUCT_CONSTRUCT, {s});
    call(QB_FN_STRUCT_CONSTRUCT, {sub});
    call(QB_FN_STRUCT_ADD_STRUCT, {s, qb_key("sub"), sub});
    uint32_t type, adopted;
    // The nested structure is fetched back from the member, so the cycle is built on whatever
    // address s really holds.
    struct_find_member(s, qb_key("sub"), &type, &adopted);
    call(QB_FN_STRUCT_ADD_INT, {adopted, qb_key("n"), 1});
    // This closes the loop s, adopted, s. The direct self-add is refused, but a loop through a
    // second structure can be built, so freeing has to cope with it.
    call(QB_FN_STRUCT_ADD_STRUCT, {adopted, qb_key("back"), s});
    game_qb_struct_free(s);
    std::set<uint32_t> seen;
    // Eight allocations are more than the two nodes just freed, so a node released twice would
    // come back twice and insert().second would be false for it.
    for (int i = 0; i < 8; i++) {
        uint32_t n = (uint32_t)call(QB_FN_STRUCT_ALLOC, {8, 1});
        ASSERT_NE(n, 0u);
        EXPECT_TRUE(seen.insert(n).second) << "node 0x" << std::hex << n << " handed out twice";
    }
}

TEST_F(qbtable, local_skater_through_the_manager_word) {
    start(0);  // makes the skater by default
    game_qb_skater s;
    ASSERT_TRUE(game_qb_skater_get(&s));
    EXPECT_EQ(call(QB_FN_LOCAL_SKATER, {gm_read_u32(QB_SKATER_ARG_WORD)}), s.object);
    EXPECT_EQ(gm_read_u32(s.object), GAME_WORD_SKATER_CLASS);
    EXPECT_EQ(gm_read_u32(s.object + 28), GAME_KEY_SKATER_TYPE);
    EXPECT_EQ(gm_read_u32(s.core + 12), s.object);
    // The score is two steps away: the object points to a holder, whose word at +24 points to the
    // score.
    EXPECT_EQ(gm_read_u32(gm_read_u32(s.object + GAME_SKATER_SCORE_HOLDER) + 24), s.score);
    // components: sorted table at +96, count at +100
    uint32_t tab = gm_read_u32(s.object + 96);
    ASSERT_EQ(gm_read_u32(s.object + 100), 2u);
    // Table entries are 8 bytes, a key and then an address. The keys are at +0 and +8 and must
    // ascend; the word at +12 is the second entry's address, here the state component.
    EXPECT_LT(gm_read_u32(tab), gm_read_u32(tab + 8));
    EXPECT_EQ(s.state, gm_read_u32(tab + 12));
    EXPECT_EQ(gm_read_f32(s.score + GAME_SCORE_MULT), 1.0f);
    EXPECT_EQ(call(QB_FN_LOCAL_SKATER, {0}), 0u);
    game_qb_skater_drop();
    EXPECT_EQ(call(QB_FN_LOCAL_SKATER, {gm_read_u32(QB_SKATER_ARG_WORD)}), 0u);
    game_qb_skater s2;
    // A skater can be made again after a drop, and the lookup must then give the new object. The
    // manager word is read afresh for each call rather than kept.
    ASSERT_EQ(game_qb_skater_make(&s2), 0);
    EXPECT_EQ(call(QB_FN_LOCAL_SKATER, {gm_read_u32(QB_SKATER_ARG_WORD)}), s2.object);
}

// Another game part may want the skater's object and core at its own addresses; a bad
// placement makes nothing, and an existing skater is never moved.
TEST_F(qbtable, a_placed_skater_and_refused_placements) {
    // No default skater here: an existing one would be returned in place of the placed one, as the
    // end of this test shows.
    start(0, false);
    ASSERT_EQ(gm_read_u32(QB_SKATER_ARG_WORD), 0u);
    const uint32_t obj = 0x13E21000u, core = 0x13E21400u;
    const game_qb_skater_place bad[] = {
        {obj + 4, core},            // object not 16-aligned
        {obj, core + 8},            // core not 16-aligned
        {0x80000000u, core},        // object not mapped
        {obj, HOST_DATA_END - 64},  // core runs off the data region
    };
    // A refused placement must leave no trace: s.object is 0, the manager word stays 0 and heap
    // use is unchanged after all four attempts.
    uint32_t used = gm_heap_used();
    for (const game_qb_skater_place& p : bad) {
        game_qb_skater s;
        EXPECT_EQ(game_qb_skater_make_at(&p, &s), GAME_QB_ERR_ARGS) << std::hex << p.object << " " << p.core;
        EXPECT_EQ(s.object, 0u);
    }
    EXPECT_EQ(gm_read_u32(QB_SKATER_ARG_WORD), 0u);
    EXPECT_EQ(gm_heap_used(), used);

    gm_write_f32(obj + GAME_SKATER_POS, 99.0f);  // left over in the block: cleared
    gm_write_u32(core + 176, 0xDEADBEEFu);
    const game_qb_skater_place at = {obj, core};
    game_qb_skater s;
    ASSERT_EQ(game_qb_skater_make_at(&at, &s), 0);
    EXPECT_EQ(s.object, obj);
    EXPECT_EQ(s.core, core);
    EXPECT_EQ(gm_read_u32(obj + GAME_QB_SKATER_CORE), core);
    EXPECT_EQ(gm_read_u32(core), GAME_WORD_CORE_CLASS);
    EXPECT_EQ(gm_read_u32(core + 12), obj);
    EXPECT_EQ(gm_read_f32(obj + GAME_SKATER_POS), 0.0f);
    EXPECT_EQ(gm_read_u32(core + 176), 0u);
    // The placement names only object and core; state and score have no address in it and must
    // still be made.
    EXPECT_NE(s.state, 0u);
    EXPECT_NE(s.score, 0u);
    EXPECT_EQ(call(QB_FN_LOCAL_SKATER, {gm_read_u32(QB_SKATER_ARG_WORD)}), obj);

    // With a skater already present the call succeeds but ignores the placement, handing back the
    // existing object and manager.
    const game_qb_skater_place elsewhere = {0x13E22000u, 0};
    game_qb_skater again;
    ASSERT_EQ(game_qb_skater_make_at(&elsewhere, &again), 0);
    EXPECT_EQ(again.object, obj);
    EXPECT_EQ(again.manager, s.manager);
}

}  // namespace
