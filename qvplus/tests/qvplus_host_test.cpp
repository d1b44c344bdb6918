// The real enhancement plug-in loaded in the reference host with the game
// stand-ins: load checks, staging, reports, pacing, Hor+ and the HUD, effects,
// the render list guard and the pillarboxed loading screen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "game_qvplus.h"
#include "host.h"
#include "platform/platform.h"
#include "test_support.h"

namespace fs = std::filesystem;

static std::string plugin_path() { return built_plugin_path("zqvg_mod_qvplus"); }

// Every option at its stock value (the set-ups of other features fail on their own).
static const char stock_ini[] =
    "fps = 30\nvsync = default\nhor_plus = off\nbloom = 100\nneutral_grading = 0\ndraw_distance = 1\n"
    "render_list_guard = 0\nsplat_fade = 0\nhud_guard = 0\nbutton_prompts = ps3\ncas_plus = 0\n";
// Camera invert is always on; a lift without its entries leaves nothing to hook.
static const std::vector<uint32_t> no_camera = {GAME_FN_CAMERA_SETUP, GAME_FN_SET_INVERT_X, GAME_FN_SET_INVERT_Y};

// ---- a table wrapper that fails the n-th hook_register ------------------------------

static struct {
    ps3mod_host* real;
    // The plug-in is given this copy as its host table. Each forwarder below ignores the table it
    // is called with and passes wrap.real on, so the host gets its own table back.
    ps3mod_host copy;
    ps3mod_init_fn init;
    int calls, fail_at;
} wrap;

static int32_t w_hook_register(ps3mod_host*, uint32_t e, ps3mod_hook_fn fn, uint64_t u, int32_t kind, const uint32_t* s,
                               uint32_t n) {
    // Counting comes before the comparison, so fail_at = 5 lets four registrations through and the
    // fifth never reaches the host. A fail_at of 0 never matches, because the first call already
    // counts as 1. The 99 only has to be nonzero and easy to find in the log.
    if (++wrap.calls == wrap.fail_at) return 99;
    return wrap.real->hook_register(wrap.real, e, fn, u, kind, s, n);
}
static void w_log(ps3mod_host*, int32_t level, const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    // A variadic call cannot be handed on as it is, so the text is formatted here and passed as
    // the argument of "%s". Passed as the format itself, a percent sign in the finished text would
    // be read a second time. Text beyond 2047 characters is cut.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    wrap.real->log(wrap.real, level, "%s", buf);
}
static const char* w_str(ps3mod_host*, const char* k, const char* d) {
    return wrap.real->config_string(wrap.real, k, d);
}
static int64_t w_int(ps3mod_host*, const char* k, int64_t d) { return wrap.real->config_int(wrap.real, k, d); }
static double w_float(ps3mod_host*, const char* k, double d) { return wrap.real->config_float(wrap.real, k, d); }
static int32_t w_bool(ps3mod_host*, const char* k, int32_t d) { return wrap.real->config_bool(wrap.real, k, d); }
static int32_t w_sub(ps3mod_host*, uint32_t ev, ps3mod_event_fn fn, uint64_t u) {
    return wrap.real->event_subscribe(wrap.real, ev, fn, u);
}
static int32_t w_pacing(ps3mod_host*, const ps3mod_pacing* p) { return wrap.real->set_pacing(wrap.real, p); }
static int32_t w_init(ps3mod_host* h, ps3mod_info* info) {
    wrap.real = h;
    // The copy must come before the assignments below, or it would overwrite them. Its length is
    // the table's own size field, since tables of several sizes exist; the members past that size
    // keep the zeros from the test's wrap = {}.
    memcpy(&wrap.copy, h, h->size);
    wrap.copy.hook_register = w_hook_register;
    wrap.copy.log = w_log;
    wrap.copy.config_string = w_str;
    wrap.copy.config_int = w_int;
    wrap.copy.config_float = w_float;
    wrap.copy.config_bool = w_bool;
    wrap.copy.event_subscribe = w_sub;
    wrap.copy.set_pacing = w_pacing;
    return wrap.init(&wrap.copy, info);
}

// ---- fixture ------------------------------------------------------------------------

class qvplus_host : public ::testing::Test {
protected:
    scoped_temp_dir tmp{"qvplus_host"};
    std::string dir;
    host_plugin_status st{};
    ps3mod_ctx ctx{};

    void TearDown() override {
        // The host goes first, while its config directory still exists. This also runs after tests
        // that have already shut the host down, and after a failed ASSERT in the middle of a loop,
        // so it has to work with or without a live host.
        host_shutdown();
        if (!dir.empty()) fs::remove_all(dir);
    }

    // A host with the stand-ins and the plug-in's ini; false when the host could not start.
    bool start(const std::string& ini, host_options o, const std::vector<uint32_t>& skip) {
        // Each start takes a renewed directory, so an ini from an earlier load in the same test
        // cannot reach the next one. The ini must be on disk before the plug-in loads, and its
        // file name matches the plug-in's name.
        dir = tmp.renew();
        if (dir.empty()) return false;
        std::string path = dir + "/zqvg_mod_qvplus.ini";
        if (plat_write_file(path.c_str(), ini.data(), ini.size()) != 0) return false;
        o.config_dir = dir;
        o.quiet = true;
        if (host_create(&o) != HOST_OK) return false;
        if (game_qvplus_install(skip.data(), skip.size()) != 0) return false;
        host_ctx_init(&ctx);
        return true;
    }

    // Loads the plug-in; its ps3mod_init result.
    int load(const std::string& ini, host_options o = host_options(), const std::vector<uint32_t>& skip = {}) {
        // The codes from 1000 up name the set-up step that failed and cannot be confused with the
        // results the tests expect from ps3mod_init, which are 0, 1 and -1.
        if (!start(ini, o, skip)) return 1000;
        if (host_load_plugin(plugin_path().c_str()) != HOST_OK) return 1001;
        if (host_plugin_get(host_plugin_count() - 1, &st) != 0) return 1002;
        return st.init_rc;
    }

    size_t logged(const std::string& s) { return host_log_count(s.c_str()); }

    // The site stands for the return address, which is how the plug-in tells callers of one
    // function apart. Registers persist between calls, so an argument that a call may have
    // overwritten, such as r3 or f1, has to be set again.
    uint64_t call(uint32_t entry, uint32_t site) { return host_call(&ctx, entry, site); }

    // A full-screen viewport object on the guest heap.
    uint32_t viewport(float w, float h, uint32_t flags) {
        // Width, height and flags sit at offsets 16, 20 and 24. The tests pass 0x40 for a
        // full-screen viewport and 0 for picture-in-picture.
        uint32_t vp = gm_alloc(32, 16);
        gm_write_f32(vp + 16, w);
        gm_write_f32(vp + 20, h);
        gm_write_u32(vp + 24, flags);
        return vp;
    }

    // A vertex batch (stride 16) with the given x values; returns its address.
    uint32_t batch(const std::vector<float>& xs) {
        uint32_t a = gm_alloc((uint32_t)xs.size() * 16, 16);
        for (size_t i = 0; i < xs.size(); i++) gm_write_f32(a + (uint32_t)i * 16, xs[i]);
        // Besides filling memory this loads the draw call's arguments: r6 the vertices, r8 the
        // stride, r9 the count. A test can therefore issue the draw right after it, and a second
        // batch replaces the first as the argument. Only x is written in each vertex.
        ctx.gpr[6] = a;
        ctx.gpr[8] = 16;
        ctx.gpr[9] = xs.size();
        return a;
    }
    float x_at(uint32_t a, int i) { return gm_read_f32(a + (uint32_t)i * 16); }
};

// ---- load checks --------------------------------------------------------------------

struct load_case {
    uint32_t size, abi, hooks, ctx_layout;
    bool null_id;
    const char* exe_id;
    int rc;
    const char* log;  // a line that must appear
};

TEST_F(qvplus_host, load_checks_per_table_size_and_refusals) {
    // The table below stores just the pointer from c_str(), so this string has to live until the
    // loop ends.
    const std::string bad_id = "PPU-" + std::string(40, '0');
    const load_case cases[] = {
        {312, PS3MOD_ABI(1, 0), 1, 1, false, "", 0, "vsync / frame_latency need a port with frame pacing"},
        {320, PS3MOD_ABI(1, 1), 1, 1, false, "", 0,
         "frame pacing: fps=60 -> render lock 1, guest vblank 60.000 Hz, flips port default, vsync on, frame latency "
         "0"},
        {392, PS3MOD_ABI(1, 2), 1, 1, false, "", 0, "hooks on "},
        {424, PS3MOD_ABI(1, 3), 1, 1, false, "", 0, "Hor+ ultrawide: on (2 hooks)"},
        {424, PS3MOD_ABI(2, 0), 1, 1, false, "", 1, "host ABI 2.0, plugin built for 1.3: not loading"},
        {424, PS3MOD_ABI(1, 3), 0, 1, false, "", 1,
         "this exe was built without -DPPU_MOD_HOOKS: QvPlus needs the mod-capable build; not loading"},
        {424, PS3MOD_ABI(1, 3), 1, 1, false, bad_id.c_str(), 1,
         "is not BLXQ41207 disc 01.02 (" QV_EXE_ID "): not loading"},
        {424, PS3MOD_ABI(1, 3), 1, 1, true, "", 1, "game executable (unknown) is not BLXQ41207"},
        {424, PS3MOD_ABI(1, 3), 1, 2, false, "", 1, "ctx layout 2 / lift ABI 1, plugin needs 1 / 1: not loading"},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " abi " + std::to_string(c.abi) + " " + c.log);
        host_options o;
        o.table_size = c.size;
        o.abi_version = c.abi;
        o.hooks_enabled = c.hooks;
        o.ctx_layout = c.ctx_layout;
        o.exe_id_null = c.null_id;
        o.exe_id = c.exe_id;
        ASSERT_EQ(load("", o), c.rc);
        EXPECT_GE(logged(c.log), 1u);
        if (c.rc == 0) {
            EXPECT_STREQ(st.info.name, "Quorvan Plus");
            EXPECT_STREQ(st.info.version, "1.0.0-native");
            EXPECT_EQ(st.info.abi_version, PS3MOD_ABI(1, 0));
            EXPECT_EQ(st.info.ctx_layout, 1u);
            EXPECT_STREQ(st.info.exe_id, QV_EXE_ID);
            ASSERT_GT(st.info.hook_count, 0u);
            // Entries are compared pairwise because two features may want the same function, and
            // the reported list must still name each entry once.
            for (uint32_t i = 0; i < st.info.hook_count; i++)
                for (uint32_t j = i + 1; j < st.info.hook_count; j++) EXPECT_NE(st.info.hooks[i], st.info.hooks[j]);
            EXPECT_EQ(logged(std::to_string(st.info.hook_count) + " functions staged"), 1u);
            // Both sides are truth values: the pacing line has to appear for tables of 320 bytes
            // and more, and has to be absent for the 312-byte one.
            EXPECT_EQ(logged("frame pacing:") > 0, c.size >= 320);
        } else {
            // A refusal has to come before the settings are reported, so a rejected host sees no
            // config line.
            EXPECT_EQ(logged("config: fps="), 0u);
        }
        host_shutdown();
    }
}

TEST_F(qvplus_host, all_options_stock_registers_nothing) {
    // Camera invert has no switch in the ini, so its entries are withheld as well; otherwise it
    // would still register hooks and the result would be 0. With nothing left to hook the plug-in
    // answers 1, the same code as for a refusal.
    ASSERT_EQ(load(stock_ini, host_options(), no_camera), 1);
    EXPECT_EQ(logged("every game option is at its stock value: no hooks to register, not loading (the host renderer "
                     "options above were already passed on)"),
              1u);
    EXPECT_EQ(st.info.hook_count, 0u);
    EXPECT_EQ(st.info.hooks, nullptr);
    EXPECT_EQ(logged(": on ("), 0u);
}

TEST_F(qvplus_host, non_hookable_entry_skips_only_its_feature) {
    // One unhookable entry drops the whole HUD feature rather than leaving it half installed,
    // while the features that do not use that entry keep their full hook counts.
    ASSERT_EQ(load("", host_options(), {GAME_FN_POS3D}), 0);
    EXPECT_EQ(logged("16:9 HUD: 0x00500E2C is not a hookable function entry in this lift; feature skipped"), 1u);
    EXPECT_EQ(logged("16:9 HUD: on"), 0u);
    EXPECT_EQ(logged("Hor+ ultrawide: on (2 hooks)"), 1u);
    EXPECT_EQ(logged("Pillarbox movies + loading screen: on (4 hooks)"), 1u);
}

TEST_F(qvplus_host, failing_fifth_registration_returns_minus_one) {
    // Only start is used here: load would let the host call the library's own ps3mod_init, and
    // w_init has to sit in between to swap the table.
    ASSERT_TRUE(start("", host_options(), {}));
    std::string err;
    plat_lib* lib = plat_lib_open(plugin_path().c_str(), &err);
    ASSERT_NE(lib, nullptr) << err;
    wrap = {};
    wrap.init = (ps3mod_init_fn)plat_lib_symbol(lib, "ps3mod_init");
    wrap.fail_at = 5;
    host_plugin_fns fns{};
    fns.query = (ps3mod_query_fn)plat_lib_symbol(lib, "ps3mod_query");
    fns.init = w_init;
    fns.shutdown = (ps3mod_shutdown_fn)plat_lib_symbol(lib, "ps3mod_shutdown");
    // Adding the plug-in succeeds even though its init fails; the failure shows up only in the
    // status as init_rc.
    ASSERT_EQ(host_add_plugin("zqvg_mod_qvplus", plugin_path().c_str(), &fns), HOST_OK);
    ASSERT_EQ(host_plugin_get(0, &st), 0);
    EXPECT_EQ(st.init_rc, -1);
    EXPECT_EQ(wrap.calls, 5);  // four registered, the fifth failed, nothing after it
    EXPECT_EQ(logged("Hor+ ultrawide: hook_register(0x00A03C60, wrap) failed: 99"), 1u);
    EXPECT_EQ(logged("Hor+ ultrawide: on"), 0u);
    // The host holds function pointers into the library, so it must be shut down before the
    // library is closed. TearDown would be too late for that.
    host_shutdown();
    plat_lib_close(lib);
}

TEST_F(qvplus_host, periodic_report_and_replace_hooks) {
    ASSERT_EQ(load(std::string(stock_ini) + "verbose = 1\ndof = 0\n"), 0);
    EXPECT_EQ(logged("No Depth of Field: on (2 hooks)"), 1u);
    EXPECT_EQ(call(GAME_FN_DOF_ACTIVE, 0x00400000), 0u);  // IsActive answers 0, its body never runs
    EXPECT_EQ(gm_read_u32(GQ_ISACTIVE_BODIES), 0u);
    EXPECT_EQ(logged("info zqvg_mod_qvplus: No Depth of Field (DOF): first IsActive call forced to 0"), 1u);
    // The report is due every 1800 frames and is written only if a count has changed. Hence a line
    // at frame 1800, silence at 3600, and at 5400 a line that lists both counters, including the
    // one that did not move.
    host_run_frames(1800, false);
    EXPECT_EQ(logged("hits (periodic, frame 1800): No Depth of Field (DOF) 1"), 1u);
    host_run_frames(1800, false);  // unchanged counts: silent
    EXPECT_EQ(logged("hits (periodic"), 1u);
    call(GAME_FN_POISSON_DOF_ACTIVE, 0x00400000);
    host_run_frames(1800, false);
    EXPECT_EQ(logged("hits (periodic, frame 5400): No Depth of Field (DOF) 1, No Depth of Field (poisson_dof) 1"), 1u);
}

TEST_F(qvplus_host, count_calls_census) {
    ASSERT_EQ(load("count_calls = 1\nfps = 30\nvsync = default"), 0);
    EXPECT_EQ(logged("count_calls: counting every call of "), 1u);
    // The values are out of order on purpose: the census gives the smallest and largest x,
    // 10.0..30.0, not the first and last. The second draw comes from a known call site, so it is
    // counted but not described again.
    batch({10, 30, 20});
    call(GAME_FN_DRAW_UP, 0x00555550);
    call(GAME_FN_DRAW_UP, 0x00555550);
    EXPECT_EQ(logged("census: DrawPrimitiveUP from new lr 0x00555550: prim 0, 3 verts, stride 0x10, x 10.0..30.0"), 1u);
    EXPECT_EQ(gm_read_u32(GQ_DRAW_UP_CALLS), 2u);
    host_run_frames(1800, false);
    EXPECT_EQ(logged("0x005CA1B0 2 (+2)"), 1u);
}

// ---- frame rate and pacing ------------------------------------------------------------

struct pacing_case {
    const char* ini;
    uint32_t size;
    int render_lock;  // value the engine init stores, -1 = the game's own (2)
    int menus_lock;
    const char* log;
};

TEST_F(qvplus_host, pacing_per_mode_and_abi_level) {
    const pacing_case cases[] = {
        {"fps = 60", 312, 1, 1, "vsync / frame_latency need a port with frame pacing (plugin ABI 1.1): ignored"},
        {"fps = 144", 312, 0, 0,
         "fps = 144 needs a port with frame pacing (plugin ABI 1.1); this exe has 1.0: using unlocked (render lock 0)"},
        {"fps = 144\nfps_method = vblank", 424, 1, 1,
         "frame pacing: fps=144 via vblank -> render lock 1, guest vblank 144.000 Hz, flips with each vblank, vsync "
         "on, "
         "frame latency 0"},
        {"fps = 144", 424, 0, 0,
         "frame pacing: fps=144 -> render lock 0, guest vblank 60.000 Hz, flips 144.000 Hz, vsync on, frame latency 0"},
        {"fps = monitor\nfps_method = vblank", 424, 1, 1, "guest vblank the monitor's vblank, flips with each vblank"},
        {"fps = monitor", 424, 0, 0, "guest vblank 60.000 Hz, flips the monitor's vblank"},
        {"fps = unlocked\nvsync = off\nframe_latency = 2", 320, 0, 0,
         "frame pacing: fps=unlocked -> render lock 0, guest vblank 60.000 Hz, flips on present (uncapped), vsync off "
         "(tearing allowed), frame latency 2"},
        {"fps = 30", 424, -1, 2, "frame pacing: fps=30 (stock) -> render lock -1"},
    };
    for (const pacing_case& c : cases) {
        SCOPED_TRACE(c.ini);
        host_options o;
        o.table_size = c.size;
        // Table size and ABI number have to agree, as in a real host: 312 bytes go with 1.0, 320
        // with 1.1, and the larger table with 1.3.
        o.abi_version = c.size == 312 ? PS3MOD_ABI(1, 0) : c.size == 320 ? PS3MOD_ABI(1, 1) : PS3MOD_ABI(1, 3);
        ASSERT_EQ(load(c.ini, o), 0);
        EXPECT_EQ(logged(c.log), 1u);
        ctx.gpr[4] = 0x7C22B645;
        // The engine init passes 2 as the value to store. The hook replaces it on the way in, so
        // fps = 144 on the 1.0 table, which falls back to unlocked, stores 0, while fps = 30 lets
        // the 2 through.
        ctx.gpr[5] = 2;
        call(QB_FN_STRUCT_ADD_INT, GAME_SITE_ENGINE_INIT);
        EXPECT_EQ((int32_t)gm_read_u32(GQ_LAST_INT_VALUE), c.render_lock < 0 ? 2 : c.render_lock);
        // Memory holds 2 for both reads below, so a different answer at the menus site can only
        // come from the hook on the return value.
        gm_write_u32(GQ_RENDER_LOCK, 2);
        EXPECT_EQ((int32_t)call(GAME_FN_RENDER_LOCK_READ, GAME_SITE_MENUS), c.menus_lock);
        EXPECT_EQ((int32_t)call(GAME_FN_RENDER_LOCK_READ, 0x00400000), 2);  // another call site: left alone
        host_shutdown();
    }
}

TEST_F(qvplus_host, display_rate_constant_and_lerps) {
    ASSERT_EQ(load("fps = 144\nfps_method = vblank"), 0);
    host_run_frames(1, false);
    EXPECT_EQ(gm_read_u32(GAME_WORD_DISPLAY_RATE), 0u);  // the game has not set it yet
    gm_write_u32(GAME_WORD_DISPLAY_RATE, 60);
    // The step is not proportional to the frame time: from 0.5 s to 0.001 s the input shrinks 500
    // times, but the step only 32 times, from 1/15 to 1/480. A very long or very short frame
    // therefore cannot scale the fade without limit.
    gm_write_f32(GAME_WORD_FRAME_TIME, 0.5f);
    host_run_frames(1, false);
    EXPECT_EQ(gm_read_u32(GAME_WORD_DISPLAY_RATE), 144u);
    EXPECT_EQ(logged("display-rate constant 0x1005D5E8: 60 -> 144 (vblank-based timers follow the 144 Hz vblank)"), 1u);
    EXPECT_EQ(gm_read_f32(GAME_WORD_LERP_STEP_A), 0.06666667f);
    gm_write_f32(GAME_WORD_FRAME_TIME, 0.001f);
    host_run_frames(1, false);
    EXPECT_EQ(gm_read_f32(GAME_WORD_LERP_STEP_B), 0.0020833334f);
    EXPECT_EQ(gm_read_u32(GQ_SPLAT_CALLS), 3u);  // the splat fade runs once per frame
    host_shutdown();

    host_options o;
    // The word holds a whole number, so 59.94 Hz has to be rounded to 60; cutting off the fraction
    // would give 59. Starting from 30 shows that the word was really written.
    o.refresh_hz = 59.94f;
    ASSERT_EQ(load("fps = monitor\nfps_method = vblank", o), 0);
    gm_write_u32(GAME_WORD_DISPLAY_RATE, 30);
    host_run_frames(1, false);
    EXPECT_EQ(gm_read_u32(GAME_WORD_DISPLAY_RATE), 60u);
}

// ---- Hor+ and the 16:9 HUD ----------------------------------------------------------------

struct k_case {
    // k is the target aspect divided by the render aspect, kept between 1 and 4. A 2560x1080
    // window over 1280x720 gives 2.3704 / 1.7778 = 1.3333. 1280x1024 would give 0.70 and is held
    // at 1; 100:9 would give 6.25 and is held at 4.
    uint32_t ww, wh, rw, rh;
    const char* hor_plus;
    float k;
};

TEST_F(qvplus_host, k_for_window_and_render_sizes) {
    const k_case cases[] = {
        {2560, 1080, 1280, 720, "auto", 1.333333f}, {1280, 1024, 1280, 720, "auto", 1.0f},
        {1280, 720, 1280, 720, "32:9", 2.0f},       {1280, 720, 1280, 720, "48:9", 3.0f},
        {1280, 720, 1280, 720, "100:9", 4.0f},      {3440, 1440, 1920, 1080, "auto", 1.34375f},
    };
    for (const k_case& c : cases) {
        SCOPED_TRACE(std::string(c.hor_plus) + " " + std::to_string(c.ww) + "x" + std::to_string(c.wh));
        host_options o;
        o.window_width = c.ww;
        o.window_height = c.wh;
        o.render_width = c.rw;
        o.render_height = c.rh;
        ASSERT_EQ(load(std::string("hor_plus = ") + c.hor_plus, o), 0);
        ctx.gpr[3] = viewport(1280, 720, 0x40);
        call(GAME_FN_VIEWPORT_ASPECT, 0x00400000);
        EXPECT_NEAR(ctx.fpr[1], (float)(1280.0 / 720.0) * c.k, 2e-5);
        ctx.fpr[1] = 0.5;
        call(GAME_FN_TANGENT, GAME_SITE_TAN_B);
        EXPECT_NEAR(ctx.fpr[1], std::tan(0.5f) * c.k, 2e-5);
        EXPECT_EQ(logged("Hor+ k = "), c.k == 1.0f ? 0u : 1u);
        host_shutdown();
    }
}

TEST_F(qvplus_host, window_resize_and_picture_in_picture) {
    ASSERT_EQ(load("hor_plus = auto"), 0);  // 1280x720: k = 1
    ctx.gpr[3] = viewport(1280, 720, 0x40);
    call(GAME_FN_VIEWPORT_ASPECT, 0x00400000);
    EXPECT_NEAR(ctx.fpr[1], 1280.0 / 720.0, 1e-5);
    host_set_window(2560, 720);  // events keep k current
    EXPECT_EQ(logged("Hor+ k = 2.00000 (window 2560x720, render aspect 1.7778), 16:9 HUD active"), 1u);
    call(GAME_FN_VIEWPORT_ASPECT, 0x00400000);
    EXPECT_NEAR(ctx.fpr[1], 2 * 1280.0 / 720.0, 1e-4);
    // A small viewport without the full-screen flag keeps the stock projection, and so
    // does the tangent of a builder holding that aspect.
    ctx.gpr[3] = viewport(320, 180, 0);
    call(GAME_FN_VIEWPORT_ASPECT, 0x0047000C);
    EXPECT_NEAR(ctx.fpr[1], 320.0 / 180.0, 1e-5);
    EXPECT_EQ(logged("Hor+: picture-in-picture viewport 320x180 (flags 0x0, lr 0x0047000C) keeps the stock projection"),
              1u);
    // The tangent call carries no viewport, so the aspect the builder keeps in f27 has to decide.
    // At k = 2 a full-screen builder holds 3.5556, and a value of 1.7778 marks the small viewport.
    // Widening only one of aspect and tangent would distort the picture.
    ctx.fpr[27] = (float)(320.0 / 180.0);
    ctx.fpr[1] = 0.5;
    call(GAME_FN_TANGENT, GAME_SITE_TAN_A);
    EXPECT_NEAR(ctx.fpr[1], std::tan(0.5), 1e-6);  // stock: not widened
    ctx.fpr[27] = (float)(2 * 1280.0 / 720.0);     // a full-screen builder: widened
    ctx.fpr[1] = 0.5;
    call(GAME_FN_TANGENT, GAME_SITE_TAN_A);
    EXPECT_NEAR(ctx.fpr[1], 2 * std::tan(0.5), 1e-6);
    ctx.fpr[1] = 0.5;
    call(GAME_FN_TANGENT, 0x00400000);  // not a projection builder
    EXPECT_NEAR(ctx.fpr[1], std::tan(0.5), 1e-6);
}

TEST_F(qvplus_host, hud_squeeze_full_width_test_and_marker) {
    host_options o;
    o.window_width = 1920;  // k = 1.5
    ASSERT_EQ(load("", o), 0);
    // Both ends must lie within 20 units of the edges: 5 is below 20 and 1275 is above 1260. The
    // next batch starts at 30, misses the left margin and is squeezed about the centre, so its 30
    // becomes 233.33.
    uint32_t a = batch({5, 600, 1275});  // spans the width (W/64 = 20): kept
    call(GAME_FN_DRAW_UP, GAME_SITE_SPRITE_A);
    EXPECT_EQ(x_at(a, 0), 5.0f);
    EXPECT_EQ(logged("16:9 HUD: first full-width sprite batch left unsqueezed (lr 0x0060E8F0)"), 1u);
    a = batch({30, 1275});
    call(GAME_FN_DRAW_UP, GAME_SITE_SPRITE_B);
    EXPECT_NEAR(x_at(a, 0), (30 - 640) / 1.5f + 640, 1e-3);
    a = batch({0, 1280});  // text: no full-width test
    call(GAME_FN_DRAW_UP, GAME_SITE_HUD_TEXT);
    EXPECT_NEAR(x_at(a, 0), 213.3333f, 1e-3);
    EXPECT_NEAR(x_at(a, 1), 1066.6667f, 1e-3);
    a = batch({0, 1280});  // another caller of the draw: untouched
    call(GAME_FN_DRAW_UP, 0x00400000);
    EXPECT_EQ(x_at(a, 0), 0.0f);
    EXPECT_EQ(gm_read_u32(GQ_DRAW_UP_CALLS), 4u);

    // This position is spread rather than squeezed, about 320 in a space 640 wide: (100 - 320) *
    // 1.5 + 320 = -10. The target lies in the caller's stack frame, and no "x pointer" line means
    // the hook accepted it.
    uint32_t px = (uint32_t)ctx.gpr[1] + 0x74;
    ctx.gpr[5] = px;
    ctx.fpr[1] = 100;
    call(GAME_FN_POS3D, GAME_SITE_POS3D);
    EXPECT_NEAR(gm_read_f32(px), -10.0f, 1e-4);
    EXPECT_EQ(logged("pos3d: x pointer"), 0u);
}

// ---- effects ----------------------------------------------------------------------------

TEST_F(qvplus_host, effect_hooks_and_call_site_filtering) {
    ASSERT_EQ(load("dof = 0\nscreen_blur = tints\nbloom = 50\ndraw_distance = 2\nhaze = 0\nhor_plus = off\n"
                   "nolod = 0\nshadow_distance = 2"),
              0);
    EXPECT_EQ(logged("No Screen Blur: on"), 0u);
    uint32_t src = gm_alloc(0x40, 16);
    // Every float from 0x10 to 0x2C starts at 0.8, so a word that a hook changes stands out, and
    // so does a neighbour changed by mistake.
    for (uint32_t off = 0x10; off < 0x30; off += 4) gm_write_f32(src + off, 0.8f);
    ctx.gpr[3] = src;
    uint32_t clone = (uint32_t)call(GAME_FN_BLUR_CLONE, 0x00400000);  // Blur: radial pair zeroed, tints kept
    // One 64-bit read covers both floats of the pair at 0x20 and 0x24.
    EXPECT_EQ(gm_read_u64(clone + 0x20), 0u);
    EXPECT_EQ(gm_read_f32(clone + 0x10), 0.8f);
    ctx.gpr[3] = src;
    clone = (uint32_t)call(GAME_FN_BLOOM_CLONE, 0x00400000);  // bloom halved
    for (uint32_t off : {0x20u, 0x24u, 0x28u}) EXPECT_NEAR(gm_read_f32(clone + off), 0.4f, 1e-6);
    EXPECT_EQ(gm_read_f32(clone + 0x2C), 0.8f);
    ctx.gpr[3] = src;
    clone = (uint32_t)call(GAME_FN_BRIGHT_SAT_CLONE, 0x00400000);  // grading neutral
    EXPECT_EQ(gm_read_f32(clone + 0x18), 1.0f);
    EXPECT_EQ(gm_read_f32(clone + 0x1C), 1.0f);
    ctx.gpr[3] = src;
    clone = (uint32_t)call(GAME_FN_FOG_CLONE, 0x00400000);  // haze 0: fog strength 0
    EXPECT_EQ(gm_read_f32(clone + 0x20), 0.0f);
    ctx.gpr[3] = 0;
    EXPECT_EQ(call(GAME_FN_FOG_CLONE, 0x00400000), 0u);  // a failed clone is left alone

    // Parameter lookups: the same function, five entries, told apart by call site.
    gm_write_u32(GQ_PARAMS, 1);
    gm_write_u32(GQ_PARAMS + 4, 0x1234);
    gm_write_f32(GQ_PARAMS + 8, 30.0f);
    // Two distances lie just before the one the lookup fills, and the hook scales all three: 10,
    // 20 and 30 become 20, 40 and 60. r31 and r5 are kept 60 bytes apart, so the component can be
    // found from either, and no "r5-derived" line is expected.
    uint32_t comp = gm_alloc(0x80, 16), p = comp + 60;
    gm_write_f32(p - 8, 10);
    gm_write_f32(p - 4, 20);
    ctx.gpr[31] = comp;
    ctx.gpr[4] = 0x1234;
    ctx.gpr[5] = p;
    call(GAME_FN_PARAM_LOOKUP, GAME_SITE_LOD_DIST);
    EXPECT_EQ(gm_read_f32(p - 8), 20.0f);
    EXPECT_EQ(gm_read_f32(p - 4), 40.0f);
    EXPECT_EQ(gm_read_f32(p), 60.0f);
    EXPECT_EQ(logged("draw distance: r5-derived"), 0u);
    ctx.gpr[5] = p;
    call(GAME_FN_PARAM_LOOKUP, 0x00400000);  // another caller: not scaled
    EXPECT_EQ(gm_read_f32(p), 30.0f);
    ctx.gpr[5] = p;
    call(GAME_FN_PARAM_LOOKUP, GAME_SITE_SUSPEND_B);  // SuspendDistance from a parameter
    EXPECT_EQ(gm_read_f32(p), 60.0f);
    ctx.gpr[4] = 0x9999;  // key not found: untouched
    // A failed lookup stores nothing, so the 5.0 must survive. A hook that scaled without checking
    // the result would leave 10.0, and would double the value again on each further lookup.
    gm_write_f32(p, 5.0f);
    ctx.gpr[5] = p;
    call(GAME_FN_PARAM_LOOKUP, GAME_SITE_SUSPEND_B);
    EXPECT_EQ(gm_read_f32(p), 5.0f);
    call(GAME_FN_SUSPEND_DEFAULT, GAME_SITE_SUSPEND_DEF_B);  // default SuspendDistance 50 -> 100
    EXPECT_EQ(ctx.fpr[1], 100.0);
    // The only entry gets a new key but keeps its value of 30, which is why the log shows 30.000
    // -> 0.000. The shadow lookup below still uses this key and reads the same 30, scaled to 60.
    gm_write_u32(GQ_PARAMS + 4, 0x29461E27);  // atmosphere strength x 0
    ctx.gpr[4] = 0x29461E27;
    ctx.gpr[5] = p;
    call(GAME_FN_PARAM_LOOKUP, GAME_SITE_ATMOS);
    EXPECT_EQ(gm_read_f32(p), 0.0f);
    EXPECT_EQ(logged("Haze 0%: first atmosphere strength 30.000 -> 0.000"), 1u);
    uint32_t shadow = gm_alloc(0x80, 16) + 72;  // shadow lod values x 2
    gm_write_f32(shadow - 4, 7);
    ctx.gpr[30] = shadow - 72;
    ctx.gpr[5] = shadow;
    call(GAME_FN_PARAM_LOOKUP, GAME_SITE_SHADOW);
    EXPECT_EQ(gm_read_f32(shadow - 4), 14.0f);
    EXPECT_EQ(gm_read_f32(shadow), 60.0f);
}

// ---- render list guard ---------------------------------------------------------------------

TEST_F(qvplus_host, full_render_bucket_closed_during_walk_and_restored) {
    ASSERT_EQ(load("fps = 30\nvsync = default"), 0);
    uint32_t scene = gm_alloc(0x300, 16), t = gm_alloc(0x34 + 4 * 3475, 16);
    gm_write_u32(scene + 0x280, t);
    gm_write_u32(t + 4, 0);  // bucket 0: slots 0..999, full
    gm_write_u32(t + 0x1C, 1);
    gm_write_u32(t + 8, 1000);  // bucket 1: slots 1000..2194, one empty slot
    gm_write_u32(t + 0x20, 1);
    // A walk ends at the first empty slot. Bucket 0 has none, so without the guard it runs on
    // through bucket 1 up to slot 2193. Slot 2194 is skipped here and has to read as 0 to end
    // bucket 1 after 1194 objects.
    for (uint32_t s = 0; s < 2194; s++) gm_write_u32(t + 0x34 + 4 * s, 0x30000000 + s);
    for (uint32_t s = 2195; s < 2200; s++) gm_write_u32(t + 0x34 + 4 * s, 0x30000000 + s);
    ctx.gpr[3] = scene;
    call(GAME_FN_RENDER_WALK, 0x00400000);
    EXPECT_EQ(gm_read_u32(GQ_WALK_COUNT), 999u);       // the walk stopped at the closed slot
    EXPECT_EQ(gm_read_u32(GQ_WALK_COUNT + 4), 1194u);  // bucket 1 untouched
    EXPECT_EQ(gm_read_u32(GQ_WALK_COUNT + 8), 5u);
    EXPECT_EQ(gm_read_u32(t + 0x34 + 4 * 999), 0x30000000u + 999);  // restored after the walk
    EXPECT_EQ(logged("render lists: scene 0x"), 1u);
    EXPECT_EQ(logged("bucket 0 is full (1000 objects in view, slots 0..999): closed at its last slot"), 1u);
    call(GAME_FN_RENDER_WALK, 0x00400000);  // the same capacity is reported once
    EXPECT_EQ(logged("is full ("), 1u);
    gm_write_u32(scene + 0x288, 2);  // scenes marked 2 are left alone
    call(GAME_FN_RENDER_WALK, 0x00400000);
    // With the guard standing aside the overrun becomes visible: bucket 0 counts its own 1000
    // objects and then the 1194 of bucket 1.
    EXPECT_EQ(gm_read_u32(GQ_WALK_COUNT), 1000u + 1194u);
}

// ---- pillarbox ------------------------------------------------------------------------------

TEST_F(qvplus_host, pillarbox_movie_quad_and_tracked_meshes) {
    host_options o;
    o.window_width = 2560;  // k = 2
    ASSERT_EQ(load("fps = 30\nvsync = default", o), 0);
    // f1 is the quad's x and f3 its scale. At k = 2 the full-width quad shrinks to half and moves
    // to 320, which centres it on 640.
    ctx.fpr[1] = 0;
    ctx.fpr[3] = 1;
    call(GAME_FN_BINK_QUAD, 0x00400000);
    EXPECT_EQ(gm_read_f32(GQ_BINK_X), 320.0f);
    EXPECT_EQ(gm_read_f32(GQ_BINK_SCALE), 0.5f);

    auto make_mesh = [&](uint32_t count) {
        // The mesh keeps its vertex array at 0x24, the count at 0x3C and the stride at 0x48; the
        // hook reads all three to find the x values.
        uint32_t mesh = gm_alloc(0x80, 16), array = gm_alloc(count * 16, 16);
        gm_write_u32(mesh + 0x24, array);
        gm_write_u32(mesh + 0x3C, count);
        gm_write_u32(mesh + 0x48, 16);
        return mesh;
    };
    uint32_t mesh = make_mesh(4), array = gm_read_u32(mesh + 0x24);
    const float xs[4] = {0, 640, 1280, 100};
    for (int i = 0; i < 4; i++) gm_write_f32(array + 16 * i, xs[i]);
    uint32_t big = make_mesh(1025), big_array = gm_read_u32(big + 0x24);
    gm_write_f32(big_array, 0);
    gm_write_u32(GQ_LOADING_MESHES, 2);
    gm_write_u32(GQ_LOADING_MESHES + 4, mesh);
    gm_write_u32(GQ_LOADING_MESHES + 8, big);

    call(GAME_FN_LOADING_DRAW, 0x00400000);
    // Each x moves to (x - 640) / 2 + 640, so 100 becomes 370 and 640 stays put. Squeezing again
    // on the second draw would turn the first 320 into 480, so the plug-in has to remember what it
    // wrote.
    const float squeezed[4] = {320, 640, 960, 370};
    for (int i = 0; i < 4; i++) EXPECT_EQ(gm_read_f32(array + 16 * i), squeezed[i]);
    EXPECT_EQ(gm_read_f32(big_array), 0.0f);  // 1025 vertices: untouched
    call(GAME_FN_LOADING_DRAW, 0x00400000);   // drawn again: squeezed once
    for (int i = 0; i < 4; i++) EXPECT_EQ(gm_read_f32(array + 16 * i), squeezed[i]);
    // Only this vertex differs from what the plug-in last wrote, so it alone counts as new game
    // data and goes from 1280 to 960.
    gm_write_f32(array, 1280);  // the game rewrites a vertex
    call(GAME_FN_LOADING_DRAW, 0x00400000);
    EXPECT_EQ(gm_read_f32(array), 960.0f);
    EXPECT_EQ(gm_read_f32(array + 16), 640.0f);
    call(GAME_FN_DRAW_ARRAY, GAME_SITE_MESH);  // outside the loading draw: untouched
    EXPECT_EQ(gm_read_f32(array), 960.0f);

    // The wheel gets its game x back before it rotates; the next draw squeezes afresh.
    uint32_t node = gm_alloc(0x40, 16);
    // The wheel node describes the same vertices as the mesh: address at 36, count at 40, stride
    // at 44. That shared address is what links the spin to the tracked mesh.
    gm_write_u32(node + 36, array);
    gm_write_u32(node + 40, 4);
    gm_write_u32(node + 44, 16);
    gm_write_u32(GAME_WORD_WHEEL_LIST, node);
    call(GAME_FN_WHEEL_SPIN, GAME_SITE_WHEEL);
    EXPECT_EQ(gm_read_f32(array), 1281.0f);  // game x 1280, rotated by the stand-in
    EXPECT_EQ(gm_read_f32(array + 16 * 3), 101.0f);
    call(GAME_FN_LOADING_DRAW, 0x00400000);
    EXPECT_EQ(gm_read_f32(array + 16 * 3), (101.0f - 640) / 2 + 640);

    // k back to 1: the tracked mesh is restored on its next draw.
    host_set_window(1280, 720);
    call(GAME_FN_LOADING_DRAW, 0x00400000);
    EXPECT_EQ(gm_read_f32(array + 16 * 3), 101.0f);
    EXPECT_EQ(gm_read_f32(array), 1281.0f);
}
