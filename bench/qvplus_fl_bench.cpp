// qvplus_fl_bench.cpp - the PREPARING THE GAME screen's triangle list at 1920 x 1080 with
// the shipped fonts (qvplus_ui, fallbacks for the rest):
//   first pass   an empty text cache: every text rasterised, then the list built
//   cached pass  the texts all cached (the progress did not change)
//   new counts   cached but for the progress texts (percentage, counts, time left), which
//                change between updates as the cache fills
// Targets: first pass < 20 ms, later passes < 1 ms (the screen thread runs every 33 ms).
// Counter vertices: the list's length (a list without texts would be far shorter).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "fl_screen.h"
#include "test_support.h"

namespace {

fl_font g_fonts[FL_FONTS];

fl_screen_input input(int step) {
    fl_screen_input in{};
    in.width = 1920, in.height = 1080, in.fade = 1, in.first_fraction = 0.1, in.elapsed_s = 10 + step * 0.2;
    in.progress =
        cache_progress{10 + step % 30, 40, (uint64_t)(5 + step % 1000) << 20, 40ull << 20, 0.25 + (step % 70) / 100.0};
    return in;
}

void BM_fl_screen_first_pass(benchmark::State& s) {
    fl_vertex_list tris{};
    fl_screen_input in = input(0);
    for (auto _ : s) {
        fl_text_cache texts;
        if (fl_build_screen(in, g_fonts, &texts, &tris) != 0) s.SkipWithError("no screen built");
        benchmark::DoNotOptimize(tris.items);
    }
    s.counters["vertices"] = tris.count;
    fl_list_free(&tris);
}
BENCHMARK(BM_fl_screen_first_pass)->Unit(benchmark::kMillisecond);

void BM_fl_screen_cached_pass(benchmark::State& s) {
    fl_vertex_list tris{};
    fl_text_cache texts;
    fl_screen_input in = input(0);
    fl_build_screen(in, g_fonts, &texts, &tris);
    for (auto _ : s) {
        if (fl_build_screen(in, g_fonts, &texts, &tris) != 0) s.SkipWithError("no screen built");
        benchmark::DoNotOptimize(tris.items);
    }
    s.counters["vertices"] = tris.count;
    fl_list_free(&tris);
}
BENCHMARK(BM_fl_screen_cached_pass)->Unit(benchmark::kMicrosecond);

void BM_fl_screen_new_counts(benchmark::State& s) {
    fl_vertex_list tris{};
    fl_text_cache texts;
    fl_build_screen(input(0), g_fonts, &texts, &tris);
    int step = 1;
    for (auto _ : s) {
        if (fl_build_screen(input(step++), g_fonts, &texts, &tris) != 0) s.SkipWithError("no screen built");
        benchmark::DoNotOptimize(tris.items);
    }
    s.counters["vertices"] = tris.count;
    s.counters["cached_texts"] = (double)texts.entries.size();
    fl_list_free(&tris);
}
BENCHMARK(BM_fl_screen_new_counts)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::string fonts = built_plugin_dir() + "/qvplus_ui";
    int n = fl_fonts_load(fonts.c_str(), g_fonts);
    fprintf(stderr, "bench_qvplus_fl: %d of %d font files from %s\n", n, FL_FONTS, fonts.c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
