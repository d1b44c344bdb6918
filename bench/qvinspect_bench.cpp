// qvinspect_bench.cpp - what the inspector costs the game: the reference host with the live
// link, the script-mod host and the example mods runs paced frames at 60 Hz; the time each
// frame takes is measured without the inspector, then with qvinspect and one page connected
// over its WebSocket (the token, then the page's views: status, mods, log and the skater
// stream, with or without a screenshot a second; every message read), in alternating rounds.
// Counters: the median and mean frame time in microseconds of both, and the growth of the
// median in percent.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <ctime>

#include "game_livelink.h"
#include "game_modapi.h"
#include "host.h"
#include "platform/platform.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One masked client text frame of a payload under 64 KiB.
std::string ws_frame(const std::string& payload) {
    std::string f;
    f += (char)0x81;
    if (payload.size() < 126) {
        f += (char)(0x80 | payload.size());
    } else {
        f += (char)(0x80 | 126);
        f += (char)(payload.size() >> 8);
        f += (char)(payload.size() & 0xFF);
    }
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); i++) f += (char)(payload[i] ^ mask[i % 4]);
    return f;
}

void send_all(plat_socket s, const std::string& d) {
    size_t done = 0;
    while (done < d.size()) {
        long n = plat_send(s, d.data() + done, d.size() - done);
        if (n <= 0) return;
        done += (size_t)n;
    }
}

// qvinspect as a child process; its address from the first line it prints.
struct inspector {
    pid_t pid = 0;
    uint16_t port = 0;
    std::string token;
    bool start(const std::string& mods) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::string exe = (fs::path(built_program_dir()) / "qvinspect").string();
        char* argv[] = {(char*)exe.c_str(), (char*)"--mods", (char*)mods.c_str(), nullptr};
        int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) return false;
        FILE* out = fdopen(fds[0], "r");
        char line[512] = {0};
        bool got = out && fgets(line, sizeof line, out);
        if (out) fclose(out);
        unsigned p = 0;
        char tok[65] = {0};
        if (!got || sscanf(line, "qvinspect: open http://127.0.0.1:%u/#t=%64[0-9a-f]", &p, tok) != 2) return false;
        port = (uint16_t)p;
        token = tok;
        return true;
    }
    ~inspector() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A page: the upgrade, the token, a screenshot request a second; everything it gets is read.
struct page {
    plat_socket s = PLAT_NO_SOCKET;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0};
    std::thread reader;
    bool shots = true;
    bool open(const inspector& in) {
        s = plat_tcp_connect(in.port);
        if (s == PLAT_NO_SOCKET) return false;
        std::string host = "127.0.0.1:" + std::to_string(in.port);
        send_all(s, "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        plat_sleep_ms(50);
        send_all(s, ws_frame("{\"token\":\"" + in.token + "\"}"));
        reader = std::thread([this] {
            char buf[65536];
            uint64_t next = plat_tick_ms();
            int id = 1;
            plat_socket_nonblocking(s);
            while (!stop.load()) {
                long n = plat_recv(s, buf, sizeof buf);
                if (n > 0) bytes += (uint64_t)n;
                else if (n == PLAT_NET_WOULD_BLOCK) plat_sleep_ms(2);
                else break;
                if (plat_tick_ms() >= next) {
                    next += 1000;
                    if (shots) send_all(s, ws_frame("{\"op\":\"screenshot\",\"id\":" + std::to_string(id++) + "}"));
                }
            }
        });
        return true;
    }
    ~page() {
        stop = true;
        if (reader.joinable()) reader.join();
        if (s != PLAT_NO_SOCKET) plat_socket_close(s);
    }
};

// The game thread's time in host_run_frames(1) for each frame of `seconds`, paced at 60 Hz,
// appended to out (microseconds of the thread's own CPU time: other processes do not count).
double thread_us() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}
void run_frames(double seconds, std::vector<double>* out) {
    const uint64_t freq = plat_perf_frequency();
    const uint64_t step = freq / 60;
    uint64_t next = plat_perf_counter();
    const uint64_t end = next + (uint64_t)(seconds * (double)freq);
    while (plat_perf_counter() < end) {
        double t0 = thread_us();
        host_run_frames(1, false);
        if (out) out->push_back(thread_us() - t0);
        next += step;
        while (plat_perf_counter() < next) plat_sleep_ms(1);
    }
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / (double)v.size();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + (long)(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Rounds of 2 s without the inspector and 2 s with it and a page, alternated so that a
// change in the machine's load counts on both sides. range(0): the page asks for a
// screenshot a second (1) or not (0).
void BM_frame_time_with_the_page_open(benchmark::State& state) {
    scoped_temp_dir tmp("qvinspect_bench");
    fs::path mods = fs::path(tmp.path) / "mods";
    std::error_code ec;
    fs::copy(source_tree_path("examples/mods"), mods, fs::copy_options::recursive, ec);
    plat_setenv("PS3_LIVELINK", "1");
    host_options o;
    o.quiet = true;
    o.mods_dir = mods.generic_string();
    std::string plugins = built_plugin_dir();
    if (ec || host_create(&o) != HOST_OK || game_modapi_install() != 0 || game_livelink_install() != 0 ||
        host_load_plugin(plat_join(plugins, "zqvg_mod_modapi.so").c_str()) != HOST_OK ||
        host_load_plugin(plat_join(plugins, "zqvg_mod_livelink.so").c_str()) != HOST_OK) {
        state.SkipWithError("no host with the live link and the script-mod host");
        return;
    }
    std::vector<double> without, with;
    uint64_t got = 0;
    run_frames(1.0, nullptr);  // the mods load
    for (auto _ : state) {
        run_frames(2.0, &without);
        inspector in;
        if (!in.start(mods.string())) {
            state.SkipWithError("qvinspect did not start");
            break;
        }
        page p;
        p.shots = state.range(0) != 0;
        if (!p.open(in)) {
            state.SkipWithError("no page");
            break;
        }
        run_frames(0.5, nullptr);  // the page's first requests
        run_frames(2.0, &with);
        got += p.bytes.load();
    }
    host_shutdown();
    double a = median(without), b = median(with);
    state.counters["p50_us_without"] = a;
    state.counters["p50_us_with_page"] = b;
    state.counters["growth_pct"] = a > 0 ? (b - a) / a * 100.0 : 0;
    state.counters["mean_us_without"] = mean(without);
    state.counters["mean_us_with_page"] = mean(with);
    state.counters["page_kb_s"] = (double)got / 1024.0 / (2.5 * (double)state.iterations());
}
BENCHMARK(BM_frame_time_with_the_page_open)->Arg(0)->Arg(1)->Iterations(6)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
