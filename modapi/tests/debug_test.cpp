// debug_test.cpp - an editor's side of the mod debugger: a small Debug Adapter
// Protocol client over the socket against the real plug-in in the reference
// host, whose game thread runs paced frames meanwhile.
#include "game_modapi.h"
#include "mod_fixture.h"

#include <rapidjson/document.h>

#include <functional>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// A small Debug Adapter Protocol client and a test fixture drive one debugger session from both
// ends. The fixture writes the ini, loads the plug-in into a host, takes port and token from the
// session file and runs frames on a second thread; the test's own thread plays the editor.
// Requests go out through send(), and replies and events share one byte stream that read() cuts
// into messages and wait() filters. Tests go through start(), attach() and go(), then use
// host_frames_run() to tell a held game from a running one.
struct dap_client {
    plat_socket s = PLAT_NO_SOCKET;
    // Bytes received but not yet returned by read(): part of a message, or several messages that
    // came in one packet.
    std::string in;
    // Number of the last request sent. It is raised before use, so the first request is 1, and
    // response() looks for the same number in request_seq.
    int seq = 0;
    std::vector<std::string> events;  // every event seen, as text

    // A failed ASSERT returns from the test body at once, so the connection is closed here and not
    // left to the end of each test.
    ~dap_client() { close(); }
    void close() {
        if (s != PLAT_NO_SOCKET) plat_socket_close(s);
        // Forgetting the socket lets a test close the connection itself and the destructor run
        // afterwards without closing it twice.
        s = PLAT_NO_SOCKET;
    }
    bool connect(uint16_t port) {
        s = plat_tcp_connect(port);
        return s != PLAT_NO_SOCKET;
    }
    void send_raw(const std::string& bytes) {
        size_t done = 0;
        // plat_send may take only part of the bytes, so the loop goes on from where it stopped. A
        // failed send is not reported here; the caller notices it as a missing answer or a closed
        // connection.
        while (done < bytes.size()) {
            long n = plat_send(s, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += (size_t)n;
        }
    }
    // Sends a request and returns its number without waiting for the answer. args is pasted in as
    // JSON text, so the caller must pass a complete, escaped object.
    int send(const char* command, const std::string& args = "{}") {
        char head[64];
        std::string body = "{\"seq\":" + std::to_string(++seq) + ",\"type\":\"request\",\"command\":\"" + command +
                           "\",\"arguments\":" + args + "}";
        // The length counts the bytes of the body alone. The first request of a client, "threads"
        // with no arguments, has a body of 61 bytes. 64 bytes hold the header even with a 20-digit
        // length.
        snprintf(head, sizeof head, "Content-Length: %zu\r\n\r\n", body.size());
        send_raw(head + body);
        return seq;
    }
    // Next message, or "" once the server closed or after timeout_ms.
    std::string read(int timeout_ms = 10000) {
        uint64_t until = plat_tick_ms() + (uint64_t)timeout_ms;
        for (;;) {
            // The buffer is looked at before the socket: one receive may have brought several
            // messages, and polling first would wait for bytes that are already here.
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                // Takes the number after the first colon, so Content-Length has to be the first
                // header; atol skips the space and stops at the line end.
                size_t len = (size_t)atol(in.c_str() + in.find(':') + 1);
                // The body may still be on its way. For "Content-Length: 2" the blank line is
                // found at 17, so the message is whole at 17 + 4 + 2 = 23 bytes.
                if (in.size() >= end + 4 + len) {
                    std::string body = in.substr(end + 4, len);
                    in.erase(0, end + 4 + len);
                    return body;
                }
            }
            // Checked only after the buffer, so a complete message that is already here is
            // returned even when the time is up.
            if (plat_tick_ms() > until) return "";
            plat_pollfd p{s, PLAT_POLL_IN, 0};
            // Polls in steps of 20 ms, so that a silent server cannot hold the loop far past the
            // deadline.
            if (plat_poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            long n = plat_recv(s, buf, sizeof buf);
            if (n <= 0) return "";
            in.append(buf, (size_t)n);
        }
    }
    // Reads until a message matches; events on the way are kept.
    bool wait(rapidjson::Document* d, const std::function<bool(const rapidjson::Document&)>& match,
              int timeout_ms = 10000) {
        // One deadline covers the whole wait, and each read gets only what is left of it. A steady
        // stream of events therefore cannot prolong it.
        uint64_t until = plat_tick_ms() + (uint64_t)timeout_ms;
        while (plat_tick_ms() < until) {
            std::string m = read((int)(until - plat_tick_ms()) + 1);
            if (m.empty()) return false;
            // The same document is parsed into again for each message. After true it holds the
            // match; after false it may hold some unrelated message, so callers test the result
            // first.
            d->Parse(m.c_str());
            if (d->HasParseError()) {
                ADD_FAILURE() << "not JSON: " << m;
                return false;
            }
            // Events are kept even when they match, which output_seen() relies on. Responses that
            // do not match are dropped: once another wait has read past a response, it cannot be
            // asked for again. The same goes for stopped(), which looks only at messages still to
            // be read.
            if (strcmp((*d)["type"].GetString(), "event") == 0) events.push_back(m);
            if (match(*d)) return true;
        }
        return false;
    }
    // The response to a request; its body, or a null value on failure (message in err).
    rapidjson::Document call(const char* command, const std::string& args = "{}", std::string* err = nullptr) {
        return response(command, send(command, args), err);
    }
    rapidjson::Document response(const char* command, int id, std::string* err = nullptr) {
        rapidjson::Document d;
        bool got = wait(&d, [&](const rapidjson::Document& m) {
            return strcmp(m["type"].GetString(), "response") == 0 && m["request_seq"].GetInt() == id;
        });
        // Only a missing answer fails the test here. A refused request is a result that some tests
        // want, so it comes back as a null body with the text in err.
        EXPECT_TRUE(got) << command;
        // The body is copied with its own allocator because the values in d live in memory that
        // goes away with d on return. A success without a body becomes an empty object, which
        // keeps it apart from the null of a failure.
        rapidjson::Document body;
        if (got && d["success"].GetBool())
            body.CopyFrom(d.HasMember("body") ? d["body"] : rapidjson::Value().SetObject(), body.GetAllocator());
        else if (err && got) *err = d["message"].GetString();
        return body;
    }
    bool stopped(std::string* reason = nullptr, int timeout_ms = 10000) {
        rapidjson::Document d;
        bool got = wait(
            &d,
            [](const rapidjson::Document& m) {
                return strcmp(m["type"].GetString(), "event") == 0 && strcmp(m["event"].GetString(), "stopped") == 0;
            },
            timeout_ms);
        // The text, if there is one, is added after a space, so a plain stop compares equal to
        // "breakpoint" while an exception can be searched for its message. Without a stop the
        // caller's string keeps its old value.
        if (got && reason)
            *reason = std::string(d["body"]["reason"].GetString()) +
                      (d["body"].HasMember("text") ? std::string(" ") + d["body"]["text"].GetString() : "");
        return got;
    }
    // The server closed the connection (without answering further).
    bool closed_by_server(int timeout_ms = 2000) {
        // Bytes that arrive before the close are thrown away, so an error answer sent first does
        // not matter. They bypass the read() buffer too, so no more messages should be expected
        // from this client afterwards.
        uint64_t until = plat_tick_ms() + (uint64_t)timeout_ms;
        while (plat_tick_ms() < until) {
            plat_pollfd p{s, PLAT_POLL_IN, 0};
            if (plat_poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            long n = plat_recv(s, buf, sizeof buf);
            if (n == PLAT_NET_CLOSED || n == PLAT_NET_ERROR) return true;
        }
        return false;
    }
};

// Each test writes its mod with file() first, since start() loads the plug-in. Requests that the
// game thread answers need go() before their answers can be read.
struct debug_host : mod_host {
    std::thread game;
    std::string token;
    // Stays 0 when the plug-in wrote no session file. The ASSERTs in start() leave only start(),
    // so tests check the port themselves where they depend on it.
    uint16_t port = 0;

    void install_game() override { EXPECT_EQ(game_modapi_install(), 0); }
    int load_plugin() override { return host_load_plugin(modapi_plugin_path().c_str()); }

    // The plug-in is loaded and its debugger listens; frames run from go().
    void start(const std::string& ini_text = "debug = 1\ndebug_attach_ms = 400\n") {
        ini(ini_text);
        host_options o;
        o.mods_dir = mods;
        o.config_dir = config;
        o.quiet = true;
        ASSERT_EQ(host_create(&o), HOST_OK);
        install_game();
        ASSERT_EQ(load_plugin(), HOST_OK);
        std::string session;
        // A missing file is not a failure here, because the test with debug = 0 expects exactly
        // that.
        if (plat_read_file(plat_join(mods, "modapi_debug.json").c_str(), &session) != 0) return;
        rapidjson::Document d;
        d.Parse(session.c_str());
        ASSERT_TRUE(d.IsObject()) << session;
        port = (uint16_t)d["port"].GetInt();
        token = d["token"].GetString();
    }
    // The host runs paced frames on its game thread until stop().
    void go() {
        // The frame count is just far more than a test can use up; stop() is what ends the run.
        game = std::thread([] { host_run_frames(1000000, true); });
    }
    void stop() {
        // Does nothing without a running game thread, so a test may stop the host itself and
        // TearDown() can still call this again.
        if (!game.joinable()) return;
        host_request_stop();
        game.join();
    }
    void TearDown() override {
        // The thread has to be joined before the base class takes the host down, and a std::thread
        // destroyed while still joinable would end the whole process.
        stop();
        mod_host::TearDown();
    }
    // Waits for both answers, which come even before go(). It leaves out configurationDone, so
    // that a test can set its breakpoints first.
    void attach(dap_client& c) {
        ASSERT_TRUE(c.connect(port));
        c.call("initialize", "{\"adapterID\":\"test\"}");
        c.call("attach", "{\"token\":\"" + token + "\"}");
    }
    // Counts the frames run while the calling thread sleeps; 0 means that the game is held. It
    // does not read the socket, so events sent meanwhile wait for the next read.
    uint64_t frames_after(int ms) {
        uint64_t before = host_frames_run();
        plat_sleep_ms((uint32_t)ms);
        return host_frames_run() - before;
    }
};

// main.lua line numbers below are the ones the tests set breakpoints on.
const char* k_main = "local util = require('util')\n"                      // 1
                     "local count = 0\n"                                   // 2
                     "events.on('frame', function(e)\n"                    // 3
                     "  count = count + 1\n"                               // 4
                     "  local doubled = util.double(count)\n"              // 5
                     "  if count == 1000000 then log.info('never') end\n"  // 6
                     "  local pos = qb.vec(1, 2, 3)\n"                     // 7
                     "end)\n";                                             // 8
const char* k_util = "local M = {}\n"
                     "function M.double(x)\n"
                     "  local y = x * 2\n"  // 3
                     "  return y\n"
                     "end\n"
                     "return M\n";

// list is the inside of the JSON array. A request replaces all breakpoints of the file, so an
// empty list removes them.
std::string bp_args(const std::string& path, const std::string& list) {
    std::string escaped;  // Windows paths hold backslashes
    for (char ch : path) {
        if (ch == '\\') escaped.push_back('\\');
        escaped.push_back(ch);
    }
    return "{\"source\":{\"path\":\"" + escaped + "\"},\"breakpoints\":[" + list + "]}";
}

// The reference points into trace, which must not be reassigned while it is in use, and the trace
// needs at least one frame.
const rapidjson::Value& top_frame(rapidjson::Document& trace) { return trace["stackFrames"][0]; }

// expr goes into the JSON text unescaped, so it must hold no double quotes or backslashes; the
// tests use single quotes for Lua strings. A failed evaluation gives "(error)" and does not fail
// the test by itself.
std::string eval(dap_client& c, int frame, const std::string& expr, std::string* err = nullptr) {
    rapidjson::Document r =
        c.call("evaluate", "{\"expression\":\"" + expr + "\",\"frameId\":" + std::to_string(frame) + "}", err);
    return r.IsObject() && r.HasMember("result") ? r["result"].GetString() : "(error)";
}

std::string value_of(rapidjson::Document& vars, const char* name) {
    for (const auto& v : vars["variables"].GetArray())
        if (strcmp(v["name"].GetString(), name) == 0) return v["value"].GetString();
    return "(none)";
}

// The script adds 1 to count in every frame, so the value read at a stop tells how many frames
// have passed.
TEST_F(debug_host, breakpoints_variables_evaluate_and_steps) {
    file("m/mod.json", "{}");
    file("m/scripts/main.lua", k_main);
    file("m/scripts/util.lua", k_util);
    start();
    ASSERT_NE(port, 0);
    dap_client c;
    attach(c);
    std::string main_path = plat_join(mods, "m/scripts/main.lua");
    // a hit count, then (replacing it) a condition; the path relative to the mods root
    int set_id = c.send("setBreakpoints", bp_args("m/scripts/main.lua", "{\"line\":4,\"hitCondition\":\"%3\"}"));
    c.send("configurationDone");
    go();  // the requests are answered on the game thread, once the mods have loaded
    rapidjson::Document set = c.response("setBreakpoints", set_id);
    ASSERT_EQ(set["breakpoints"].Size(), 1u);
    EXPECT_TRUE(set["breakpoints"][0]["verified"].GetBool());
    std::string reason;
    ASSERT_TRUE(c.stopped(&reason));
    EXPECT_EQ(reason, "breakpoint");
    rapidjson::Document threads = c.call("threads");
    ASSERT_EQ(threads["threads"].Size(), 1u);
    EXPECT_STREQ(threads["threads"][0]["name"].GetString(), "m");
    int tid = threads["threads"][0]["id"].GetInt();
    std::string thread_arg = "{\"threadId\":" + std::to_string(tid) + "}";
    rapidjson::Document trace = c.call("stackTrace", thread_arg);
    int frame = top_frame(trace)["id"].GetInt();
    std::string frame_arg = "{\"frameId\":" + std::to_string(frame) + "}";
    int first = atoi(eval(c, frame, "count").c_str());
    c.call("continue", thread_arg);
    ASSERT_TRUE(c.stopped(&reason));
    trace = c.call("stackTrace", thread_arg);
    frame = top_frame(trace)["id"].GetInt();
    EXPECT_EQ(atoi(eval(c, frame, "count").c_str()), first + 3);  // every third hit
    eval(c, frame, "count = 0");                                  // an upvalue set from the editor

    c.call("setBreakpoints", bp_args(main_path, "{\"line\":5,\"condition\":\"count == 5\"}"));
    c.call("continue", thread_arg);
    ASSERT_TRUE(c.stopped(&reason));
    trace = c.call("stackTrace", thread_arg);
    EXPECT_EQ(top_frame(trace)["line"].GetInt(), 5);
    std::string real_main;  // the editor gets the file's real, absolute path
    // The mods directory may be reached through a symbolic link, so the joined path cannot be
    // compared directly.
    ASSERT_EQ(plat_real_path(main_path.c_str(), &real_main), 0);
    EXPECT_EQ(top_frame(trace)["source"]["path"].GetString(), real_main);
    frame = top_frame(trace)["id"].GetInt();
    frame_arg = "{\"frameId\":" + std::to_string(frame) + "}";
    rapidjson::Document scopes = c.call("scopes", frame_arg);
    // The first scope holds the locals and the second the upvalues; the tests pick them by
    // position.
    ASSERT_EQ(scopes["scopes"].Size(), 3u);
    std::string locals_ref =
        "{\"variablesReference\":" + std::to_string(scopes["scopes"][0]["variablesReference"].GetInt()) + "}";
    std::string up_ref =
        "{\"variablesReference\":" + std::to_string(scopes["scopes"][1]["variablesReference"].GetInt()) + "}";
    rapidjson::Document locals = c.call("variables", locals_ref);
    rapidjson::Document ups = c.call("variables", up_ref);
    EXPECT_EQ(value_of(ups, "count"), "5");
    // the event table expands lazily
    int e_ref = 0;
    for (const auto& v : locals["variables"].GetArray())
        if (strcmp(v["name"].GetString(), "e") == 0) e_ref = v["variablesReference"].GetInt();
    // Zero means that e was not listed or has nothing to expand, and asking for its children would
    // make no sense.
    ASSERT_GT(e_ref, 0);
    rapidjson::Document e = c.call("variables", "{\"variablesReference\":" + std::to_string(e_ref) + "}");
    // The value differs from frame to frame, so only the presence of dt is checked.
    EXPECT_NE(value_of(e, "dt"), "(none)");
    // evaluate in the frame and in the mod's sandbox: locals, upvalues, globals, assignment
    const struct {
        const char* expr;
        const char* result;
    } evals[] = {
        {"count * 10", "50"},             // an upvalue
        {"util.double(21)", "42"},        // a module through an upvalue
        {"type(e.frame)", "\"number\""},  // a local
        {"io", "nil"},                    // the mod's sandbox
        {"no_such.field", "(error)"},
    };
    // Results are compared as printed, so a Lua string comes back with its quotes, and indexing
    // the missing no_such ends in "(error)".
    for (const auto& ev : evals) EXPECT_EQ(eval(c, frame, ev.expr), ev.result) << ev.expr;
    eval(c, frame, "count = 100");
    EXPECT_EQ(eval(c, frame, "count"), "100");
    eval(c, frame, "count = 5");

    // into the required module, out again, over a line
    const struct {
        const char* step;
        const char* file;
        int line;
    } steps[] = {
        {"stepIn", "util.lua", 3}, {"next", "util.lua", 4}, {"stepOut", "main.lua", 6}, {"next", "main.lua", 7}};
    for (const auto& s : steps) {
        c.call(s.step, thread_arg);
        ASSERT_TRUE(c.stopped(&reason)) << s.step;
        EXPECT_EQ(reason, "step");
        trace = c.call("stackTrace", thread_arg);
        EXPECT_EQ(plat_basename(top_frame(trace)["source"]["path"].GetString()), s.file) << s.step;
        EXPECT_EQ(top_frame(trace)["line"].GetInt(), s.line) << s.step;
    }
    c.call("next", thread_arg);
    ASSERT_TRUE(c.stopped(&reason));
    trace = c.call("stackTrace", thread_arg);
    frame = top_frame(trace)["id"].GetInt();
    scopes = c.call("scopes", "{\"frameId\":" + std::to_string(frame) + "}");
    locals =
        c.call("variables",
               "{\"variablesReference\":" + std::to_string(scopes["scopes"][0]["variablesReference"].GetInt()) + "}");
    EXPECT_EQ(value_of(locals, "pos"), "qb.vec (1.0, 2.0, 3.0)");

    // disconnect resumes the game and removes the breakpoints
    c.call("disconnect");
    // A loose bound, meant only to tell a running game from a held one on a slow machine.
    EXPECT_GT(frames_after(200), 3u);
    EXPECT_TRUE(c.closed_by_server());
}

// The script fails once in a frame handler, at the fifth frame, and once in a task after half a
// second. A second task waits in an endless loop, so there is still one to find when the test
// pauses.
TEST_F(debug_host, mod_errors_stop_before_they_are_logged_and_a_stop_is_not_timed) {
    file("m/mod.json", "{}");
    file("m/scripts/main.lua", "local n = 0\n"
                               "events.on('frame', function() n = n + 1 if n == 5 then error('boom') end end)\n"
                               "task(function() while true do wait(0.05) end end)\n"
                               "task(function() wait(0.5) local why = 'bad' error('task ' .. why) end)\n");
    // With a 20 ms limit, a hold of 300 ms would be logged as a script that ran longer if the time
    // at a stop were counted.
    start("debug = 1\nmax_ms = 20\n");
    dap_client c;
    attach(c);
    c.send("setExceptionBreakpoints", "{\"filters\":[\"error\"]}");
    c.send("configurationDone");
    go();
    std::string reason;
    ASSERT_TRUE(c.stopped(&reason));
    EXPECT_NE(reason.find("exception"), std::string::npos);
    EXPECT_NE(reason.find("boom"), std::string::npos);
    EXPECT_EQ(seen("boom"), 0u);       // not logged yet
    EXPECT_LE(frames_after(300), 0u);  // the game thread is held, far past max_ms
    c.call("continue", "{\"threadId\":1}");
    EXPECT_GT(frames_after(200), 3u);
    // The handler raises only when n is 5, so one line is expected however many frames follow.
    EXPECT_EQ(seen("boom"), 1u) << log_dump();
    EXPECT_EQ(seen("script ran longer"), 0u) << log_dump();

    // a task that fails stops in its own frame, its locals still there
    ASSERT_TRUE(c.stopped(&reason));
    EXPECT_NE(reason.find("task bad"), std::string::npos) << reason;
    rapidjson::Document failed = c.call("stackTrace", "{\"threadId\":1}");
    ASSERT_GT(failed["stackFrames"].Size(), 0u);
    EXPECT_EQ(top_frame(failed)["line"].GetInt(), 4);
    EXPECT_EQ(eval(c, top_frame(failed)["id"].GetInt(), "why"), "\"bad\"");
    EXPECT_EQ(seen("task bad"), 0u);
    c.call("continue", "{\"threadId\":1}");
    EXPECT_GT(frames_after(100), 1u);
    EXPECT_EQ(seen("task bad"), 1u);

    // pause while the task waits: its frame is shown where it waits
    c.call("pause", "{\"threadId\":1}");
    ASSERT_TRUE(c.stopped(&reason));
    EXPECT_EQ(reason, "pause");
    rapidjson::Document trace = c.call("stackTrace", "{\"threadId\":1}");
    ASSERT_GT(trace["stackFrames"].Size(), 0u);
    bool in_task = false;
    // All frames are searched, since the waiting task need not be on top. The path is tested first
    // because a frame may have none.
    for (const auto& f : trace["stackFrames"].GetArray())
        if (f["source"].HasMember("path") && f["line"].GetInt() == 3) in_task = true;
    EXPECT_TRUE(in_task);
    c.close();  // a lost connection resumes too
    EXPECT_GT(frames_after(300), 3u);
}

TEST_F(debug_host, only_the_attached_local_client_with_the_token) {
    file("m/mod.json", "{}");
    file("m/scripts/main.lua", "events.on('frame', function() end)");
    start();
    go();
    ASSERT_NE(port, 0);
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(stat(plat_join(mods, "modapi_debug.json").c_str(), &st), 0);
    // The file holds the token, so only its owner may read or write it. The mask drops the file
    // type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string wrong = token;
    // Changes only the last digit, so a comparison that stopped early would accept it. A 0 becomes
    // 1 and anything else becomes 0, which makes the two tokens differ for certain.
    wrong[63] = wrong[63] == '0' ? '1' : '0';
    const struct {
        const char* what;
        const char* command;  // a request with these arguments, else the raw bytes
        std::string text;
    } bad[] = {
        {"wrong token", "attach", "{\"token\":\"" + wrong + "\"}"},
        {"short token", "attach", "{\"token\":\"" + token.substr(0, 63) + "\"}"},
        {"missing token", "attach", "{}"},
        {"request before attach", "threads", "{}"},
        {"not a number", nullptr, "Content-Length: abc\r\n\r\n{}"},
        {"two lengths", nullptr, "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
        {"huge", nullptr, "Content-Length: 99999999999\r\n\r\n"},
        {"endless header", nullptr, std::string(2000, 'x')},
        {"not JSON", nullptr, "Content-Length: 5\r\n\r\nhello"},
        {"silent client", nullptr, ""},
    };
    // Every row gets a fresh connection that is closed before the next one, so a row is refused
    // for its own sake and not because another client is there.
    for (const auto& b : bad) {
        dap_client c;
        ASSERT_TRUE(c.connect(port)) << b.what;
        if (b.command) c.send(b.command, b.text);
        else c.send_raw(b.text);
        // The silent client sends nothing, so only a time limit on the server's side can end it.
        // The ini text of start() sets debug_attach_ms to 400, and the check waits 2000 ms.
        EXPECT_TRUE(c.closed_by_server()) << b.what;
    }
    // one client at a time; unknown commands get an error and the connection stays
    dap_client first, second;
    attach(first);
    // The connection itself succeeds; the refusal comes only as the answer to the first request.
    ASSERT_TRUE(second.connect(port));
    std::string refused;  // answered with an error, then closed
    second.call("initialize", "{\"adapterID\":\"test\"}", &refused);
    EXPECT_NE(refused.find("another debugger client is attached"), std::string::npos) << refused;
    EXPECT_TRUE(second.closed_by_server());
    std::string err;
    first.call("no_such_command", "{}", &err);
    EXPECT_EQ(err, "unknown command");
    // Still answered after the second client was turned away and after the unknown command, so
    // neither has cost the first client its session.
    EXPECT_EQ(first.call("threads")["threads"].Size(), 1u);
    first.close();
    // The game thread is joined first, so no frame runs during the shutdown that has to remove the
    // session file.
    stop();
    host_shutdown();
    EXPECT_FALSE(plat_file_exists(plat_join(mods, "modapi_debug.json").c_str()));
}

// An output event whose text holds `part`; other messages on the way are kept.
bool output_seen(dap_client& c, const std::string& part, int timeout_ms = 3000) {
    // Earlier calls may have read past the event, so the kept ones are searched first. They are
    // raw JSON text, so part should hold nothing that JSON escapes, and the list is never cleared,
    // so part should be specific to the output meant.
    for (const std::string& e : c.events)
        if (e.find("\"output\"") != std::string::npos && e.find(part) != std::string::npos) return true;
    rapidjson::Document d;
    return c.wait(
        &d,
        [&](const rapidjson::Document& m) {
            return strcmp(m["type"].GetString(), "event") == 0 && strcmp(m["event"].GetString(), "output") == 0 &&
                   std::string(m["body"]["output"].GetString()).find(part) != std::string::npos;
        },
        timeout_ms);
}

// The file the editor shows: comments and blank lines hold no code.
const char* k_greeter = "-- greets every frame\n"            // 1
                        "local util = require('util')\n"     // 2
                        "local count = 0\n"                  // 3
                        "\n"                                 // 4
                        "function greet(n)\n"                // 5
                        "  return util.double(n) - n + 1\n"  // 6
                        "end\n"                              // 7
                        "events.on('frame', function(e)\n"   // 8
                        "  count = greet(count)\n"           // 9
                        "  --[[ a long\n"                    // 10
                        "       comment ]]\n"                // 11
                        "  local shown = count\n"            // 12
                        "end)\n";                            // 13

TEST_F(debug_host, breakpoints_are_answered_as_they_are_and_nothing_stops_before_configuration_done) {
    file("m/mod.json", "{}");
    file("m/scripts/main.lua", k_greeter);
    file("m/scripts/util.lua", k_util);
    start();
    dap_client c;
    attach(c);
    const char* path = "m/scripts/main.lua";
    // Five requests in one, two of them on the same line, to check that the answers keep the order
    // of the request.
    int set_id = c.send("setBreakpoints", bp_args(path, "{\"line\":1},{\"line\":99},"
                                                        "{\"line\":9,\"condition\":\"count == (\"},"
                                                        "{\"line\":9,\"hitCondition\":\"banana\"},{\"line\":10}"));
    go();
    rapidjson::Document set = c.response("setBreakpoints", set_id);
    ASSERT_EQ(set["breakpoints"].Size(), 5u);
    const struct {
        bool verified;
        int line;
        const char* message;
    } want[] = {{true, 2, "moved from line 1 to line 2"},
                {false, 99, "past the end of the file (13 lines)"},
                {false, 9, "condition does not compile"},
                {false, 9, "hit condition 'banana' is not a count"},
                {true, 12, "moved from line 10 to line 12"}};
    for (size_t i = 0; i < 5; i++) {
        const rapidjson::Value& b = set["breakpoints"][(rapidjson::SizeType)i];
        SCOPED_TRACE(i);
        EXPECT_EQ(b["verified"].GetBool(), want[i].verified);
        EXPECT_EQ(b["line"].GetInt(), want[i].line);
        ASSERT_TRUE(b.HasMember("message"));
        EXPECT_NE(std::string(b["message"].GetString()).find(want[i].message), std::string::npos)
            << b["message"].GetString();
    }
    // line 12 runs every frame, but nothing stops before configurationDone
    EXPECT_FALSE(c.stopped(nullptr, 400));
    // Without this, a game that hung would pass the check above as well.
    EXPECT_GT(frames_after(100), 1u);
    c.send("configurationDone");
    ASSERT_TRUE(c.stopped());
    rapidjson::Document trace = c.call("stackTrace", "{\"threadId\":1}");
    EXPECT_EQ(top_frame(trace)["line"].GetInt(), 12);

    // a condition that raises is said once and taken as false; a logpoint logs and goes on
    c.call("setBreakpoints", bp_args(path, "{\"line\":12,\"condition\":\"nil + 1\"},"
                                           "{\"line\":12,\"logMessage\":\"count is {count}, {no_such.x}\"}"));
    c.call("continue", "{\"threadId\":1}");
    EXPECT_TRUE(output_seen(c, "raised (taken as false)"));
    EXPECT_TRUE(output_seen(c, "count is "));
    // The failing {no_such.x} becomes an error text inside the logged line and does not suppress
    // the line.
    EXPECT_TRUE(output_seen(c, "{error: "));
    EXPECT_FALSE(c.stopped(nullptr, 300));
    EXPECT_GT(frames_after(100), 1u);

    // a function breakpoint stops in the mod's global function; setVariable changes a local
    c.call("setBreakpoints", bp_args(path, ""));
    rapidjson::Document fns =
        c.call("setFunctionBreakpoints", "{\"breakpoints\":[{\"name\":\"greet\"},{\"name\":\"no_such\"}]}");
    ASSERT_EQ(fns["breakpoints"].Size(), 2u);
    EXPECT_TRUE(fns["breakpoints"][0]["verified"].GetBool());
    EXPECT_EQ(fns["breakpoints"][0]["line"].GetInt(), 6);
    EXPECT_FALSE(fns["breakpoints"][1]["verified"].GetBool());
    std::string reason;
    ASSERT_TRUE(c.stopped(&reason));
    EXPECT_EQ(reason, "function breakpoint");
    trace = c.call("stackTrace", "{\"threadId\":1}");
    EXPECT_EQ(top_frame(trace)["line"].GetInt(), 6);
    int frame = top_frame(trace)["id"].GetInt();
    rapidjson::Document scopes = c.call("scopes", "{\"frameId\":" + std::to_string(frame) + "}");
    int locals = scopes["scopes"][0]["variablesReference"].GetInt();
    rapidjson::Document changed = c.call("setVariable", "{\"variablesReference\":" + std::to_string(locals) +
                                                            ",\"name\":\"n\",\"value\":\"999\"}");
    EXPECT_STREQ(changed["value"].GetString(), "999");
    EXPECT_EQ(eval(c, frame, "n"), "999");

    // the debug console completes names of the frame and members of a module
    rapidjson::Document done =
        c.call("completions", "{\"text\":\"x = util.dou\",\"frameId\":" + std::to_string(frame) + "}");
    ASSERT_GT(done["targets"].Size(), 0u);
    EXPECT_STREQ(done["targets"][0]["label"].GetString(), "double");
    // Counted from 0, "x = util." takes up places 0 to 8, so the part to be replaced, "dou",
    // starts at 9.
    EXPECT_EQ(done["targets"][0]["start"].GetInt(), 9);
    done = c.call("completions", "{\"text\":\"gre\",\"frameId\":" + std::to_string(frame) + "}");
    ASSERT_GT(done["targets"].Size(), 0u);
    EXPECT_STREQ(done["targets"][0]["label"].GetString(), "greet");
    rapidjson::Document sources = c.call("loadedSources");
    std::string names;
    for (const auto& src : sources["sources"].GetArray()) names += std::string(src["name"].GetString()) + " ";
    EXPECT_NE(names.find("main.lua"), std::string::npos) << names;
    EXPECT_NE(names.find("util.lua"), std::string::npos) << names;

    c.call("setFunctionBreakpoints", "{\"breakpoints\":[]}");
    // Set while greet() is still held, so the stop comes in the same frame. One more call of
    // greet() would already have made count 1001.
    c.call("setBreakpoints", bp_args(path, "{\"line\":12}"));
    c.call("continue", "{\"threadId\":1}");
    ASSERT_TRUE(c.stopped());
    trace = c.call("stackTrace", "{\"threadId\":1}");
    EXPECT_EQ(eval(c, top_frame(trace)["id"].GetInt(), "count"), "1000");  // greet(999)
}

TEST_F(debug_host, a_pause_names_its_thread_and_frames_resume_at_their_pace) {
    file("m/mod.json", "{}");
    file("m/scripts/main.lua", "events.on('frame', function() end)");
    start();
    dap_client c;
    attach(c);
    c.send("configurationDone");
    go();
    // Measures the normal pace on this machine, as the comparison after the pause cannot rely on a
    // fixed frame rate.
    uint64_t paced = frames_after(500);
    ASSERT_GT(paced, 3u);
    c.send("pause", "{\"threadId\":1}");
    rapidjson::Document d;
    // Waits for the event directly, because stopped() hands back only the reason and the thread id
    // is needed here.
    ASSERT_TRUE(c.wait(&d, [](const rapidjson::Document& m) {
        return strcmp(m["type"].GetString(), "event") == 0 && strcmp(m["event"].GetString(), "stopped") == 0;
    }));
    ASSERT_TRUE(d["body"].HasMember("threadId"));
    EXPECT_EQ(d["body"]["threadId"].GetInt(), 1);
    plat_sleep_ms(1500);  // held: the frames due meanwhile are not run afterwards
    c.call("continue", "{\"threadId\":1}");
    uint64_t after = frames_after(500);
    // With 30 frames in 500 ms the limit is 65, while running the missed 1500 ms as well would
    // give about 120.
    EXPECT_LT(after, paced * 2 + 5) << "paced " << paced;  // catching up would run about 4 x as many
    EXPECT_GT(after, 0u);
}

TEST_F(debug_host, off_by_default_and_with_debug_off) {
    file("m/mod.json", "{}");
    file("m/scripts/main.lua", "events.on('frame', function() end)");
    uint16_t free_port = 0;
    // Port 0 lets the system choose a free port. The probe is closed again so that nothing listens
    // there, and a connection that succeeds later could only be the debugger's.
    plat_socket probe = plat_tcp_listen(0, &free_port);
    ASSERT_NE(probe, PLAT_NO_SOCKET);
    plat_socket_close(probe);
    start("debug = 0\ndebug_port = " + std::to_string(free_port) + "\n");
    go();
    EXPECT_EQ(port, 0);  // no session file
    EXPECT_EQ(plat_tcp_connect(free_port), PLAT_NO_SOCKET);
    EXPECT_EQ(seen("debugger:"), 0u);
}

}  // namespace
