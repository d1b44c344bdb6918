// qvinspect_bench.cpp - what the inspector costs the game: the reference host with the live
// link, the script-mod host and the example mods runs paced frames at 60 Hz; the time each
// frame takes is measured without the inspector, then with qvinspect and one page connected
// over its WebSocket (token, then a screenshot request a second, every message read), and
// again without and with. Counters: mean frame time in microseconds of both, and the growth.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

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
                    if (getenv("NOSHOT") == nullptr) send_all(s, ws_frame("{\"op\":\"screenshot\",\"id\":" + std::to_string(id++) + "}"));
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

// Mean time of host_run_frames(1) over the frames of `seconds`, paced at 60 Hz.
double mean_frame_us(double seconds) {
    const uint64_t freq = plat_perf_frequency();
    const uint64_t step = freq / 60;
    uint64_t next = plat_perf_counter(), spent = 0, frames = 0;
    const uint64_t end = next + (uint64_t)(seconds * (double)freq);
    while (plat_perf_counter() < end) {
        uint64_t t0 = plat_perf_counter();
        host_run_frames(1, false);
        spent += plat_perf_counter() - t0;
        frames++;
        next += step;
        while (plat_perf_counter() < next) plat_sleep_ms(1);
    }
    return frames ? (double)spent * 1e6 / (double)freq / (double)frames : 0;
}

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
    double without = 0, with = 0;
    uint64_t got = 0;
    for (auto _ : state) {
        mean_frame_us(1.0);  // warm-up: mods loaded
        without += mean_frame_us(5.0);
        {
            inspector in;
            if (!in.start(mods.string())) {
                state.SkipWithError("qvinspect did not start");
                break;
            }
            page p;
            if (!p.open(in)) {
                state.SkipWithError("no page");
                break;
            }
            mean_frame_us(1.0);  // the page's first requests
            with += mean_frame_us(5.0);
            got += p.bytes.load();
        }
        mean_frame_us(1.0);
    }
    host_shutdown();
    state.counters["frame_us_without"] = without / (double)state.iterations();
    state.counters["frame_us_with_page"] = with / (double)state.iterations();
    state.counters["growth_pct"] = without > 0 ? (with - without) / without * 100.0 : 0;
    state.counters["page_kb"] = (double)got / 1024.0 / (double)state.iterations();
}
BENCHMARK(BM_frame_time_with_the_page_open)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
