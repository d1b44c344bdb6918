// ll_test_util.h - the live-link test fixture: the plug-in loaded in the reference host with
// the game stand-ins, a blocking loopback client with a line reader, parsed reply lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "game_livelink.h"
#include "host.h"
#include "ll_json.h"
#include "services.h"
#include "platform/platform.h"
#include "test_support.h"

namespace fs = std::filesystem;

inline std::string plugin_path() { return built_plugin_path("zqvg_mod_livelink"); }

// A parsed JSON line that frees itself.
struct json_line {
    ll_json_doc doc{};
    bool ok = false;
    explicit json_line(const std::string& s) { ok = ll_json_parse(&doc, s.data(), s.size()) == 0; }
    ~json_line() { ll_json_free(&doc); }
    int32_t at(const char* k) const { return ll_json_get(&doc, 0, k); }
    double num(const char* k, double fb = -12345) const { return ll_json_num(&doc, at(k), fb); }
    std::string str(const char* k) const { return ll_json_str(&doc, at(k), "<none>"); }
    int boolean(const char* k) const { return ll_json_bool(&doc, at(k), -1); }
    std::string dump(int32_t n) const {
        ll_jw w{};
        ll_json_dump(&doc, n, &w);
        std::string s(w.buf ? w.buf : "", w.len);
        ll_jw_free(&w);
        return s;
    }
};

// A blocking loopback client with a line reader; waits are bounded so a fault
// shows as a failure, not a hang.
struct client {
    plat_socket s = PLAT_NO_SOCKET;
    std::string in;
    explicit client(uint16_t port) { s = plat_tcp_connect(port); }
    ~client() { close(); }
    void close() {
        if (s != PLAT_NO_SOCKET) plat_socket_close(s);
        s = PLAT_NO_SOCKET;
    }
    bool send_raw(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            long n = plat_send(s, data.data() + done, data.size() - done);
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }
    bool send_line(const std::string& line) { return send_raw(line + "\n"); }
    // Reads until a full line is buffered; false on close or after wait_ms (long by
    // default: a loaded machine under Wine can take seconds, and a pass never waits).
    bool read_line(std::string* out, int wait_ms = 20000) {
        uint64_t end = plat_tick_ms() + (uint64_t)wait_ms;
        for (;;) {
            size_t nl = in.find('\n');
            if (nl != std::string::npos) {
                *out = in.substr(0, nl);
                in.erase(0, nl + 1);
                return true;
            }
            uint64_t now = plat_tick_ms();
            if (now >= end) return false;
            plat_pollfd p{s, PLAT_POLL_IN, 0};
            if (plat_poll(&p, 1, (int)(end - now)) <= 0) continue;
            char buf[65536];
            long n = plat_recv(s, buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, (size_t)n);
        }
    }
    std::string line() {
        std::string l;
        EXPECT_TRUE(read_line(&l)) << "no line from the server";
        return l;
    }
    // True when the server closes the connection (after any lines it sent).
    bool closed_by_server(int wait_ms = 20000) {
        uint64_t end = plat_tick_ms() + (uint64_t)wait_ms;
        while (plat_tick_ms() < end) {
            plat_pollfd p{s, PLAT_POLL_IN, 0};
            if (plat_poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            long n = plat_recv(s, buf, sizeof buf);
            if (n == PLAT_NET_CLOSED || n == PLAT_NET_ERROR) return true;
            if (n > 0) in.append(buf, (size_t)n);
        }
        return false;
    }
};

struct session {
    std::string text;
    uint16_t port = 0;
    std::string token;
};

struct livelink : ::testing::Test {
    scoped_temp_dir tmp{"livelink"};
    fs::path dir;
    host_options opt;
    int init_rc = -99;
    session ses;
    std::vector<std::string> env_set;
    bool qb_first = false;  // install the QB machine (and its skater) first, as qvhost does

    void SetUp() override {
        plat_net_init();
        ASSERT_TRUE(tmp.ok());
        dir = fs::path(std::u8string(tmp.path.begin(), tmp.path.end()));
        fs::create_directories(dir / "mods");
        opt.quiet = true;
        opt.mods_dir = (dir / "mods").generic_string();
        env("PS3_LIVELINK", "1");
    }
    void TearDown() override {
        if (HasFailure())
            for (auto& l : host_log_lines()) printf("LOG %s\n", l.c_str());
        host_shutdown();
        for (const std::string& n : env_set) plat_setenv(n.c_str(), nullptr);
    }
    void env(const char* name, const char* value) {
        plat_setenv(name, value);
        env_set.push_back(name);
    }
    std::string session_path() const { return (dir / "mods" / "livelink.json").generic_string(); }

    // Creates the host, loads the plug-in and reads its session file.
    void start(bool expect_running = true) {
        ASSERT_EQ(host_create(&opt), HOST_OK);
        if (qb_first) {
            ASSERT_EQ(game_qb_install(), 0);
        }
        ASSERT_EQ(game_livelink_install(), 0);
        ASSERT_EQ(host_load_plugin(plugin_path().c_str()), HOST_OK);
        host_plugin_status st;
        ASSERT_EQ(host_plugin_get(host_plugin_count() - 1, &st), 0);
        init_rc = st.init_rc;
        if (!expect_running) return;
        ASSERT_EQ(init_rc, 0);
        read_session();
    }
    // The running plug-in's port and token, from its session file.
    void read_session() {
        std::string path;
        if (!plat_getenv("PS3_LIVELINK_FILE", &path)) path = session_path();
        ASSERT_EQ(plat_read_file(path.c_str(), &ses.text), 0) << path;
        json_line j(ses.text);
        ASSERT_TRUE(j.ok);
        ses.port = (uint16_t)j.num("port");
        ses.token = j.str("token");
    }
    // A script mod under the mods folder: mod.json naming it, and scripts/main.lua.
    void write_mod(const char* id, const std::string& main) {
        fs::path m = dir / "mods" / id;
        fs::create_directories(m / "scripts");
        std::string manifest = std::string("{\"id\":\"") + id + "\"}";
        plat_write_file((m / "mod.json").generic_string().c_str(), manifest.data(), manifest.size());
        plat_write_file((m / "scripts" / "main.lua").generic_string().c_str(), main.data(), main.size());
    }
    std::string hello(const char* extra = "") const {
        return "{\"op\":\"hello\",\"id\":1,\"token\":\"" + ses.token + "\"" + extra + "}";
    }
    // A connected, authenticated client.
    std::unique_ptr<client> authed(const char* name = "tester") {
        auto c = std::make_unique<client>(ses.port);
        EXPECT_NE(c->s, PLAT_NO_SOCKET);
        c->send_line(hello((std::string(",\"client\":\"") + name + "\"").c_str()));
        json_line r(c->line());
        EXPECT_EQ(r.boolean("ok"), 1);
        return c;
    }
    // Sends a request and returns the next line.
    std::string ask(client& c, const std::string& line) {
        c.send_line(line);
        return c.line();
    }
};
