// qbvm_bench.cpp - the simulated game's QB interpreter on call-heavy scripts: CFunction
// calls with inline parameters, script calls with return values, expressions and loops.
// Target: at least 10 million tokens per second.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "game_qb.h"
#include "host.h"
#include "qb.h"
#include "qbc_lib.h"

namespace {

// The timed loops live in two scripts in this text, which start() compiles to an image and loads
// once, with one C++ callback behind their Nop calls. run_script() then spawns a script by key in
// each iteration and turns the difference between two interpreter counter readings into rates. The
// host is created lazily by the first benchmark that runs, and main() shuts it down after the
// last.
const char k_source[] = "script leaf a = 1\n"
                        "    return r = (<a> + 1)\n"
                        "endscript\n"
                        "script cfunc_calls\n"
                        "    i = 0\n"
                        "    begin\n"
                        "        Nop a = 1 b = <i> on s = {x = 2 y = cas_body}\n"
                        "        if Nop\n"
                        "            Nop <...>\n"
                        "        else\n"
                        "            Nop 3\n"
                        "        endif\n"
                        "        i = (<i> + 1)\n"
                        "    repeat 1000\n"
                        "endscript\n"
                        "script script_calls\n"
                        "    i = 0\n"
                        "    begin\n"
                        "        leaf a = <i>\n"
                        "        Nop v = <r> $bench_global\n"
                        "        i = (<i> + 1)\n"
                        "    repeat 1000\n"
                        "endscript\n"
                        "bench_global = 7\n";

// Returning true decides the path through cfunc_calls: "if Nop" takes the branch that forwards
// <...>, so the else branch is compiled but not run. That makes three Nop calls per loop round.
bool nop(const game_qb_cfunc_call*, void*) { return true; }

bool start() {
    // run_script() comes here on every entry, and the library may enter a benchmark several times
    // to choose its iteration count. An existing host means the setup is done.
    if (host_exists()) return true;
    host_options o;
    o.quiet = true;
    if (host_create(&o) != HOST_OK) return false;
    game_qb_options qo;
    qo.table_frame = 0;
    qo.max_steps = 1u << 30;
    if (game_qb_install(&qo) != 0) return false;
    game_qb_cfunc_register("Nop", nop, nullptr);
    qbc_unit u;
    qbc_error e;
    std::vector<uint8_t> img;
    std::string err;
    // Both calls return non-zero on failure, and || builds the image only from a unit that
    // compiled.
    if (qbc_compile("bench.qbs", k_source, &u, &e) || qbc_image_build(u, 0x62656E63, &img, &err)) {
        fprintf(stderr, "bench source: %s %s\n", qbc_error_text(e).c_str(), err.c_str());
        return false;
    }
    return game_qb_load_image(img.data(), img.size(), 0x62656E63, nullptr) == 0;
}

void run_script(benchmark::State& st, const char* name) {
    if (!start()) {
        st.SkipWithError("host did not start");
        return;
    }
    // The name is hashed once, outside the timed loop.
    uint32_t key = qb_key(name);
    game_qb_stats a, b;
    game_qb_get_stats(&a);
    for (auto _ : st) game_qb_spawn(key, 0, 0);
    game_qb_get_stats(&b);
    // The counters run on across benchmarks, so only the difference belongs to this run. kIsRate
    // divides it by the elapsed time.
    double tokens = (double)(b.tokens - a.tokens), calls = (double)(b.calls - a.calls);
    st.counters["tokens/s"] = benchmark::Counter(tokens, benchmark::Counter::kIsRate);
    st.counters["calls/s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
    st.counters["tokens/call"] = calls ? tokens / calls : 0;
    // A stopped script executes fewer tokens than its source implies, so the run is reported as an
    // error.
    if (b.stopped != a.stopped) st.SkipWithError("script stopped (see the log)");
}

void BM_qbvm_cfunc_calls(benchmark::State& st) { run_script(st, "cfunc_calls"); }
void BM_qbvm_script_calls(benchmark::State& st) { run_script(st, "script_calls"); }
BENCHMARK(BM_qbvm_cfunc_calls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qbvm_script_calls)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    host_shutdown();  // the host's threads end before the process does
    return 0;
}
