// Keyboard prompt texture pieces: texture keys, composition into levels,
// blocks kept from the game's texture, DDS files.
#include "bc3.h"
#include "kb_textures.h"
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#ifdef QV_XXHASH_INLINE
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

namespace {

// Reads four bytes as a little-endian number, whatever the host's byte order. The last byte is
// cast before its shift because a plain int would overflow from 0x80 up.
uint32_t u32_at(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

// A canvas of one premultiplied colour.
kc_canvas flat_canvas(int w, int h, float r, float g, float b, float a) {
    kc_canvas c;
    kc_canvas_init(&c, w, h);
    // The colour comes in straight and is stored times alpha: 0.2 at alpha 0.5 becomes 0.1 in the
    // canvas. The tests below expect the level code to undo this.
    for (size_t i = 0; i < c.px.size(); i += 4)
        c.px[i] = r * a, c.px[i + 1] = g * a, c.px[i + 2] = b * a, c.px[i + 3] = a;
    return c;
}

}  // namespace

TEST(KbTextures, KeySeedCarriesFormatAndSize) {
    const uint8_t bytes[] = "glyphs";
    // The seed spells out the arguments: 0xA8 in the top byte, 0x1000 (4096) in bits 32 to 47 and
    // 0x003C (60) in bits 16 to 31. The length 6 leaves out the string's terminator.
    EXPECT_EQ(texture_key(bytes, 6, 0xA8, 4096, 60), XXH3_64bits_withSeed(bytes, 6, 0xA8011000003C0000ull));
    EXPECT_NE(texture_key(bytes, 6, 0x88, 4096, 60), texture_key(bytes, 6, 0xA8, 4096, 60));
    // Swapping width and height keeps the texel count the same, so this fails if the key were
    // built from the area instead of the two sizes.
    EXPECT_NE(texture_key(bytes, 6, 0xA8, 60, 4096), texture_key(bytes, 6, 0xA8, 4096, 60));
}

TEST(KbTextures, DirectionsPreferTheLeftStick) {
    uint16_t codes[KB_BUTTONS] = {0};
    codes[KB_UP] = 0x52;
    codes[KB_LEFT] = 0x50;
    // Left now has two codes and up has one. The stick's 0x04 must win for left, while up falls
    // back to its own 0x52 and down, with neither code, gives 0.
    codes[KB_LS_LEFT] = 0x04;
    EXPECT_EQ(kb_binding(codes, KB_UP), 0x52);
    EXPECT_EQ(kb_binding(codes, KB_LEFT), 0x04);
    EXPECT_EQ(kb_binding(codes, KB_DOWN), 0);
    codes[KB_RS_UP] = 0x0C;
    EXPECT_EQ(kb_binding(codes, KB_RS_UP), 0x0C);
}

TEST(KbTextures, FontLevelsPlaceAndReduceTheCanvas) {
    const kb_font_slot& s = kb_font_slots[3];  // x 136, 44 x 46
    kc_canvas c = flat_canvas(s.w * 4, s.h * 4, 0.2f, 0.4f, 0.6f, 0.5f);
    for (int L = 0; L < 3; L++) {
        // Texels per slot unit at this level: 4, 2, then 1. The canvas is drawn at 4 per unit, so
        // level 0 takes it at full size and the others have to reduce it.
        int S = 4 >> L;
        kb_image level;
        level.width = 16384u >> L;
        level.height = 240u >> L;
        level.px.assign((size_t)level.width * level.height * 4, 0);
        kb_font_level_put(&level, L, c, s);
        auto at = [&](uint32_t x, uint32_t y) { return &level.px[((size_t)y * level.width + x) * 4]; };
        // Colour straight again, alpha on the game's 128 scale; one texel below the top.
        const uint8_t* t = at(S * s.x, S);
        // Dividing the premultiplied 0.1 by alpha 0.5 gives 0.2 again, and 0.2 x 255 = 51. Alpha
        // is 0.5 x 128 = 64. The level number is streamed so that a failure names it.
        EXPECT_EQ(t[0], 51) << L;
        EXPECT_EQ(t[1], 102) << L;
        EXPECT_EQ(t[2], 153) << L;
        EXPECT_EQ(t[3], 64) << L;
        // Last texel inside the slot, both ways. At level 0 the slot covers columns 544 to 719 and
        // rows 4 to 187; at level 2 it covers columns 136 to 179 and rows 1 to 46. The checks
        // after it look one texel past each edge for spill.
        uint32_t right = S * s.x + s.w * S - 1, bottom = S + s.h * S - 1;
        EXPECT_EQ(at(right, bottom)[3], 64) << L;
        EXPECT_EQ(at(right + 1, S)[3], 0) << L;
        EXPECT_EQ(at(S * s.x - 1, S)[3], 0) << L;
        EXPECT_EQ(at(S * s.x, S - 1)[3], 0) << L;
        EXPECT_EQ(at(S * s.x, bottom + 1)[3], 0) << L;
    }
    // A slot taller than the texture is cut at 59 rows of the smallest level.
    kb_font_slot tall = {10, 8, 70, SLOT_ONE, {KB_CROSS}};
    kc_canvas t = flat_canvas(8 * 4, 70 * 4, 1, 1, 1, 1);
    kb_image level;
    level.width = 4096, level.height = 60;
    level.px.assign((size_t)level.width * level.height * 4, 0);
    kb_font_level_put(&level, 2, t, tall);
    // Row 59 is the last of the 60. The slot starts at row 1 and would run to row 70, so rows 1 to
    // 59 must be filled and the rest dropped without writing past the buffer. Opaque alpha reads
    // 128 here.
    EXPECT_EQ(level.px[((size_t)59 * 4096 + 10) * 4 + 3], 128);
}

TEST(KbTextures, LoadingScreenSlotsClearAndComposite) {
    kb_image img;
    img.width = 64, img.height = 64;
    img.px.assign(64 * 64 * 4, 0);
    for (size_t i = 0; i < img.px.size(); i += 4)
        img.px[i] = 200, img.px[i + 1] = 100, img.px[i + 2] = 50, img.px[i + 3] = 255;
    kb_screen_slot round = {1, 8, 8, 24, 24, true, KB_CROSS}, square = {1, 32, 8, 48, 24, false, KB_L3};
    kb_screen_clear(&img, round);
    kb_screen_clear(&img, square);
    auto alpha = [&](int x, int y) { return img.px[((size_t)y * 64 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(8, 8), 255);  // corner outside the disc stays
    EXPECT_EQ(alpha(16, 16), 0);
    EXPECT_EQ(alpha(32, 8), 0);  // square slot: corners too
    EXPECT_EQ(alpha(7, 16), 255);
    // Quarter-covered white over the opaque image colour.
    kc_canvas c = flat_canvas(4 * 4, 4 * 4, 1, 1, 1, 0.25f);
    // The 16 x 16 canvas is four pixels per texel, so it covers 4 x 4 texels from (0, 40), a spot
    // neither clear has touched.
    kb_screen_put(&img, c, 0, 40);
    const uint8_t* t = &img.px[((size_t)40 * 64) * 4];
    // White at a quarter over the old colour: 0.25 x 255 + 0.75 x 200 = 213.75, rounded to 214.
    // Green gives 138.75 and blue 101.25 in the same way, and the opaque alpha stays 255.
    EXPECT_EQ(t[0], 214);
    EXPECT_EQ(t[1], 139);
    EXPECT_EQ(t[2], 101);
    EXPECT_EQ(t[3], 255);
}

TEST(KbTextures, BlocksOutsideTheSlotsAreTheGamesOwn) {
    // The smallest font level: every block column clear of the slots keeps the game's bytes.
    const uint32_t w = 4096, h = 60;
    // BC3 packs 4 x 4 texels into 16 bytes, one byte per texel, so w * h bytes hold the game's
    // level while the drawn RGBA needs four times that.
    std::vector<uint8_t> game(w * h), drawn(w * h * 4, 0), encoded;
    srand(3);
    for (auto& b : game) b = (uint8_t)rand();
    for (size_t i = 0; i < drawn.size(); i += 4) drawn[i] = 255, drawn[i + 3] = 128;
    ASSERT_EQ(bc3_encode(drawn.data(), w, h, &encoded), 0);
    std::vector<kb_rect> slots;
    // Each slot becomes a rectangle over the full height, so whether a block is kept depends on
    // its column alone.
    for (const kb_font_slot& s : kb_font_slots) slots.push_back({s.x, 0, (uint32_t)(s.x + s.w), h});
    kb_keep_blocks(encoded.data(), game.data(), w, h, slots.data(), slots.size());
    size_t kept = 0;
    for (uint32_t by = 0; by < h / 4; by++)
        for (uint32_t bx = 0; bx < w / 4; bx++) {
            bool touched = false;
            // Overlap of two half-open ranges: a block that ends exactly where a slot starts, or
            // starts where one ends, does not count as touched.
            for (const kb_rect& r : slots) touched |= 4 * bx < r.x1 && 4 * bx + 4 > r.x0;
            const uint8_t* got = &encoded[(by * (w / 4) + bx) * 16];
            const uint8_t* want = touched ? nullptr : &game[(by * (w / 4) + bx) * 16];
            if (want) {
                EXPECT_EQ(memcmp(got, want, 16), 0) << bx << "," << by;
                kept++;
            } else {
                // The drawn level has alpha 128 throughout, and a BC3 block opens with its first
                // alpha endpoint, so this byte shows that the block was not replaced by the
                // game's.
                EXPECT_EQ(got[0], 128) << bx << "," << by;  // the drawn block
            }
        }
    EXPECT_EQ(kept, (size_t)(w - 1240) / 4 * (h / 4));  // the slots end at x 1238; their gaps are narrower than a block

    // Rectangles limit rows too (loading screens).
    const uint32_t sw = 16, sh = 16;
    std::vector<uint8_t> g2(sw * sh, 0xAB), e2(sw * sh, 0x11);
    kb_rect r = {5, 5, 6, 6};  // touches block (1, 1) only
    kb_keep_blocks(e2.data(), g2.data(), sw, sh, &r, 1);
    // Blocks are numbered row by row, four to a row, so block (1, 1) is number 5. Its first byte
    // keeps the drawn 0x11 and the other fifteen blocks take the game's 0xAB.
    for (int b = 0; b < 16; b++) EXPECT_EQ(e2[b * 16], b == 5 ? 0x11 : 0xAB) << b;
}

TEST(KbTextures, DdsHeaderAndAtomicWrite) {
    uint8_t h[DDS_HEADER_BYTES];
    struct field {
        int at;
        uint32_t mips, one;
    };
    // Byte offset in the header, then the value expected for 16384 x 240 with three levels and for
    // 1024 x 256 with one. Offset 20 holds the size of the largest level alone, at one byte per
    // texel.
    const field fields[] = {
        {4, 124, 124},
        {8, GAME_DDS_FLAGS_MIPS, GAME_DDS_FLAGS},
        {12, 240, 256},
        {16, 16384, 1024},
        {20, 16384 * 240, 1024 * 256},
        {24, 0, 0},
        {28, 3, 1},
        {76, 32, 32},
        {80, 4, 4},
        {108, GAME_DDS_CAPS_MIPS, GAME_DDS_CAPS},
        {112, 0, 0},
        {124, 0, 0},
    };
    dds_header(h, 16384, 240, 3);
    EXPECT_EQ(memcmp(h, "DDS ", 4), 0);
    EXPECT_EQ(memcmp(h + 84, "DXT5", 4), 0);
    for (const field& f : fields) EXPECT_EQ(u32_at(h + f.at), f.mips) << "three levels, offset " << f.at;
    for (int at = 32; at < 76; at += 4) EXPECT_EQ(u32_at(h + at), 0u) << at;
    for (int at = 88; at < 108; at += 4) EXPECT_EQ(u32_at(h + at), 0u) << at;
    // The buffer still holds the three-level header, so a differing field that dds_header failed
    // to write would show its old value.
    dds_header(h, 1024, 256, 1);
    for (const field& f : fields) EXPECT_EQ(u32_at(h + f.at), f.one) << "one level, offset " << f.at;

    scoped_temp_dir tmp("qvplus_kb_dds");
    ASSERT_TRUE(tmp.ok());
    std::string dir = tmp.path, path = plat_join(dir, "c93262a873125e31.dds");
    // Levels of 64 x 8, 32 x 4 and 16 x 2 texels. The last still takes a whole row of blocks,
    // hence 16 * 4 bytes. Each level has its own fill value so that their order in the file can be
    // checked.
    std::vector<std::vector<uint8_t>> levels = {std::vector<uint8_t>(64 * 8, 1), std::vector<uint8_t>(32 * 4, 2),
                                                std::vector<uint8_t>(16 * 4, 3)};
    ASSERT_EQ(dds_write(path.c_str(), 64, 8, levels), 0);
    EXPECT_FALSE(plat_file_exists((path + ".tmp").c_str()));
    std::string bytes;
    ASSERT_EQ(plat_read_file(path.c_str(), &bytes), 0);
    EXPECT_EQ(bytes.size(), (size_t)DDS_HEADER_BYTES + 512 + 128 + 64);
    EXPECT_EQ((uint8_t)bytes[DDS_HEADER_BYTES + 512], 2);  // largest level first
    uint32_t w = 0, hh = 0;
    std::vector<std::vector<uint8_t>> back;
    ASSERT_EQ(dds_read(bytes, &w, &hh, &back), 0);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(hh, 8u);
    EXPECT_EQ(back, levels);
    // A level of the wrong size writes nothing; the old file stays.
    levels[1].pop_back();
    // Level 1 is now 127 bytes where 32 x 4 needs 128.
    EXPECT_EQ(dds_write(path.c_str(), 64, 8, levels), -1);
    std::string again;
    ASSERT_EQ(plat_read_file(path.c_str(), &again), 0);
    EXPECT_EQ(again, bytes);
    // One byte short of the last level: a truncated file has to be refused, not read back with a
    // short level.
    EXPECT_EQ(dds_read(bytes.substr(0, bytes.size() - 1), &w, &hh, &back), -1);
    plat_remove_file(path.c_str());
}
