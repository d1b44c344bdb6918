// qvplus_kb_bench.cpp - keyboard prompt texture work beside reference code.
//
// BC3 encoding of the 16384 x 240 keycap atlas (the font texture's largest
// level) and of a photographic-like 1024 x 1024 image, ours beside stb_dxt:
// counters psnr_db (premultiplied RGBA, both decoded by the same decoder) and
// Mpix/s.
// Target: PSNR within 0.5 dB of stb_dxt at no less than half its speed.
//
// The glyph table search over 1 GiB (the table planted at the end) beside
// glibc memmem on the same buffer. Target: at least 10 GB/s.
#include <benchmark/benchmark.h>

#include <cstring>
#define STB_DXT_IMPLEMENTATION
#include <stb_dxt.h>

#include "bc3.h"
#include "glyph_search.h"
#include "kb_textures.h"
#include "key_layouts.h"

#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <string.h>
#include <vector>

namespace {

struct image {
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

// The largest font level with every slot drawn for a typical binding set.
const image& atlas() {
    static image img;
    if (!img.px.empty()) return img;
    const key_source src = {bench_key_name, bench_key_label};
    uint16_t codes[KB_BUTTONS] = {0x2C, 0x29, 0x15, 0x09, 0x14, 0x08, 0x100, 0x101, 0xE1, 0xE0, 0x28, 0x2B,
                                  0x52, 0x51, 0x50, 0x4F, 0x1A, 0x16, 0x04,  0x07,  0x0C, 0x0E, 0x0D, 0x0F};
    img.w = 16384, img.h = 240;
    kb_image level;
    level.width = img.w, level.height = img.h;
    level.px.assign((size_t)img.w * img.h * 4, 0);
    for (const kb_font_slot& s : kb_font_slots) {
        kc_canvas c;
        kb_draw_font_slot(&c, s, codes, &src);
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
const image& photo() {
    static image img;
    if (!img.px.empty()) return img;
    img.w = img.h = 1024;
    img.px.resize((size_t)1024 * 1024 * 4);
    for (int y = 0; y < 1024; y++)
        for (int x = 0; x < 1024; x++) {
            float v[3];
            for (int k = 0; k < 3; k++) {
                float s = 0, amp = 0.5f, f = 1.0f / 128;
                for (int o = 0; o < 6; o++, amp *= 0.5f, f *= 2) s += amp * value_noise(x * f, y * f, k * 17 + o);
                v[k] = s;
            }
            float dx = x - 600.0f, dy = y - 400.0f;
            bool disc = dx * dx + dy * dy < 180.0f * 180.0f, bar = std::fabs(x - y * 0.6f - 100) < 30;
            float grain = (lattice(x, y, 99) - 0.5f) * 0.06f;
            float r = 0.35f + 0.6f * v[0] + grain, g = 0.3f + 0.55f * (0.7f * v[0] + 0.3f * v[1]) + grain,
                  b = 0.25f + 0.6f * v[2] + grain;
            if (disc) r = 0.9f * r + 0.1f, g *= 0.6f, b *= 0.5f;
            if (bar) r *= 0.3f, g *= 0.35f, b *= 0.4f;
            uint8_t* t = &img.px[((size_t)y * 1024 + x) * 4];
            const float c[3] = {r, g, b};
            for (int k = 0; k < 3; k++) t[k] = (uint8_t)std::lround(std::fmin(1.0f, std::fmax(0.0f, c[k])) * 255);
            t[3] = 255;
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

// Over premultiplied colour and alpha: colour under zero alpha is invisible
// and neither encoder keeps it.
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

// ours: 0 stb_dxt, 1 our encoder, 2 ours with the least-squares refinement (BC3_REFINE)
void BM_bc3(benchmark::State& st, int ours, const image& (*source)()) {
    const image& img = source();
    std::vector<uint8_t> out;
    for (auto _ : st) {
        if (ours) bc3_encode(img.px.data(), img.w, img.h, &out, ours == 2 ? BC3_REFINE : 0);
        else stb_encode(img, &out);
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["psnr_db"] = psnr(img, out);
    st.counters["Mpix/s"] =
        benchmark::Counter((double)img.w * img.h * st.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// 1 GiB shaped like guest memory: mostly zero, with sparse small numbers and
// text-like runs; the glyph table sits at the very end.
struct search_buffer {
    uint8_t* p = nullptr;
    size_t len = (size_t)1 << 30;
    uint8_t table[GLYPH_TABLE_BYTES];
};
const search_buffer& haystack() {
    static search_buffer b;
    if (b.p) return b;
    void* m = mmap(nullptr, b.len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return b;
    b.p = (uint8_t*)m;
    uint64_t s = 0x9E3779B97F4A7C15ull;
    uint64_t* w = (uint64_t*)b.p;
    for (size_t i = 0; i < b.len / 8; i++) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        uint64_t keep = s & (s >> 1) & 0x0101010101010101ull;  // a quarter of the bytes non-zero
        w[i] = (s >> 8) & (keep * 0xff);
    }
    memset(b.table, 0, sizeof b.table);
    for (int e = 0; e < 23; e++) {
        uint8_t* t = &b.table[e * 24];
        t[1] = (uint8_t)(0x41 + e), t[3] = (uint8_t)(e * 5), t[19] = (uint8_t)(22 + e), t[21] = (uint8_t)(31 + e / 3);
    }
    memcpy(b.p + b.len - GLYPH_TABLE_BYTES, b.table, GLYPH_TABLE_BYTES);
    return b;
}

void BM_search_1GiB_ours(benchmark::State& st) {
    const search_buffer& b = haystack();
    if (!b.p) return st.SkipWithError("no 1 GiB mapping");
    size_t found[GLYPH_MAX_COPIES];
    int n = 0;
    for (auto _ : st) {
        n = glyph_table_search(b.p, b.len, b.table, found, GLYPH_MAX_COPIES);
        benchmark::DoNotOptimize(found);
    }
    if (n != 1 || found[0] != b.len - GLYPH_TABLE_BYTES) st.SkipWithError("table not found");
    st.SetBytesProcessed((int64_t)(st.iterations() * b.len));
}

void BM_search_1GiB_memmem(benchmark::State& st) {
    const search_buffer& b = haystack();
    if (!b.p) return st.SkipWithError("no 1 GiB mapping");
    const void* at = nullptr;
    for (auto _ : st) {
        at = memmem(b.p, b.len, b.table, GLYPH_TABLE_BYTES);
        benchmark::DoNotOptimize(at);
    }
    if (at != b.p + b.len - GLYPH_TABLE_BYTES) st.SkipWithError("table not found");
    st.SetBytesProcessed((int64_t)(st.iterations() * b.len));
}

// All three keyboard textures from scratch: every slot drawn, the levels composed and encoded
// (the loading screens decoded from and kept against a game-like texture). Target: < 1 s.
void BM_three_textures(benchmark::State& st) {
    const key_source src = {bench_key_name, bench_key_label};
    const uint16_t codes[KB_BUTTONS] = {0x2C, 0x29, 0x15, 0x09, 0x14, 0x08, 0x100, 0x101, 0xE1, 0xE0, 0x28, 0x2B,
                                        0x52, 0x51, 0x50, 0x4F, 0x1A, 0x16, 0x04,  0x07,  0x0C, 0x0E, 0x0D, 0x0F};
    std::vector<uint8_t> font_game(kb_source_textures[0].size, 0), screen_game;
    std::vector<uint8_t> rgba(1024 * 256 * 4);
    for (size_t i = 0; i < rgba.size(); i++) rgba[i] = (uint8_t)(i % 4 == 3 ? 255 : (i / 4 % 1024) / 4);
    bc3_encode(rgba.data(), 1024, 256, &screen_game);
    for (auto _ : st) {
        std::vector<std::vector<uint8_t>> levels;
        std::vector<uint8_t> s1, s2;
        if (kb_draw_font_texture(font_game.data(), codes, &src, &levels) != 0 ||
            kb_draw_screen_texture(1, screen_game.data(), codes, &src, &s1) != 0 ||
            kb_draw_screen_texture(2, screen_game.data(), codes, &src, &s2) != 0)
            return st.SkipWithError("drawing failed");
        benchmark::DoNotOptimize(levels.data());
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_bc3, atlas_16384x240_ours, 1, atlas)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(BM_bc3, atlas_16384x240_ours_refined, 2, atlas)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(BM_bc3, atlas_16384x240_stb_dxt, 0, atlas)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(BM_bc3, photo_1024x1024_ours, 1, photo)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_bc3, photo_1024x1024_ours_refined, 2, photo)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_bc3, photo_1024x1024_stb_dxt, 0, photo)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_three_textures)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_search_1GiB_ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_search_1GiB_memmem)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
