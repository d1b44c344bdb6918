// qb_key_test.cpp - the host-free parts of the QB code: keys and their text
// forms, the name registry, 16-bit texts, type names and the token table.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qb.h"
#include "qb_tokens.h"

namespace {

// Bit-by-bit reference: fold each byte, CRC-32 update, no final inversion.
uint32_t reference_key(const std::string& s) {
    // Starting from all ones and leaving out the final inversion makes the key of an empty text
    // 0xFFFFFFFF.
    uint32_t h = 0xFFFFFFFFu;
    for (unsigned char c : s) {
        // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Bytes from 0x80 up must stay as they
        // are, which is why the loop variable is unsigned.
        if (c >= 'A' && c <= 'Z') c |= 0x20;
        else if (c == '/') c = '\\';
        h ^= c;
        // One reflected CRC-32 step per bit: shift right, and apply the polynomial when the bit
        // shifted out was 1.
        for (int k = 0; k < 8; k++) h = (h & 1) ? (h >> 1) ^ 0xEDB88320u : h >> 1;
    }
    return h;
}

TEST(QbKey, KnownKeys) {
    struct {
        const char* text;
        uint32_t key;
    } cases[] = {
        {"Skater", 0x5B8AB877},   {"skater", 0x5B8AB877},    {"SKATER", 0x5B8AB877},  {"abc", 0xCADBBE3D},
        {"ABC", 0xCADBBE3D},      {"a/b", 0xFC1995D6},       {"a\\b", 0xFC1995D6},    {"", 0xFFFFFFFF},
        {"cas_body", 0x24613344}, {"cas_shoes", 0x92ECF00B}, {"desc_id", 0x4BB2084E}, {"x", 0x7323E97C},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qb_key(c.text), c.key) << c.text;
        // The overload with a length must agree with the one that stops at the terminator.
        EXPECT_EQ(qb_key(c.text, strlen(c.text)), c.key) << c.text;
    }
    // A null text gives 0 whatever the length, unlike the empty text, whose key is 0xFFFFFFFF.
    EXPECT_EQ(qb_key(nullptr), 0u);
    EXPECT_EQ(qb_key(nullptr, 5), 0u);
    EXPECT_EQ(qb_key("abcdef", 3), 0xCADBBE3Du);  // the given length, not the NUL
}

// The eight-byte path must agree with the byte-wise definition for every byte
// value at every position, including the fold edges ('@', 'A', 'Z', '[', '/', 0xAF, 0xC1).
TEST(QbKey, WideLoopMatchesByteWiseDefinition) {
    // The fixed seed produces the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    const char edges[] = "@AZ[`az{/\\.\xAF\xC1\xDA\x80\xFF";
    for (int round = 0; round < 3000; round++) {
        // Lengths run from 0 to 40, which covers zero to five full eight-byte steps and every
        // possible rest.
        std::string s(rng() % 41, '\0');
        // About one byte in three comes from the edge list; the - 1 keeps its terminating NUL out
        // of the choice.
        for (char& c : s) c = (rng() % 3 == 0) ? edges[rng() % (sizeof edges - 1)] : (char)(rng() & 0xFF);
        ASSERT_EQ(qb_key(s.data(), s.size()), reference_key(s)) << "length " << s.size();
    }
    for (int c = 0; c < 256; c++) {
        std::string s(19, 'q');
        // The position cycles through 0 to 18, so the tested byte falls into the first eight
        // bytes, the second eight or the three left over.
        s[c % 19] = (char)c;
        ASSERT_EQ(qb_key(s.data(), s.size()), reference_key(s)) << "byte " << c;
    }
}

TEST(QbKey, Crc32IsStandard) {
    // 0xCBF43926 is the well-known CRC-32 check value for these nine digits.
    EXPECT_EQ(qb_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(qb_crc32("", 0), 0u);
    // This text has no capitals and no slash, so folding changes nothing and the standard CRC is
    // just the key with its bits inverted. Its 12 bytes make one eight-byte step and a rest of
    // four.
    EXPECT_EQ(qb_crc32("abc\\abcdefgh", 12), ~reference_key("abc\\abcdefgh"));
    EXPECT_NE(qb_crc32("ABC", 3), qb_crc32("abc", 3));  // no folding
}

TEST(QbKey, HashForms) {
    struct {
        const char* text;
        uint32_t key;
        // True when the text itself spells the key: a '#' and exactly eight hex digits in either
        // case. Any other text is checksummed whole, including its '#'.
        bool literal;
    } cases[] = {
        {"#5B8AB877", 0x5B8AB877, true},
        {"#5b8ab877", 0x5B8AB877, true},
        {"#00000000", 0x00000000, true},
        {"#5B8AB87", qb_key("#5B8AB87"), false},      // eight bytes: checksummed
        {"#5B8AB8770", qb_key("#5B8AB8770"), false},  // ten bytes
        {"#5B8AB87G", qb_key("#5B8AB87G"), false},    // not hex
        {"x5B8AB877", qb_key("x5B8AB877"), false},
    };
    for (const auto& c : cases) {
        uint32_t k = 0;
        EXPECT_EQ(qb_key_literal(c.text, strlen(c.text), &k), c.literal) << c.text;
        EXPECT_EQ(qb_key_of_text(c.text, strlen(c.text)), c.key) << c.text;
    }
    // A literal form is not a name; a checksummed text is entered.
    EXPECT_EQ(name_registry_find(0), nullptr);
    EXPECT_STREQ(name_registry_find(qb_key("#5B8AB87")), "#5B8AB87");
}

TEST(QbKey, KeyTextShowsUnknownKeysInHex) {
    // An unregistered key is padded to eight lowercase digits, a form that qb_key_literal reads
    // back.
    EXPECT_EQ(qb_key_text(0x0000ABCD), "#0000abcd");
    qb_key_of_text("Test_Name_Shown", 15);
    // Both spellings fold to one key, while the registry returns the text as it was entered.
    EXPECT_EQ(qb_key_text(qb_key("test_name_shown")), "Test_Name_Shown");
}

TEST(QbRegistry, StoresFirstTextOfOneTo256Bytes) {
    // 256 bytes is the longest name stored and 257 the first length refused.
    std::string n256(256, 'n'), n257(257, 'm');
    name_registry_add(qb_key(n256.data(), 256), n256.data(), 256);
    name_registry_add(qb_key(n257.data(), 257), n257.data(), 257);
    ASSERT_NE(name_registry_find(qb_key(n256.data(), 256)), nullptr);
    EXPECT_EQ(name_registry_find(qb_key(n256.data(), 256)), n256);
    EXPECT_EQ(name_registry_find(qb_key(n257.data(), 257)), nullptr);
    // qb_key_of_text still gives the 257-byte name its key.
    EXPECT_EQ(qb_key_of_text(n257.data(), 257), qb_key(n257.data(), 257));
    EXPECT_EQ(name_registry_find(qb_key(n257.data(), 257)), nullptr);

    // The registry is shared by the tests in this program, so the count is compared with its value
    // just before the call instead of a fixed number.
    size_t before = name_registry_count();
    name_registry_add(0x12340000, "", 0);
    EXPECT_EQ(name_registry_count(), before);

    name_registry_add(0x0BADF00D, "first", 5);
    // A key that already has a name keeps it; the later text is dropped.
    name_registry_add(0x0BADF00D, "second", 6);
    EXPECT_STREQ(name_registry_find(0x0BADF00D), "first");
}

// Capacity is the smallest power of two from 1024 up with capacity >= 2 x count + 2,
// and every name stays findable across growth.
TEST(QbRegistry, GrowthRule) {
    std::vector<std::string> names;
    // Starts from whatever earlier tests left in the registry, so the expected capacity is worked
    // out from the live count.
    while (name_registry_count() < 2100) {
        std::string n = "growth_" + std::to_string(names.size());
        names.push_back(n);
        name_registry_add(qb_key(n.data(), n.size()), n.data(), n.size());
        // With 511 names the rule needs 1024 slots and the capacity stays there; with 512 it needs
        // 1026, which doubles it to 2048.
        size_t count = name_registry_count(), want = 1024;
        while (want < 2 * count + 2) want *= 2;
        ASSERT_EQ(name_registry_capacity(), want) << "count " << count;
    }
    EXPECT_GE(name_registry_capacity(), 4096u);
    for (const auto& n : names) ASSERT_STREQ(name_registry_find(qb_key(n.data(), n.size())), n.c_str());
}

TEST(QbRegistry, ConcurrentAddsAndFinds) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; i++) {
                // The thread number keeps the names of the four threads apart, so each looks for a
                // text that it alone adds.
                std::string n = "thread" + std::to_string(t) + "_" + std::to_string(i);
                uint32_t k = qb_key_of_text(n.data(), n.size());
                const char* got = name_registry_find(k);
                // The returned text is compared while other threads may be growing the registry,
                // so it has to stay valid after the find returns. The null check comes first
                // because a string cannot be compared with a null pointer.
                if (!got || n != got) ADD_FAILURE() << n;
            }
        });
    for (auto& th : threads) th.join();
}

// ---- 16-bit texts --------------------------------------------------------

std::vector<uint8_t> units(std::initializer_list<uint16_t> u, bool little) {
    std::vector<uint8_t> raw;
    for (uint16_t v : u) {
        // Little-endian puts the low byte first: 'A' becomes 41 00, and 00 41 otherwise.
        raw.push_back(little ? v & 0xFF : v >> 8);
        raw.push_back(little ? v >> 8 : v & 0xFF);
    }
    return raw;
}

TEST(QbWide, EndiannessAndTieRule) {
    auto le = units({'A', 'b', 'c'}, true);
    auto be = units({'A', 'b', 'c'}, false);
    // The result is 1 for little-endian and 0 for big-endian, the same values qb_units_to_utf8
    // takes as its order argument.
    EXPECT_EQ(qb_wide_order(le.data(), 3), 1);
    EXPECT_EQ(qb_wide_order(be.data(), 3), 0);
    // One of each kind: a tie decodes big-endian.
    const uint8_t tie[] = {0x41, 0x00, 0x00, 0x42};
    EXPECT_EQ(qb_wide_order(tie, 2), 0);
    // Units with both bytes set count for neither side.
    const uint8_t neutral[] = {0x41, 0x00, 0x20, 0xAC, 0x20, 0xAC};
    // Only the first unit has a zero byte, so it decides alone for little-endian.
    EXPECT_EQ(qb_wide_order(neutral, 3), 1);
    // Only the first 64 units are looked at.
    std::vector<uint8_t> mixed;
    for (int i = 0; i < 64; i++) {
        mixed.push_back(0);
        mixed.push_back('x');
    }
    for (int i = 0; i < 100; i++) {
        mixed.push_back('y');
        mixed.push_back(0);
    }
    // The first 64 units are big-endian; counting all 164 would let the 100 little-endian ones
    // win.
    EXPECT_EQ(qb_wide_order(mixed.data(), 164), 0);

    std::string out;
    qb_units_to_utf8(le.data(), 3, 1, &out);
    EXPECT_EQ(out, "Abc");
    out.clear();
    qb_units_to_utf8(be.data(), 3, 0, &out);
    EXPECT_EQ(out, "Abc");
}

TEST(QbWide, UnitsBecomeUtf8OneByOne) {
    // The units D83D and DE00 form a surrogate pair. They are not joined into one four-byte
    // character; each becomes its own three-byte sequence. The other units cover the one-, two-
    // and three-byte forms.
    auto raw = units({0x00E9, 0x20AC, 0xD83D, 0xDE00, 0x007F}, false);
    std::string out;
    qb_units_to_utf8(raw.data(), 5, 0, &out);
    EXPECT_EQ(out, "\xC3\xA9"
                   "\xE2\x82\xAC"
                   "\xED\xA0\xBD"
                   "\xED\xB8\x80"
                   "\x7F");
}

TEST(QbTypes, PrintedNames) {
    struct {
        uint32_t code;
        const char* name;
    } cases[] = {
        {1, "int"},      {2, "float"},  {3, "string"}, {4, "localstring"},    {5, "pair"},
        {6, "vector"},   {7, "script"}, {8, "cfunc"},  {9, "member"},         {10, "struct"},
        {11, "other"},   {12, "array"}, {13, "name"},  {14, "other"},         {25, "other"},
        {26, "wstring"}, {0, "other"},  {27, "other"}, {0xFFFFFFFF, "other"},
    };
    // Codes 14 and 25 are the ends of the gap before wstring at 26, while 0, 27 and 0xFFFFFFFF lie
    // outside the named range.
    for (const auto& c : cases) EXPECT_STREQ(qb_type_name(c.code), c.name) << c.code;
}

// ---- token table ---------------------------------------------------------

TEST(QbTokens, TableIsOrderedAndHoldsTheFixedCodes) {
    // Strictly rising codes also rule out duplicates.
    for (size_t i = 1; i < qb_token_count; i++)
        ASSERT_LT(qb_token_table[i - 1].code, qb_token_table[i].code) << qb_token_table[i].name;
    struct {
        uint8_t code;
        uint8_t operand;
    } fixed[] = {
        {1, QB_OPND_NONE},  {3, QB_OPND_NONE},  {4, QB_OPND_NONE},  {5, QB_OPND_NONE},  {6, QB_OPND_NONE},
        {7, QB_OPND_NONE},  {22, QB_OPND_U32},  {23, QB_OPND_U32},  {26, QB_OPND_U32},  {27, QB_OPND_TEXT},
        {30, QB_OPND_VEC3}, {31, QB_OPND_VEC2}, {36, QB_OPND_NONE}, {40, QB_OPND_NONE}, {44, QB_OPND_NONE},
        {66, QB_OPND_NONE}, {71, QB_OPND_U16},  {72, QB_OPND_U16},  {75, QB_OPND_NONE}, {76, QB_OPND_TEXT},
    };
    size_t known = 0;
    for (size_t i = 0; i < qb_token_count; i++) known += qb_token_table[i].known;
    // Together with the loop below, the equal count means that the known codes are exactly these
    // 20; marking another table entry as known needs a line here too.
    EXPECT_EQ(known, sizeof fixed / sizeof fixed[0]);
    for (const auto& f : fixed) {
        const qb_token_info* t = qb_token_find(f.code);
        ASSERT_NE(t, nullptr) << int(f.code);
        EXPECT_EQ(t->known, 1) << t->name;
        EXPECT_EQ(t->operand, f.operand) << t->name;
        EXPECT_EQ(t->emitted, 1) << t->name;
    }
    EXPECT_EQ(qb_token_find(0x10), nullptr);
    EXPECT_EQ(qb_token_find(0xFF), nullptr);
}

TEST(QbTokens, Sizes) {
    struct {
        std::vector<uint8_t> bytes;
        // The size covers the code byte and its operand. A text operand has a four-byte
        // little-endian length first, so length 2 gives 1 + 4 + 2 = 7. Code 0x2B takes four bytes
        // and then a text up to its NUL, also 7 here. A length of 0xFFFFFFFF must count as
        // truncated; adding 5 to it in 32 bits would wrap to 4.
        long size;
    } cases[] = {
        {{0x01}, 1},
        {{0x16, 1, 2, 3, 4}, 5},
        {{0x16, 1, 2, 3}, QB_TOKEN_TRUNCATED},
        {{0x47, 5, 0}, 3},
        {{0x1E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 13},
        {{0x1F, 0, 0, 0, 0, 0, 0, 0, 0}, 9},
        {{0x1B, 2, 0, 0, 0, 'a', 0}, 7},
        {{0x1B, 3, 0, 0, 0, 'a', 0}, QB_TOKEN_TRUNCATED},
        {{0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}, QB_TOKEN_TRUNCATED},
        {{0x4C, 4, 0, 0, 0, 0, 'a', 0, 0}, 9},
        {{0x2B, 1, 2, 3, 4, 'n', 0}, 7},
        {{0x2B, 1, 2, 3, 4, 'n'}, QB_TOKEN_TRUNCATED},
        {{0x10}, QB_TOKEN_UNKNOWN},
        {{}, QB_TOKEN_TRUNCATED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qb_token_size(c.bytes.data(), c.bytes.size()), c.size) << (c.bytes.empty() ? -1 : c.bytes[0]);
}

}  // namespace
