// Benchmarks of the enhancement plug-in in the reference host: the HUD squeeze of a
// 262,144-vertex batch, the render list guard on a full table, and the cost the
// plug-in's viewport hook adds over a hook that only runs the body. The squeeze is
// checked on the batch before and after the timing.
// Targets: squeeze < 1 ms, guard < 20 us per walk, viewport overhead < 100 ns.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "game_qvplus.h"
#include "host.h"
#include "platform/platform.h"
#include "test_support.h"

static ps3mod_ctx ctx;
static uint32_t batch_addr, scene_addr, viewport_addr;
static const uint32_t BENCH_VIEWPORT = 0x00500F00;  // a second viewport body, trivially hooked

static void bench_viewport_body(ps3mod_ctx* c, void*) {
    uint32_t vp = (uint32_t)c->gpr[3];
    c->fpr[1] = (float)(gm_read_f32(vp + 16) / gm_read_f32(vp + 20));
}
static void trivial_hook(ps3mod_ctx* c, uint64_t hv, uint64_t, uint32_t) {
    static ps3mod_host* t = host_table_new("bench");
    t->call_through(c, hv);
}

static void squeeze_batch() {
    ctx.gpr[6] = batch_addr;
    ctx.gpr[8] = 16;
    ctx.gpr[9] = 262144;
    host_call(&ctx, GAME_FN_DRAW_UP, GAME_SITE_HUD_TEXT);
}

static void fill_batch() {
    for (uint32_t i = 0; i < 262144; i++) gm_write_f32(batch_addr + i * 16, (float)(i % 1280));
}

// One squeeze of a fresh batch must move every x to x / k + (w / 2 - w / 2k), w the
// game's HUD width, k = 1.5 (1920 x 720 window); else the timing measures a hook that
// does nothing.
static bool squeeze_happens() {
    fill_batch();
    squeeze_batch();
    const float half = (float)(int32_t)gm_read_u32(GAME_WORD_SCREEN_W) / 2.0f;
    for (uint32_t i : {0u, 1u, 1279u, 262143u}) {
        float want = (float)(i % 1280) / 1.5f + (half - half / 1.5f);
        float got = gm_read_f32(batch_addr + i * 16);
        if (std::fabs(got - want) > 0.01f) {
            fprintf(stderr, "bench_qvplus: the HUD squeeze did not happen (vertex %u: x %.3f, want %.3f)\n", i, got,
                    want);
            return false;
        }
    }
    fill_batch();
    return true;
}

static void BM_hud_squeeze_262144(benchmark::State& s) {
    for (auto _ : s) squeeze_batch();
}
BENCHMARK(BM_hud_squeeze_262144)->Unit(benchmark::kMicrosecond);

static void BM_render_guard_full_table(benchmark::State& s) {
    for (auto _ : s) {
        ctx.gpr[3] = scene_addr;
        host_call(&ctx, GAME_FN_RENDER_WALK, 0x00400000);
    }
}
BENCHMARK(BM_render_guard_full_table)->Unit(benchmark::kMicrosecond);

static void BM_viewport_plugin_hook(benchmark::State& s) {
    for (auto _ : s) {
        ctx.gpr[3] = viewport_addr;
        host_call(&ctx, GAME_FN_VIEWPORT_ASPECT, 0x00400000);
        benchmark::DoNotOptimize(ctx.fpr[1]);
    }
}
BENCHMARK(BM_viewport_plugin_hook);

static void BM_viewport_trivial_hook(benchmark::State& s) {
    for (auto _ : s) {
        ctx.gpr[3] = viewport_addr;
        host_call(&ctx, BENCH_VIEWPORT, 0x00400000);
        benchmark::DoNotOptimize(ctx.fpr[1]);
    }
}
BENCHMARK(BM_viewport_trivial_hook);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    scoped_temp_dir tmp("qvplus_bench");
    if (!tmp.ok()) return 1;
    std::string dir = tmp.path;
    std::string ini = "fps = 30\nvsync = default\n";
    std::string ini_path = dir + "/zqvg_mod_qvplus.ini";
    plat_write_file(ini_path.c_str(), ini.data(), ini.size());
    host_options o;
    o.config_dir = dir;
    o.quiet = true;
    o.window_width = 1920;  // k = 1.5
    if (host_create(&o) != HOST_OK || game_qvplus_install() != 0) return 1;
    std::string lib = built_plugin_path("zqvg_mod_qvplus");
    host_plugin_status st;
    if (host_load_plugin(lib.c_str()) != HOST_OK || host_plugin_get(0, &st) != 0 || !st.active) {
        fprintf(stderr, "bench_qvplus: the plug-in did not load\n");
        return 1;
    }
    host_ctx_init(&ctx);
    batch_addr = gm_alloc(262144 * 16, 16);
    fill_batch();
    scene_addr = gm_alloc(0x300, 16);
    uint32_t t = gm_alloc(0x34 + 4 * 3475, 16);
    gm_write_u32(scene_addr + 0x280, t);
    gm_write_u32(t + 0x1C, 1);
    gm_write_u32(t + 8, 1000);
    gm_write_u32(t + 0x20, 1);
    for (uint32_t i = 0; i < 3475; i++) gm_write_u32(t + 0x34 + 4 * i, 0x30000000 + i);
    viewport_addr = gm_alloc(32, 16);
    gm_write_f32(viewport_addr + 16, 1280);
    gm_write_f32(viewport_addr + 20, 720);
    gm_write_u32(viewport_addr + 24, 0x40);
    host_function_register(BENCH_VIEWPORT, bench_viewport_body, nullptr, 0);
    ps3mod_host* table = host_table_new("bench");
    table->hook_register(table, BENCH_VIEWPORT, trivial_hook, 0, PS3MOD_HOOK_WRAP, nullptr, 0);

    if (!squeeze_happens()) {
        host_shutdown();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bool still = squeeze_happens();  // and the timed calls did not turn the feature off
    host_shutdown();
    fs::remove_all(dir);
    return still ? 0 : 1;
}
