// Benchmarks of the character editor extension in the reference host (the plug-in in
// process): the first frame (our QB file copied into guest memory, registered and its 25
// symbols verified at the game's first insert) plus the editor file's load (wraps,
// replacements, appends, item tables made colourable), beside the same with cas_plus off;
// and one eye texture recoloured and built into its DDS image.
// Targets: injection < 2 ms over the cas_plus-off run; one eye texture < 20 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cas_eyes.h"
#include "game_cas.h"
#include "game_qvplus.h"
#include "host.h"
#include "platform/platform.h"
#include "qvplus.h"
#include "test_support.h"

namespace fs = std::filesystem;

static void injection(benchmark::State& s, const char* ini) {
    scoped_temp_dir tmp("bench_qvplus_cas");
    if (!tmp.ok()) {
        s.SkipWithError("no temporary folder");
        return;
    }
    std::string dir = tmp.path;
    fs::create_directories(dir + "/config");
    std::string text = std::string("fps = 30\nvsync = default\n") + ini;
    plat_write_file((dir + "/config/zqvg_mod_qvplus.ini").c_str(), text.data(), text.size());
    for (auto _ : s) {
        host_options o;
        o.quiet = true;
        o.config_dir = dir + "/config";
        o.mods_dir = dir;
        if (host_create(&o) != HOST_OK || game_qvplus_install() != 0 || game_cas_install() != 0) {
            s.SkipWithError("host");
            break;
        }
        host_plugin_fns fns{qvplus_query, qvplus_init, qvplus_shutdown};
        host_add_plugin("zqvg_mod_qvplus", "in process", &fns);
        auto t0 = std::chrono::steady_clock::now();
        host_run_frames(1, false);
        game_cas_load_editor();
        auto t1 = std::chrono::steady_clock::now();
        s.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        host_shutdown();
    }
}
static void BM_first_frame_and_editor_load_cas_plus(benchmark::State& s) { injection(s, "cas_plus = 1\n"); }
static void BM_first_frame_and_editor_load_cas_plus_off(benchmark::State& s) {
    injection(s, "cas_plus = 0\ncas_preview_on_focus = 0\n");
}
BENCHMARK(BM_first_frame_and_editor_load_cas_plus)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_first_frame_and_editor_load_cas_plus_off)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

static void BM_eye_recolour_and_dds(benchmark::State& s) {
    std::vector<uint8_t> eye(CAS_EYE_BYTES), out(CAS_EYE_BYTES), dds;
    for (int y = 0; y < CAS_EYE_SIZE; y++)
        for (int x = 0; x < CAS_EYE_SIZE; x++) {
            double d = std::hypot(x - 63.5, y - 63.5);
            uint8_t* p = &eye[4 * (y * CAS_EYE_SIZE + x)];
            p[0] = p[1] = p[2] = d < 6 ? 10 : d < 20 ? 70 : 235;
            p[3] = 255;
        }
    for (auto _ : s) {
        cas_eye_recolour(eye.data(), out.data(), 120, 100, 100);
        cas_eye_dds(out.data(), &dds);
        benchmark::DoNotOptimize(dds.data());
    }
}
BENCHMARK(BM_eye_recolour_and_dds)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
