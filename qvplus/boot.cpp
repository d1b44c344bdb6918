// boot.cpp - the boot sequence: a press cuts the logo movies and the intro;
// straight_to_menu leaves the logos out, cuts the intro once the file cache is
// complete, shortens the splash and passes the PRESS START wait.
#include "qvplus.h"
#include "platform/plat_input.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Steers the boot movies through handlers that run around the game's own functions and share their
// state in qv.intro. Starting a movie records which one is playing or suppresses it; the playback
// query then decides whether to cut it. The start and splash handlers also arm a wait, which the
// wait handler shortens once. intro_setup has to succeed first, because reading string parameters
// needs its guest scratch memory. Once the boot sequence is marked done, the handlers leave the
// game's behaviour alone.
static uint64_t (*boot_clock)() = plat_tick_ms;
// Replaces the time source behind boot_now_ms; null restores plat_tick_ms.
void boot_set_clock(uint64_t (*now_ms)()) { boot_clock = now_ms ? now_ms : plat_tick_ms; }
uint64_t boot_now_ms() { return boot_clock(); }

// Indexed by in.movie in h_movie_query, so the order must follow the MOVIE_ values.
static const char* const movie_names[] = {"-", "zelk", "ry_logo", "MainMenu", "intro", "other"};

bool intro_setup() {
    if (!qv.cfg.straight_to_menu && qv.host->size < 344) return false;
    uint32_t a = PS3MOD_HAS(qv.host, guest_alloc) ? qv.host->guest_alloc(qv.host, 16, 16) : 0;
    if (!a) {
        qv_log(1, "intro: no guest scratch memory (plugin ABI 1.2 guest_alloc): off");
        return false;
    }
    qv.intro.scratch = a;
    qv_log(2, "intro: %s",
           qv.cfg.straight_to_menu
               ? "straight_to_menu = on: straight to the main menu (the first boot still builds its data cache)"
               : "the boot movies play; any button or key skips the one that is playing (straight_to_menu = off)");
    return true;
}

// The string parameter of key in params, at most limit characters; "" when not found.
static std::string string_param(ps3mod_ctx* ctx, uint32_t params, uint32_t key, size_t limit) {
    uint32_t s = qv.intro.scratch;
    // The game writes the string's address into this word. Clearing it first means a call that
    // stores nothing gives an empty string, not the address left by an earlier lookup.
    wr32(s, 0);
    const uint64_t a[4] = {params, key, s, 0};
    uint64_t r3 = 0;
    std::string out;
    ps3mod_ctx scratch_ctx = *ctx;  // the hooked call's registers stay as they came
    if (!game_call(&scratch_ctx, GAME_FN_PARAM_STRING, 4, a, &r3) || !(uint32_t)r3) return out;
    uint32_t p = rd32(s);
    for (size_t i = 0; p && i < limit; i++) {
        char c = (char)qv.host->read_u8(p + (uint32_t)i);
        if (!c) break;
        out += c;
    }
    return out;
}

// A failed call counts as not complete, so the intro keeps playing. The call runs on a copy of the
// context, which keeps the hooked function's registers intact.
static bool cache_complete(ps3mod_ctx* ctx) {
    uint64_t r3 = 0;
    ps3mod_ctx scratch_ctx = *ctx;
    return game_call(&scratch_ctx, GAME_FN_CACHE_COMPLETE, 0, nullptr, &r3) && (uint32_t)r3 != 0;
}

// QVPLUS_TEST_INTRO_PRESS: t seconds since the first check with value <= t < value + 0.3.
static bool test_press(double t) {
    std::string v;
    // The value is a comma-separated list of seconds: "2.5,10" reports a press from 2.5 up to 2.8
    // and from 10 up to 10.3. Parsing ends at the first entry that is not a number, and a value
    // longer than 95 characters is ignored.
    if (!plat_getenv("QVPLUS_TEST_INTRO_PRESS", &v) || v.empty() || v.size() > 95) return false;
    const char* p = v.c_str();
    while (*p) {
        char* end = nullptr;
        double at = strtod(p, &end);
        if (end == p) break;
        if (at <= t && t < at + 0.3) return true;
        p = end;
        while (*p && *p != ',') p++;
        if (*p == ',') p++;
    }
    return false;
}

// Reports the current state, not a change; h_movie_query finds the moment of pressing. The first
// call also fixes time zero for the test presses.
bool intro_press_check() {
    uint64_t now = boot_now_ms();
    if (!qv.intro.first_checked) {
        qv.intro.first_checked = true;
        qv.intro.first_check = now;
    }
    for (int i = 0; i < 4; i++)
        if (plat_pad_pressed(i)) return true;
    if (plat_keys_pressed()) return true;
    return test_press((double)(now - qv.intro.first_check) / 1000.0);
}

// Answers in place of the game's start function: r3, the return register, becomes 1 and nothing is
// started. Callers must return at once, without reaching call_through.
static void not_played(ps3mod_ctx* ctx, const std::string& name, const char* why) {
    if (why) qv_log(2, "intro: movie \"%s\" not played (%s)", name.c_str(), why);
    else qv_log(2, "intro: movie \"%s\" not played", name.c_str());
    qv.intro.movie = MOVIE_NONE;
    set_reg(ctx, 3, 1);
}

void h_movie_start(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    intro_state& in = qv.intro;
    if (!in.boot_active) {
        qv.host->call_through(ctx, hv);
        return;
    }
    uint32_t params = reg32(ctx, 3);
    std::string name = params ? string_param(ctx, params, GAME_KEY_MOVIE_NAME, 63) : "";
    bool stm = qv.cfg.straight_to_menu != 0;
    if (str_ieq(name.c_str(), "zelk") || str_ieq(name.c_str(), "ry_logo")) {
        if (stm) return not_played(ctx, name, nullptr);
        in.movie = str_ieq(name.c_str(), "zelk") ? MOVIE_ZELK : MOVIE_RY_LOGO;
    } else if (str_ieq(name.c_str(), "MainMenu")) {
        // Armed here and used up by the next h_boot_wait, which then sets that wait to 0.
        if (stm) in.armed = WAIT_PRESS_START;
        in.movie = MOVIE_MAIN_MENU;
    } else if (str_ieq(name.c_str(), "intro")) {
        bool done = cache_complete(ctx);
        if (first_launch_begin(done) == 1) {
            // Set even when the intro is not played, because h_movie_query ends the boot sequence
            // only after the intro has had its turn.
            in.intro_seen = true;
            return not_played(ctx, name,
                              done ? "file cache complete" : "the file cache is being built: first launch screen");
        }
        in.intro_seen = true;
        if (stm) {
            if (cache_complete(ctx)) return not_played(ctx, name, nullptr);
            qv_log(2, "intro: the file cache is still being built: the intro plays until it is done");
        }
        in.movie = MOVIE_INTRO;
    } else {
        in.movie = MOVIE_OTHER;
    }
    qv.host->call_through(ctx, hv);
}

void h_movie_query(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    intro_state& in = qv.intro;
    if (!in.boot_active) {
        qv.host->call_through(ctx, hv);
        return;
    }
    // The call below puts its result in r3, so the original arguments are saved for the stop call.
    uint64_t r3 = ctx->gpr[3], r4 = ctx->gpr[4];
    qv.host->call_through(ctx, hv);
    // Zero means nothing is playing. Between the logos this leaves the boot sequence active; after
    // the intro's turn it ends it.
    if (reg32(ctx, 3) == 0) {
        if (in.intro_seen) {
            in.boot_active = false;
            qv_log(3, "intro: boot sequence done");
        }
        return;
    }
    const char* reason = nullptr;
    if (qv.cfg.straight_to_menu) {
        if (in.movie == MOVIE_INTRO && cache_complete(ctx)) reason = "file cache done";
    } else if (in.movie == MOVIE_ZELK || in.movie == MOVIE_RY_LOGO || in.movie == MOVIE_INTRO) {
        // Only a change from released to pressed counts, so a button held since one logo does not
        // cut the next as well.
        bool now = intro_press_check(), edge = now && !in.pressed_before;
        in.pressed_before = now;
        if (edge) {
            // The ignored press is used up: holding the button until the cache is done does not
            // cut the intro, a new press does. The message is logged for the first one only.
            if (in.movie == MOVIE_INTRO && !cache_complete(ctx)) {
                if (in.ignored++ == 0)
                    qv_log(2, "intro: press ignored -- the game is still building its file cache behind the intro (as "
                              "in the stock game, it can be skipped once that is done)");
            } else {
                reason = "button / key press";
            }
        }
    }
    if (!reason) return;
    const uint64_t a[2] = {(uint32_t)r3, (uint32_t)r4};
    ps3mod_ctx scratch_ctx = *ctx;
    game_call(&scratch_ctx, GAME_FN_MOVIE_STOP, 2, a, nullptr);
    qv_log(2, "intro: movie %s cut (%s)", movie_names[in.movie], reason);
    in.movie = MOVIE_NONE;
    // Reports the movie as finished in this same query, overriding the result the game gave before
    // the stop.
    set_reg(ctx, 3, 0);
}

void h_boot_splash(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    if (qv.intro.boot_active && qv.cfg.straight_to_menu) {
        uint32_t params = reg32(ctx, 3);
        // Armed before the original runs, so a wait made from inside it is already covered.
        if (str_ieq(string_param(ctx, params, 0, 31).c_str(), "loadscrn")) qv.intro.armed = WAIT_SPLASH;
    }
    qv.host->call_through(ctx, hv);
}

void h_boot_wait(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    // The output address and the armed state are read before the original runs, since it may
    // change registers.
    uint32_t out = reg32(ctx, 5);
    int32_t armed = qv.intro.armed;
    qv.host->call_through(ctx, hv);
    if (armed == WAIT_NONE || !qv.intro.boot_active) return;
    // Disarmed after one wait, so later waits keep the game's own times.
    qv.intro.armed = WAIT_NONE;
    // Written after the original so that this value stands: 1 second for the splash, 0 for PRESS
    // START. A null address skips the write, but the arming is still used up.
    if (out) wrf(out, armed == WAIT_SPLASH ? 1.0f : 0.0f);
    qv_log(2, "intro: %s", armed == WAIT_SPLASH ? "boot splash shown for 1 s" : "PRESS START screen passed");
}
