// livelink_server.cpp - live-link server benchmarks on loopback with the plug-in in the
// reference host: ping round trip (median, 99th percentile), pipelined requests per second
// on one client, and 16 clients streaming skater and camera at 240 Hz while frames advance
// at 240 Hz (messages per client against frames), and a qb.run round trip of a script that
// finishes at once while the game runs 60 frames a second (p50 against half a frame).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "game_build.h"
#include "game_livelink.h"
#include "game_modapi.h"
#include "host.h"
#include "ll_json.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

// A client connection with its receive buffer. It has no destructor that closes the socket, so the
// benchmarks close it themselves.
struct link {
    plat_socket s = PLAT_NO_SOCKET;
    std::string in;
    // Takes the next line without its newline. Bytes received beyond it stay in the buffer for the
    // next call, so one receive can serve many replies. False means the receive gave nothing more;
    // an unfinished line is not handed out.
    bool line(std::string* out) {
        for (;;) {
            size_t nl = in.find('\n');
            if (nl != std::string::npos) {
                *out = in.substr(0, nl);
                in.erase(0, nl + 1);
                return true;
            }
            char buf[65536];
            long n = plat_recv(s, buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, (size_t)n);
        }
    }
    // A send may accept only part of the data, so the rest is offered again from where it stopped.
    // Nothing is returned; callers go by the reply.
    void send_all(const std::string& d) {
        size_t done = 0;
        while (done < d.size()) {
            long n = plat_send(s, d.data() + done, d.size() - done);
            if (n <= 0) return;
            done += (size_t)n;
        }
    }
};

// The host with the game stand-ins and the plug-in; clients connect with the session's token.
struct rig {
    scoped_temp_dir tmp{"llbench"};
    std::filesystem::path dir;
    uint16_t port = 0;
    std::string token;
    bool ok = false;
    // scripts: with the script-mod host and a mod whose QB function returns at once
    explicit rig(bool scripts = false) {
        plat_net_init();
        if (!tmp.ok()) return;
        dir = tmp.path;
        plat_setenv("PS3_LIVELINK", "1");
        host_options o;
        o.quiet = true;
        o.mods_dir = dir.generic_string();
        std::string plugins = built_plugin_dir();
        if (scripts) {
            std::filesystem::create_directories(dir / "m" / "scripts");
            const char mod_json[] = "{\"id\":\"m\"}",
                       main_lua[] = "qb.register('BenchNop', function(p) return true end)\n";
            plat_write_file((dir / "m" / "mod.json").generic_string().c_str(), mod_json, sizeof mod_json - 1);
            plat_write_file((dir / "m" / "scripts" / "main.lua").generic_string().c_str(), main_lua,
                            sizeof main_lua - 1);
        }
        if (host_create(&o) != HOST_OK || (scripts && game_modapi_install() != 0) || game_livelink_install() != 0)
            return;
        if (scripts && host_load_plugin(plat_join(plugins, "zqvg_mod_modapi.so").c_str()) != HOST_OK) return;
        if (host_load_plugin(plat_join(plugins, "zqvg_mod_livelink.so").c_str()) != HOST_OK ||
            host_plugins_active() != (scripts ? 2 : 1))
            return;
        std::string text;
        if (plat_read_file((dir / "livelink.json").generic_string().c_str(), &text) != 0) return;
        ll_json_doc d{};
        if (ll_json_parse(&d, text.data(), text.size()) == 0) {
            port = (uint16_t)ll_json_num(&d, ll_json_get(&d, 0, "port"), 0);
            token = ll_json_str(&d, ll_json_get(&d, 0, "token"), "");
            ok = port != 0;
        }
        ll_json_free(&d);
    }
    ~rig() { host_shutdown(); }
    bool connect(link* l) {
        l->s = plat_tcp_connect(port);
        if (l->s == PLAT_NO_SOCKET) return false;
        plat_socket_nodelay(l->s);
        l->send_all("{\"op\":\"hello\",\"id\":0,\"token\":\"" + token + "\"}\n");
        std::string r;
        return l->line(&r) && r.find("\"ok\":true") != std::string::npos;
    }
};

void BM_ping_round_trip(benchmark::State& state) {
    rig r;
    link l;
    if (!r.ok || !r.connect(&l)) {
        state.SkipWithError("no live link");
        return;
    }
    std::vector<double> us;
    std::string reply;
    const double freq = (double)plat_perf_frequency();
    for (auto _ : state) {
        // One request is in flight at a time. Ticks become microseconds through the frequency: at
        // 10 MHz, 500 ticks are 50 us.
        uint64_t t0 = plat_perf_counter();
        l.send_all("{\"op\":\"ping\",\"id\":1}\n");
        l.line(&reply);
        us.push_back((double)(plat_perf_counter() - t0) * 1e6 / freq);
    }
    std::sort(us.begin(), us.end());
    // Indexing needs at least one sample, which the fixed iteration count provides: of 20,000
    // sorted samples these are numbers 10,000 and 19,800, counted from zero.
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    plat_socket_close(l.s);
}
BENCHMARK(BM_ping_round_trip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_pipelined_requests(benchmark::State& state) {
    rig r;
    link l;
    if (!r.ok || !r.connect(&l)) {
        state.SkipWithError("no live link");
        return;
    }
    const int batch = (int)state.range(0);
    std::string burst;
    for (int i = 0; i < batch; i++) burst += "{\"op\":\"ping\",\"id\":" + std::to_string(i) + "}\n";
    std::string reply;
    for (auto _ : state) {
        // The burst of 10,000 pings is 238,890 bytes. It is sent from a second thread while this
        // one reads, because with nobody taking the replies both directions could fill their
        // socket buffers and stall.
        std::thread writer([&] { l.send_all(burst); });
        for (int i = 0; i < batch; i++) l.line(&reply);
        writer.join();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    plat_socket_close(l.s);
}
BENCHMARK(BM_pipelined_requests)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 16 clients stream both states at 240 Hz while the game runs 240 frames a second.
void BM_stream_16_clients_240hz(benchmark::State& state) {
    rig r;
    const int clients = 16;
    std::vector<link> ls(clients);
    for (link& l : ls)
        if (!r.ok || !r.connect(&l)) {
            state.SkipWithError("no live link");
            return;
        }
    for (link& l : ls) {
        // The answer is read before the next client subscribes, so it does not wait in the buffer
        // when the readers start.
        l.send_all("{\"op\":\"subscribe\",\"id\":1,\"skater\":240,\"camera\":240}\n");
        std::string reply;
        l.line(&reply);
    }
    for (auto _ : state) {
        std::atomic<bool> done{false};
        // Each reader adds only to its own element and the totals are read after the joins, so no
        // lock is needed.
        std::vector<long> skater(clients), camera(clients);
        std::vector<std::thread> readers;
        for (int i = 0; i < clients; i++)
            readers.emplace_back([&, i] {
                std::string line;
                while (!done.load()) {
                    plat_pollfd p{ls[i].s, PLAT_POLL_IN, 0};
                    // Polls only when no whole line is buffered, since the socket knows nothing of
                    // bytes already taken from it. The 20 ms limit lets a quiet reader notice
                    // done.
                    if (ls[i].in.find('\n') == std::string::npos && plat_poll(&p, 1, 20) <= 0) continue;
                    if (!ls[i].line(&line)) return;
                    // 13 characters reach exactly to the end of the word skater, and camera has
                    // the same length.
                    if (line.compare(0, 13, "{\"ev\":\"skater") == 0) skater[i]++;
                    else if (line.compare(0, 13, "{\"ev\":\"camera") == 0) camera[i]++;
                }
            });
        const int frames = 4800;  // twenty seconds
        uint64_t freq = plat_perf_frequency(), next = plat_perf_counter(), last = 0;
        long short_gaps = 0, long_gaps = 0;
        for (int f = 0; f < frames; f++) {
            host_run_frames(1, false);
            uint64_t t = plat_perf_counter();
            // Pacing of the frames themselves: gaps well off 1 / 240 s.
            if (f > 0 && (t - last) * 1000 < freq * 4) short_gaps++;
            // A frame at 240 Hz lasts about 4.17 ms, so gaps under 4 ms or over 5 ms count as off
            // pace. At 10 MHz a gap of 41,666 ticks falls between the limits of 40,000 and 50,000.
            // The first frame has no predecessor and is left out.
            if (f > 0 && (t - last) * 1000 > freq * 5) long_gaps++;
            last = t;
            // The deadline advances from its own last value, not from the current time, so a late
            // frame is made up for by the following ones and the average rate holds.
            next += freq / 240;
            while (plat_perf_counter() < next) plat_sleep_ms(0);
        }
        // Gives the last messages time to arrive before the readers are told to stop.
        plat_sleep_ms(100);
        done = true;
        for (std::thread& t : readers) t.join();
        // The slowest client decides the result: if it got 4,752 messages for 4,800 frames,
        // missed_pct is 1.
        long smin = *std::min_element(skater.begin(), skater.end());
        long cmin = *std::min_element(camera.begin(), camera.end());
        state.counters["frames"] = frames;
        state.counters["skater_min"] = (double)smin;
        state.counters["camera_min"] = (double)cmin;
        state.counters["missed_pct"] = 100.0 * (frames - (double)std::min(smin, cmin)) / frames;
        state.counters["gaps_under_4ms"] = (double)short_gaps;
        state.counters["gaps_over_5ms"] = (double)long_gaps;
    }
    for (link& l : ls) plat_socket_close(l.s);
}
BENCHMARK(BM_stream_16_clients_240hz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The game's frame function of the qb.run rows: the game's own work takes this much
// of each frame (the reference host's stand-in takes none).
const double k_game_work_s = 0.005;

void game_frame_work(ps3mod_ctx* ctx, void*) {
    uint64_t freq = plat_perf_frequency(), end = plat_perf_counter() + (uint64_t)(k_game_work_s * (double)freq);
    for (uint64_t now = plat_perf_counter(); now < end; now = plat_perf_counter()) {
        uint64_t ms = (end - now) * 1000 / freq;
        if (ms > 1) plat_sleep_ms((uint32_t)(ms - 1));
        else plat_cpu_pause();
    }
    ctx->gpr[3] = 0;
}

// Waits until the perf counter reaches `until` (sleeps, then spins the last millisecond).
void wait_until(uint64_t until) {
    uint64_t freq = plat_perf_frequency();
    for (uint64_t now = plat_perf_counter(); now < until; now = plat_perf_counter()) {
        uint64_t ms = (until - now) * 1000 / freq;
        if (ms > 1) plat_sleep_ms((uint32_t)(ms - 1));
        else plat_cpu_pause();
    }
}

// qb.run of a QB function that returns at once, client to client, while the game runs
// 60 frames a second on its own thread with its frame function busy for 5 ms. An
// editor's requests come at any point of a frame: each is sent after a think time
// drawn uniformly from one frame (the same sequence every run); back to back, each is
// sent on the previous reply. 5 rounds; the median of their p50 against half a frame.
void BM_qb_run_round_trip_60fps(benchmark::State& state) {
    rig r(true);
    link l;
    if (!r.ok || host_function_register(GAME_FN_FRAME_UPDATE, game_frame_work, nullptr, 0) != HOST_OK) {
        state.SkipWithError("no live link");
        return;
    }
    const double fps = 60.0, freq = (double)plat_perf_frequency(), frame_us = 1e6 / fps;
    std::atomic<bool> stop{false};
    std::thread game([&] {
        uint64_t next = plat_perf_counter();
        while (!stop.load()) {
            host_run_frames(1, false);
            next += (uint64_t)(freq / fps);
            wait_until(next);
        }
    });
    std::string reply;
    bool good = r.connect(&l);
    // the first answers may come before the mod is loaded
    bool warm = false;
    for (int i = 0; good && !warm && i < 200; i++) {
        l.send_all("{\"op\":\"qb.run\",\"id\":1,\"script\":\"BenchNop\"}\n");
        good = l.line(&reply);
        warm = reply.find("\"ok\":true") != std::string::npos;
        if (!warm) plat_sleep_ms(10);
    }
    good = good && warm;
    uint32_t seed = 12345;
    auto think_us = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (double)(seed >> 8) / (double)(1u << 24) * frame_us;
    };
    auto trip_us = [&] {
        uint64_t t0 = plat_perf_counter();
        l.send_all("{\"op\":\"qb.run\",\"id\":2,\"script\":\"BenchNop\"}\n");
        good = good && l.line(&reply) && reply.find("\"ok\":true") != std::string::npos;
        return (double)(plat_perf_counter() - t0) * 1e6 / freq;
    };
    auto p50 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::vector<double> editor, back, all;
    for (auto _ : state) {
        for (int round = 0; good && round < 5; round++) {
            std::vector<double> e, b;
            for (int i = 0; good && i < 40; i++) {
                wait_until(plat_perf_counter() + (uint64_t)(think_us() * freq / 1e6));
                e.push_back(trip_us());
            }
            for (int i = 0; good && i < 20; i++) b.push_back(trip_us());
            editor.push_back(p50(e));
            back.push_back(p50(b));
            all.insert(all.end(), e.begin(), e.end());
        }
    }
    stop = true;
    game.join();
    if (!good) {
        state.SkipWithError(("qb.run failed: " + reply).c_str());
        return;
    }
    double ed = p50(editor), bb = p50(back);
    std::sort(all.begin(), all.end());
    double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    printf("qb.run at 60 frames/s as an editor sends it: p50 %.0f us = %.2f frame (target at most 0.5) %s; "
           "p99 %.0f us; back to back: p50 %.0f us = %.2f frame\n",
           ed, ed / frame_us, ed <= frame_us / 2 ? "ok" : "MISSED", p99, bb, bb / frame_us);
    state.counters["p50_us"] = ed;
    state.counters["p50_frames"] = ed / frame_us;
    state.counters["p99_us"] = p99;
    state.counters["back_to_back_p50_us"] = bb;
    plat_socket_close(l.s);
}
BENCHMARK(BM_qb_run_round_trip_60fps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Each benchmark builds its own rig, so a filter can pick any one of them without the others
// having run.
BENCHMARK_MAIN();
