// Eye colour textures: BC3 decoding under both of the game's colour rules, the
// iris search and the recolour on a small synthetic eye, and the DDS output.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bc3.h"
#include "cas_eyes.h"
#include "platform/platform.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A block from its endpoints and per-texel indices.
void make_block(uint8_t* b, int a0, int a1, const int alpha_idx[16], uint16_t c0, uint16_t c1,
                const int colour_idx[16]) {
    uint64_t ai = 0;
    uint32_t ci = 0;
    for (int t = 0; t < 16; t++) {
        ai |= (uint64_t)alpha_idx[t] << (3 * t);
        ci |= (uint32_t)colour_idx[t] << (2 * t);
    }
    b[0] = (uint8_t)a0;
    b[1] = (uint8_t)a1;
    for (int i = 0; i < 6; i++) b[2 + i] = (uint8_t)(ai >> (8 * i));
    b[8] = (uint8_t)c0;
    b[9] = (uint8_t)(c0 >> 8);
    b[10] = (uint8_t)c1;
    b[11] = (uint8_t)(c1 >> 8);
    for (int i = 0; i < 4; i++) b[12 + i] = (uint8_t)(ci >> (8 * i));
}

struct texel {
    int x, y;
    uint8_t r, g, b, a;
};

}  // namespace

// Two blocks side by side (8 x 4): the left has a0 > a1 and c0 < c1, the right a0 < a1.
// c0 = (4, 8, 4) in 5:6:5 expands to 32 by scaling but 33 by replication; with c0 < c1
// the eye rule still mixes four colours while the prompt rule gives a midpoint and black.
TEST(cas_eyes, bc3_decode_under_both_colour_rules) {
    int idx8[16], idx4[16];
    for (int t = 0; t < 16; t++) idx8[t] = t % 8, idx4[t] = t % 4;
    uint8_t blocks[32];
    const uint16_t c0 = (4 << 11) | (8 << 5) | 4, white = 0xFFFF;
    make_block(blocks, 200, 100, idx8, c0, white, idx4);
    make_block(blocks + 16, 50, 150, idx8, white, c0, idx4);
    struct {
        int rule;
        std::vector<texel> want;
    } cases[] = {
        {BC3_EYES,
         {{0, 0, 32, 32, 32, 200},
          {1, 0, 255, 255, 255, 100},
          {2, 0, 106, 106, 106, 185},
          {3, 0, 180, 180, 180, 171},
          {3, 1, 180, 180, 180, 114},
          {4, 0, 255, 255, 255, 50},
          {6, 0, 180, 180, 180, 70},
          {5, 1, 32, 32, 32, 130},
          {6, 1, 180, 180, 180, 0},
          {7, 1, 106, 106, 106, 255}}},
        {BC3_PROMPTS,
         {{0, 0, 33, 32, 33, 200},
          {2, 0, 144, 143, 144, 185},
          {3, 0, 0, 0, 0, 171},
          {6, 0, 181, 180, 181, 70},
          {7, 0, 107, 106, 107, 90}}},  // right block: c0 > c1, four colours
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> rgba;
        ASSERT_EQ(bc3_decode(blocks, 8, 4, &rgba, c.rule), 0);
        for (const texel& t : c.want) {
            const uint8_t* p = rgba.data() + (t.y * 8 + t.x) * 4;
            EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{t.r, t.g, t.b, t.a}))
                << "rule " << c.rule << " texel " << t.x << "," << t.y;
        }
    }
}

namespace {

// A 128 x 128 eye: white sclera, a grey iris of radius 20 around (cx, cy) whose rows
// alternate two greys, a black pupil of radius 6, a bright highlight, alpha 200 throughout.
std::vector<uint8_t> synthetic_eye(double cx, double cy) {
    std::vector<uint8_t> img(CAS_EYE_BYTES);
    for (int y = 0; y < 128; y++)
        for (int x = 0; x < 128; x++) {
            double dx = x + 0.5 - cx, dy = y + 0.5 - cy, d2 = dx * dx + dy * dy;
            uint8_t v = 235;
            if (d2 < 36) v = 10;
            else if (d2 < 400) v = (y % 2) ? 80 : 60;
            uint8_t* p = &img[(y * 128 + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 200;
        }
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) memset(&img[((int(cy) - 12 + y) * 128 + int(cx) + x) * 4], 250, 3);
    return img;
}

const uint8_t* at(const std::vector<uint8_t>& img, int x, int y) { return &img[(y * 128 + x) * 4]; }

}  // namespace

TEST(cas_eyes, iris_search) {
    cas_iris i = cas_eye_find_iris(synthetic_eye(70, 60).data());
    EXPECT_NEAR(i.cx, 70, 0.3);
    EXPECT_NEAR(i.cy, 60, 0.3);
    EXPECT_NEAR(i.r, 20, 0.5);

    // Few dark texels near the centre (and a dark corner far from it): the fallback circle.
    std::vector<uint8_t> img(CAS_EYE_BYTES, 255);
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 30; x++) memset(&img[(y * 128 + x) * 4], 0, 3);
    for (int x = 0; x < 49; x++) memset(&img[(64 * 128 + 40 + x) * 4], 0, 3);
    i = cas_eye_find_iris(img.data());
    EXPECT_EQ(i.dark, 49);
    EXPECT_EQ(i.cx, 64);
    EXPECT_EQ(i.cy, 64);
    EXPECT_EQ(i.r, 27);
}

TEST(cas_eyes, recolour_paints_only_the_iris_ring) {
    const std::vector<uint8_t> eye = synthetic_eye(64, 64);
    std::vector<uint8_t> green(CAS_EYE_BYTES);
    cas_eye_recolour(eye.data(), green.data(), 120, 100, 100);
    const uint8_t* ring = at(green, 64 + 10, 64 + 1);
    EXPECT_EQ(ring[0], 0);
    EXPECT_EQ(ring[2], 0);
    EXPECT_GT(ring[1], 150);
    for (auto [x, y] : {std::pair{64, 64}, {5, 5}, {64, 52}, {65, 53}})  // pupil, sclera, highlight
        EXPECT_EQ(std::vector<uint8_t>(at(green, x, y), at(green, x, y) + 3),
                  std::vector<uint8_t>(at(eye, x, y), at(eye, x, y) + 3))
            << x << "," << y;
    for (size_t i = 3; i < green.size(); i += 4) ASSERT_EQ(green[i], 200);

    // Grey follows the iris's own shading; 360 and -240 are the same hues as 0 and 120.
    std::vector<uint8_t> grey(CAS_EYE_BYTES), other(CAS_EYE_BYTES);
    cas_eye_recolour(eye.data(), grey.data(), 0, 0, 100);
    const uint8_t* light = at(grey, 74, 65);  // odd row: 80
    const uint8_t* dark = at(grey, 74, 64);   // even row: 60
    EXPECT_TRUE(light[0] == light[1] && light[1] == light[2]);
    EXPECT_GT(light[0], dark[0]);
    cas_eye_recolour(eye.data(), other.data(), 360, 0, 100);
    EXPECT_EQ(other, grey);
    cas_eye_recolour(eye.data(), other.data(), -240, 100, 100);
    EXPECT_EQ(other, green);

    // In place gives the same result.
    std::vector<uint8_t> in_place = eye;
    cas_eye_recolour(in_place.data(), in_place.data(), 120, 100, 100);
    EXPECT_EQ(in_place, green);
}

TEST(cas_eyes, dds_file) {
    std::vector<uint8_t> rgba(CAS_EYE_BYTES);
    for (size_t i = 0; i < rgba.size(); i++) rgba[i] = (uint8_t)i;
    scoped_temp_dir tmp("qvplus_eyes");
    ASSERT_TRUE(tmp.ok());
    std::string dir = tmp.path, path = plat_join(dir, "eye_36594824fc6096f5.dds");
    ASSERT_EQ(cas_eye_write(path.c_str(), rgba.data()), 0);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    std::string file;
    ASSERT_EQ(plat_read_file(path.c_str(), &file), 0);
    ASSERT_EQ(file.size(), 128u + 65536u);
    auto u32 = [&](size_t o) {
        return (uint32_t)(uint8_t)file[o] | (uint32_t)(uint8_t)file[o + 1] << 8 | (uint32_t)(uint8_t)file[o + 2] << 16 |
               (uint32_t)(uint8_t)file[o + 3] << 24;
    };
    EXPECT_EQ(file.substr(0, 4), "DDS ");
    const std::pair<size_t, uint32_t> fields[] = {
        {4, 124}, {8, 0x100F}, {12, 128},  {16, 128},    {20, 512},       {28, 0},           {76, 32},      {80, 0x41},
        {84, 0},  {88, 32},    {92, 0xFF}, {96, 0xFF00}, {100, 0xFF0000}, {104, 0xFF000000}, {108, 0x1000}, {124, 0}};
    for (auto [off, v] : fields) EXPECT_EQ(u32(off), v) << off;
    EXPECT_EQ(memcmp(file.data() + 128, rgba.data(), rgba.size()), 0);
    EXPECT_EQ(cas_eye_write(plat_join(dir, "missing/eye.dds").c_str(), rgba.data()), -1);
}
