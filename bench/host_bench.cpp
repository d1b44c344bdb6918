// host_bench.cpp - costs of the reference host's hot paths: a guest call with no hook, one
// wrap hook and a chain of five; a typed read through the table slot; guest_ptr; the
// default game session with the three plug-ins and the example mods loaded; a log flood.
// Targets: one wrap hook adds under 50 ns per call; a typed read under 5 ns; a frame of the
// session costs at most half of one blocking hand-off between two threads (mutex + condition
// variable), measured in the same run; after 800,000 log lines the host keeps at most
// HOST_LOG_LINES lines and HOST_LOG_BYTES of text.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game_livelink.h"
#include "game_modapi.h"
#include "game_qvplus.h"
#include "game_session.h"
#include "host.h"
#include "platform/platform.h"
#include "test_support.h"

#define BENCH_PLAIN 0x00400000u
#define BENCH_WRAP1 0x00400100u
#define BENCH_WRAP5 0x00400200u
#define BENCH_SITE 0x00500000u

static ps3mod_host* g_t;

static void body(ps3mod_ctx* ctx, void*) { ctx->gpr[3] += ctx->gpr[4]; }
static void wrap(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) { g_t->call_through(ctx, hv); }

static void call_entry(benchmark::State& st, uint32_t entry) {
    ps3mod_ctx ctx;
    host_ctx_init(&ctx);
    ctx.gpr[4] = 1;
    for (auto _ : st) benchmark::DoNotOptimize(host_call(&ctx, entry, BENCH_SITE));
}

static void BM_call_unhooked(benchmark::State& st) { call_entry(st, BENCH_PLAIN); }
static void BM_call_wrap1(benchmark::State& st) { call_entry(st, BENCH_WRAP1); }
static void BM_call_wrap5(benchmark::State& st) { call_entry(st, BENCH_WRAP5); }

static void BM_guest_call_descriptor_wrap1(benchmark::State& st) {
    ps3mod_ctx ctx;
    host_ctx_init(&ctx);
    uint32_t desc = host_descriptor_new(BENCH_WRAP1, PS3MOD_GAME_TOC);
    const uint64_t args[2] = {1, 2};
    for (auto _ : st) benchmark::DoNotOptimize(g_t->guest_call(&ctx, desc, 2, args));
}

static void BM_read_u32(benchmark::State& st) {
    uint32_t (*volatile read)(uint32_t) = g_t->read_u32;
    uint32_t a = QB_SYMBOL_TABLE_WORD;
    for (auto _ : st) benchmark::DoNotOptimize(read(a));
}

static void BM_guest_ptr(benchmark::State& st) {
    void* (*volatile ptr)(uint32_t, uint32_t) = g_t->guest_ptr;
    for (auto _ : st) benchmark::DoNotOptimize(ptr(QB_SYMBOL_TABLE_WORD, 64));
}

BENCHMARK(BM_call_unhooked);
BENCHMARK(BM_call_wrap1);
BENCHMARK(BM_call_wrap5);
BENCHMARK(BM_guest_call_descriptor_wrap1);
// Simulated frames of the default session (boot, front end, a level and play, looping),
// with every plug-in of the build and the example mods.
static void BM_default_session(benchmark::State& st) {
    uint64_t frames = 0;
    for (auto _ : st) frames += host_run_frames(100, false);
    st.counters["frames/s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}

// Microseconds per blocking hand-off: the caller posts a request and waits on a condition
// variable until a second thread, blocked on it, has answered.
static double handoff_us(int n) {
    std::mutex m;
    std::condition_variable cv;
    int posted = 0, answered = 0;
    bool quit = false;
    std::thread peer([&] {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            cv.wait(g, [&] { return posted > answered || quit; });
            if (quit) return;
            answered++;
            cv.notify_all();
        }
    });
    uint64_t t0 = plat_perf_counter();
    for (int i = 0; i < n; i++) {
        std::unique_lock<std::mutex> g(m);
        posted++;
        cv.notify_all();
        cv.wait(g, [&] { return answered == posted; });
    }
    double us = (double)(plat_perf_counter() - t0) * 1e6 / (double)plat_perf_frequency() / n;
    {
        std::lock_guard<std::mutex> g(m);
        quit = true;
    }
    cv.notify_all();
    peer.join();
    return us;
}

static double session_frame_us(uint64_t n) {
    uint64_t t0 = plat_perf_counter();
    uint64_t ran = host_run_frames(n, false);
    return (double)(plat_perf_counter() - t0) * 1e6 / (double)plat_perf_frequency() / (double)(ran ? ran : 1);
}

static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The session's frame against its anchor, in interleaved rounds (median of 5).
static void BM_session_frame_vs_handoff(benchmark::State& st) {
    double frame = 0, handoff = 0;
    for (auto _ : st) {
        std::vector<double> f, h;
        for (int r = 0; r < 5; r++) {
            h.push_back(handoff_us(2000));
            f.push_back(session_frame_us(2000));
        }
        frame = median(f);
        handoff = median(h);
    }
    double ratio = frame / handoff;
    printf("session frame %.2f us, blocking hand-off %.2f us: %.2f hand-offs per frame (%.0f frames/s, target "
           "<= 0.5) %s\n",
           frame, handoff, ratio, 1e6 / frame, ratio <= 0.5 ? "ok" : "MISSED");
    st.counters["frame_us"] = frame;
    st.counters["handoff_us"] = handoff;
    st.counters["handoffs/frame"] = ratio;
}

// 800,000 log lines of about 100 bytes through the slot: what the host keeps afterwards.
static void BM_log_flood(benchmark::State& st) {
    std::string pad(80, 'x');
    for (auto _ : st)
        for (int i = 0; i < 800000; i++) g_t->log(g_t, 2, "flood %d %s", i, pad.c_str());
    std::vector<std::string> kept = host_log_lines();
    size_t bytes = 0;
    for (const std::string& l : kept) bytes += l.size();
    st.counters["lines/s"] = benchmark::Counter(800000.0 * (double)st.iterations(), benchmark::Counter::kIsRate);
    st.counters["kept_lines"] = (double)kept.size();
    st.counters["kept_MiB"] = (double)bytes / (1 << 20);
    host_log_clear();
}

BENCHMARK(BM_read_u32);
BENCHMARK(BM_guest_ptr);
BENCHMARK(BM_default_session)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_session_frame_vs_handoff)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_log_flood)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    scoped_temp_dir tmp("bench_host");
    if (!tmp.ok()) return 1;
    std::string run = tmp.path;
    fs::copy(source_tree_path("examples/mods"), run + "/mods", fs::copy_options::recursive);
    fs::copy(source_tree_path("examples/config"), run + "/config", fs::copy_options::recursive);
    host_options o;
    o.quiet = true;
    o.plugin_dir = built_plugin_dir();
    o.mods_dir = run + "/mods";
    o.config_dir = run + "/config";
    o.window_width = 3440;
    o.window_height = 1440;
    if (host_create(&o) != HOST_OK) return 1;
    if (game_qvplus_install() || game_modapi_install() || game_livelink_install() ||
        game_session_install(nullptr, nullptr))
        return 1;
    host_load_plugins();
    g_t = host_table_new("bench");
    for (uint32_t e : {BENCH_PLAIN, BENCH_WRAP1, BENCH_WRAP5}) host_function_register(e, body, nullptr, 0);
    g_t->hook_register(g_t, BENCH_WRAP1, wrap, 0, PS3MOD_HOOK_WRAP, nullptr, 0);
    for (int i = 0; i < 5; i++) g_t->hook_register(g_t, BENCH_WRAP5, wrap, 0, PS3MOD_HOOK_WRAP, nullptr, 0);
    gm_write_u32(QB_SYMBOL_TABLE_WORD, 0x12345678);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    host_shutdown();
    return 0;
}
