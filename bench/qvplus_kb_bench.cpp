// qvplus_kb_bench.cpp - keyboard prompt texture work beside reference code, each pair in
// interleaved rounds on the same input (5 rounds, median).
//
// BC3 encoding, ours (the textures' default) beside stb_dxt's normal mode, of the
// 16384 x 240 keycap atlas (the font texture's largest level), a photographic-like
// 1024 x 1024 image and a 512 x 512 sprite with soft alpha: PSNR over premultiplied RGBA
// (both decoded by the same decoder) and speed. Target: within 0.3 dB of stb_dxt on each,
// at no less than its speed.
//
// The glyph table search on two 256 MiB haystacks (mostly-zero memory shaped like guest
// memory, and uniform random bytes; the table planted at the end) beside glibc memmem and a
// plain memchr + memcmp loop. Target: faster than both on each haystack.
//
// All three keyboard textures drawn from scratch. Target: < 1 s.
#include <cstring>
#define STB_DXT_IMPLEMENTATION
#include <stb_dxt.h>

#include "bc3.h"
#include "glyph_search.h"
#include "kb_textures.h"
#include "key_layouts.h"
#include "side_by_side.h"

#include <sys/mman.h>

#include <cmath>
#include <cstdio>
#include <string.h>
#include <vector>

namespace {

struct image {
    const char* name;
    uint32_t w, h;
    std::vector<uint8_t> px;
};

const key_layout* g_us = key_layout_find("us");
const char* bench_key_name(uint32_t k) { return key_def_name((uint16_t)k); }
int32_t bench_key_label(uint32_t k, char* buf, uint32_t size) {
    const char* l = g_us->label((uint16_t)k);
    if (!l || strlen(l) + 1 > size) return 0;
    memcpy(buf, l, strlen(l) + 1);
    return 1;
}
const key_source g_src = {bench_key_name, bench_key_label};
const uint16_t g_codes[KB_BUTTONS] = {0x2C, 0x29, 0x15, 0x09, 0x14, 0x08, 0x100, 0x101, 0xE1, 0xE0, 0x28, 0x2B,
                                      0x52, 0x51, 0x50, 0x4F, 0x1A, 0x16, 0x04,  0x07,  0x0C, 0x0E, 0x0D, 0x0F};

// The largest font level with every slot drawn for a typical binding set.
image atlas() {
    image img = {"font atlas 16384 x 240", 16384, 240, {}};
    kb_image level;
    level.width = img.w, level.height = img.h;
    level.px.assign((size_t)img.w * img.h * 4, 0);
    for (const kb_font_slot& s : kb_font_slots) {
        kc_canvas c;
        kb_draw_font_slot(&c, s, g_codes, &g_src);
        kb_font_level_put(&level, 0, c, s);
    }
    img.px = std::move(level.px);
    return img;
}

// Smooth value noise in several octaves, hard-edged shapes and fine grain.
float lattice(int x, int y, int seed) {
    uint32_t h = (uint32_t)x * 374761393u + (uint32_t)y * 668265263u + (uint32_t)seed * 144665u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return ((h ^ (h >> 16)) & 0xffff) / 65535.0f;
}
float value_noise(float x, float y, int seed) {
    int xi = (int)std::floor(x), yi = (int)std::floor(y);
    float fx = x - xi, fy = y - yi;
    fx = fx * fx * (3 - 2 * fx), fy = fy * fy * (3 - 2 * fy);
    float a = lattice(xi, yi, seed), b = lattice(xi + 1, yi, seed);
    float c = lattice(xi, yi + 1, seed), d = lattice(xi + 1, yi + 1, seed);
    return a + (b - a) * fx + (c - a) * fy + (a - b - c + d) * fx * fy;
}
float octaves(float x, float y, int seed) {
    float s = 0, amp = 0.5f, f = 1.0f / 128;
    for (int o = 0; o < 6; o++, amp *= 0.5f, f *= 2) s += amp * value_noise(x * f, y * f, seed + o);
    return s;
}
uint8_t to8(float v) { return (uint8_t)std::lround(std::fmin(1.0f, std::fmax(0.0f, v)) * 255); }

image photo() {
    image img = {"photo 1024 x 1024", 1024, 1024, {}};
    img.px.resize((size_t)1024 * 1024 * 4);
    for (int y = 0; y < 1024; y++)
        for (int x = 0; x < 1024; x++) {
            float v[3];
            for (int k = 0; k < 3; k++) v[k] = octaves((float)x, (float)y, k * 17);
            float dx = x - 600.0f, dy = y - 400.0f;
            bool disc = dx * dx + dy * dy < 180.0f * 180.0f, bar = std::fabs(x - y * 0.6f - 100) < 30;
            float grain = (lattice(x, y, 99) - 0.5f) * 0.06f;
            float r = 0.35f + 0.6f * v[0] + grain, g = 0.3f + 0.55f * (0.7f * v[0] + 0.3f * v[1]) + grain,
                  b = 0.25f + 0.6f * v[2] + grain;
            if (disc) r = 0.9f * r + 0.1f, g *= 0.6f, b *= 0.5f;
            if (bar) r *= 0.3f, g *= 0.35f, b *= 0.4f;
            uint8_t* t = &img.px[((size_t)y * 1024 + x) * 4];
            t[0] = to8(r), t[1] = to8(g), t[2] = to8(b), t[3] = 255;
        }
    return img;
}

// Smoke and glow puffs: alpha falls off softly from each puff's centre (with noise in it),
// straight colour runs from a hot core to a cool rim; a clear border around them.
image sprite() {
    image img = {"soft-alpha sprite 512 x 512", 512, 512, {}};
    img.px.resize((size_t)512 * 512 * 4);
    const float puffs[6][3] = {{180, 200, 90}, {320, 170, 70}, {250, 300, 110},
                               {140, 340, 60}, {370, 330, 80}, {260, 120, 50}};
    for (int y = 0; y < 512; y++)
        for (int x = 0; x < 512; x++) {
            float a = 0, heat = 0;
            for (const auto& p : puffs) {
                float dx = x - p[0], dy = y - p[1], q = std::exp(-(dx * dx + dy * dy) / (2 * p[2] * p[2]));
                a += q;
                heat = std::fmax(heat, q);
            }
            float n = octaves((float)x * 2, (float)y * 2, 40);
            a = std::fmin(1.0f, a * (0.55f + 0.6f * n));
            float grain = (lattice(x, y, 7) - 0.5f) * 0.04f;
            uint8_t* t = &img.px[((size_t)y * 512 + x) * 4];
            t[0] = to8(0.3f + 0.7f * heat + grain), t[1] = to8(0.15f + 0.75f * heat * heat * n + grain),
            t[2] = to8(0.35f * (1 - heat) + 0.2f * n + grain), t[3] = to8(a - 0.03f);
        }
    return img;
}

void stb_encode(const image& img, std::vector<uint8_t>* out) {
    out->resize((size_t)img.w * img.h);
    uint8_t block[64];
    uint8_t* dst = out->data();
    for (uint32_t by = 0; by < img.h; by += 4)
        for (uint32_t bx = 0; bx < img.w; bx += 4, dst += 16) {
            for (int r = 0; r < 4; r++) memcpy(block + r * 16, &img.px[((size_t)(by + r) * img.w + bx) * 4], 16);
            stb_compress_dxt_block(dst, block, 1, STB_DXT_NORMAL);
        }
}

// Over premultiplied colour and alpha: colour under zero alpha is invisible.
double psnr(const image& img, const std::vector<uint8_t>& blocks) {
    std::vector<uint8_t> back;
    bc3_decode(blocks.data(), img.w, img.h, &back);
    double se = 0;
    for (size_t i = 0; i < back.size(); i += 4)
        for (int k = 0; k < 4; k++) {
            double a = k == 3 ? back[i + k] : back[i + k] * back[i + 3] / 255.0;
            double b = k == 3 ? img.px[i + k] : img.px[i + k] * img.px[i + 3] / 255.0;
            se += (a - b) * (a - b);
        }
    double mse = se / back.size();
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

bool bench_bc3(const image& img) {
    std::vector<uint8_t> ours, theirs, extremes;
    std::vector<sbs_time> t =
        sbs_rounds({[&] { bc3_encode(img.px.data(), img.w, img.h, &ours); }, [&] { stb_encode(img, &theirs); }});
    bc3_encode(img.px.data(), img.w, img.h, &extremes, BC3_EXTREMES);
    double po = psnr(img, ours), ps = psnr(img, theirs), px = psnr(img, extremes);
    double mpix = img.w * img.h / 1e6, speed = t[1].median_s / t[0].median_s;
    char what[320];
    snprintf(what, sizeof what,
             "%.2f dB (extremes only %.2f dB) vs stb_dxt %.2f dB = %+.2f dB; %.0f vs %.0f Mpix/s = %.2f x its speed "
             "(rounds %.1f-%.1f vs %.1f-%.1f ms)",
             po, px, ps, po - ps, mpix / t[0].median_s, mpix / t[1].median_s, speed, t[0].min_s * 1e3, t[0].max_s * 1e3,
             t[1].min_s * 1e3, t[1].max_s * 1e3);
    std::string name = std::string("bc3, ") + img.name;
    return sbs_verdict(name.c_str(), what, "within 0.3 dB, >= 1 x", po >= ps - 0.3 && speed >= 1.0);
}

// A 256 MiB haystack with the glyph table at its very end.
struct haystack {
    const char* name;
    uint8_t* p = nullptr;
    size_t len = (size_t)256 << 20;
};
void make_table(uint8_t* table) {
    memset(table, 0, GLYPH_TABLE_BYTES);
    for (int e = 0; e < 23; e++) {
        uint8_t* t = &table[e * 24];
        t[1] = (uint8_t)(0x41 + e), t[3] = (uint8_t)(e * 5), t[19] = (uint8_t)(22 + e), t[21] = (uint8_t)(31 + e / 3);
    }
}
// zero_heavy: shaped like guest memory (three quarters zero, sparse small numbers); else uniform.
bool make_haystack(haystack* h, bool zero_heavy, const uint8_t* table) {
    void* m = mmap(nullptr, h->len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    h->p = (uint8_t*)m;
    uint64_t s = 0x9E3779B97F4A7C15ull;
    uint64_t* w = (uint64_t*)h->p;
    for (size_t i = 0; i < h->len / 8; i++) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        uint64_t keep = s & (s >> 1) & 0x0101010101010101ull;  // a quarter of the bytes non-zero
        w[i] = zero_heavy ? (s >> 8) & (keep * 0xff) : s * 0x2545F4914F6CDD1Dull;
    }
    memcpy(h->p + h->len - GLYPH_TABLE_BYTES, table, GLYPH_TABLE_BYTES);
    return true;
}

const uint8_t* memchr_memcmp(const uint8_t* hay, size_t len, const uint8_t* needle, size_t n) {
    const uint8_t* p = hay;
    const uint8_t* last = hay + len - n;
    while (p <= last) {
        p = (const uint8_t*)memchr(p, needle[0], (size_t)(last - p) + 1);
        if (!p) return nullptr;
        if (memcmp(p, needle, n) == 0) return p;
        p++;
    }
    return nullptr;
}

bool bench_search(haystack* h, const uint8_t* table) {
    const uint8_t* want = h->p + h->len - GLYPH_TABLE_BYTES;
    const void* at[3] = {};
    std::vector<sbs_time> t = sbs_rounds({[&] {
                                              size_t found[GLYPH_MAX_COPIES];
                                              int n = glyph_table_search(h->p, h->len, table, found, GLYPH_MAX_COPIES);
                                              at[0] = n == 1 ? h->p + found[0] : nullptr;
                                          },
                                          [&] { at[1] = memmem(h->p, h->len, table, GLYPH_TABLE_BYTES); },
                                          [&] { at[2] = memchr_memcmp(h->p, h->len, table, GLYPH_TABLE_BYTES); }});
    if (at[0] != want || at[1] != want || at[2] != want) {
        printf("glyph table search, %s: table not found by every contender MISSED\n", h->name);
        return false;
    }
    double gb = h->len / 1e9, ours = gb / t[0].median_s, mm = gb / t[1].median_s, mc = gb / t[2].median_s;
    char what[240];
    snprintf(what, sizeof what, "%.1f GB/s vs memmem %.1f GB/s (%.1f x), memchr + memcmp %.1f GB/s (%.1f x)", ours, mm,
             ours / mm, mc, ours / mc);
    std::string name = std::string("glyph table search, ") + h->name;
    return sbs_verdict(name.c_str(), what, "faster than both", ours > mm && ours > mc);
}

bool bench_three_textures() {
    std::vector<uint8_t> font_game(kb_source_textures[0].size, 0), screen_game;
    std::vector<uint8_t> rgba(1024 * 256 * 4);
    for (size_t i = 0; i < rgba.size(); i++) rgba[i] = (uint8_t)(i % 4 == 3 ? 255 : (i / 4 % 1024) / 4);
    bc3_encode(rgba.data(), 1024, 256, &screen_game);
    bool ok = true;
    std::vector<sbs_time> t =
        sbs_rounds({[&] {
                       std::vector<std::vector<uint8_t>> levels;
                       std::vector<uint8_t> s1, s2;
                       ok &= kb_draw_font_texture(font_game.data(), g_codes, &g_src, &levels) == 0 &&
                             kb_draw_screen_texture(1, screen_game.data(), g_codes, &g_src, &s1) == 0 &&
                             kb_draw_screen_texture(2, screen_game.data(), g_codes, &g_src, &s2) == 0;
                   }},
                   3);
    char what[96];
    snprintf(what, sizeof what, "%.0f ms%s", t[0].median_s * 1e3, ok ? "" : " (drawing failed)");
    return sbs_verdict("three keyboard textures from scratch", what, "< 1 s", ok && t[0].median_s < 1.0);
}

}  // namespace

int main() {
    for (image (*make)() : {atlas, photo, sprite}) bench_bc3(make());
    uint8_t table[GLYPH_TABLE_BYTES];
    make_table(table);
    haystack hs[2] = {{"mostly-zero memory"}, {"uniform random bytes"}};
    for (int i = 0; i < 2; i++) {
        if (!make_haystack(&hs[i], i == 0, table)) {
            printf("glyph table search, %s: no 256 MiB mapping MISSED\n", hs[i].name);
            continue;
        }
        bench_search(&hs[i], table);
        munmap(hs[i].p, hs[i].len);
    }
    bench_three_textures();
    return 0;
}
