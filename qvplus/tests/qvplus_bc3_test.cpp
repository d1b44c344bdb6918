// BC3 encoder and decoder: the endpoint rule over hard blocks, exact cases,
// block order, and the decoder's three-colour and six-alpha modes.
#include "bc3.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// One 4 x 4 test block described as a function: texel receives a position and must write all four
// bytes at t, because fill() hands it uninitialised memory.
struct hard_block {
    const char* name;
    std::function<void(int x, int y, uint8_t* t)> texel;
};

uint8_t clamp8(int v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

const hard_block hard_blocks[] = {
    {"flat opaque", [](int, int, uint8_t* t) { t[0] = 90, t[1] = 140, t[2] = 200, t[3] = 255; }},
    {"flat black", [](int, int, uint8_t* t) { t[0] = t[1] = t[2] = 0, t[3] = 255; }},
    {"flat white", [](int, int, uint8_t* t) { t[0] = t[1] = t[2] = 255, t[3] = 255; }},
    {"flat half alpha", [](int, int, uint8_t* t) { t[0] = 10, t[1] = 20, t[2] = 30, t[3] = 128; }},
    {"two colours",
     [](int x, int y, uint8_t* t) {
         // The parity of x + y gives a checkerboard, so both colours occur in every row and
         // column.
         bool a = (x + y) & 1;
         t[0] = a ? 250 : 5, t[1] = a ? 10 : 240, t[2] = a ? 10 : 5, t[3] = 255;
     }},
    {"one quantum apart", [](int x, int, uint8_t* t) { t[0] = t[1] = t[2] = x < 2 ? 8 : 9, t[3] = 255; }},
    {"horizontal gradient", [](int x, int, uint8_t* t) { t[0] = t[1] = t[2] = (uint8_t)(x * 80), t[3] = 255; }},
    {"vertical gradient",
     [](int, int y, uint8_t* t) { t[0] = (uint8_t)(255 - y * 60), t[1] = (uint8_t)(y * 60), t[2] = 30, t[3] = 255; }},
    {"diagonal gradient",
     [](int x, int y, uint8_t* t) {
         // x + y reaches 6, so red ends at 216 and blue at 39, and neither wraps in its byte.
         t[0] = (uint8_t)((x + y) * 36), t[1] = 100, t[2] = (uint8_t)(255 - (x + y) * 36), t[3] = 255;
     }},
    {"green only", [](int x, int y, uint8_t* t) { t[0] = 0, t[1] = (uint8_t)(x * 16 + y * 4), t[2] = 0, t[3] = 255; }},
    {"alpha edge", [](int x, int, uint8_t* t) { t[0] = 250, t[1] = 250, t[2] = 250, t[3] = x < 2 ? 0 : 255; }},
    {"alpha edge, colour under zero alpha",
     [](int x, int, uint8_t* t) {
         // Magenta lies under the transparent half. The colour check skips texels with zero alpha,
         // so an encoder may ignore it.
         t[0] = x < 2 ? 255 : 20, t[1] = x < 2 ? 0 : 20, t[2] = x < 2 ? 255 : 20, t[3] = x < 2 ? 0 : 200;
     }},
    {"alpha ramp", [](int x, int y, uint8_t* t) { t[0] = t[1] = t[2] = 200, t[3] = (uint8_t)(y * 4 + x) * 17; }},
    {"single texel",
     [](int x, int y, uint8_t* t) {
         bool on = x == 3 && y == 3;
         t[0] = on ? 255 : 0, t[1] = on ? 255 : 0, t[2] = on ? 255 : 0, t[3] = on ? 128 : 0;
     }},
    {"keycap rim",
     [](int x, int y, uint8_t* t) {
         bool rim = x == 0 || y == 0;
         // The clamp is needed from x + y = 4 on: 96 + 160 = 256 would wrap to 0 without it.
         t[0] = rim ? 205 : 64, t[1] = rim ? 205 : 64, t[2] = rim ? 212 : 70, t[3] = clamp8(96 + 40 * (x + y));
     }},
};

void fill(const hard_block& b, uint8_t* rgba) {
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) b.texel(x, y, rgba + (y * 4 + x) * 4);
}

uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
// The last byte is widened to unsigned before the shift, because a value of 128 or more shifted by
// 24 does not fit a signed int.
uint32_t colour_indices(const uint8_t* b) { return b[12] | (b[13] << 8) | (b[14] << 16) | ((uint32_t)b[15] << 24); }

// The game's decoder reads c0 <= c1 as three-colour mode.
void expect_endpoint_rule(const uint8_t* block, const std::string& what) {
    // The alpha half takes bytes 0 to 7, so the colour endpoints start at 8. Equal endpoints are
    // accepted only with every index 0, since index 0 means c0 in both modes.
    uint16_t c0 = u16(block + 8), c1 = u16(block + 10);
    EXPECT_TRUE(c0 > c1 || (c0 == c1 && colour_indices(block) == 0))
        << what << ": c0 " << c0 << " c1 " << c1 << " indices " << colour_indices(block);
}

int max_error(const uint8_t* a, const uint8_t* b, int channel) {
    int m = 0;
    for (int i = 0; i < 16; i++) m = std::max(m, std::abs(a[i * 4 + channel] - b[i * 4 + channel]));
    return m;
}

}  // namespace

TEST(Bc3, HardBlocksKeepTheEndpointRuleAndDecodeClose) {
    // Each block is encoded twice, once with BC3_EXTREMES and once with the default options, and
    // both results must meet the same bounds.
    for (int options : {0, (int)BC3_EXTREMES})
        for (const hard_block& hb : hard_blocks) {
            SCOPED_TRACE(options ? "extremes only" : "default");
            uint8_t src[64], block[16], back[64];
            fill(hb, src);
            bc3_encode_block(src, block, options);
            expect_endpoint_rule(block, hb.name);
            bc3_decode_block(block, back);
            // Visible colours come back within half a palette step (a sixth of the
            // block's range) plus 5:6:5 rounding; alpha within half of its step.
            for (int k = 0; k < 3; k++) {
                // The starting values make a block without visible texels pass: err stays 0 and hi
                // stays below lo, which the range test below turns into 0.
                int err = 0, lo = 255, hi = 0;
                for (int i = 0; i < 16; i++)
                    if (src[i * 4 + 3]) {
                        err = std::max(err, std::abs(src[i * 4 + k] - back[i * 4 + k]));
                        lo = std::min(lo, (int)src[i * 4 + k]);
                        hi = std::max(hi, (int)src[i * 4 + k]);
                    }
                // For the checkerboard's red channel, 5 to 250, the limit is 245 / 6 + 8 = 48. A
                // flat block is allowed 8.
                EXPECT_LE(err, (hi > lo ? hi - lo : 0) / 6 + 8) << hb.name << " channel " << k;
            }
            // Eight-value alpha has seven steps, so over the full range half a step is 255 / 14,
            // about 18.2, rounded up to 19. Transparent texels count here, unlike in the colour
            // check.
            EXPECT_LE(max_error(src, back, 3), 19) << hb.name;
        }
}

TEST(Bc3, RandomBlocksKeepTheEndpointRule) {
    srand(7);
    for (int n = 0; n < 3000; n++) {
        uint8_t src[64], block[16];
        int mode = n % 3;  // noise, near-flat, sparse alpha
        int base = rand() % 256;
        for (int i = 0; i < 64; i++) {
            // Near-flat bytes stay within 2 of base, so a base of 0 or 255 can leave the byte
            // range, and clamp8 brings them back.
            int v = mode == 0 ? rand() % 256 : (mode == 1 ? base + rand() % 5 - 2 : rand() % 256);
            src[i] = clamp8(v);
        }
        // rand() % 4 is nonzero three times in four, so about a quarter of the texels stay opaque.
        if (mode == 2)
            for (int i = 0; i < 16; i++) src[i * 4 + 3] = rand() % 4 ? 0 : 255;
        bc3_encode_block(src, block, BC3_EXTREMES);
        expect_endpoint_rule(block, "random block " + std::to_string(n));
        // the refinement keeps the rule and never makes a block's colour error worse, each
        // texel counted as it shows (by its alpha squared)
        uint8_t refined[16], back[64], back_refined[64];
        bc3_encode_block(src, refined);
        expect_endpoint_rule(refined, "refined random block " + std::to_string(n));
        bc3_decode_block(block, back);
        bc3_decode_block(refined, back_refined);
        int64_t e = 0, e_refined = 0;
        for (int i = 0; i < 16; i++)
            for (int k = 0; k < 3; k++) {
                // 64 bits are required: one opaque texel that is wrong by 255 adds 255 to the
                // fourth power, over 4.2 billion. A transparent texel has weight 0.
                int64_t w = src[i * 4 + 3] * src[i * 4 + 3];
                e += w * (src[i * 4 + k] - back[i * 4 + k]) * (src[i * 4 + k] - back[i * 4 + k]);
                e_refined +=
                    w * (src[i * 4 + k] - back_refined[i * 4 + k]) * (src[i * 4 + k] - back_refined[i * 4 + k]);
            }
        EXPECT_LE(e_refined, e) << "random block " << n;
    }
}

TEST(Bc3, ExactCases) {
    uint8_t src[64], block[16];
    // Sixteen transparent texels (whatever their colour) become sixteen zero bytes.
    for (int i = 0; i < 64; i++) src[i] = (i % 4 == 3) ? 0 : 200;
    bc3_encode_block(src, block);
    for (int i = 0; i < 16; i++) EXPECT_EQ(block[i], 0) << i;

    // One opaque colour: equal endpoints, all indices 0, exact 5:6:5 colour.
    for (int i = 0; i < 16; i++) src[i * 4] = 255, src[i * 4 + 1] = 0, src[i * 4 + 2] = 0, src[i * 4 + 3] = 255;
    bc3_encode_block(src, block);
    EXPECT_EQ(block[0], 255);
    EXPECT_EQ(block[1], 255);
    // Full red fills the top five bits, 31 << 11 = 0xF800.
    EXPECT_EQ(u16(block + 8), 0xF800);
    EXPECT_EQ(u16(block + 10), 0xF800);
    EXPECT_EQ(colour_indices(block), 0u);
    for (int i = 2; i < 8; i++) EXPECT_EQ(block[i], 0) << i;

    // One colour between 5:6:5 steps (green and blue): endpoints that put a palette entry on
    // it bring it back exactly, where the rounded endpoint alone is 2 off.
    uint8_t back[64];
    // Red 90 already sits on step 11 of 31. Green 140 is nearest to step 35, which expands to 142,
    // and blue 200 to step 24, which expands to 198.
    for (int i = 0; i < 16; i++) src[i * 4] = 90, src[i * 4 + 1] = 140, src[i * 4 + 2] = 200, src[i * 4 + 3] = 255;
    bc3_encode_block(src, block);
    expect_endpoint_rule(block, "one colour");
    bc3_decode_block(block, back);
    EXPECT_EQ(memcmp(back, src, 64), 0);
}

// The encoder's floating-point steps give the same blocks on every build (compilers that
// fuse or reorder them would change a digest of a varied image).
TEST(Bc3, SameBlocksOnEveryBuild) {
    const uint32_t w = 64, h = 64;
    std::vector<uint8_t> img(w * h * 4), blocks;
    uint32_t s = 12345;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // A generator written out here gives the same numbers everywhere, which rand() does
            // not promise. Unsigned overflow wraps by definition, and the high bits are used
            // because the low bits of such a generator repeat quickly.
            s = s * 1664525u + 1013904223u;
            uint8_t* t = &img[(y * w + x) * 4];
            t[0] = (uint8_t)(x * 4 + (s >> 28)), t[1] = (uint8_t)(y * 3 + (s >> 26 & 7)), t[2] = (uint8_t)(s >> 24);
            // The first 8 columns are transparent, which makes two whole columns of blocks; the
            // rest mix many alpha values.
            t[3] = (uint8_t)(x < 8 ? 0 : (x * y) % 256);
        }
    ASSERT_EQ(bc3_encode(img.data(), w, h, &blocks), 0);
    uint64_t fnv = 14695981039346656037ull;
    // This is 64-bit FNV-1a: exclusive-or with the byte first, then multiply. The order of blocks
    // counts too, not just their content.
    for (uint8_t b : blocks) fnv = (fnv ^ b) * 1099511628211ull;
    // The number stands for the encoder's exact output, so a deliberate change to how blocks are
    // chosen needs a new digest.
    EXPECT_EQ(fnv, 17873023732265181375ull);
}

TEST(Bc3, ImagesAreBlocksInRowOrder) {
    // 8 x 8: each block one colour, so a mixed-up block order shows.
    const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    std::vector<uint8_t> img(8 * 8 * 4), blocks, back;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            // Texel (5, 2) gives 0 * 2 + 1, the green block, and texel (2, 6) gives 1 * 2 + 0, the
            // blue one.
            const uint8_t* c = colours[(y / 4) * 2 + x / 4];
            uint8_t* t = &img[(y * 8 + x) * 4];
            t[0] = c[0], t[1] = c[1], t[2] = c[2], t[3] = 255;
        }
    ASSERT_EQ(bc3_encode(img.data(), 8, 8, &blocks), 0);
    ASSERT_EQ(blocks.size(), 64u);
    ASSERT_EQ(bc3_decode(blocks.data(), 8, 8, &back), 0);
    // Exact equality is possible because every channel is 0 or 255, which 5:6:5 holds without
    // loss.
    EXPECT_EQ(back, img);
    // A width of 6 is not a whole number of blocks, and a size of 0 is refused as well.
    EXPECT_EQ(bc3_encode(img.data(), 6, 8, &blocks), -1);
    EXPECT_EQ(bc3_encode(img.data(), 0, 8, &blocks), -1);
}

TEST(Bc3, DecoderModesOfGameBlocks) {
    // a0 <= a1: six-value alpha with 0 and 255; c0 <= c1: c0, c1, midpoint and black.
    uint8_t block[16] = {40, 240};
    uint64_t abits = 0;
    const int aidx[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Texel i gets alpha index i in three bits, so the first eight texels visit the whole palette
    // and the last eight keep index 0.
    for (int i = 0; i < 8; i++) abits |= (uint64_t)aidx[i] << (3 * i);
    for (int i = 0; i < 6; i++) block[2 + i] = (uint8_t)(abits >> (8 * i));
    const uint16_t c0 = 0x001F, c1 = 0xF800;  // blue <= red
    block[8] = c0 & 0xff, block[9] = c0 >> 8, block[10] = c1 & 0xff, block[11] = c1 >> 8;
    // Two bits per texel, lowest first: the top row reads palette entries 0, 1, 2 and 3 in turn.
    block[12] = 0 | (1 << 2) | (2 << 4) | (3 << 6);
    uint8_t t[64];
    bc3_decode_block(block, t);
    // The four blends work out as 80, 120, 160 and 200, followed by the fixed 0 and 255 of this
    // mode.
    const int want_alpha[8] = {
        40, 240, (4 * 40 + 240) / 5, (3 * 40 + 2 * 240) / 5, (2 * 40 + 3 * 240) / 5, (40 + 4 * 240) / 5, 0, 255};
    for (int i = 0; i < 8; i++) EXPECT_EQ(t[i * 4 + 3], want_alpha[i]) << i;
    // The midpoint of 0 and 255 is expected as 127, rounded down. Index 3 is black here, where
    // four-colour mode would give a second blend.
    const int want_rgb[4][3] = {{0, 0, 255}, {255, 0, 0}, {127, 0, 127}, {0, 0, 0}};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 3; k++) EXPECT_EQ(t[i * 4 + k], want_rgb[i][k]) << i << "," << k;
}
