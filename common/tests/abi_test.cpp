// Host ABI: record sizes seen from C and C++, version word helpers.
#include <gtest/gtest.h>

#include "build_config.h"
#include "ps3mod.h"

#include <cstring>

// Checks the host ABI as both languages see it: record sizes, version word packing and the slot
// test. The two functions declared here are defined in a C source, so C linkage is required and
// their signatures must match by hand.
extern "C" unsigned abi_c_host_size(void);
extern "C" int abi_c_has_pacing(const ps3mod_host* h);

TEST(abi, c_and_cpp_agree) {
    EXPECT_EQ(abi_c_host_size(), sizeof(ps3mod_host));
    EXPECT_EQ(sizeof(ps3mod_host), 424u);
}

TEST(abi, version_word) {
    // Major sits in the high 16 bits and minor in the low 16, so 1 and 3 pack to 0x00010003.
    EXPECT_EQ(PS3MOD_ABI(1, 3), 0x00010003u);
    EXPECT_EQ(PS3MOD_ABI_MAJOR(0x00020000u), 2u);
    EXPECT_EQ(PS3MOD_ABI_MINOR(0x00010002u), 2u);
}

TEST(abi, info_group_is_one_store) {
    // Offsets 4..11 of the description record form one 64-bit little-endian word.
    ps3mod_info info{};
    // Little-endian: the low half lands at offset 4, the high half at 8.
    const uint64_t word = 0x0000000100010003ull;
    std::memcpy(reinterpret_cast<char*>(&info) + 4, &word, 8);
    EXPECT_EQ(info.abi_version, 0x00010003u);
    EXPECT_EQ(info.ctx_layout, 1u);
}

TEST(abi, exe_id_setting) {
    const char* id = QV_EXE_ID;
    ASSERT_EQ(std::strlen(id), 44u);
    EXPECT_EQ(std::strncmp(id, "PPU-", 4), 0);
    for (const char* p = id + 4; *p; p++) EXPECT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) << id;
}

TEST(abi, has_slot_checks_size_and_pointer) {
    ps3mod_host host{};
    host.size = PS3MOD_HOST_SIZE_1_0;
    // The slot is already filled here, so only the size can hide it.
    host.set_pacing = [](ps3mod_host*, const ps3mod_pacing*) -> int32_t { return 0; };
    EXPECT_FALSE(PS3MOD_HAS(&host, set_pacing));
    host.size = PS3MOD_HOST_SIZE_1_1;
    EXPECT_TRUE(PS3MOD_HAS(&host, set_pacing));
    EXPECT_EQ(abi_c_has_pacing(&host), 1);  // the same from C
    host.set_pacing = nullptr;
    EXPECT_FALSE(PS3MOD_HAS(&host, set_pacing));
}
