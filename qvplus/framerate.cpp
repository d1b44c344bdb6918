// framerate.cpp - frame rate and pacing: the engine's render lock, the host's
// frame pacing, the menu and cutscene locks, frame-time lerps and the game's
// display-rate constant.
#include "qvplus.h"

#include <cmath>
#include <cstdio>

// Turns the fps settings into one pacing request to the host and a few render lock values, which
// hooks then put into the running game. pacing_setup has to run before the hooks fire, because it
// fills the qv.fr fields they and display_rate_keeper read. Hooks that change a result call
// through first, while h_engine_lock changes an argument and so acts before the call. The lock
// hooks also check the caller's return address, so other callers of the same function keep their
// values.
enum : uint32_t {
    KEY_RENDER_LOCK = 0x7C22B645,  // render_lock_framerate
};

// buf is used only for a plain number. The log line prints two rates at once, so each needs a
// buffer of its own.
static const char* rate_text(double r, char* buf, size_t size) {
    if (r == PS3MOD_RATE_MONITOR) return "the monitor's vblank";
    if (r == PS3MOD_RATE_UNCAPPED) return "on present (uncapped)";
    if (r == PS3MOD_RATE_VBLANK) return "with each vblank";
    if (r == PS3MOD_RATE_DEFAULT) return "port default";
    snprintf(buf, size, "%.3f Hz", r);
    return buf;
}

static void display_rate_keeper(const ps3mod_event*) {
    int target = qv.fr.display_rate_target;
    // Zero means "follow the display", as in monitor mode, so the rate is read on each frame event
    // and a changed refresh rate is picked up.
    if (target <= 0) {
        if (!qv.host->display_info) return;
        ps3mod_display_info di{};
        di.size = sizeof di;
        // A reported size under 60 means the host did not fill in refresh_hz. The negated
        // comparison also rejects a NaN.
        if (qv.host->display_info(&di) != 0 || di.size < 60 || !(di.refresh_hz >= 20.0f)) return;
        target = (int)lround(di.refresh_hz);
    }
    uint32_t cur = rd32(GAME_WORD_DISPLAY_RATE);
    // Zero is left alone as not yet set. Otherwise a value the game stores again later is
    // corrected at the next frame event.
    if (cur == (uint32_t)target || cur == 0) return;
    wr32(GAME_WORD_DISPLAY_RATE, (uint32_t)target);
    qv_log(2, "display-rate constant 0x%08X: %u -> %d (vblank-based timers follow the %d Hz vblank)",
           GAME_WORD_DISPLAY_RATE, cur, target, target);
}

int pacing_setup() {
    qvplus_config& c = qv.cfg;
    ps3mod_host* h = qv.host;
    bool slot = PS3MOD_HAS(h, set_pacing);
    ps3mod_pacing p{};
    p.size = sizeof p;
    p.vsync = c.vsync;
    p.latency = c.frame_latency;
    qv.fr.menus_lock = 1;
    qv.fr.display_rate_target = 0;
    bool vblank = c.fps_method == FPS_METHOD_VBLANK;
    bool keeper = false;
    switch (c.fps_mode) {
    // -1 tells h_engine_lock to leave the engine's own value in place.
    case FPS_STOCK: qv.fr.render_lock = -1; break;
    case FPS_60:
        qv.fr.render_lock = 1;
        p.vblank_rate = 60.0;
        break;
    case FPS_HZ:
    case FPS_MONITOR:
        if (vblank) {
            // Here the guest vblank itself runs at the target, with a flip on each one: at 120 Hz
            // both are 120. Timers that count vblanks would run fast, which is why the keeper is
            // needed.
            qv.fr.render_lock = 1;
            p.vblank_rate = c.fps_mode == FPS_HZ ? c.fps_hz : PS3MOD_RATE_MONITOR;
            p.flip_rate = PS3MOD_RATE_VBLANK;
            qv.fr.display_rate_target = c.fps_mode == FPS_HZ ? (int)lround(c.fps_hz) : 0;
            keeper = true;
        } else {
            // Here the vblank stays at 60, so timers keep their speed; the render lock is lifted
            // and only the flips are paced.
            qv.fr.render_lock = 0;
            qv.fr.menus_lock = 0;
            p.vblank_rate = 60.0;
            p.flip_rate = c.fps_mode == FPS_HZ ? c.fps_hz : PS3MOD_RATE_MONITOR;
        }
        break;
    case FPS_UNLOCKED:
        qv.fr.render_lock = 0;
        qv.fr.menus_lock = 0;
        p.vblank_rate = 60.0;
        p.flip_rate = PS3MOD_RATE_UNCAPPED;
        break;
    }
    bool want = c.fps_mode != FPS_STOCK;
    char fps[48];
    if (!slot) {
        // Without the slot only the render lock can be changed. The warning comes before fps_mode
        // is overwritten so that it names the requested mode.
        if (c.fps_mode == FPS_HZ || c.fps_mode == FPS_MONITOR) {
            qv_log(1,
                   "fps = %s needs a port with frame pacing (plugin ABI 1.1); this exe has %u.%u: using unlocked "
                   "(render lock 0)",
                   fps_text(fps, sizeof fps), PS3MOD_ABI_MAJOR(h->abi_version), PS3MOD_ABI_MINOR(h->abi_version));
            c.fps_mode = FPS_UNLOCKED;
            qv.fr.render_lock = 0;
            qv.fr.menus_lock = 0;
            qv.fr.display_rate_target = 0;
        }
        if (c.vsync != -1 || c.frame_latency != 0)
            qv_log(3, "vsync / frame_latency need a port with frame pacing (plugin ABI 1.1): ignored");
        return 0;
    }
    // Stock settings make no call at all, which leaves the port's pacing untouched.
    if (!want && c.vsync == -1 && c.frame_latency == 0) return 0;
    int32_t rc = h->set_pacing(h, &p);
    if (rc != 0) {
        qv_log(1, "set_pacing failed (%d): the port keeps its default clock", rc);
        return 0;
    }
    qv.pacing_applied = true;
    char a[32], b[32];
    const char* vs = c.vsync < 0 ? "port default" : c.vsync ? "on" : "off (tearing allowed)";
    qv_log(2, "frame pacing: fps=%s -> render lock %d, guest vblank %s, flips %s, vsync %s, frame latency %d",
           fps_text(fps, sizeof fps), qv.fr.render_lock, rate_text(p.vblank_rate, a, sizeof a),
           rate_text(p.flip_rate, b, sizeof b), vs, c.frame_latency);
    // Subscribed only after the host took the request, since the constant should change only along
    // with the vblank rate.
    if (keeper && h->event_subscribe(h, PS3MOD_EVENT_FRAME, display_rate_keeper, 0) != 0)
        qv_log(1, "present event unavailable: display-rate constant not adjusted (vblank timers run fast)");
    return 0;
}

// Engine init stores render_lock_framerate; give it the render lock.
void h_engine_lock(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    if (lr == GAME_SITE_ENGINE_INIT && reg32(ctx, 4) == KEY_RENDER_LOCK && qv.fr.render_lock != -1) {
        int32_t old = (int32_t)reg32(ctx, 5);
        // r4 holds the key and r5 the value, so r5 has to be replaced before call_through stores
        // it.
        set_reg(ctx, 5, qv.fr.render_lock);
        if (hit_first(HIT_ENGINE_LOCK)) {
            char fps[48];
            qv_log(2, "engine init: render_lock_framerate %d -> %d (fps = %s)", old, qv.fr.render_lock,
                   fps_text(fps, sizeof fps));
        }
    }
    qv.host->call_through(ctx, hv);
}

// After the frame update, the 1/60 lerp steps follow the frame time.
void h_lerp_steps(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    qv.host->call_through(ctx, hv);
    float t = rdf(GAME_WORD_FRAME_TIME);
    const float lo = 1.0f / 480.0f, hi = 1.0f / 15.0f;
    // Written as a negation so that a NaN also ends up at the lower limit. The limits match 480
    // and 15 frames per second, which keeps a stall from causing a huge step.
    if (!(t >= lo)) t = lo;
    if (t > hi) t = hi;
    // At 120 frames per second the step becomes 0.00833 instead of 0.01667, half as far on twice
    // as many frames.
    wrf(GAME_WORD_LERP_STEP_A, t);
    wrf(GAME_WORD_LERP_STEP_B, t);
    if (hit_first(HIT_LERP_STEPS))
        qv_log(2, "frame-rate independent lerps: 1/60 step constants now follow the game's frame time (%.5f s)", t);
}

void h_menus60(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    qv.host->call_through(ctx, hv);
    // Only a lock of 2 from the menu call site is replaced. The new value is 1 in the vblank-paced
    // modes and 0 where flips are paced or uncapped.
    if (lr != GAME_SITE_MENUS || (int32_t)reg32(ctx, 3) != 2) return;
    set_reg(ctx, 3, qv.fr.menus_lock);
    if (hit_first(HIT_MENUS60))
        qv_log(hit_level(), "60 FPS Menus: render lock 2 -> %d (first clamp)", qv.fr.menus_lock);
}

void h_cutscenes60(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    qv.host->call_through(ctx, hv);
    if (lr != GAME_SITE_CUTSCENES || (int32_t)reg32(ctx, 3) != 2) return;
    // Always 0 here, unlike the menus, whatever the fps mode.
    set_reg(ctx, 3, 0);
    if (hit_first(HIT_CUTSCENES60)) qv_log(hit_level(), "60 FPS Cutscenes: game lock 2 -> 0 (first clamp)");
}
