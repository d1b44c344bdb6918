// qbvm_bench.cpp - the simulated game's QB interpreter on call-heavy scripts: CFunction
// calls with inline parameters, script calls with return values, expressions and loops.
// Anchor: Lua 5.4 running the same loops with table parameters, side by side in interleaved
// rounds (median of 5); target at most 1.5 x Lua's time on each.
#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "game_qb.h"
#include "host.h"
#include "qb.h"
#include "qbc_lib.h"

namespace {

// Each turn of the loop in cfunc_calls reaches Nop three times when Nop yields true (the plain
// call, the condition, the then branch), so one run makes 3000 Nop calls; script_calls makes one
// leaf and one Nop call per turn. An edit here needs the same edit in k_lua, or the ratio compares
// different work.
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

bool nop(const game_qb_cfunc_call*, void*) { return true; }

// The same loops in Lua: parameters as a fresh table per call, names as strings, <...> as a
// copy of the script's parameters, a script's return values as a table.
const char k_lua[] = "local Nop = Nop\n"
                     "local function copy(t) local c = {} for k, v in pairs(t) do c[k] = v end return c end\n"
                     "local function leaf(p) local a = p.a or 1 return {r = a + 1} end\n"
                     "function cfunc_calls(params)\n"
                     "    local i = 0\n"
                     "    for _ = 1, 1000 do\n"
                     "        Nop({a = 1, b = i, 'on', s = {x = 2, y = 'cas_body'}})\n"
                     "        if Nop({}) then Nop(copy(params)) else Nop({3}) end\n"
                     "        i = i + 1\n"
                     "    end\n"
                     "end\n"
                     "function script_calls(params)\n"
                     "    local i = 0\n"
                     "    for _ = 1, 1000 do\n"
                     "        local ret = leaf({a = i})\n"
                     "        Nop({v = ret.r, bench_global})\n"
                     "        i = i + 1\n"
                     "    end\n"
                     "end\n"
                     "bench_global = 7\n";

// The return value 1 tells Lua that one result is on the stack. Because it is true, `if Nop({})`
// takes the copy(params) branch and the {3} table is never built.
int lua_nop(lua_State* L) {
    lua_pushboolean(L, 1);
    return 1;
}

// The caller owns the returned state and must close it; on a load error it is closed here and null
// comes back.
lua_State* lua_start() {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // Nop must be registered before the chunk runs: its first line copies the global into a local,
    // which would otherwise stay nil and make each call fail.
    lua_register(L, "Nop", lua_nop);
    if (luaL_dostring(L, k_lua) != LUA_OK) {
        fprintf(stderr, "bench Lua: %s\n", lua_tostring(L, -1));
        lua_close(L);
        return nullptr;
    }
    return L;
}

// Sets up the host once per process. Several benchmarks call this, and the library may enter one
// benchmark function repeatedly, so later calls return early once the host exists.
bool start() {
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
    // Both calls return nonzero on failure, and || skips the image build when compiling fails, so
    // u is only used after a successful compile.
    if (qbc_compile("bench.qbs", k_source, &u, &e) || qbc_image_build(u, 0x62656E63, &img, &err)) {
        fprintf(stderr, "bench source: %s %s\n", qbc_error_text(e).c_str(), err.c_str());
        return false;
    }
    return game_qb_load_image(img.data(), img.size(), 0x62656E63, nullptr) == 0;
}

// The counters come from the difference between two snapshots around the timed loop, so earlier
// work is left out. With tokens going from 500 to 2500 and calls from 100 to 300, tokens/call is
// 2000 / 200 = 10.
void run_script(benchmark::State& st, const char* name) {
    if (!start()) {
        st.SkipWithError("host did not start");
        return;
    }
    uint32_t key = qb_key(name);
    game_qb_stats a, b;
    game_qb_get_stats(&a);
    for (auto _ : st) game_qb_spawn(key, 0, 0);
    game_qb_get_stats(&b);
    double tokens = (double)(b.tokens - a.tokens), calls = (double)(b.calls - a.calls);
    // kIsRate makes the library divide the total by the measured time; tokens/call below is a
    // plain ratio, with 0 standing in when no calls were counted.
    st.counters["tokens/s"] = benchmark::Counter(tokens, benchmark::Counter::kIsRate);
    st.counters["calls/s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
    st.counters["tokens/call"] = calls ? tokens / calls : 0;
    if (b.stopped != a.stopped) st.SkipWithError("script stopped (see the log)");
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty; five
// values give index 2, the middle one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds per run of the script, n runs.
double qb_runs(uint32_t key, int n) {
    // n must be above zero. If 200 runs take 0.1 s, the result is 0.0005 s, which vs_lua prints as
    // 500 us.
    double t0 = seconds_now();
    for (int i = 0; i < n; i++) game_qb_spawn(key, 0, 0);
    return (seconds_now() - t0) / n;
}

// The global lookup and the fresh, empty parameter table are inside the timed span, so they count
// towards Lua's time.
double lua_runs(lua_State* L, const char* name, int n) {
    double t0 = seconds_now();
    for (int i = 0; i < n; i++) {
        lua_getglobal(L, name);
        lua_newtable(L);
        // A successful call leaves nothing on the stack as zero results are requested; a failed
        // one leaves an error value, popped here so the stack does not grow over the runs.
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
    }
    return (seconds_now() - t0) / n;
}

// The QB machine against Lua on the same loop, interleaved rounds.
void vs_lua(benchmark::State& st, const char* name) {
    lua_State* L = lua_start();
    if (!start() || !L) {
        if (L) lua_close(L);
        st.SkipWithError("host or Lua did not start");
        return;
    }
    uint32_t key = qb_key(name);
    double qb = 0, lua = 0;
    for (auto _ : st) {
        std::vector<double> q, l;
        for (int r = 0; r < 5; r++) {
            // Alternating the two within each round lets a slow change in machine speed affect
            // both sides alike. Five rounds of 200 runs make 1000 runs per side.
            q.push_back(qb_runs(key, 200));
            l.push_back(lua_runs(L, name, 200));
        }
        qb = median(q);
        lua = median(l);
    }
    lua_close(L);
    double ratio = qb / lua;
    // Times are seconds per run, and one run loops 1000 times, so multiplying by 1e6 gives
    // microseconds per 1000 iterations.
    printf("%s: QB %.1f us, Lua %.1f us per 1000 iterations: %.2f x Lua's time (target <= 1.5) %s\n", name, qb * 1e6,
           lua * 1e6, ratio, ratio <= 1.5 ? "ok" : "MISSED");
    st.counters["qb_us"] = qb * 1e6;
    st.counters["lua_us"] = lua * 1e6;
    st.counters["x_lua"] = ratio;
}

void BM_qbvm_cfunc_calls(benchmark::State& st) { run_script(st, "cfunc_calls"); }
void BM_qbvm_script_calls(benchmark::State& st) { run_script(st, "script_calls"); }
BENCHMARK(BM_qbvm_cfunc_calls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qbvm_script_calls)->Unit(benchmark::kMillisecond);
void BM_qbvm_cfunc_calls_vs_lua(benchmark::State& st) { vs_lua(st, "cfunc_calls"); }
void BM_qbvm_script_calls_vs_lua(benchmark::State& st) { vs_lua(st, "script_calls"); }
// One iteration is enough because vs_lua does its own rounds and timing; fixing the count also
// stops the library from re-entering it to find one, which would repeat the printed line.
BENCHMARK(BM_qbvm_cfunc_calls_vs_lua)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_qbvm_script_calls_vs_lua)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    host_shutdown();  // the host's threads end before the process does
    return 0;
}
