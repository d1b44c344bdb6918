// host_plugin_test.cpp - the host table at each ABI level, real plug-in loading (the built
// zqvg_mod_hosttest), in-process plug-ins that decline, and the qvhost command line.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "host_test_util.h"
#include "qvhost_run.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#define PLUGIN_EXT ".dll"
#else
#define PLUGIN_EXT ".so"
#endif

// Checks the plug-in host at three levels: the function table it presents, the loading and
// unloading of plug-ins in this process, and the qvhost program run as a child process. The
// in-process tests share one current host, so each host_create is paired with a host_shutdown
// before the next one. Much of the evidence is log text, either counted in the host's log or
// searched for in the program's output, so changing the wording of those lines in the host or in
// the test plug-in breaks tests here.
static std::string built_plugin() { return built_plugin_path("zqvg_mod_hosttest"); }

// ---- the table --------------------------------------------------------------------

TEST(abi_table, slots_present_below_the_size_and_null_beyond) {
    // Byte offsets of slots that have to be null at every table size, even when they lie below it.
    const uint32_t reserved[] = {112, 176, 208, 304};
    const struct {
        uint32_t size, minor;
    } levels[] = {
        {PS3MOD_HOST_SIZE_1_0, 0}, {PS3MOD_HOST_SIZE_1_1, 1}, {PS3MOD_HOST_SIZE_1_2, 2}, {PS3MOD_HOST_SIZE_1_3, 3}};
    for (const auto& level : levels) {
        const uint32_t size = level.size;
        SCOPED_TRACE(size);
        host_options o;
        o.quiet = true;
        o.table_size = size;
        o.abi_version = PS3MOD_ABI(1, level.minor);
        ASSERT_EQ(host_create(&o), HOST_OK);
        ps3mod_host* t = host_table_new("abi");
        EXPECT_EQ(t->size, size);
        EXPECT_EQ(t->abi_version, o.abi_version);
        EXPECT_EQ(t->ctx_layout, 1u);
        EXPECT_EQ(t->lift_abi, 1u);
        EXPECT_EQ(t->hooks_enabled, 1u);
        EXPECT_STREQ(t->exe_id, QV_EXE_ID);
        EXPECT_TRUE(t->plugin_path && t->ini_path && t->mods_root);
        // Walks the table as 8-byte slots from offset 80. With size 320 the slot at 312 has to be
        // filled and the one at 320 null, while 304 is null because it is reserved. The loop reads
        // up to sizeof(ps3mod_host), so the host has to allocate the full struct even when it
        // presents a smaller size.
        for (uint32_t off = 80; off < sizeof(ps3mod_host); off += 8) {
            void* slot;
            // The slots are function pointers of different types, so the bytes are copied out
            // instead of being read through a wrong type.
            memcpy(&slot, (const char*)t + off, sizeof slot);
            bool is_reserved = std::find(std::begin(reserved), std::end(reserved), off) != std::end(reserved);
            if (off >= size || is_reserved) EXPECT_EQ(slot, nullptr) << off;
            else EXPECT_NE(slot, nullptr) << off;
        }
        // The slot counts as present from size 320 on; a 312-byte table must report it missing,
        // which is how a plug-in finds out before calling it.
        EXPECT_EQ(PS3MOD_HAS(t, set_pacing), size >= 320);
        host_shutdown();
    }
}

// The host has to present whatever the options say, even an ABI it does not speak itself, so that
// plug-ins can be tested against foreign hosts.
TEST(abi_table, presented_abi_word_flags_and_exe_id) {
    host_options o;
    o.quiet = true;
    o.abi_version = PS3MOD_ABI(2, 0);
    o.ctx_layout = 2;
    o.lift_abi = 3;
    o.hooks_enabled = 0;
    o.exe_id_null = true;
    ASSERT_EQ(host_create(&o), HOST_OK);
    ps3mod_host* t = host_table_new("abi");
    // The major number sits in the upper 16 bits: 2.0 is 2 << 16 = 0x00020000.
    EXPECT_EQ(t->abi_version, 0x00020000u);
    EXPECT_EQ(t->ctx_layout, 2u);
    EXPECT_EQ(t->lift_abi, 3u);
    EXPECT_EQ(t->hooks_enabled, 0u);
    EXPECT_EQ(t->exe_id, nullptr);
    host_shutdown();
    // The same options are used again, so the null switch has to be cleared before an exe_id of
    // its own can show.
    o.exe_id_null = false;
    o.exe_id = "PPU-0000000000000000000000000000000000000000";
    ASSERT_EQ(host_create(&o), HOST_OK);
    EXPECT_STREQ(host_table_new("abi")->exe_id, "PPU-0000000000000000000000000000000000000000");
    host_shutdown();
    // Only the exact level sizes are accepted: 311 is one short of 312, 400 lies between 392 and
    // 424, 432 is past the largest, and an explicit 0 does not mean "default". No host exists
    // after a refusal, so there is nothing to shut down.
    for (uint32_t bad : {0u, 311u, 400u, 432u}) {
        o.table_size = bad;
        EXPECT_EQ(host_create(&o), HOST_ERR_OPTIONS) << bad;
    }
}

// ---- loading ------------------------------------------------------------------------

struct load_test : ::testing::Test {
    temp_dir plugins{"plugins"}, config{"config"};
    host_options opt;
    void SetUp() override {
        ASSERT_TRUE(fs::exists(built_plugin())) << built_plugin();
        opt.quiet = true;
        opt.plugin_dir = plugins.str();
        opt.config_dir = config.str();
    }
    // Runs after a failed ASSERT as well, so no host or variable leaks into the next test. Several
    // tests have already shut down by then, so a second host_shutdown has to do nothing.
    void TearDown() override {
        host_shutdown();
        plat_setenv("PS3MOD_ZQVG_MOD_B_DECLINE", nullptr);
    }
    // The file name decides the plug-in's stem, and with it the ini file and log name, so one
    // built library can stand for several plug-ins.
    void copy_as(const char* name) { fs::copy_file(built_plugin(), plugins.path / name); }
};

TEST_F(load_test, the_test_plugin_loads_runs_frames_and_shuts_down_once) {
    copy_as("zqvg_mod_hosttest" PLUGIN_EXT);
    // Three decoys that must not be counted: the right stem with a wrong extension, the right
    // extension without the name prefix, and a folder whose name fits completely.
    plugins.write("zqvg_mod_hosttest.txt", "not a library");
    plugins.write("other" PLUGIN_EXT, "not a plug-in name");
    fs::create_directories(plugins.path / ("zqvg_mod_folder" PLUGIN_EXT));
    config.write("zqvg_mod_hosttest.ini", "[test]\ngreeting = hi there\n");
    ASSERT_EQ(host_create(&opt), HOST_OK);
    EXPECT_EQ(host_load_plugins(), 1);
    ASSERT_EQ(host_plugin_count(), 1u);
    host_plugin_status s;
    ASSERT_EQ(host_plugin_get(0, &s), 0);
    EXPECT_EQ(s.stem, "zqvg_mod_hosttest");
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.init_rc, 0);
    EXPECT_STREQ(s.info.name, "Quorvan Plus host test");
    EXPECT_EQ(s.info.hook_count, 1u);
    EXPECT_EQ(s.table->plugin_path, s.path);
    EXPECT_EQ(fs::path(s.table->plugin_path).filename(), "zqvg_mod_hosttest" PLUGIN_EXT);
    EXPECT_EQ(fs::path(s.table->ini_path), config.path / "zqvg_mod_hosttest.ini");
    EXPECT_EQ(host_log_count("info zqvg_mod_hosttest: greeting: hi there"), 1u);
    EXPECT_EQ(host_run_frames(4, false), 4u);
    host_shutdown();
    // The log stays readable after host_shutdown. The second count proves that the plug-in's
    // shutdown ran once and not again.
    EXPECT_EQ(host_log_count("info zqvg_mod_hosttest: shutdown: 4 frames, 4 frame events"), 1u);
    EXPECT_EQ(host_log_count("shutdown:"), 1u);
}

#ifndef _WIN32
// The kit's plug-ins leave the process at shut-down, so a plug-in loaded again starts
// with fresh state (a library holding a GNU unique symbol could never be unloaded).
TEST_F(load_test, the_kits_plug_ins_are_unloaded_at_shutdown) {
    const char* const names[] = {"zqvg_mod_qvplus", "zqvg_mod_modapi", "zqvg_mod_livelink"};
    for (const char* n : names)  // a build of some components has only some
        if (fs::exists(built_plugin_path(n)))
            fs::copy_file(built_plugin_path(n), plugins.path / (std::string(n) + PLUGIN_EXT));
    ASSERT_EQ(host_create(&opt), HOST_OK);
    // The count is not checked, because it depends on which plug-ins this build has.
    host_load_plugins();
    EXPECT_EQ(host_run_frames(2, false), 2u);
    host_shutdown();
    for (const char* n : names) {
        std::string path = (plugins.path / (std::string(n) + PLUGIN_EXT)).string();
        // RTLD_NOLOAD loads nothing: it returns a handle only if the library is still in the
        // process. Such a handle adds a reference, so it is closed again.
        void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(still, nullptr) << n << " is still loaded";
        if (still) dlclose(still);
    }
}
#endif

TEST_F(load_test, sorted_order_own_tables_and_a_declining_copy) {
    // Copied in reverse order, b before a, so the order expected below has to come from sorting by
    // name.
    copy_as("zqvg_mod_b" PLUGIN_EXT);
    copy_as("zqvg_mod_a" PLUGIN_EXT);
    // The variable name contains the upper-case stem, so it reaches only the copy named b although
    // both files hold the same code.
    ASSERT_EQ(plat_setenv("PS3MOD_ZQVG_MOD_B_DECLINE", "yes"), 0);
    ASSERT_EQ(host_create(&opt), HOST_OK);
    // A plug-in that declines still counts as loaded: 2 here, but only 1 in host_plugins_active
    // below.
    EXPECT_EQ(host_load_plugins(), 2);
    host_plugin_status a, b;
    ASSERT_EQ(host_plugin_get(0, &a), 0);
    ASSERT_EQ(host_plugin_get(1, &b), 0);
    EXPECT_EQ(a.stem, "zqvg_mod_a");
    EXPECT_EQ(b.stem, "zqvg_mod_b");
    EXPECT_NE(a.table, b.table);
    EXPECT_STRNE(a.table->plugin_path, b.table->plugin_path);
    EXPECT_TRUE(a.active);
    EXPECT_FALSE(b.active);
    EXPECT_EQ(b.init_rc, 1);
    EXPECT_EQ(host_plugins_active(), 1u);
    EXPECT_EQ(host_run_frames(3, false), 3u);  // the host goes on
    host_shutdown();
    EXPECT_EQ(host_log_count("info zqvg_mod_a: shutdown: 3 frames, 3 frame events"), 1u);
    // The declined copy gets its shutdown call too, having seen no frames.
    EXPECT_EQ(host_log_count("info zqvg_mod_b: shutdown: 0 frames, 0 frame events (was inactive)"), 1u);
}

// An in-process plug-in that registers a hook, an event and a service, then declines.
static ps3mod_host* g_decl;
// The hook and the event handler raise the same counter, so one check for 0 covers both.
static int g_decl_hook_runs, g_decl_shutdowns;
static void decl_hook(ps3mod_ctx*, uint64_t, uint64_t, uint32_t) { g_decl_hook_runs++; }
static void decl_event(const ps3mod_event*) { g_decl_hook_runs++; }
// Static, because the host keeps working with the registered address after decl_init has returned.
static const ps3mod_service_header g_decl_svc = {8, 1};
static int32_t decl_init(ps3mod_host* h, ps3mod_info*) {
    g_decl = h;
    h->hook_register(h, GAME_FN_GAME_FRAME, decl_hook, 0, PS3MOD_HOOK_REPLACE, nullptr, 0);
    h->event_subscribe(h, PS3MOD_EVENT_FRAME, decl_event, 0);
    h->service_register(h, "zqvg.declined", 1, &g_decl_svc);
    // Non-zero means the plug-in declines. The registrations succeeded before that, so the host
    // has to take all three back.
    return 3;
}
static void decl_shutdown() { g_decl_shutdowns++; }

TEST_F(load_test, a_declined_plugin_keeps_nothing_running) {
    ASSERT_EQ(host_create(&opt), HOST_OK);
    host_plugin_fns fns = {nullptr, decl_init, decl_shutdown};
    // The counters are static and would otherwise carry over when the test is repeated in one
    // process.
    g_decl_hook_runs = g_decl_shutdowns = 0;
    // HOST_OK although the init function returns 3: declining is a valid outcome, not a failure to
    // add.
    ASSERT_EQ(host_add_plugin("zqvg_mod_declines", "", &fns), HOST_OK);
    EXPECT_EQ(host_plugins_active(), 0u);
    host_run_frames(2, false);
    EXPECT_EQ(g_decl_hook_runs, 0);
    EXPECT_EQ(host_service_find("zqvg.declined", 1), nullptr);
    EXPECT_EQ(host_log_count("zqvg_mod_declines: ps3mod_init returned 3"), 1u);
    host_shutdown();
    EXPECT_EQ(g_decl_shutdowns, 1);
}

TEST_F(load_test, missing_folder_and_bad_library) {
    opt.plugin_dir = (plugins.path / "missing").generic_string();
    ASSERT_EQ(host_create(&opt), HOST_OK);
    // -1 sets a missing folder apart from an empty one. The host remains usable, as the direct
    // load that follows shows.
    EXPECT_EQ(host_load_plugins(), -1);
    plugins.write("zqvg_mod_broken" PLUGIN_EXT, "not a library");
    EXPECT_EQ(host_load_plugin((plugins.path / "zqvg_mod_broken" PLUGIN_EXT).generic_string().c_str()), HOST_ERR_LOAD);
    EXPECT_EQ(host_plugin_count(), 0u);
}

// ---- the qvhost program ---------------------------------------------------------------

struct cli_test : ::testing::Test {
    temp_dir plugins{"cliplugins"};
    std::string pdir;
    void SetUp() override {
        ASSERT_TRUE(fs::exists(built_plugin())) << built_plugin();
        fs::copy_file(built_plugin(), plugins.path / ("zqvg_mod_hosttest" PLUGIN_EXT));
        // The arguments are passed as one command line, so the path is quoted in case it contains
        // spaces.
        pdir = "\"" + plugins.str() + "\"";
    }
};

TEST_F(cli_test, bad_options_exit_2_with_a_message) {
    // Each case has one mistake and part of the message it must produce. "--frames -3" shows that
    // a value starting with a dash is still read as a value, and "12x34x5" that text behind a
    // valid size is refused.
    struct bad_case {
        std::string args, message;
    } cases[] = {
        {"", "usage"},
        {"walk --plugins " + pdir, "unknown command"},
        {"run", "--plugins DIR is required"},
        {"run --plugins " + pdir + " --bogus 1", "unknown option '--bogus'"},
        {"run --plugins", "--plugins needs a value"},
        {"run --plugins " + pdir + " --frames", "--frames needs a value"},
        {"run --plugins " + pdir + " --frames ten", "not a frame count"},
        {"run --plugins " + pdir + " --frames -3", "not a frame count"},
        {"run --plugins " + pdir + " --seconds 0", "not a positive number"},
        {"run --plugins " + pdir + " --frames 3 --seconds 1", "not both"},
        {"run --plugins " + pdir + " --table-size 400", "not one of 312, 320, 392, 424"},
        {"run --plugins " + pdir + " --abi 1", "not MAJOR.MINOR"},
        {"run --plugins " + pdir + " --window 1280", "not WIDTHxHEIGHT"},
        {"run --plugins " + pdir + " --render 0x720", "not WIDTHxHEIGHT"},
        {"run --plugins " + pdir + " --window 12x34x5", "not WIDTHxHEIGHT"},
        {"run --plugins " + pdir + " --refresh fast", "not a rate"},
        {"run --plugins \"" + plugins.str() + "/nowhere\" --frames 1", "is not a folder"},
    };
    for (const bad_case& c : cases) {
        run_result r = run_qvhost(c.args);
        EXPECT_EQ(r.rc, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\nstderr: " << r.err;
        // No shutdown line in the output means that no plug-in had been started before the options
        // were refused.
        EXPECT_EQ(r.out.find("shutdown:"), std::string::npos) << c.args;
    }
}

TEST_F(cli_test, clean_runs_with_the_test_plugin) {
    run_result r = run_qvhost("run --plugins " + pdir + " --frames 3");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("info zqvg_mod_hosttest: init: table 424 bytes, ABI 1.3, hooks 1, exe " QV_EXE_ID),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("info zqvg_mod_hosttest: shutdown: 3 frames, 3 frame events"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("qvhost: 3 frames, 1 plug-ins loaded, 1 active"), std::string::npos) << r.out;

    // No --table-size is given, so the 320 bytes expected below follow from ABI 1.1 alone.
    r = run_qvhost("run --plugins " + pdir + " --frames 1 --abi 1.1 --exe-id none --window 640x480 --refresh 144");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("init: table 320 bytes, ABI 1.1, hooks 1, exe (none)"), std::string::npos) << r.out;

    // An explicit size goes together with any ABI number: 2.0 is presented with the smallest
    // table.
    r = run_qvhost("run --plugins " + pdir + " --seconds 0.05 --abi 2.0 --table-size 312");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("init: table 312 bytes, ABI 2.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("qvhost: 3 frames"), std::string::npos) << r.out;  // 0.05 s at 60 Hz

    r = run_qvhost("--help");
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("usage: qvhost run --plugins DIR"), std::string::npos);
}

#ifndef _WIN32
// Linux only: signals to a child process; the Windows console handler is not exercised here.
TEST_F(cli_test, sigterm_stops_after_the_frame_and_shuts_down_cleanly) {
    temp_dir io("sig");
    std::string out = (io.path / "out.txt").string();
    std::string exe = built_program_dir() + "/qvhost";
    std::string dir = plugins.str();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Between fork and execl the child only redirects its output. Without --frames or --seconds
    // the program runs until it is signalled.
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        execl(exe.c_str(), exe.c_str(), "run", "--plugins", dir.c_str(), (char*)nullptr);
        // Reached only when execl fails. _exit ends the child without running the test program's
        // exit handlers, and 127 makes the status check in the parent fail.
        _exit(127);
    }
    // Waits up to 1000 x 10 ms = 10 s for the plug-in's init line, since a signal sent earlier
    // could arrive before the program handles it. The 50 ms after it give the frame loop time to
    // start.
    for (int i = 0; i < 1000 && read_text(out).find("init done") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // A process killed by the signal would not count as exited, so this proves that SIGTERM was
    // handled. The number of frames depends on timing and is left out of the expected text.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string text = read_text(out);
    EXPECT_NE(text.find("stop requested"), std::string::npos) << text;
    EXPECT_NE(text.find("info zqvg_mod_hosttest: shutdown: "), std::string::npos) << text;
}
#endif
