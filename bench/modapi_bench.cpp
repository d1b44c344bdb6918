// modapi_bench.cpp - costs of the script-mod host: the frame hook with 0 and 64
// idle mods (with no frame handler and with one each), a QB call that finishes at once, and JSON encode / decode of a
// 1 MB save table next to Debian's lua-cjson in the same run.
// Also: a "trick" event delivered to 16 listening mods, and the longest collector
// pause a mod can cause with hostile heaps at its memory cap (printed next to
// max_ms, "MISSED" above half of it).
// Against the floor, in interleaved rounds: 64 mods with a frame handler against
// 64 states with one empty lua_pcall each (at most 8 x), and the "trick" event to
// 16 mods (the host's trick payload) against 16 states with a fresh 5-field table
// set by lua_setfield and one lua_pcall each (at most 1.5 x); each prints its
// ratio, "MISSED" when it misses.
// Targets: 0 mods under 1 us per frame; 64 idle mods under 200 us per frame;
// 64 mods with one frame handler each under 20 us per frame; an event to 16 mods under 20 us;
// the debugger on (no client, no breakpoint) under 1.2 x off;
// a finished-at-once QB call under 20 us; our JSON within 2 x lua-cjson.
#include <benchmark/benchmark.h>

#include "game_modapi.h"
#include "host.h"
#include "json.h"
#include "modapi.h"
#include "platform/platform.h"
#include "test_support.h"

#ifdef QV_BENCH_GAME_QB
#include "game_qb.h"
#include "qbc_lib.h"
#endif

#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string g_root;

void write(const std::string& rel, const std::string& text) {
    std::string p = plat_join(g_root, rel);
    plat_make_dirs(plat_dirname(p).c_str());
    plat_write_file(p.c_str(), text.data(), text.size());
}

// A host with the plug-in linked in and `mods` mods whose main.lua is `main`;
// frames are run on this thread through the frame function itself.
ps3mod_ctx g_ctx;
void frame() { host_call(&g_ctx, GAME_FN_FRAME_UPDATE, HOST_RA_FRAME_UPDATE); }

bool start_host(int mods, const std::string& main, const char* ini_extra = "", int max_ms = 100000) {
    host_shutdown();
    static scoped_temp_dir tmp("modapi_bench");
    g_root = tmp.renew();
    if (g_root.empty()) return false;
    write("config/zqvg_mod_modapi.ini",
          "always = 1\nmax_ms = " + std::to_string(max_ms) + "\n" + std::string(ini_extra));
    for (int i = 0; i < mods; i++) {
        write("mods/m" + std::to_string(i) + "/mod.json", "{}");
        write("mods/m" + std::to_string(i) + "/scripts/main.lua", main);
    }
    plat_make_dirs(plat_join(g_root, "mods").c_str());
    host_options o;
    o.quiet = true;
    o.mods_dir = plat_join(g_root, "mods");
    o.config_dir = plat_join(g_root, "config");
    if (host_create(&o) != HOST_OK) return false;
#ifdef QV_BENCH_GAME_QB
    game_qb_options qo;
    qo.table_frame = 0;
    if (game_qb_install(&qo) != 0) return false;
    qbc_unit u;
    qbc_error e;
    if (qbc_compile("bench.qb", "script bench_instant\n    return x = 1\nendscript\n", &u, &e) != 0) return false;
    for (const qbc_symbol& sym : u.symbols)
        game_qb_script_define_key(sym.key, sym.value.body.data(), sym.value.body.size());
#endif
    game_modapi_install();
    host_plugin_fns fns = {ps3mod_query, ps3mod_init, ps3mod_shutdown};
    if (host_add_plugin("zqvg_mod_modapi", "zqvg_mod_modapi", &fns) != HOST_OK) return false;
    if (!gm_read_u32(QB_SYMBOL_TABLE_WORD)) {
        uint32_t table = gm_alloc(32768 * 4, 16);
        for (uint32_t i = 0; i < 32768; i++) gm_write_u32(table + 4 * i, 0);
        gm_write_u32(QB_SYMBOL_TABLE_WORD, table);
    }
    host_ctx_init(&g_ctx);
    frame();
    return true;
}

// A frame handler that does almost nothing: the cost is the event's delivery.
const char k_frame_handler[] = "local n = 0\nevents.on('frame', function(p) n = n + p.frame % 2 end)\n";

void frames_with(benchmark::State& st, int mods, const char* main, const char* ini_extra = "") {
    if (!start_host(mods, main, ini_extra)) {
        st.SkipWithError("host");
        return;
    }
    for (auto _ : st) frame();
    st.counters["mods"] = g_modapi.mod_count;
    if (host_log_count("error")) st.SkipWithError("errors in the log");
    host_shutdown();
}

void BM_frame_hook_0_mods(benchmark::State& st) { frames_with(st, 0, "-- idle\n"); }
void BM_frame_hook_64_idle_mods(benchmark::State& st) { frames_with(st, 64, "-- idle\n"); }
void BM_frame_hook_64_mods_with_frame_handler(benchmark::State& st) { frames_with(st, 64, k_frame_handler); }
void BM_frame_hook_64_idle_mods_debug_on(benchmark::State& st) { frames_with(st, 64, "-- idle\n", "debug = 1\n"); }
void BM_frame_hook_64_mods_with_frame_handler_debug_on(benchmark::State& st) {
    frames_with(st, 64, k_frame_handler, "debug = 1\n");
}

// The floor's payload: the trick payload's fields, set the plain way.
void trick_payload(lua_State* L, void*) {
    lua_createtable(L, 0, 5);
    lua_pushliteral(L, "Kickflip");
    lua_setfield(L, -2, "name");
    lua_pushinteger(L, 100);
    lua_setfield(L, -2, "points");
    lua_pushnumber(L, 1.0);
    lua_setfield(L, -2, "mult");
    lua_pushinteger(L, 100);
    lua_setfield(L, -2, "base");
    lua_pushinteger(L, 100);
    lua_setfield(L, -2, "combo");
}

// The host's own "trick" payload, with the same fields as trick_payload.
trick_info g_trick = {"Kickflip", 100, 100, 1.0f};

void BM_trick_event_to_16_mods(benchmark::State& st) {
    if (!start_host(16, "local n = 0 events.on('trick', function(t) n = n + t.points end)\n")) {
        st.SkipWithError("host");
        return;
    }
    modapi_ctx_push(&g_ctx);
    for (auto _ : st) dispatch_event("trick", build_trick, &g_trick);
    modapi_ctx_pop();
    host_shutdown();
}
BENCHMARK(BM_trick_event_to_16_mods)->Unit(benchmark::kMicrosecond);

// ---- against the floor: interleaved rounds ------------------------------------------

// Lua states that each hold one function (`code`), as the floor the host's
// dispatch is measured against.
struct floor_states {
    std::vector<lua_State*> L;
    std::vector<int> fn;
    floor_states(int n, const char* code) {
        for (int i = 0; i < n; i++) {
            lua_State* s = luaL_newstate();
            luaL_openlibs(s);
            luaL_loadstring(s, code);
            fn.push_back(luaL_ref(s, LUA_REGISTRYINDEX));
            L.push_back(s);
        }
    }
    ~floor_states() {
        for (lua_State* s : L) lua_close(s);
    }
};

double us_per_rep(int reps, const std::function<void()>& fn) {
    uint64_t t0 = plat_perf_counter();
    for (int i = 0; i < reps; i++) fn();
    return (double)(plat_perf_counter() - t0) * 1e6 / (double)plat_perf_frequency() / reps;
}

// 5 rounds, the anchor and the contender each `reps` times per round (the first
// of the two alternating); prints the medians and the ratio against the target.
void against_floor(benchmark::State& st, const char* what, double target, int reps, const std::function<void()>& anchor,
                   const std::function<void()>& contender) {
    std::vector<double> a, c;
    for (auto _ : st) {
        us_per_rep(reps / 10, anchor);
        us_per_rep(reps / 10, contender);
        for (int r = 0; r < 5; r++) {
            if (r % 2) c.push_back(us_per_rep(reps, contender));
            a.push_back(us_per_rep(reps, anchor));
            if (!(r % 2)) c.push_back(us_per_rep(reps, contender));
        }
    }
    std::sort(a.begin(), a.end());
    std::sort(c.begin(), c.end());
    double am = a[a.size() / 2], cm = c[c.size() / 2], ratio = cm / am;
    printf("%s: %.2f us, floor %.2f us: %.1f x (target at most %.1f x) %s\n", what, cm, am, ratio, target,
           ratio <= target ? "ok" : "MISSED");
    st.counters["us"] = cm;
    st.counters["floor_us"] = am;
    st.counters["ratio"] = ratio;
}

// 64 mods with a frame handler, one frame, against 64 states with one empty lua_pcall each.
void BM_frame_64_handlers_vs_floor(benchmark::State& st) {
    if (!start_host(64, k_frame_handler)) {
        st.SkipWithError("host");
        return;
    }
    floor_states fl(64, "");
    against_floor(
        st, "64 mods with a frame handler, one frame", 8.0, 4000,
        [&] {
            for (size_t i = 0; i < fl.L.size(); i++) {
                lua_rawgeti(fl.L[i], LUA_REGISTRYINDEX, fl.fn[i]);
                lua_pcall(fl.L[i], 0, 0, 0);
            }
        },
        frame);
    if (host_log_count("error")) st.SkipWithError("errors in the log");
    host_shutdown();
}
BENCHMARK(BM_frame_64_handlers_vs_floor)->Iterations(1)->Unit(benchmark::kMillisecond);

// A "trick" event to 16 listening mods, against 16 states with a fresh 5-field
// table and one lua_pcall each.
void BM_trick_event_16_vs_floor(benchmark::State& st) {
    if (!start_host(16, "local n = 0 events.on('trick', function(t) n = n + t.points end)\n")) {
        st.SkipWithError("host");
        return;
    }
    floor_states fl(16, "");
    modapi_ctx_push(&g_ctx);
    against_floor(
        st, "an event delivered to 16 mods", 1.5, 20000,
        [&] {
            for (size_t i = 0; i < fl.L.size(); i++) {
                lua_rawgeti(fl.L[i], LUA_REGISTRYINDEX, fl.fn[i]);
                trick_payload(fl.L[i], nullptr);
                lua_pcall(fl.L[i], 1, 0, 0);
            }
        },
        [] { dispatch_event("trick", build_trick, &g_trick); });
    modapi_ctx_pop();
    if (host_log_count("error")) st.SkipWithError("errors in the log");
    host_shutdown();
}
BENCHMARK(BM_trick_event_16_vs_floor)->Iterations(1)->Unit(benchmark::kMillisecond);

#ifdef QV_BENCH_GAME_QB
// 100 qb.call of a script that returns at once, made by a mod inside one frame.
void BM_qb_call_finished_at_once(benchmark::State& st) {
    const int calls = 100;
    if (!start_host(1, "function bench(n) for i = 1, n do local r, ok = qb.call('bench_instant') assert(ok and r.x == "
                       "1) end end")) {
        st.SkipWithError("host");
        return;
    }
    for (auto _ : st) {
        modapi_queue_job(
            [](ps3mod_ctx*, void*) {
                mod_record* m = g_modapi.mods[0];
                lua_getglobal(m->L, "bench");
                lua_pushinteger(m->L, 100);
                call_mod(m, 1, 0);
            },
            nullptr);
        frame();
    }
    st.counters["s_per_call"] =
        benchmark::Counter(calls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (host_log_count("error")) st.SkipWithError("errors in the log");
    host_shutdown();
}
BENCHMARK(BM_qb_call_finished_at_once)->Unit(benchmark::kMicrosecond);
#endif

// ---- collector pauses at the memory cap ---------------------------------------------

// A hostile heap per row, built by one mod in steps of 10,000 entries a frame up
// to about the 64 MiB cap (default limits), then 100 frames in which the mod makes
// garbage, writes an old table and leaves the collector to run. A frame's own
// mod code takes a few milliseconds, so the worst frame is about the longest
// pause the mod's collector caused; the target is half of max_ms. `build(i)`
// adds entry i; `keep` holds what must stay alive.
struct gc_row {
    const char* name;
    const char* setup;  // Lua run once before building
    const char* build;  // Lua body of build(i)
    int entries;
};

const gc_row k_gc_rows[] = {
    {"chain of weak keys and values", "t = setmetatable({}, {__mode = 'kv'}) k = {} keep[0] = k",
     "local nk = {} t[k] = nk keep[i] = nk k = nk", 400000},
    {"deep weak-value tables", "cur = setmetatable({}, {__mode = 'v'}) keep[0] = cur",
     "local nt = setmetatable({}, {__mode = 'v'}) cur[1] = nt keep[i] = nt cur = nt", 300000},
    {"many small weak tables", "", "keep[i] = setmetatable({i}, {__mode = 'v'})", 300000},
    {"suspended coroutines", "",
     "local co = coroutine.create(function() coroutine.yield() end) coroutine.resume(co) keep[i] = co", 50000},
    {"large table written each frame", "", "keep[i] = i * 0.5", 1500000},
    // weak keys alone set after setmetatable: the table keeps the mode it was given
    {"chain of weak keys after a late __mode 'k'",
     "mt = {__mode = 'kv'} t = setmetatable({}, mt) mt.__mode = 'k' k = {} keep[0] = k",
     "local nk = {} t[k] = nk k = nk", 400000},
};

void BM_gc_worst_pause(benchmark::State& st) {
    const gc_row& row = k_gc_rows[st.range(0)];
    const int max_ms = 250;
    std::string main = std::string("keep = {} ") + row.setup + "\nlocal function build(i) " + row.build +
                       " end\nlocal n = " + std::to_string(row.entries) +
                       "\ntask(function() local i = 0 while i < n do for j = 1, 10000 do i = i + 1 "
                       "if i > n then break end build(i) end wait_frames(1) end log.info('built', "
                       "collectgarbage('count') // 1024) "
                       "while true do for j = 1, 20000 do local x = {j} end keep[1] = {} wait_frames(1) end end)";
    if (!start_host(1, main, "", max_ms)) {
        st.SkipWithError("host");
        return;
    }
    double worst = 0;
    for (auto _ : st) {
        for (int f = 0, churn = 0; f < 2000 && churn < 100; f++) {
            if (host_log_count("built") || host_log_count("error")) churn++;
            uint64_t t0 = plat_perf_counter();
            frame();
            double ms = (double)(plat_perf_counter() - t0) * 1000.0 / (double)plat_perf_frequency();
            if (ms > worst) worst = ms;
        }
    }
    double mib = g_modapi.mod_count ? (double)g_modapi.mods[0]->mem_used / (1 << 20) : 0;
    printf("gc pause, %s (%.0f MiB): worst frame %.1f ms, limit max_ms %d ms (target under %d ms) %s\n", row.name, mib,
           worst, max_ms, max_ms / 2, worst < max_ms / 2.0 ? "ok" : "MISSED");
    for (const std::string& l : host_log_lines())
        if (l.find("error") == 0) printf("  %s\n", l.substr(0, l.find('\n')).c_str());
    st.counters["worst_ms"] = worst;
    st.counters["limit_ms"] = max_ms;
    host_shutdown();
}
BENCHMARK(BM_gc_worst_pause)
    ->DenseRange(0, sizeof k_gc_rows / sizeof k_gc_rows[0] - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- JSON -------------------------------------------------------------------------

lua_State* g_json_L;

// A save-like table of about 1 MB of JSON, in the global `save_table`.
lua_State* json_state() {
    if (g_json_L) return g_json_L;
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_newtable(L);
    luaL_setfuncs(L, json_funcs, 0);
    lua_setglobal(L, "json");
    luaL_dostring(L, "package.cpath = '" QV_CJSON_PATH "' "
                     "local ok, c = pcall(require, 'cjson') cjson = ok and c or nil "
                     "save_table = {} for i = 1, 9000 do save_table['item_' .. i] = "
                     "{ name = 'skater part ' .. i, score = i * 37, ratio = i / 7, "
                     "pos = { x = i * 0.5, y = -i, z = 3.25 }, tags = { 'a', 'bb', 'ccc' }, seen = (i % 2 == 0) } end "
                     "save_text = json.encode(save_table)");
    g_json_L = L;
    return L;
}

void run_lua(benchmark::State& st, const char* code) {
    lua_State* L = json_state();
    lua_getglobal(L, "cjson");
    bool have_cjson = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (strstr(code, "cjson") && !have_cjson) {
        st.SkipWithError("lua-cjson not installed");
        return;
    }
    if (luaL_loadstring(L, code) != LUA_OK) {
        st.SkipWithError(lua_tostring(L, -1));
        return;
    }
    int fn = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_getglobal(L, "save_text");
    size_t bytes = lua_rawlen(L, -1);
    lua_pop(L, 1);
    for (auto _ : st) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
        if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
            st.SkipWithError(lua_tostring(L, -1));
            break;
        }
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)bytes);
    luaL_unref(L, LUA_REGISTRYINDEX, fn);
}

void BM_json_encode_ours(benchmark::State& st) { run_lua(st, "local s = json.encode(save_table)"); }
void BM_json_encode_cjson(benchmark::State& st) { run_lua(st, "local s = cjson.encode(save_table)"); }
void BM_json_decode_ours(benchmark::State& st) { run_lua(st, "local t = json.decode(save_text)"); }
void BM_json_decode_cjson(benchmark::State& st) { run_lua(st, "local t = cjson.decode(save_text)"); }

}  // namespace

BENCHMARK(BM_frame_hook_0_mods);
BENCHMARK(BM_frame_hook_64_idle_mods);
BENCHMARK(BM_frame_hook_64_mods_with_frame_handler);
BENCHMARK(BM_frame_hook_64_idle_mods_debug_on);
BENCHMARK(BM_frame_hook_64_mods_with_frame_handler_debug_on);
BENCHMARK(BM_json_encode_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_encode_cjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_decode_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_decode_cjson)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
