// host_memory_test.cpp - guest memory slots, endianness, the single mapping, unmapped
// ranges, and the guest heap.
#include <thread>
#include <vector>

#include "host_test_util.h"

// Guest memory is written and read through the host table and the gm_ functions, and a value
// stored by one side must come back through the other. The memory_test cases run on a host started
// by the fixture and cover mapped slots, pointer translation and addresses outside the mapped
// regions. The memory_heap cases create a host of their own with a known heap size, so block
// counts can be worked out. They end by taking the whole heap as one block, which shows that
// nothing leaked or stayed split.
struct memory_test : host_fixture {
    void SetUp() override { start(); }
};

TEST_F(memory_test, typed_slots_store_big_endian_and_read_host_order) {
    const uint32_t a = QB_SYMBOL_TABLE_WORD;
    t->write_u32(a, 0x11223344);
    const uint8_t* raw = (const uint8_t*)t->guest_ptr(a, 4);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw[0], 0x11);
    EXPECT_EQ(raw[3], 0x44);
    EXPECT_EQ(t->read_u32(a), 0x11223344u);
    // The high half comes first in memory: bytes 11 22 33 44 give 0x1122 at a and 0x44 at a + 3.
    EXPECT_EQ(t->read_u16(a), 0x1122u);
    EXPECT_EQ(t->read_u8(a + 3), 0x44u);

    t->write_u16(0x100E82C5, 0xBEEF);  // odd address
    EXPECT_EQ(t->read_u16(0x100E82C5), 0xBEEFu);
    t->write_u64(0x10000003, 0x0102030405060708ull);
    EXPECT_EQ(((const uint8_t*)t->guest_ptr(0x10000003, 8))[0], 0x01);
    EXPECT_EQ(gm_read_u64(0x10000003), 0x0102030405060708ull);
    t->write_f32(0x10000100, 1.5f);
    EXPECT_EQ(t->read_f32(0x10000100), 1.5f);
    // Read as an integer, 1.5 shows its IEEE bits, so float slots must use the same byte order as
    // u32 slots.
    EXPECT_EQ(t->read_u32(0x10000100), 0x3FC00000u);
    gm_write_f64(0x10000200, -2.25);
    EXPECT_EQ(t->read_f64(0x10000200), -2.25);
    t->write_u8(0x00C78390, 0x7F);
    EXPECT_EQ(t->read_u8(0x00C78390), 0x7Fu);

    uint8_t src[5] = {1, 2, 3, 4, 5}, dst[5] = {};
    t->write_bytes(0x10001000, src, 5);
    EXPECT_EQ(t->read_bytes(0x10001000, dst, 5), 0);
    EXPECT_EQ(memcmp(src, dst, 5), 0);
}

TEST_F(memory_test, guest_ptr_is_one_base_for_every_region) {
    uint8_t* base = (uint8_t*)t->guest_ptr(0x10000, 1) - 0x10000;
    EXPECT_EQ(base, gm_base());
    const uint32_t addrs[] = {0x00C78390, 0x00FFFFF0,     0x10000000,      QB_SYMBOL_TABLE_WORD,
                              0x13FFFFFC, HOST_HEAP_BASE, HOST_STACK_BASE, HOST_STACK_END - 4};
    // The last word of a region must pass too: 0x13FFFFFC + 4 ends exactly at 0x14000000, the
    // first unmapped address.
    for (uint32_t a : addrs) EXPECT_EQ((uint8_t*)t->guest_ptr(a, 4), base + a) << std::hex << a;
    // A range spanning many pages of one region.
    EXPECT_EQ((uint8_t*)t->guest_ptr(0x10000000, 0x04000000), base + 0x10000000);
}

TEST_F(memory_test, unmapped_reads_zero_drops_writes_and_fails_ranges) {
    // Addresses outside every region, and ranges that start mapped and run into unmapped memory.
    struct range_case {
        uint32_t addr, len;
    };
    // {0xFFFFFFFF, 2} runs past the top of the address space: addr + len wraps to 1 in 32 bits, so
    // a range check on that sum would go wrong.
    const range_case cases[] = {
        {0x00000000, 4}, {0x0000FFFC, 4}, {0x01000000, 4}, {0x0FFFFFFC, 4}, {0x14000000, 4}, {0x80000000, 4},
        {0xFFFFFFFC, 4}, {0x13FFFFFE, 4}, {0x00FFFFFF, 2}, {0xFFFFFFFF, 2}, {0x0000FFFE, 4}, {HOST_STACK_END - 2, 4},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.addr << "+" << c.len);
        // the mapped bytes of a crossing range keep their contents
        for (uint32_t i = 0; i < c.len; i++)
            if (gm_mapped(c.addr + i, 1)) gm_write_u8(c.addr + i, 0xAA);
        if (c.len == 4) {
            t->write_u32(c.addr, 0x12345678);
            EXPECT_EQ(t->read_u32(c.addr), 0u);
        } else {
            t->write_u16(c.addr, 0x1234);
            EXPECT_EQ(t->read_u16(c.addr), 0u);
        }
        // A crossing write must be dropped whole. For 0x13FFFFFE the two mapped bytes still hold
        // 0xAA, not the first half of the value.
        for (uint32_t i = 0; i < c.len; i++) {
            if (gm_mapped(c.addr + i, 1)) {
                EXPECT_EQ(gm_read_u8(c.addr + i), 0xAAu);
            }
        }
        uint8_t buf[4] = {9, 9, 9, 9};
        EXPECT_NE(t->read_bytes(c.addr, buf, c.len), 0);
        // A failed read leaves the caller's buffer as it was, with no partial copy.
        EXPECT_EQ(buf[0], 9);
        EXPECT_EQ(t->guest_ptr(c.addr, c.len), nullptr);
        t->write_bytes(c.addr, "\1\2\3\4", c.len);  // dropped, no fault
    }
    EXPECT_EQ(t->read_u8(0), 0u);
    EXPECT_EQ(t->read_f64(0x50000000), 0.0);
    t->write_u64(0x50000000, 1);
    t->write_f32(0x0, 1.0f);
}

TEST(memory_heap, exhaustion_alignment_reuse_and_coalescing) {
    host_options o;
    o.quiet = true;
    o.heap_size = 64 * 1024;
    ASSERT_EQ(host_create(&o), HOST_OK);
    ps3mod_host* t = host_table_new("heap");

    // A 64 KiB request fits a 64 KiB heap, so block records cannot take space inside the heap.
    uint32_t big = t->guest_alloc(t, 64 * 1024, 16);  // the whole heap
    ASSERT_NE(big, 0u);
    EXPECT_EQ(t->guest_alloc(t, 16, 16), 0u);  // nothing left
    t->guest_free(t, big);

    std::vector<uint32_t> blocks;
    for (uint32_t a; (a = t->guest_alloc(t, 1000, 16)) != 0;) {
        EXPECT_EQ(a % 16, 0u);
        EXPECT_TRUE(gm_mapped(a, 1000));
        blocks.push_back(a);
    }
    // 65536 / 1008 is 65 blocks, with 16 bytes left over.
    EXPECT_EQ(blocks.size(), 64u * 1024 / 1008);  // 1000 rounds up to 1008
    for (size_t i = 0; i + 1 < blocks.size(); i++) EXPECT_GE(blocks[i + 1], blocks[i] + 1000);
    // Free every other block, then the rest: the free list must merge back to one block.
    for (size_t i = 0; i < blocks.size(); i += 2) t->guest_free(t, blocks[i]);
    EXPECT_EQ(t->guest_alloc(t, 2000, 16), 0u);  // only 1008-byte holes
    for (size_t i = 1; i < blocks.size(); i += 2) t->guest_free(t, blocks[i]);
    EXPECT_EQ(gm_heap_used(), 0u);
    // Zero bytes in use does not prove merging; getting the full-size block at the old address
    // does.
    EXPECT_EQ(t->guest_alloc(t, 64 * 1024, 16), big);

    t->guest_free(t, big);
    uint32_t aligned = t->guest_alloc(t, 10, 4096);
    EXPECT_EQ(aligned % 4096, 0u);
    EXPECT_EQ(t->guest_alloc(t, 10, 24), 0u);  // not a power of two
    t->guest_free(t, aligned);
    t->guest_free(t, aligned);  // a second free is refused
    EXPECT_EQ(host_log_count("not an allocated block"), 1u);
    // Also shows that the refused free left the free list intact and that no alignment padding was
    // lost.
    EXPECT_EQ(t->guest_alloc(t, 64 * 1024, 16), big);
    host_shutdown();
}

TEST(memory_heap, concurrent_allocations_leave_no_leak) {
    host_options o;
    o.quiet = true;
    o.heap_size = 1 << 20;
    ASSERT_EQ(host_create(&o), HOST_OK);
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; n++)
        threads.emplace_back([n] {
            std::vector<uint32_t> mine;
            for (int i = 0; i < 2000; i++) {
                uint32_t a = gm_alloc(16 + (uint32_t)((i * 7 + n) % 200), 16);
                if (a) {
                    gm_write_u32(a, (uint32_t)n);
                    mine.push_back(a);
                }
                // Holding about 20 blocks per thread mixes frees with allocations from the other
                // threads.
                if (mine.size() > 20) {
                    // The first word names the owner, so a block handed to two threads at once can
                    // show up as a foreign number.
                    EXPECT_EQ(gm_read_u32(mine.front()), (uint32_t)n);
                    gm_free(mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (uint32_t a : mine) gm_free(a);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(gm_heap_used(), 0u);
    EXPECT_NE(gm_alloc(1 << 20, 16), 0u);
    host_shutdown();
}
