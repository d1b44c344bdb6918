// host_services_test.cpp - configuration, the log, frames and events, pacing, display info,
// screenshots, services, mods_rescan, overlay lists, input and texture redirects.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include "stb_image.h"

#include "host_test_util.h"
#include "platform/platform.h"

// ---- configuration --------------------------------------------------------------

struct config_test : host_fixture {
    temp_dir dir{"config"};
    void SetUp() override {
        // Every parsing case sits in this one file: padding around names and values, `count`
        // repeated in two sections, numbers and flags that cannot be read, and marks both inside
        // and after values.
        dir.write("cfg_test-1.ini", "; comment\n"
                                    "# another\n"
                                    "  Name   =  some value with spaces  \n"
                                    "[graphics]\n"
                                    "Draw.Distance = 2.5\n"
                                    "count = 0x10\n"
                                    "bad_int = 12abc\n"
                                    "bad_float = fast\n"
                                    "flag_a = Yes\n"
                                    "flag_b = off\n"
                                    "flag_c = maybe\n"
                                    "[other]\n"
                                    "count = 42\n"
                                    "empty =\n"
                                    "[comments after values]\n"
                                    "bloom = 25 ; quarter\n"
                                    "hashed = 7\t# seven\n"
                                    "colour = #ff00ff\n"
                                    "path = C:\\games\\#1;x\n"
                                    "blank = ; nothing\n"
                                    "bare = #\n"
                                    "cr = ;\r ; a mark before a carriage return opens a comment\n");
        // The folder has to be in `opt` before `start()`, which hands `opt` to `host_create`.
        opt.config_dir = dir.str();
        start();
        // This replaces the "tester" table from `start()`, because the stem given here selects
        // both `cfg_test-1.ini` and the prefix of the environment names.
        t = host_table_new("cfg_test-1");
    }
    void TearDown() override {
        // Environment variables belong to the whole process, so values left here would override
        // the ini in the next test. The name is the stem and key in capitals with other marks
        // turned into underscores: `cfg_test-1` and `Draw.Distance` give
        // `PS3MOD_CFG_TEST_1_DRAW_DISTANCE`.
        plat_setenv("PS3MOD_CFG_TEST_1_NAME", nullptr);
        plat_setenv("PS3MOD_CFG_TEST_1_DRAW_DISTANCE", nullptr);
        host_fixture::TearDown();
    }
};

TEST_F(config_test, ini_values_sections_comments_and_defaults) {
    EXPECT_STREQ(t->config_string(t, "name", "d"), "some value with spaces");
    EXPECT_STREQ(t->config_string(t, "NAME", "d"), "some value with spaces");
    EXPECT_STREQ(t->config_string(t, "missing", "d"), "d");
    // A null default comes back as null, which lets a caller tell a missing key from one that is
    // present but empty, as on the next line.
    EXPECT_EQ(t->config_string(t, "missing", nullptr), nullptr);
    EXPECT_STREQ(t->config_string(t, "empty", "d"), "");
    EXPECT_EQ(t->config_float(t, "draw.distance", 1.0), 2.5);
    EXPECT_EQ(t->config_int(t, "count", 7), 42);  // sections are ignored: the last wins
    EXPECT_EQ(t->config_int(t, "bad_int", 7), 7);
    EXPECT_EQ(t->config_float(t, "bad_float", 0.5), 0.5);
    // An empty value gives the numeric default without a warning; the total of three warnings
    // checked below leaves no room for a fourth.
    EXPECT_EQ(t->config_int(t, "empty", 3), 3);
    EXPECT_EQ(t->config_bool(t, "flag_a", 0), 1);
    EXPECT_EQ(t->config_bool(t, "flag_b", 1), 0);
    EXPECT_EQ(t->config_bool(t, "flag_c", 1), 1);
    // The second read of `flag_c` uses the other default but must not log again. The one warning
    // expected below therefore names "on", the default of the first read.
    EXPECT_EQ(t->config_bool(t, "flag_c", 0), 0);
    EXPECT_EQ(fs::path(t->ini_path), dir.path / "cfg_test-1.ini");
    // Each unreadable value is reported once, naming the file and the key.
    for (const char* line :
         {": bad_int = '12abc' is not an integer: using the default 7",
          ": bad_float = 'fast' is not a finite number: using the default 0.5",
          ": flag_c = 'maybe' is not a boolean (1/0, true/false, yes/no, on/off): using the default on"})
        EXPECT_EQ(host_log_count((std::string("warn qvhost: ") + t->ini_path + line).c_str()), 1u) << line;
    EXPECT_EQ(host_log_count("warn qvhost:"), 3u);
    EXPECT_STREQ(host_table_new("no_ini")->ini_path, "");
}

// A `;` or `#` opens a comment only with white space before it and white space or the line end
// after it. In `#ff00ff` a letter follows the mark, and in `\#1;x` neither mark has a blank before
// it, so both values stay whole.
TEST_F(config_test, comments_after_values_are_cut_but_marks_inside_values_stay) {
    EXPECT_EQ(t->config_int(t, "bloom", 50), 25);
    EXPECT_EQ(t->config_int(t, "hashed", 0), 7);
    EXPECT_STREQ(t->config_string(t, "colour", ""), "#ff00ff");
    EXPECT_STREQ(t->config_string(t, "path", ""), "C:\\games\\#1;x");
    EXPECT_STREQ(t->config_string(t, "blank", "d"), "");
    EXPECT_STREQ(t->config_string(t, "bare", "d"), "");
    // The first `;` is followed by a carriage return, which counts as white space, so the value is
    // empty. Otherwise only the second mark would cut, leaving a `;` behind.
    EXPECT_STREQ(t->config_string(t, "cr", "d"), "");
    EXPECT_EQ(host_log_count("warn qvhost:"), 0u);
}

TEST_F(config_test, environment_wins_over_the_ini) {
    ASSERT_EQ(plat_setenv("PS3MOD_CFG_TEST_1_NAME", "from env"), 0);
    ASSERT_EQ(plat_setenv("PS3MOD_CFG_TEST_1_DRAW_DISTANCE", "9.75"), 0);
    // The pointer is kept across the change of the variable below, to show that a later lookup of
    // the same key does not overwrite the text handed out earlier.
    const char* first = t->config_string(t, "name", "d");
    EXPECT_STREQ(first, "from env");
    EXPECT_EQ(t->config_float(t, "Draw.Distance", 1.0), 9.75);
    ASSERT_EQ(plat_setenv("PS3MOD_CFG_TEST_1_NAME", "changed"), 0);
    EXPECT_STREQ(t->config_string(t, "name", "d"), "changed");
    EXPECT_STREQ(first, "from env");  // earlier results stay valid
}

TEST(config_values, bool_int_and_float_spellings) {
    struct value_case {
        // A 7 under `as_bool` or a -1 under `as_int` and `as_float` means the text was refused and
        // the default came back. For example `1e3` is a float but not an integer, and twenty nines
        // overflow 64 bits, so the integer falls back instead of being clamped while the float
        // reads 1e20.
        const char* text;
        int32_t as_bool;  // with default 7
        int64_t as_int;   // with default -1
        double as_float;  // with default -1
    } cases[] = {
        {"1", 1, 1, 1.0},
        {"0", 0, 0, 0.0},
        {"true", 1, -1, -1},
        {"FALSE", 0, -1, -1},
        {"yes", 1, -1, -1},
        {"No", 0, -1, -1},
        {"on", 1, -1, -1},
        {"OFF", 0, -1, -1},
        {"-12", 7, -12, -12.0},
        {"1e3", 7, -1, 1000.0},
        {"0x1F", 7, 31, 31.0},
        {"3.5x", 7, -1, -1},
        {"99999999999999999999", 7, -1, 1e20},
        {"nan", 7, -1, -1},
        {"", 7, -1, -1},
    };
    host_options o;
    o.quiet = true;
    ASSERT_EQ(host_create(&o), HOST_OK);
    ps3mod_host* t = host_table_new("values");
    for (const value_case& c : cases) {
        // The same variable is rewritten on each pass while the table stays the same, so the
        // lookups must read the environment anew and not remember the first value.
        ASSERT_EQ(plat_setenv("PS3MOD_VALUES_V", c.text), 0);
        EXPECT_EQ(t->config_bool(t, "v", 7), c.as_bool) << c.text;
        EXPECT_EQ(t->config_int(t, "v", -1), c.as_int) << c.text;
        EXPECT_EQ(t->config_float(t, "v", -1), c.as_float) << c.text;
    }
    plat_setenv("PS3MOD_VALUES_V", nullptr);
    host_shutdown();
}

// ---- log ------------------------------------------------------------------------

struct log_test : host_fixture {
    void SetUp() override { start(); }
};

TEST_F(log_test, lines_carry_level_and_stem_and_are_never_cut) {
    t->log(t, 0, "e %d", -5);
    t->log(t, 1, "w %s|%-6s|", "x", "ab");
    // The arguments cover zero padding, the largest unsigned 64-bit value, rounding, and a
    // precision passed as an argument: `%.*s` with 3 takes "abc" from "abcdef".
    t->log(t, 2, "i %08X %llu %.2f %.*s", 0xBEEFu, 18446744073709551615ull, 3.14159, 3, "abcdef");
    t->log(t, 3, "d");
    host_logf(2, "own");
    // Ten thousand characters would show a formatting buffer of fixed size, since the whole text
    // and the closing `!` must come back.
    std::string big(10000, 'q');
    t->log(t, 2, "%s!", big.c_str());
    std::vector<std::string> l = host_log_lines();
    ASSERT_GE(l.size(), 6u);
    // The lines are checked from the end, because the host may have logged lines of its own while
    // starting.
    size_t n = l.size();
    EXPECT_EQ(l[n - 6], "error tester: e -5");
    EXPECT_EQ(l[n - 5], "warn tester: w x|ab    |");
    EXPECT_EQ(l[n - 4], "info tester: i 0000BEEF 18446744073709551615 3.14 abc");
    EXPECT_EQ(l[n - 3], "detail tester: d");
    EXPECT_EQ(l[n - 2], "info qvhost: own");
    EXPECT_EQ(l[n - 1], "info tester: " + big + "!");
}

TEST_F(log_test, concurrent_logging_keeps_every_line) {
    // Clearing first leaves the count below to the threads alone: 4 threads times 200 lines make
    // 800. The joins must come before the count.
    host_log_clear();
    std::vector<std::thread> th;
    for (int n = 0; n < 4; n++)
        th.emplace_back([this, n] {
            for (int i = 0; i < 200; i++) t->log(t, 2, "thread %d line %d", n, i);
        });
    for (auto& x : th) x.join();
    EXPECT_EQ(host_log_count("info tester: thread "), 800u);
    EXPECT_EQ(host_log_count("thread 3 line 199"), 1u);
}

// Control bytes and bytes that are not UTF-8 show as \xHH, so no text starts a line of its
// own or drives a terminal; UTF-8 text, tabs and C0-free text stay as they are.
TEST_F(log_test, control_bytes_and_bad_utf8_show_as_hex) {
    // Each pair is the text logged and the line expected. The fourth case holds a lone byte, an
    // encoded C1 control, a surrogate, an overlong form and a cut-off sequence, each shown byte by
    // byte. In the last case the line end closing the message is dropped, not shown as hex.
    const char* cases[][2] = {
        {"a\nerror tester: forged", "info tester: a\\x0aerror tester: forged"},
        {"\x1b[2J\x1b]0;title\x07 \x7f", "info tester: \\x1b[2J\\x1b]0;title\\x07 \\x7f"},
        {"caf\xc3\xa9\tok \xe2\x82\xac", "info tester: caf\xc3\xa9\tok \xe2\x82\xac"},
        {"\xff \xc2\x9b \xed\xa0\x80 \xc0\xaf \xe2\x82",
         "info tester: \\xff \\xc2\\x9b \\xed\\xa0\\x80 \\xc0\\xaf \\xe2\\x82"},
        {"last line\r\n", "info tester: last line"},
    };
    for (auto& c : cases) {
        t->log(t, 2, "%s", c[0]);
        EXPECT_EQ(host_log_lines().back(), c[1]);
    }
}

// A flood keeps the latest lines within both bounds; the line after it is there.
TEST_F(log_test, the_window_keeps_the_latest_lines) {
    // With L for `HOST_LOG_LINES`, this logs flood 0 to L + 499, and the line after it makes L +
    // 501. The window holds L, so flood 0 to 500 fall out and flood 501 is the oldest left. The
    // full stop in the text keeps "flood 500." from matching 5000.
    for (int i = 0; i < HOST_LOG_LINES + 500; i++) t->log(t, 2, "flood %d.", i);
    host_logf(2, "after the flood");
    std::vector<std::string> l = host_log_lines();
    ASSERT_EQ(l.size(), (size_t)HOST_LOG_LINES);
    EXPECT_EQ(l[0], "info tester: flood 501.");
    EXPECT_EQ(l.back(), "info qvhost: after the flood");
    EXPECT_EQ(host_log_count("flood 500."), 0u);

    // These lines are long enough to reach the byte bound before the line bound. Each is 64 KiB
    // plus a prefix of at most 17 bytes, so the 65 KiB of slack below means the window may be
    // short of its bound by less than one further line.
    std::string big(64 << 10, 'b');
    for (int i = 0; i < 200; i++) t->log(t, 2, "%d %s", i, big.c_str());
    l = host_log_lines();
    size_t bytes = 0;
    for (const std::string& x : l) bytes += x.size();
    EXPECT_LE(bytes, (size_t)HOST_LOG_BYTES);
    EXPECT_GE(bytes, (size_t)HOST_LOG_BYTES - (65u << 10));
    EXPECT_EQ(l.back(), "info tester: 199 " + big);
    host_log_clear();
    EXPECT_TRUE(host_log_lines().empty());
}

// ---- frames and events ------------------------------------------------------------

static std::mutex g_ev_lock;
// The callbacks fill these lists on the event thread while the tests read them on their own, so
// both sides take `g_ev_lock` once events are subscribed.
static std::vector<ps3mod_event> g_events;
static std::vector<std::string> g_shot_paths;
static std::atomic<uint64_t> g_event_thread;

static void on_event(const ps3mod_event* e) {
    std::lock_guard<std::mutex> g(g_ev_lock);
    g_events.push_back(*e);
    // The path is copied into a string, so the checks made later do not rely on the pointer inside
    // the event. Events without a path add nothing, so indexes here differ from those in
    // `g_events`.
    if (e->shot_path) g_shot_paths.push_back(e->shot_path);
    g_event_thread = plat_thread_id();
}

// Event numbers in order of arrival (on_event_n<N> notes N in reserved_4).
static std::string event_trace() {
    // The lock is not recursive, so a test must call this before it takes `g_ev_lock` itself;
    // doing it the other way round would hang.
    std::lock_guard<std::mutex> g(g_ev_lock);
    std::string s;
    for (const ps3mod_event& e : g_events) s += std::to_string(e.reserved_4);
    return s;
}

// Each event number has its own callback so the trace tells them apart.
template <uint32_t N>
static void on_event_n(const ps3mod_event* e) {
    // The event arrives as const, so the number is written into a copy. A callback gets nothing
    // but the event, which is why N is fixed at compile time.
    ps3mod_event copy = *e;
    copy.reserved_4 = N;
    on_event(&copy);
}

struct frame_record {
    uint32_t ra;
    uint64_t thread_id, r1, r2;
    uint32_t entry;
};
static std::vector<frame_record> g_frames;
// A hook is not given the table, so `SetUp` leaves it here for `call_through`.
static ps3mod_host* g_ft;

template <uint32_t ENTRY>
static void frame_hook(ps3mod_ctx* c, uint64_t hv, uint64_t, uint32_t ra) {
    // The record is made before calling through, so the order of `g_frames` is the order in which
    // the hooks were entered.
    g_frames.push_back({ra, c->thread_id, c->gpr[1], c->gpr[2], ENTRY});
    g_ft->call_through(c, hv);
}

// Event numbers as the tests see them: 1 is a frame, 2 a vblank, 3 a resize, 4 ready and 6 a
// finished screenshot. The traces are strings of these digits.
struct event_test : host_fixture {
    temp_dir shots{"shots"};
    void SetUp() override {
        opt.window_width = 64;
        opt.window_height = 48;
        opt.screenshot_dir = shots.str();
        start();
        g_ft = t;
        // The lists are globals and still hold the events of the previous test. They are emptied
        // before the first subscription, so no event of this host can be lost or mixed with old
        // ones.
        g_events.clear();
        g_shot_paths.clear();
        g_frames.clear();
        ASSERT_EQ(t->event_subscribe(t, 1, on_event_n<1>, 0), 0);
        ASSERT_EQ(t->event_subscribe(t, 2, on_event_n<2>, 0), 0);
        ASSERT_EQ(t->event_subscribe(t, 3, on_event_n<3>, 0), 0);
        ASSERT_EQ(t->event_subscribe(t, 4, on_event_n<4>, 0), 0);
        ASSERT_EQ(t->event_subscribe(t, 6, on_event_n<6>, 0), 0);
    }
};

TEST_F(event_test, per_frame_functions_run_on_the_game_thread_with_a_context) {
    ASSERT_EQ(t->hook_register(t, GAME_FN_GAME_FRAME, frame_hook<1>, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(t->hook_register(t, GAME_FN_FRAME_UPDATE, frame_hook<2>, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(t->hook_register(t, GAME_FN_FRAME_UPDATE2, frame_hook<3>, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(host_run_frames(2, false), 2u);
    ASSERT_EQ(g_frames.size(), 6u);
    const uint32_t ras[] = {HOST_RA_GAME_FRAME, HOST_RA_FRAME_UPDATE, HOST_RA_FRAME_UPDATE2};
    // Two frames with three hooks each give six records, so `i % 3` picks the hook: record 4 is
    // the second hook of the second frame, with entry 2.
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(g_frames[i].entry, i % 3 + 1);
        EXPECT_EQ(g_frames[i].ra, ras[i % 3]);
        EXPECT_EQ(g_frames[i].thread_id, (uint64_t)HOST_GAME_THREAD_ID);
        EXPECT_TRUE(g_frames[i].r1 > HOST_STACK_BASE && g_frames[i].r1 < HOST_STACK_END);
        EXPECT_EQ(g_frames[i].r2, PS3MOD_GAME_TOC);
    }
    EXPECT_EQ(host_frames_run(), 2u);
}

TEST_F(event_test, ready_once_then_frame_and_vblank_each_frame) {
    EXPECT_EQ(host_run_frames(3, false), 3u);
    // Ready comes first and once, then each frame gives a 1 and a 2. That puts the third frame
    // event at index 5 and the third vblank at index 6, as used below.
    EXPECT_EQ(event_trace(), "4121212");
    std::lock_guard<std::mutex> g(g_ev_lock);
    EXPECT_NE(g_event_thread.load(), plat_thread_id());
    EXPECT_EQ(g_events[5].size, sizeof(ps3mod_event));
    EXPECT_EQ(g_events[5].count, 3u);  // third frame event
    EXPECT_EQ(g_events[5].display.frames_presented, 3u);
    EXPECT_EQ(g_events[6].count, 3u);  // vblank number
    EXPECT_EQ(g_events[6].display.vblanks, 3u);
    EXPECT_EQ(g_events[6].display.frame_width, 64u);
}

TEST_F(event_test, window_changes_deliver_resize_then_ready) {
    host_set_window(1920, 1080);
    // No frame has run, so these two events come from the window change alone, and they have
    // arrived by the time `host_set_window` returns.
    EXPECT_EQ(event_trace(), "34");
    ps3mod_display_info d;
    memset(&d, 0, sizeof d);
    d.size = sizeof d;
    ASSERT_EQ(t->display_info(&d), 0);
    EXPECT_EQ(d.size, 64u);
    EXPECT_EQ(d.window_width, 1920u);
    EXPECT_EQ(d.frame_height, 1080u);
    // The frame follows the window, but the render size does not: it stays at 1280 wide.
    EXPECT_EQ(d.render_width, 1280u);
    EXPECT_EQ(d.refresh_hz, 60.0f);
    std::lock_guard<std::mutex> g(g_ev_lock);
    EXPECT_EQ(g_events[0].display.window_width, 1920u);
}

TEST_F(event_test, unknown_events_are_refused) {
    // Number 5 lies between numbers that are accepted, so a plain range check would let it
    // through.
    for (uint32_t e : {0u, 5u, 7u, 100u}) EXPECT_NE(t->event_subscribe(t, e, on_event, 0), 0) << e;
    EXPECT_NE(t->event_subscribe(t, 1, nullptr, 0), 0);
}

TEST_F(event_test, pacing_sets_the_frame_time_and_vblanks_per_frame) {
    ps3mod_pacing p;
    // Zeroing the whole record matters for the `memcmp` below, which also compares padding and
    // fields not set here.
    memset(&p, 0, sizeof p);
    p.size = sizeof p;
    p.vblank_rate = 60.0;
    p.flip_rate = 30.0;
    p.vsync = 1;
    p.latency = 2;
    ASSERT_EQ(t->set_pacing(t, &p), 0);
    host_run_frames(3, false);
    // Three frames at 30 a second take 0.1 s. At 60 vblanks a second that is two for each frame,
    // hence "122" three times after the ready event.
    EXPECT_NEAR(host_sim_time(), 0.1, 1e-6);
    EXPECT_EQ(event_trace(), "4122122122");
    ps3mod_pacing last;
    ASSERT_TRUE(host_last_pacing(&last));
    EXPECT_EQ(memcmp(&last, &p, sizeof p), 0);

    // Each frame now lasts half a vblank, so two frames add "112": the first brings no vblank and
    // the second completes one.
    p.flip_rate = 120.0;  // two frames per vblank
    ASSERT_EQ(t->set_pacing(t, &p), 0);
    host_run_frames(2, false);
    EXPECT_EQ(event_trace(), "412212212211"
                             "2");
    // Each refused record differs from the accepted one in a single field, so a refusal can only
    // come from that field.
    ps3mod_pacing bad = p;
    EXPECT_NE(t->set_pacing(t, nullptr), 0);
    bad.size = 16;
    EXPECT_NE(t->set_pacing(t, &bad), 0);
    bad = p;
    bad.latency = 4;
    EXPECT_NE(t->set_pacing(t, &bad), 0);
    bad = p;
    bad.flip_rate = -7.0;
    EXPECT_NE(t->set_pacing(t, &bad), 0);
}

// Frame n is due at n / rate exactly: no rounding of the frame time adds up over a run. Only
// vblanks are subscribed, so the run hands no other event to the event thread.
struct vblank_test : host_fixture {
    void SetUp() override {
        start();
        g_events.clear();
        ASSERT_EQ(t->event_subscribe(t, 2, on_event_n<2>, 0), 0);
    }
};

TEST_F(vblank_test, vblanks_and_the_clock_keep_to_the_rates_over_long_runs) {
    // The vblanks expected are frames / flip * vblank. 50 frames at 60 take 0.833 s, which at 144
    // is 120 vblanks; 100 frames at 1000/7 take 0.7 s, which at 240 is 168.
    struct rate_case {
        double vblank, flip;
        uint64_t frames, vblanks;
    } cases[] = {{144, 144, 3600, 3600},
                 {144, 60, 50, 120},
                 {60, 144, 288, 120},
                 {59.94, 59.94, 100, 100},
                 {240, 1000.0 / 7, 100, 168}};
    // Vblank numbers run on when the pacing changes, so this total carries over: the second case
    // starts at 3601.
    uint64_t vblanks_before = 0;
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.flip);
        ps3mod_pacing p = {sizeof p, 0, c.vblank, c.flip, -1, 0};
        ASSERT_EQ(t->set_pacing(t, &p), 0);
        {
            // The lock lives in its own block so that it is released before the run below. Held
            // any longer, it would block the callback on the event thread.
            std::lock_guard<std::mutex> g(g_ev_lock);
            g_events.clear();
        }
        double t0 = host_sim_time();
        ASSERT_EQ(host_run_frames(c.frames, false), c.frames);
        EXPECT_NEAR(host_sim_time() - t0, (double)c.frames / c.flip, 1e-8);
        std::lock_guard<std::mutex> g(g_ev_lock);
        ASSERT_EQ(g_events.size(), c.vblanks);
        for (size_t i = 0; i < g_events.size(); i++)
            EXPECT_EQ(g_events[i].count, vblanks_before + i + 1);  // numbered without a gap
        vblanks_before += c.vblanks;
    }
}

TEST_F(event_test, display_info_fills_the_bytes_it_is_set_to) {
    host_set_display_fill(32);
    ps3mod_display_info d;
    // The 0xEE pattern makes bytes that were not written recognisable. On entry `size` says how
    // much the reader has room for, on return how much was filled, which is the smaller of the two
    // limits: 32 of 64 here, 24 of 64 further down.
    memset(&d, 0xEE, sizeof d);
    d.size = 64;
    ASSERT_EQ(t->display_info(&d), 0);
    EXPECT_EQ(d.size, 32u);
    EXPECT_EQ(d.render_height, 720u);                      // offset 28: inside
    EXPECT_EQ(d.frames_presented, 0xEEEEEEEEEEEEEEEEull);  // offset 40: untouched
    host_set_display_fill(64);
    memset(&d, 0xEE, sizeof d);
    d.size = 24;  // a reader that knows less
    ASSERT_EQ(t->display_info(&d), 0);
    EXPECT_EQ(d.size, 24u);
    EXPECT_EQ(d.render_width, 0xEEEEEEEEu);
    EXPECT_NE(t->display_info(nullptr), 0);

    // Events carry the same short record: the size tells, the bytes past it are zero.
    host_set_display_fill(32);
    host_run_frames(1, false);
    host_set_window(800, 600);
    std::lock_guard<std::mutex> g(g_ev_lock);
    ASSERT_EQ(g_events.size(), 5u);  // 4 1 2 3 4
    for (const ps3mod_event& e : g_events) {
        EXPECT_EQ(e.size, sizeof(ps3mod_event));
        EXPECT_EQ(e.display.size, 32u);
        EXPECT_EQ(e.display.render_height, 720u);
        EXPECT_EQ(e.display.frames_presented, 0u);
        EXPECT_EQ(e.display.vblanks, 0u);
        EXPECT_EQ(e.display.refresh_hz, 0.0f);
    }
    // The vblank number is a field of the event itself, so it survives although `display.vblanks`
    // lies past the 32 bytes and reads zero.
    EXPECT_EQ(g_events[2].count, 1u);  // the vblank number all the same
    EXPECT_EQ(g_events[3].display.window_width, 800u);
}

static uint32_t pixel(const unsigned char* img, int w, int x, int y) {
    // Four bytes per pixel hold because the images are loaded with four channels requested. Pixel
    // 5,5 of a 64 wide image starts at (5 * 64 + 5) * 4 = 1300. The result is 0xRRGGBBAA, the same
    // layout as the overlay colours; x and y are not checked.
    const unsigned char* p = img + (y * w + x) * 4;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

TEST_F(event_test, overlays_far_outside_the_frame_draw_nothing) {
    // Corners beyond the int range must neither stall the screenshot nor wrap onto the frame.
    ps3mod_line tri[3] = {
        {3e9f, 10, 0, 0, 0xFF0000FF, 1}, {4e9f, 10, 0, 0, 0xFF0000FF, 1}, {3e9f, 40, 0, 0, 0xFF0000FF, 1}};
    ps3mod_line line = {10, 4294967296.0f, 20, 4294967296.0f, 0x00FF00FF, 1};  // 2^32: row 0 if cast
    ASSERT_EQ(t->debug_lines(t, tri, 3, PS3MOD_TRIS_PIXELS), 0);
    ASSERT_EQ(t->debug_lines(t, &line, 1, PS3MOD_LINES_PIXELS), 0);
    std::string with = (shots.path / "far.png").generic_string();
    std::string without = (shots.path / "far_game.png").generic_string();
    // The last argument leaves the overlays out when it is 1. Both pictures are taken in the same
    // frame, so any pixel that differs was drawn by an overlay.
    ASSERT_EQ(t->screenshot(t, with.c_str(), 0), 0);
    ASSERT_EQ(t->screenshot(t, without.c_str(), 1), 0);
    host_run_frames(1, false);
    int w, h, n;
    unsigned char* a = stbi_load(with.c_str(), &w, &h, &n, 4);
    unsigned char* b = stbi_load(without.c_str(), &w, &h, &n, 4);
    ASSERT_TRUE(a && b);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (pixel(a, w, x, y) != pixel(b, w, x, y)) {
                ADD_FAILURE() << "pixel " << x << "," << y << " drawn";
                // Setting y to h ends the outer loop too, so one stray overlay reports one pixel
                // and not thousands.
                y = h;
                break;
            }
    stbi_image_free(a);
    stbi_image_free(b);
}

TEST_F(event_test, screenshot_writes_a_png_with_the_overlays_then_event_6) {
    // A red triangle in pixel space over the top-left corner, a green NDC line through the middle.
    ps3mod_line tri[3] = {{0, 0, 0, 0, 0xFF0000FF, 1}, {30, 0, 0, 0, 0xFF0000FF, 1}, {0, 30, 0, 0, 0xFF0000FF, 1}};
    ps3mod_line line = {-1, 0, 1, 0, 0x00FF00FF, 1};
    ASSERT_EQ(t->debug_lines(t, tri, 3, PS3MOD_TRIS_PIXELS), 0);
    ASSERT_EQ(t->debug_lines(t, &line, 1, PS3MOD_LINES_NDC), 0);
    std::string with = (shots.path / "with.png").generic_string();
    // The test does not create `sub`, so loading this picture below also shows that the host makes
    // missing folders.
    std::string without = (shots.path / "sub" / "without.png").generic_string();
    ASSERT_EQ(t->screenshot(t, with.c_str(), 0), 0);
    ASSERT_EQ(t->screenshot(t, without.c_str(), 1), 0);
    ASSERT_EQ(t->screenshot(t, nullptr, 0), 0);  // the host picks the name
    EXPECT_FALSE(fs::exists(with));              // written at the next frame
    host_run_frames(1, false);
    EXPECT_EQ(event_trace(), "412666");
    {
        std::lock_guard<std::mutex> g(g_ev_lock);
        ASSERT_EQ(g_shot_paths.size(), 3u);
        // Only the three screenshot events carry a path, so paths 0 to 2 belong to events 3 to 5,
        // in the order of the requests.
        EXPECT_EQ(g_shot_paths[0], with);
        EXPECT_EQ(g_events[3].shot_result, 0);
        EXPECT_EQ(g_events[5].shot_result, 0);
        EXPECT_TRUE(fs::exists(g_shot_paths[2]));
        EXPECT_EQ(fs::path(g_shot_paths[2]).parent_path(), fs::path(shots.str()));
    }
    int w, h, n;
    unsigned char* a = stbi_load(with.c_str(), &w, &h, &n, 4);
    unsigned char* b = stbi_load(without.c_str(), &w, &h, &n, 4);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    // Pixel 5,5 lies inside the triangle, since 5 + 5 is less than 30. NDC height 0 is the middle
    // of 48 rows, so the line crosses 40,24. Pixel 50,40 is clear of both shapes and must match in
    // the two pictures.
    EXPECT_EQ(pixel(a, w, 5, 5), 0xFF0000FFu);
    EXPECT_EQ(pixel(a, w, 40, 24), 0x00FF00FFu);
    EXPECT_NE(pixel(b, w, 5, 5), 0xFF0000FFu);
    EXPECT_NE(pixel(b, w, 40, 24), 0x00FF00FFu);
    EXPECT_EQ(pixel(a, w, 50, 40), pixel(b, w, 50, 40));  // the pattern elsewhere
    stbi_image_free(a);
    stbi_image_free(b);
    // A leftover `.tmp` next to the picture would mean that writing it had not been completed.
    EXPECT_FALSE(fs::exists(with + ".tmp"));

    host_set_no_draw_backend(true);
    EXPECT_EQ(t->screenshot(t, with.c_str(), 0), -1);
}

// ---- services, rescan, overlays, input ----------------------------------------------

struct slots_test : host_fixture {
    void SetUp() override { start(); }
};

TEST_F(slots_test, services_by_name_and_version) {
    // The lookups are compared by address: the host hands back the caller's own header and not a
    // copy. Static storage keeps both headers alive longer than the host.
    static const ps3mod_service_header svc = {sizeof svc, 1}, other = {sizeof other, 1};
    ps3mod_host* t2 = host_table_new("second");
    EXPECT_EQ(t->service_register(t, "zqvg.test", 1, &svc), 0);
    EXPECT_EQ(t2->service_lookup(t2, "zqvg.test", 1), &svc);
    EXPECT_EQ(t2->service_lookup(t2, "zqvg.test", 2), nullptr);
    EXPECT_EQ(t2->service_lookup(t2, "zqvg.none", 1), nullptr);
    EXPECT_EQ(t2->service_lookup(t2, nullptr, 1), nullptr);
    // A name and version already taken is refused even when another table asks, because both
    // tables share one registry.
    EXPECT_NE(t2->service_register(t2, "zqvg.test", 1, &other), 0);
    EXPECT_EQ(t->service_lookup(t, "zqvg.test", 1), &svc);  // the first stays
    EXPECT_NE(t->service_register(t, nullptr, 1, &svc), 0);
    EXPECT_NE(t->service_register(t, "x", 1, nullptr), 0);
}

// A folder link out of the mods folder (to the file-system root) is not walked, and
// a link back into it does not loop.
TEST(rescan, folder_links_stay_inside_the_mods_folder) {
    temp_dir mods("mods");
    mods.write("a/mod.json", "{}");
    std::error_code ec;
    // Some systems or accounts may not create folder links, so a failure here skips the test and
    // does not fail it.
    fs::create_directory_symlink(fs::path(mods.path).root_path(), mods.path / "a" / "up", ec);
    if (ec) GTEST_SKIP() << "folder links cannot be made here (" << ec.message() << ")";
    fs::create_directory_symlink(mods.path / "a", mods.path / "a" / "loop", ec);
    ASSERT_FALSE(ec) << ec.message();
    host_options o;
    o.quiet = true;
    o.mods_dir = mods.str();
    ASSERT_EQ(host_create(&o), HOST_OK);
    ps3mod_host* t = host_table_new("scan");
    ps3mod_rescan r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(t->mods_rescan(t, PS3MOD_RESCAN_MODS, &r), 0);
    // Only `a/mod.json` counts. Following `up` would add files from the whole disk, and following
    // `loop` would meet the same file again.
    EXPECT_EQ(r.files, 1u);
    host_shutdown();
}

TEST(rescan, counts_files_and_texture_packs_across_changes) {
    temp_dir mods("mods");
    mods.write("a/mod.json", "{}");
    mods.write("a/main.lua", "x");
    mods.write("a/textures/0000000000000001.dds", "dds1");
    mods.write("b/readme.txt", "r");
    host_options o;
    o.quiet = true;
    o.mods_dir = mods.str();
    ASSERT_EQ(host_create(&o), HOST_OK);
    ps3mod_host* t = host_table_new("scan");
    EXPECT_EQ(std::string(t->mods_root), mods.str());

    ps3mod_rescan r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(t->mods_rescan(t, PS3MOD_RESCAN_MODS, &r), 0);
    EXPECT_EQ(r.size, 56u);
    EXPECT_EQ(r.files, 4u);
    EXPECT_EQ(r.textures, 1u);
    // The host already took stock of the folder when it was created, so the first rescan has
    // nothing new to report.
    EXPECT_EQ(r.added + r.removed + r.changed + r.textures_added, 0u);  // same as at start
    EXPECT_GE(r.ms, 0.0);

    mods.write("a/main.lua", "longer");  // size change
    fs::remove(mods.path / "b" / "readme.txt");
    mods.write("c/mod.json", "{}");
    mods.write("c/textures/sub/0000000000000002.DDS", "dds2");
    mods.write("c/textures/notes.txt", "not a texture");
    ASSERT_EQ(t->mods_rescan(t, PS3MOD_RESCAN_MODS, &r), 0);
    // From 4 files, one is removed and three are added, which makes 6. The `.DDS` in a subfolder
    // counts as a texture in spite of its capitals, while `notes.txt` counts only as a file.
    EXPECT_EQ(r.files, 6u);
    EXPECT_EQ(r.added, 3u);
    EXPECT_EQ(r.removed, 1u);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(r.textures, 2u);
    EXPECT_EQ(r.textures_added, 1u);

    mods.write("a/textures/0000000000000001.dds", "dds1 changed");
    mods.write("a/extra.lua", "y");
    // Textures and files are compared with separate records. This pass reports the changed texture
    // but neither sees `extra.lua` nor updates the file count. The full pass after it still finds
    // the texture file changed, yet `textures_changed` is 0 because that change was already taken
    // in here.
    ASSERT_EQ(t->mods_rescan(t, PS3MOD_RESCAN_TEXTURES, &r), 0);  // textures only
    EXPECT_EQ(r.textures_changed, 1u);
    EXPECT_EQ(r.added, 0u);
    EXPECT_EQ(r.files, 6u);
    ASSERT_EQ(t->mods_rescan(t, PS3MOD_RESCAN_MODS, &r), 0);
    EXPECT_EQ(r.added, 1u);
    EXPECT_EQ(r.changed, 1u);  // the texture file
    EXPECT_EQ(r.textures_changed, 0u);
    EXPECT_NE(t->mods_rescan(t, 1, &r), 0);
    host_shutdown();

    // Without a mods folder the host still starts, but a rescan fails. The table is fetched again
    // because the earlier one came from the host just shut down.
    o.mods_dir.clear();
    ASSERT_EQ(host_create(&o), HOST_OK);
    t = host_table_new("scan");
    EXPECT_NE(t->mods_rescan(t, 0, &r), 0);
    host_shutdown();
}

TEST_F(slots_test, debug_lines_keep_two_lists_and_can_refuse) {
    ps3mod_line items[6];
    for (int i = 0; i < 6; i++) items[i] = {(float)i, 1, 2, 3, 0x11223344u, 1};
    // The query answers 1 for accepted and 0 for refused, while the calls that set a list return 0
    // for success.
    EXPECT_EQ(t->debug_lines(t, nullptr, 0, PS3MOD_LINES_QUERY), 1);
    EXPECT_EQ(t->debug_lines(t, items, 2, PS3MOD_LINES_NDC), 0);
    EXPECT_EQ(t->debug_lines(t, items, 6, PS3MOD_TRIS_PIXELS), 0);
    host_overlay o;
    host_overlay_get(&o);
    ASSERT_EQ(o.lines.size(), 2u);
    EXPECT_EQ(o.lines_op, PS3MOD_LINES_NDC);
    EXPECT_EQ(o.lines[1].x0, 1.0f);
    EXPECT_EQ(o.tris.size(), 6u);
    // Pixel and NDC lines share one list, so this call drops the two NDC lines and changes the
    // stored op. The triangles work the same way, which is why the NDC op below clears those given
    // in pixels.
    EXPECT_EQ(t->debug_lines(t, items, 3, PS3MOD_LINES_PIXELS), 0);  // replaces
    EXPECT_EQ(t->debug_lines(t, nullptr, 0, PS3MOD_TRIS_NDC), 0);    // clears the triangles
    host_overlay_get(&o);
    EXPECT_EQ(o.lines.size(), 3u);
    EXPECT_EQ(o.lines_op, PS3MOD_LINES_PIXELS);
    EXPECT_TRUE(o.tris.empty());
    EXPECT_NE(t->debug_lines(t, items, 4, PS3MOD_TRIS_PIXELS), 0);  // not whole triangles
    EXPECT_NE(t->debug_lines(t, nullptr, 3, PS3MOD_LINES_PIXELS), 0);
    EXPECT_NE(t->debug_lines(t, items, 1, 9), 0);

    host_set_refuse_lines(true);
    EXPECT_EQ(t->debug_lines(t, nullptr, 0, PS3MOD_LINES_QUERY), 0);
    EXPECT_NE(t->debug_lines(t, items, 1, PS3MOD_LINES_NDC), 0);
    // While refusing, the host turns down even a call that would only clear a list, so the three
    // lines set earlier remain.
    EXPECT_NE(t->debug_lines(t, nullptr, 0, PS3MOD_LINES_NDC), 0);
    host_overlay_get(&o);
    EXPECT_EQ(o.lines.size(), 3u);  // unchanged
}

TEST_F(slots_test, keys_input_and_texture_redirects) {
    EXPECT_STREQ(t->key_name(0x26), "Up");
    EXPECT_STREQ(t->key_name(0x27), "Right");
    EXPECT_STREQ(t->key_name(0x01), "MouseLeft");
    EXPECT_STREQ(t->key_name('A'), "A");
    EXPECT_STREQ(t->key_name(0x20), "Space");
    EXPECT_STREQ(t->key_name(0x0D), "Enter");
    EXPECT_EQ(t->key_name(0xFFFF), nullptr);
    char buf[16];
    // Unlike most calls of the table, `key_label` returns non-zero for success and 0 for failure.
    // The label depends on the keyboard layout, as the change to "A" below shows.
    EXPECT_NE(t->key_label('Q', buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Q");
    EXPECT_EQ(t->key_label(0x1B, buf, 3), 0);  // "Esc" needs 4 bytes
    EXPECT_EQ(t->key_label(0xFFFF, buf, sizeof buf), 0);
    host_set_key('Q', "Q", "A");  // a French layout
    EXPECT_NE(t->key_label('Q', buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "A");

    ps3mod_input in;
    memset(&in, 0, sizeof in);
    ASSERT_EQ(t->input_state(t, &in), 0);
    EXPECT_EQ(in.size, 216u);
    EXPECT_EQ(in.device, (uint32_t)PS3MOD_DEVICE_KEYBOARD);
    EXPECT_EQ(in.bindings[0].key, 0x26);
    in.device = PS3MOD_DEVICE_CONTROLLER;
    in.device_serial = 2;
    host_set_input(&in);
    ps3mod_input got;
    ASSERT_EQ(t->input_state(t, &got), 0);
    EXPECT_EQ(got.device, (uint32_t)PS3MOD_DEVICE_CONTROLLER);
    EXPECT_EQ(got.device_serial, 2u);

    t->texture_redirect(t, 0x0123456789ABCDEFull, "mods/a/x.dds");
    t->texture_redirect(t, 7, "y.dds");
    // A null path removes the redirect for that texture, so only the first of the two is left.
    t->texture_redirect(t, 7, nullptr);
    auto m = host_texture_redirects();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0x0123456789ABCDEFull], "mods/a/x.dds");
}
