// game_session.cpp - the session module: loads the compiled session scripts, plays the
// scenario, moves the local skater, and runs the frame's render path through the display
// stand-ins; the CFunctions the session scripts call reach the game's functions.
#include "game_session.h"
#include "game_cas.h"
#include "game_modapi.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "game_qb.h"
#include "game_qvplus.h"
#include "host.h"
#include "ll_json.h"
#include "qb.h"
#include "scenario_read.h"

// The compiled session scripts as bytes built into the program; session_frame loads them once
// under the key of "session". The scripts the act_ functions spawn reach back into this code
// through the CFunctions in k_cfuncs.
extern const unsigned char gs_session_image[];
extern const size_t gs_session_image_size;

namespace {

enum : uint32_t { KEY_RENDER_LOCK = 0x7C22B645 };  // render_lock_framerate

// Post effects: IsActive entry (0: none), clone entry (0: none).
const struct {
    const char* name;
    // A zero has a different meaning in each column: effects() takes an effect without an
    // is_active entry as active, and one without a clone entry is asked but never cloned.
    // Bright_Sat and Fog are therefore cloned on each frame in a level.
    uint32_t is_active, clone;
} k_effects[] = {
    {"DOF", GAME_FN_DOF_ACTIVE, 0},
    {"poisson_dof", GAME_FN_POISSON_DOF_ACTIVE, 0},
    {"Blur", GAME_FN_BLUR_ACTIVE, GAME_FN_BLUR_CLONE},
    {"bloom", GAME_FN_BLOOM_ACTIVE, GAME_FN_BLOOM_CLONE},
    {"Noise", GAME_FN_NOISE_ACTIVE, 0},
    {"Bright_Sat", 0, GAME_FN_BRIGHT_SAT_CLONE},
    {"Fog", 0, GAME_FN_FOG_CLONE},
};
constexpr int k_effect_count = sizeof k_effects / sizeof k_effects[0];

// Indexed by the state number in session::state and pasted into event names such as
// SkaterEnterRail, so the order must match both the GS_STATE codes and k_codes in cf_skater_state.
const char* const k_state_names[] = {"Ground", "Air", "Wall", "Lip", "Rail", "Manual"};
// Manual exists only in this module's own state; cf_skater_state writes the ground code into the
// game's state word for it.
enum { ST_MANUAL = 5 };

constexpr int k_hud_w = 1280, k_hud_h = 720;
constexpr double k_half_fov = 36.0 * 3.14159265358979323846 / 180.0;  // half the 16:9 horizontal field of view
// Number of 4-byte slots behind the 0x34-byte head of the render table. make_objects fills up to
// slot 2294, so a smaller value must stay above that.
constexpr uint32_t k_slots = 3475;

// Everything the simulated game remembers between frames. One instance lives from
// game_session_install to session_stop; the 32-bit members named as objects are guest addresses,
// not host pointers.
struct session {
    session_scenario sc;
    game_session_options opt;
    // Index into sc.actions, which is in frame order; play_scenario advances it and act_loop moves
    // it back.
    size_t next = 0;       // next action
    bool jumped = false;   // a loop moved next: the rest waits for the next frame
    int64_t offset = 0;    // scenario frame = host frame - offset
    bool loaded = false;   // session image loaded
    uint32_t manager = 0;  // skater manager (in QB_SKATER_ARG_WORD while in a level)
    game_qb_skater sk{};
    // game state the stand-ins keep
    bool in_level = false, front_end = false, splash = false, loading = false, cutscene = false, paused = false;
    uint32_t movie_slots = 0, level = 0;
    uint32_t camera = 0;  // the skater camera component
    uint32_t glyphs = 0;  // where the font's glyph table is loaded
    int state = GS_STATE_GROUND;
    // Host frame at which the trick text disappears; hud() draws the text box while the frame
    // count is below it.
    uint64_t trick_shown_until = 0;
    // The skater's circle: its centre in metres, the angle on it in radians and the seconds since
    // the jump began. skater_step works out the position from these, so a move has to change the
    // centre as well as the position.
    float centre[3] = {0, 0, 0}, angle = 0, air_t = 0;
    bool hold = false;        // the skater stays where it was last put (skater hold)
    int32_t engine_lock = 1;  // render_lock_framerate as the engine's initialisation set it
    struct press {
        uint64_t until;  // host frame of the release
        std::string button;
    };
    std::vector<press> presses;  // buttons held by press lines
    // guest objects
    uint32_t viewport = 0, pip = 0, scene = 0, table = 0, effect_src[k_effect_count] = {}, comp = 0, event_manager = 0,
             hud_sprite = 0, hud_bar = 0, hud_text = 0, mesh_bg = 0, mesh_wheel = 0, wheel_node = 0;
    // Filled slots of bucket 0. Zero makes render_lists fill the bucket at once instead of waiting
    // for the next multiple of 60 frames.
    uint32_t in_view = 0;
    game_session_stats stats{};
    ps3mod_ctx ctx{};
};

// Set before the CFunctions and bodies below are registered, because they use it without testing
// it.
session* g = nullptr;

void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer, so a message is cut at 511 characters.
void log_info(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s": a percent sign in a trick name or path must not be read
    // as a format a second time.
    host_logf(PS3MOD_LOG_INFO, "%s", buf);
}

// There is one shared context, and each call starts it afresh. Results in its registers have to be
// copied out before the next fresh_ctx() or call(), as draw_world does with the aspect.
ps3mod_ctx* fresh_ctx() {
    host_ctx_init(&g->ctx);
    return &g->ctx;
}

// Calls a guest entry with up to six integer arguments in r3 to r8. The return address ra tells
// the callee, and whatever hooks it, which place in the game the call stands for, so each use
// passes its own constant.
uint64_t call(uint32_t entry, uint32_t ra, uint32_t r3 = 0, uint32_t r4 = 0, uint32_t r5 = 0, uint32_t r6 = 0,
              uint32_t r7 = 0, uint32_t r8 = 0) {
    ps3mod_ctx* c = fresh_ctx();
    const uint32_t a[6] = {r3, r4, r5, r6, r7, r8};
    for (int i = 0; i < 6; i++) c->gpr[3 + i] = a[i];
    return host_call(c, entry, ra);
}

// Guest memory aligned to 16 bytes and cleared here, so fields that make_objects does not write
// read as zero. Returns 0 when the heap has no room.
uint32_t block(uint32_t size) {
    uint32_t a = gm_alloc(size, 16);
    if (a) {
        std::vector<uint8_t> z(size, 0);
        gm_write_bytes(a, z.data(), size);
    }
    return a;
}

// ---- parameters of CFunction calls ------------------------------------------------

uint32_t p_name(const game_qb_cfunc_call* c, const char* name) {
    uint32_t type = 0, value = 0;
    // A member of another type counts as missing: both give 0.
    return game_qb_member(c->params, qb_key(name), &type, &value) && type == QB_TYPE_NAME ? value : 0;
}
int32_t p_int(const game_qb_cfunc_call* c, const char* name, int32_t def) {
    int32_t v = def;
    return game_qb_member_int(c->params, qb_key(name), &v) ? v : def;
}
// Accepts a string or a name, so a script may pass either; a name is turned back into text by its
// key. A missing member and one of another type both give an empty text.
std::string p_text(const game_qb_cfunc_call* c, const char* name) {
    uint32_t type = 0, value = 0;
    if (!game_qb_member(c->params, qb_key(name), &type, &value)) return "";
    return type == QB_TYPE_STRING ? gm_read_string(value, 256) : type == QB_TYPE_NAME ? qb_key_text(value) : "";
}

// ---- events, tricks, combos, gaps, pause ------------------------------------------

void launch_event(uint32_t type, uint32_t source, uint32_t data) {
    call(GAME_FN_EVENT_LAUNCH, GS_RA_EVENT_LAUNCH, g->event_manager, type, 0, source, data, 0);
    g->stats.events++;
}

void launch_named(const char* name) {
    uint32_t k = qb_key(name);
    // The key alone cannot be turned back into text, so the name is registered before the event
    // goes out.
    name_registry_add(k, name, strlen(name));
    launch_event(k, gm_read_u32(g->sk.object + GAME_SKATER_ID), 0);
}

bool cf_launch_event(const game_qb_cfunc_call* c, void*) {
    launch_event(p_name(c, "type"), p_name(c, "source"), 0);
    return true;
}

bool cf_skater_state(const game_qb_cfunc_call* c, void*) {
    static const char* const k_codes[] = {"ground", "air", "wall", "lip", "rail", "manual"};
    uint32_t want = p_name(c, "state");
    int st = -1;
    for (int i = 0; i < 6; i++)
        if (qb_key(k_codes[i]) == want) st = i;
    // An unknown state, the state already held or a missing state component ends here: the script
    // goes on and no event is launched.
    if (st < 0 || st == g->state || !g->sk.state) return true;
    int was = g->state;
    g->state = st;
    // Restarts the jump curve that skater_step computes from this time.
    if (st == GS_STATE_AIR) g->air_t = 0;
    // The state word changes before any event goes out, so a handler that reads it during
    // SkaterExit already sees the new state. Going from air to rail launches SkaterExitAir,
    // SkaterLanded and SkaterEnterRail, in this order.
    gm_write_u32(g->sk.state + GAME_STATE_CODE, st == ST_MANUAL ? (uint32_t)GS_STATE_GROUND : (uint32_t)st);
    char name[40];
    snprintf(name, sizeof name, "SkaterExit%s", k_state_names[was]);
    launch_named(name);
    if (was == GS_STATE_AIR) launch_named("SkaterLanded");
    snprintf(name, sizeof name, "SkaterEnter%s", k_state_names[st]);
    launch_named(name);
    return true;
}

// The trick display component's name (16-bit units, big-endian) and points.
void write_trick(const std::string& name, uint32_t points) {
    uint32_t t = g->sk.trick;
    // At most 50 units are copied and the terminator follows, so the name field takes up to 51
    // units of 16 bits. Each byte of the text becomes one unit.
    size_t n = std::min<size_t>(name.size(), 50);
    for (size_t i = 0; i < n; i++) gm_write_u16(t + GAME_TRICK_NAME + 2 * (uint32_t)i, (uint8_t)name[i]);
    gm_write_u16(t + GAME_TRICK_NAME + 2 * (uint32_t)n, 0);
    gm_write_u32(t + GAME_TRICK_POINTS, points);
}

// Another player's trick: the display runs with a trick component whose owner is not the
// local player; the local combo is left alone.
bool other_trick(const std::string& name, uint32_t points) {
    uint32_t owner = gm_read_u32(g->sk.trick + GAME_COMP_OWNER);
    if (!owner) return false;
    // The saved byte is put back after the display call. Without that, the owner would stay marked
    // as another player and the skater's own later tricks would be shown as someone else's.
    uint8_t local = gm_read_u8(owner + GAME_OBJ_LOCAL);
    write_trick(name, points);
    gm_write_u8(owner + GAME_OBJ_LOCAL, 0);
    call(GAME_FN_TRICK_DISPLAY, GS_RA_TRICK_DISPLAY, g->sk.trick);
    gm_write_u8(owner + GAME_OBJ_LOCAL, local);
    log_info("trick '%s' %u points by another player", name.c_str(), points);
    return true;
}

bool cf_skater_trick(const game_qb_cfunc_call* c, void*) {
    if (!g->sk.trick) return false;
    std::string name = p_text(c, "name");
    uint32_t points = (uint32_t)p_int(c, "points", 0), score = g->sk.score;
    // Branches off before the score is touched, so another player's trick changes neither the pot,
    // the multiplier nor the trick count.
    if (p_int(c, "other", 0)) return other_trick(name, points);
    write_trick(name, points);
    // An empty pot means a new combo. A trick of 500 sets the multiplier to 1 and the pot to 500;
    // a second one of 300 makes them 2 and 800, which pays 1600 when landed. After a trick of 0
    // points the pot is still empty, so the next trick starts at 1 again.
    uint32_t pot = gm_read_u32(score + GAME_SCORE_POT);
    gm_write_f32(score + GAME_SCORE_MULT, pot ? gm_read_f32(score + GAME_SCORE_MULT) + 1.0f : 1.0f);
    gm_write_u32(score + GAME_SCORE_POT, pot + points);
    // The flag is up only while the display function runs, so code called from there can tell that
    // a trick is in progress; it is down again before the script continues.
    gm_write_u8(g->sk.state + GAME_STATE_DOING_TRICK, 1);
    call(GAME_FN_TRICK_DISPLAY, GS_RA_TRICK_DISPLAY, g->sk.trick);
    gm_write_u8(g->sk.state + GAME_STATE_DOING_TRICK, 0);
    // 90 frames, which is 1.5 seconds at 60 frames a second. Another trick within that time moves
    // the end on.
    g->trick_shown_until = host_frames_run() + 90;
    g->stats.tricks++;
    log_info("trick '%s' %u points (combo %u x %.1f)", name.c_str(), points, pot + points,
             gm_read_f32(score + GAME_SCORE_MULT));
    return true;
}

bool cf_skater_combo(const game_qb_cfunc_call* c, void*) {
    bool landed = p_int(c, "landed", 1) != 0;
    // Pot and multiplier are read before the call because combo_end resets both; the log line
    // needs the old values. The total is read afterwards, when the combo has been added.
    uint32_t score = g->sk.score, pot = gm_read_u32(score + GAME_SCORE_POT);
    float mult = gm_read_f32(score + GAME_SCORE_MULT);
    call(landed ? GAME_FN_COMBO_LANDED : GAME_FN_COMBO_BAILED, GS_RA_COMBO, g->sk.trick);
    (landed ? g->stats.combos_landed : g->stats.combos_bailed)++;
    log_info("combo %s: %u x %.1f, total %u", landed ? "landed" : "bailed", pot, mult,
             gm_read_u32(score + GAME_SCORE_TOTAL));
    return true;
}

// Bodies of the score panel's combo ends.
void combo_end(ps3mod_ctx* c, bool landed) {
    // The component comes from the caller's r3 and leads to the score object. A zero at either
    // step returns 0 and changes nothing.
    uint32_t comp = (uint32_t)c->gpr[3], score = comp ? gm_read_u32(comp + GAME_COMP_SCORE) : 0;
    c->gpr[3] = 0;
    if (!score) return;
    uint32_t pot = gm_read_u32(score + GAME_SCORE_POT);
    // Multiplied in double and cut to a whole number: 800 x 2.0 gives 1600. A bail gives 0, which
    // is still recorded as the last combo.
    uint32_t got = landed ? (uint32_t)((double)pot * gm_read_f32(score + GAME_SCORE_MULT)) : 0;
    // Ending an empty combo keeps the previous total and last score; only the reset below takes
    // place.
    if (pot) {
        gm_write_u32(score + GAME_SCORE_TOTAL, gm_read_u32(score + GAME_SCORE_TOTAL) + got);
        gm_write_u32(score + GAME_SCORE_LAST, got);
    }
    gm_write_u32(score + GAME_SCORE_POT, 0);
    gm_write_f32(score + GAME_SCORE_MULT, 1.0f);
    c->gpr[3] = 1;
}
void body_landed(ps3mod_ctx* c, void*) { combo_end(c, true); }
void body_bailed(ps3mod_ctx* c, void*) { combo_end(c, false); }

bool cf_skater_gap(const game_qb_cfunc_call* c, void*) {
    int32_t id = p_int(c, "GapID", 0);
    std::string text = p_text(c, "text");
    // The structure lives only for this call: it is freed right after the gap function returns, so
    // nothing may hold on to its address.
    uint32_t params = game_qb_struct_new();
    if (!params) return false;
    game_qb_struct_add_int(params, qb_key("GapID"), id);
    game_qb_struct_add_string(params, qb_key("text"), text.c_str());
    call(GAME_FN_GAP, GS_RA_GAP, g->sk.trick, params);
    game_qb_struct_free(params);
    g->stats.gaps++;
    log_info("gap %d '%s'", id, text.c_str());
    return true;
}

void body_pause(ps3mod_ctx* c, void*) {
    // Any non-zero argument is stored as 1, so readers of the byte see just 0 or 1.
    gm_write_u8(GAME_WORD_PAUSED, c->gpr[3] ? 1 : 0);
    c->gpr[3] = 1;
}

bool cf_pause(const game_qb_cfunc_call* c, void*) {
    bool on = p_int(c, "on", 1) != 0;
    call(GAME_FN_PAUSE, GS_RA_PAUSE, on ? 1 : 0);
    // The session keeps its own copy of the pause: skater_step stops on it and session_frame picks
    // the render lock by it.
    g->paused = on;
    (on ? g->stats.pauses : g->stats.unpauses)++;
    log_info("%s", on ? "paused" : "unpaused");
    return true;
}

void body_return_one(ps3mod_ctx* c, void*) { c->gpr[3] = 1; }

// ---- boot, front end, levels -------------------------------------------------------

bool cf_engine_init(const game_qb_cfunc_call*, void*) {
    uint32_t s = game_qb_struct_new();
    // The lock goes in through the game's add-integer function, under the engine's own return
    // address, and is read back from the structure. A hook on that call can so change it: if it
    // stores 1 instead of 2, engine_lock becomes 1.
    call(QB_FN_STRUCT_ADD_INT, GAME_SITE_ENGINE_INIT, s, KEY_RENDER_LOCK, 2);
    int32_t lock = 2;  // the stock engine renders every second vblank (30 fps)
    game_qb_member_int(s, KEY_RENDER_LOCK, &lock);
    g->engine_lock = lock;
    game_qb_struct_free(s);
    gm_write_u32(GAME_WORD_DISPLAY_RATE, 60);
    log_info("boot: engine initialised");
    return true;
}

bool cf_movie(const game_qb_cfunc_call* c, void* on) {
    int32_t slot = p_int(c, "slot", 0);
    // Slots are bits of a 32-bit mask, so a number outside 0 to 31 has no bit to set and the call
    // fails.
    if (slot < 0 || slot > 31) return false;
    if (on) g->movie_slots |= 1u << slot;
    else g->movie_slots &= ~(1u << slot);
    gm_write_u32(GQ_MOVIE_SLOTS, g->movie_slots);
    if (on) log_info("movie playing (slot %d)", slot);
    return true;
}

bool cf_flag(const game_qb_cfunc_call* c, void* which) {
    bool on = p_int(c, "on", 1) != 0;
    // The number comes from the function's row in k_cfuncs: 0 splash, 1 front end, 2 loading
    // screen, 3 cutscene.
    intptr_t w = (intptr_t)which;
    if (w == 0) g->splash = on;
    if (w == 1) {
        g->front_end = on;
        gm_write_u32(GQ_IN_FRONT_END, on);
        if (on) {  // CONTROL SETUP applies the invert choices the camera holds
            log_info("front end");
            for (uint32_t fn : {GAME_FN_SET_INVERT_X, GAME_FN_SET_INVERT_Y}) {
                ps3mod_ctx* cc = fresh_ctx();
                cc->gpr[3] = g->camera;
                // The value handed over is the byte the camera already holds, read separately for
                // each axis, so the call by itself does not change the choice.
                cc->gpr[4] = gm_read_u8(
                    g->camera + (fn == GAME_FN_SET_INVERT_X ? GAME_OFF_CAMERA_INVERT_X : GAME_OFF_CAMERA_INVERT_Y));
                host_call(cc, fn, GS_RA_CONTROL_SETUP);
            }
        }
    }
    if (w == 2) {
        g->loading = on;
        if (on) {  // the wheel starts where its mesh was built
            uint32_t a = gm_read_u32(g->mesh_wheel + 0x24);
            // Vertices 1 and 3 are the right edge, 0 and 2 the left one. Only x is put back, and
            // the two numbers must match those given to mesh() for the wheel in make_objects.
            for (uint32_t i = 0; i < 4; i++) gm_write_f32(a + 16 * i, (i & 1) ? 1230.0f : 1170.0f);
        }
        log_info("loading screen %s", on ? "on" : "off");
    }
    if (w == 3) {
        g->cutscene = on;
        // The game lock reads 2 during a cutscene and 1 otherwise; session_frame has it read
        // through the game's function on each frame.
        gm_write_u32(GQ_GAME_LOCK, on ? 2 : 1);
        gm_write_u32(GQ_CUTSCENE, on ? qb_key("Cutscene") : 0);
    }
    return true;
}

// Keeps the guest word and in_level in step. Outside a level the word is 0, which is how guest
// code sees that there is no skater.
void set_level_word(bool in) {
    gm_write_u32(QB_SKATER_ARG_WORD, in ? g->manager : 0);
    g->in_level = in;
}

// The object set-up of a level: each object's suspend, shadow and atmosphere look-ups.
void level_objects() {
    // The three objects share one component block, so after the loop it holds the last object's
    // values. render_lists relies on that when it reads the distance at +60.
    uint32_t comp = g->comp, p = comp + 60, key = qb_key("lod_dist3");
    for (int obj = 0; obj < 3; obj++) {
        gm_write_f32(p - 8, 10.0f + 5 * obj);
        gm_write_f32(p - 4, 20.0f + 5 * obj);
        ps3mod_ctx* c = fresh_ctx();
        c->gpr[31] = comp;
        c->gpr[3] = comp;
        c->gpr[4] = key;
        c->gpr[5] = p;
        host_call(c, GAME_FN_PARAM_LOOKUP, GAME_SITE_LOD_DIST);
        // the last object's node has no SuspendDistance of its own: the default applies
        uint32_t n = gm_read_u32(GQ_PARAMS);
        // One pair fewer hides SuspendDistance, since it is the last of the four pairs
        // make_objects writes: with a count of 3 the look-up fails and the default function runs.
        // The pair must stay last, and the count is restored right after.
        if (obj == 2) gm_write_u32(GQ_PARAMS, n - 1);
        c = fresh_ctx();
        c->gpr[31] = comp;
        c->gpr[4] = qb_key("SuspendDistance");
        c->gpr[5] = comp + 0x1C;
        if (!host_call(c, GAME_FN_PARAM_LOOKUP, GAME_SITE_SUSPEND_A))
            host_call(fresh_ctx(), GAME_FN_SUSPEND_DEFAULT, GAME_SITE_SUSPEND_DEF_A);
        gm_write_u32(GQ_PARAMS, n);
        c = fresh_ctx();
        c->gpr[31] = comp;
        host_call(c, GAME_FN_FLAG_LOOKUP, GAME_SITE_NOLOD);
        gm_write_f32(comp + 68, 40.0f);
        c = fresh_ctx();
        c->gpr[30] = comp;
        c->gpr[4] = qb_key("shadow_lod");
        c->gpr[5] = comp + 72;
        host_call(c, GAME_FN_PARAM_LOOKUP, GAME_SITE_SHADOW);
    }
    ps3mod_ctx* c = fresh_ctx();
    c->gpr[4] = qb_key("atmosphere_strength");
    c->gpr[5] = comp + 80;
    host_call(c, GAME_FN_PARAM_LOOKUP, GAME_SITE_ATMOS);
}

bool cf_enter_level(const game_qb_cfunc_call* c, void*) {
    g->level = p_name(c, "level");
    // The level word is set first, so the object look-ups and the camera set-up below already run
    // with the skater in the level.
    set_level_word(true);
    const float start[3] = {0, 0, 0};
    // With the centre at the origin and angle 0 the line starts at (0, 0, 20), one radius from the
    // centre. The state is set to ground directly, without any exit or enter events.
    memcpy(g->centre, start, sizeof start);
    g->angle = 0;
    g->state = GS_STATE_GROUND;
    if (g->sk.state) gm_write_u32(g->sk.state + GAME_STATE_CODE, GS_STATE_GROUND);
    level_objects();
    ps3mod_ctx* cam = fresh_ctx();
    cam->gpr[3] = g->camera;
    host_call(cam, GAME_FN_CAMERA_SETUP, GS_RA_CAMERA_SETUP);
    // the level's font load puts the glyph table elsewhere; the old copy is gone
    uint8_t zero[GQ_GLYPH_TABLE_BYTES] = {};
    if (g->glyphs) gm_write_bytes(g->glyphs, zero, sizeof zero);
    g->glyphs = game_qvplus_plant_glyphs(0);
    g->stats.levels++;
    log_info("level %s loaded; the skater is in it", qb_key_text(g->level).c_str());
    return true;
}

bool cf_leave_level(const game_qb_cfunc_call*, void*) {
    // Kills one instance per turn until the look-up finds none, since the script may be running
    // more than once. This happens while the level word is still set.
    for (uint32_t inst; (inst = game_qb_find_instance(qb_key("skater_play")));) game_qb_kill(inst);
    // Leaving without being in a level skips only this line; the scripts, the glyph table and the
    // level word are handled the same way.
    if (g->in_level) log_info("level %s left", qb_key_text(g->level).c_str());
    if (g->glyphs) game_qvplus_plant_glyphs(g->glyphs);  // the font reloaded in place
    set_level_word(false);
    return true;
}

bool cf_zone(const game_qb_cfunc_call* c, void* load) {
    if (load) log_info("zone %s loaded", qb_key_text(p_name(c, "pak_name")).c_str());
    return true;
}

// The script-visible name, its function and a number handed to the function as its user pointer.
// Functions that serve several names use the number to tell them apart: 1 or 0 for on or off, or
// the flag's index for cf_flag.
const struct {
    const char* name;
    game_qb_cfunc_fn fn;
    intptr_t user;
} k_cfuncs[] = {
    {"EngineInit", cf_engine_init, 0},
    {"MoviePlay", cf_movie, 1},
    {"MovieStop", cf_movie, 0},
    {"SplashScreen", cf_flag, 0},
    {"SetFrontEnd", cf_flag, 1},
    {"LoadingScreen", cf_flag, 2},
    {"Cutscene", cf_flag, 3},
    {"EnterLevel", cf_enter_level, 0},
    {"LeaveLevel", cf_leave_level, 0},
    {"ZoneLoad", cf_zone, 1},
    {"ZoneUnload", cf_zone, 0},
    {"SkaterState", cf_skater_state, 0},
    {"SkaterTrick", cf_skater_trick, 0},
    {"SkaterCombo", cf_skater_combo, 0},
    {"SkaterGap", cf_skater_gap, 0},
    {"PauseGame", cf_pause, 0},
    {"LaunchEvent", cf_launch_event, 0},
};

// ---- the skater ---------------------------------------------------------------------

// Round the level's line: 8 m/s on a circle of 20 m, jumps in the air, a rail at 1 m.
void skater_step(float dt) {
    // While paused nothing is written, so the guest object keeps its last position and velocity.
    if (!g->in_level || g->paused || !g->sk.object) return;
    if (g->hold) {
        // Only the velocity is cleared. The position is left alone, so whatever a script or
        // plug-in writes there stays.
        for (int i = 0; i < 3; i++) gm_write_f32(g->sk.object + GAME_SKATER_VEL + 4 * i, 0);
        return;
    }
    const float radius = 20.0f, speed = 8.0f;
    // 8 / 20 gives 0.4 radians a second, about 15.7 seconds for one round.
    g->angle += speed / radius * dt;
    float s = std::sin(g->angle), c = std::cos(g->angle), y = 0, vy = 0;
    if (g->state == GS_STATE_AIR) {
        g->air_t += dt;
        // The jump peaks at about 1.84 m after 0.61 s and is back at 0 after about 1.22 s. From
        // then on height and vertical speed are held at 0, although the state stays air until a
        // script changes it.
        y = 6.0f * g->air_t - 4.9f * g->air_t * g->air_t;
        vy = 6.0f - 9.8f * g->air_t;
        if (y < 0) y = vy = 0;
    } else if (g->state == GS_STATE_RAIL) {
        y = 1.0f;
    }
    const float pos[3] = {g->centre[0] + radius * s, g->centre[1] + y, g->centre[2] + radius * c};
    // The derivative of the position above, so velocity and movement agree: at angle 0 the skater
    // is at z = 20 from the centre and moves along +x.
    const float vel[3] = {speed * c, vy, -speed * s};
    uint32_t o = g->sk.object;
    for (int i = 0; i < 3; i++) {
        gm_write_f32(o + GAME_SKATER_POS + 4 * i, pos[i]);
        gm_write_f32(o + GAME_SKATER_VEL + 4 * i, vel[i]);
    }
    // heading along the velocity: the rows of a rotation about the up axis
    const float rows[3][3] = {{c, 0, -s}, {0, 1, 0}, {s, 0, c}};
    // Rows are 16 bytes apart with three floats each; the fourth word of a row is not written.
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 3; k++) gm_write_f32(o + GAME_QB_SKATER_ROT + 16 * r + 4 * k, rows[r][k]);
}

// The line goes on from xyz.
void line_from(const double* xyz) {
    const float radius = 20.0f;
    // Solves the circle for its centre so that it passes through xyz at the present angle. At
    // angle 0 the point (5, 0, 30) gives the centre (5, 0, 10); the next step then continues from
    // the point without a jump.
    g->centre[0] = (float)xyz[0] - radius * std::sin(g->angle);
    g->centre[1] = (float)xyz[1];
    g->centre[2] = (float)xyz[2] - radius * std::cos(g->angle);
}

void skater_move(const double* xyz) {
    line_from(xyz);
    // The position is written at once as well, because with the skater on hold skater_step never
    // derives it from the centre.
    for (int i = 0; i < 3; i++) gm_write_f32(g->sk.object + GAME_SKATER_POS + 4 * i, (float)xyz[i]);
    log_info("skater moved to (%.1f, %.1f, %.1f)", xyz[0], xyz[1], xyz[2]);
}

// ---- the render path ------------------------------------------------------------------

struct frame_view {
    float w, h;    // frame pixels
    float sx, sy;  // HUD units to pixels
};

frame_view view() {
    ps3mod_display_info d;
    host_display(&d);
    frame_view v;
    // A size of 0 is taken as 1, so the scales and rectangles worked out from it never become
    // zero.
    v.w = (float)(d.frame_width ? d.frame_width : 1);
    v.h = (float)(d.frame_height ? d.frame_height : 1);
    int32_t sw = (int32_t)gm_read_u32(GAME_WORD_SCREEN_W);
    // The width comes from the guest word on every frame, so a changed screen width shows at once:
    // a frame 1920 wide gives 1.5 with 1280 and 1.2 with 1600. Zero or a negative value falls back
    // to 1280. The height is fixed at 720.
    v.sx = v.w / (float)(sw > 0 ? sw : k_hud_w);
    v.sy = v.h / (float)k_hud_h;
    return v;
}

// A vertex batch of a quad in HUD units (stride 16: x, y, z, colour).
void batch_quad(uint32_t a, float x0, float y0, float x1, float y1) {
    // Corners in strip order: top left, top right, bottom left, bottom right. Readers depend on
    // it: x1 is taken from vertex 1 (+16) and y1 from vertex 2 (+36). Depth and colour are left as
    // they are.
    const float xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
    for (uint32_t i = 0; i < 4; i++) {
        gm_write_f32(a + 16 * i, xs[i]);
        gm_write_f32(a + 16 * i + 4, ys[i]);
    }
}

// Draws a quad batch through DrawPrimitiveUP from ra, then paints what the draw got.
void hud_draw(const frame_view& v, uint32_t a, uint32_t ra, uint32_t rgba) {
    ps3mod_ctx* c = fresh_ctx();
    c->gpr[4] = 5;  // triangle strip
    c->gpr[6] = a;
    c->gpr[8] = 16;
    c->gpr[9] = 4;
    host_call(c, GAME_FN_DRAW_UP, ra);
    // The corners are read back from guest memory after the call, not taken from the caller, so a
    // hook that moved the vertices shows in the picture.
    host_picture_rect(gm_read_f32(a) * v.sx, gm_read_f32(a + 4) * v.sy, gm_read_f32(a + 16) * v.sx,
                      gm_read_f32(a + 36) * v.sy, rgba);
}

// The 3D view: camera, viewport aspect and projection tangent; the level's pillars where
// that projection puts them.
void draw_world(const frame_view& v) {
    ps3mod_display_info d;
    host_display(&d);
    // With no render size known yet, the viewport keeps the size it had.
    if (d.render_width && d.render_height) {  // the viewport covers the render target
        gm_write_f32(g->viewport + 16, (float)d.render_width);
        gm_write_f32(g->viewport + 20, (float)d.render_height);
    }
    ps3mod_ctx* c = fresh_ctx();
    c->gpr[3] = g->viewport;
    host_call(c, GAME_FN_VIEWPORT_ASPECT, GS_RA_VIEWPORT);
    // Copied now because the next fresh_ctx() resets the register it is in.
    double aspect = c->fpr[1];
    c = fresh_ctx();
    c->fpr[27] = aspect;
    c->fpr[1] = k_half_fov;
    host_call(c, GAME_FN_TANGENT, GAME_SITE_TAN_A);
    // The tangent divides below, so a result of zero or less is replaced by a tiny positive
    // number.
    double t = c->fpr[1] > 1e-6 ? c->fpr[1] : 1e-6;
    host_picture_rect(0, 0, v.w, v.h * 0.55f, 0x5C8FD6FF);    // sky
    host_picture_rect(0, v.h * 0.55f, v.w, v.h, 0x4A5A3AFF);  // ground
    for (int i = -12; i <= 12; i++) {                         // pillars 4 m apart, 12 m ahead
        // The pillars slide sideways as the skater's angle grows; the distance stays at 12 m.
        double x = 4.0 * i - g->angle * 2.0, z = 12.0;
        // A larger tangent means a wider view and pulls the pillars to the middle. With 0.7265 (36
        // degrees), a frame 1280 wide and angle 0, the pillar at 4 m stands about 294 pixels right
        // of the centre and reaches about 37 pixels to each side.
        double cx = v.w / 2 + (x / z) / t * v.w / 2, half = (0.5 / z) / t * v.w / 2;
        host_picture_rect((float)(cx - half), v.h * 0.3f, (float)(cx + half), v.h * 0.8f,
                          (i & 1) ? 0xC8C8C8FFu : 0x8C6E50FFu);
    }
    // the picture-in-picture viewport (a replay monitor) keeps its stock projection
    c = fresh_ctx();
    c->gpr[3] = g->pip;
    host_call(c, GAME_FN_VIEWPORT_ASPECT, GS_RA_PIP_VIEWPORT);
    c->fpr[1] = k_half_fov;
    c->gpr[29] = g->pip;
    host_call(c, GAME_FN_TANGENT, GAME_SITE_TAN_D);
}

// The render lists: the objects in view go into bucket 0 (1000 slots), 350 to 550 at the
// level's stock lod distance and more as it grows (twice it fills the bucket now and then).
void render_lists() {
    uint32_t frame = (uint32_t)host_frames_run();
    // The list changes once in 60 frames and is walked on each frame.
    if (frame % 60 == 0 || !g->in_view) {
        float lod = gm_read_f32(g->comp + 60);  // the last object's lod_dist3 as the level set-up read it
        double m = lod > 0 ? lod / 30.0 : 1.0;
        // The base count goes 350, 415, 480, 545 and starts over. At a distance of 30 the factor
        // is 1; at 60 it is 2, giving 700, 830, 960 and then 1000, since 1090 is over the bucket's
        // slots. A distance of zero or less counts as 30.
        uint32_t want = (uint32_t)std::min(1000.0, (350 + (frame / 60) % 4 * 65) * m);
        // All 1000 slots are written, so objects of a longer earlier list do not remain behind the
        // new end.
        for (uint32_t s = 0; s < 1000; s++) gm_write_u32(g->table + 0x34 + 4 * s, s < want ? 0x30000000u + s : 0);
        g->in_view = want;
    }
    call(GAME_FN_RENDER_WALK, GS_RA_RENDER_WALK, g->scene);
}

void effects() {
    for (int i = 0; i < k_effect_count; i++) {
        bool active = true;
        // Only the low bit of the answer counts.
        if (k_effects[i].is_active) active = call(k_effects[i].is_active, GS_RA_EFFECTS, g->effect_src[i]) & 1;
        if (!active || !k_effects[i].clone) continue;
        uint32_t clone = (uint32_t)call(k_effects[i].clone, GS_RA_EFFECTS, g->effect_src[i]);
        // The clone is not used for drawing; it is freed at once, as otherwise each frame would
        // leave another block on the guest heap.
        if (clone) gm_free(clone);
    }
}

void hud(const frame_view& v) {
    // Nothing of the HUD is drawn while it is hidden, and that includes the goal marker.
    if (gm_read_u32(GQ_HUD_HIDDEN)) return;
    batch_quad(g->hud_bar, 0, 0, (float)k_hud_w, 40);  // full-width top bar: kept
    hud_draw(v, g->hud_bar, GAME_SITE_SPRITE_B, 0x202020B0);
    batch_quad(g->hud_sprite, 40, 50, 300, 110);  // score panel, top left
    hud_draw(v, g->hud_sprite, GAME_SITE_SPRITE_A, 0xE0C040FF);
    batch_quad(g->hud_sprite, 980, 620, 1240, 690);  // special meter, bottom right
    hud_draw(v, g->hud_sprite, GAME_SITE_SPRITE_A, 0x40C0E0FF);
    if (host_frames_run() < g->trick_shown_until) {
        batch_quad(g->hud_text, 440, 560, 840, 600);  // the trick text box
        hud_draw(v, g->hud_text, GAME_SITE_HUD_TEXT, 0xFFFFFFE0);
    }
    // the goal marker over the 3D world: its projected x around 320 (the game's 640-wide HUD)
    ps3mod_ctx* c = fresh_ctx();
    // The function gets the address of a stack slot in r5 and the x in f1; the marker is painted
    // from what the slot holds after the call.
    uint32_t px = (uint32_t)c->gpr[1] + 0x74;
    c->gpr[5] = px;
    c->fpr[1] = 320.0 + 200.0 * std::sin(g->angle);
    host_call(c, GAME_FN_POS3D, GAME_SITE_POS3D);
    // Doubled to get from 640-wide to 1280-wide units, then scaled to pixels. At angle 0 the x of
    // 320 becomes 640, the middle of a 1280-wide screen.
    float mx = gm_read_f32(px) * 2.0f * v.sx;
    host_picture_rect(mx - 8, v.h * 0.25f, mx + 8, v.h * 0.25f + 16, 0xFF3030FF);
}

void movie(const frame_view& v) {
    ps3mod_ctx* c = fresh_ctx();
    c->fpr[1] = 0;        // x
    c->fpr[2] = 0;        // y
    c->fpr[3] = 1;        // x scale
    c->fpr[4] = 1;        // y scale
    c->gpr[4] = k_hud_w;  // the movie's width and height
    c->gpr[5] = k_hud_h;
    host_call(c, GAME_FN_BINK_QUAD, GS_RA_MOVIE_QUAD);
    // Read from the words that record what the drawer received, not from the arguments above, so
    // changes made on the way to it show in the picture.
    float x = gm_read_f32(GQ_BINK_X), scale = gm_read_f32(GQ_BINK_SCALE);
    // x is in HUD units and the scale is a share of the frame's width: x 160 with scale 0.75 in a
    // frame 1280 wide covers 160 to 1120.
    float x0 = x * v.w / k_hud_w, x1 = x0 + scale * v.w;
    host_picture_rect(x0, 0, x1, v.h, 0xD07020FF);
    host_picture_rect(x0, v.h * 0.4f, x1, v.h * 0.6f, 0x302080FF);
    g->stats.movies_frames++;
}

// The meshes are painted from their present vertices before the wheel is turned, so a rotation
// shows on the next frame.
void loading_screen(const frame_view& v) {
    call(GAME_FN_LOADING_DRAW, GS_RA_LOADING_DRAW);
    const uint32_t colours[2] = {0x283C64FF, 0xF0F0F0FF};
    const uint32_t meshes[2] = {g->mesh_bg, g->mesh_wheel};
    for (int m = 0; m < 2; m++) {
        uint32_t a = gm_read_u32(meshes[m] + 0x24);
        // x is scaled by the fixed 1280 and not by v.sx, so a changed screen-width word does not
        // move the loading meshes; only their vertices do.
        host_picture_rect(gm_read_f32(a) * v.w / k_hud_w, gm_read_f32(a + 4) * v.sy,
                          gm_read_f32(a + 16) * v.w / k_hud_w, gm_read_f32(a + 36) * v.sy, colours[m]);
    }
    call(GAME_FN_WHEEL_SPIN, GAME_SITE_WHEEL);
    g->stats.loading_frames++;
}

// Paints from back to front, so later parts cover earlier ones. The world and the HUD are drawn in
// the front end too; the post effects run only in a level.
void render() {
    host_picture_clear();
    frame_view v = view();
    if (g->front_end || g->in_level) {
        draw_world(v);
        render_lists();
        if (g->in_level) effects();
        hud(v);
    }
    if (g->splash) host_picture_rect(v.w * 0.3f, v.h * 0.4f, v.w * 0.7f, v.h * 0.6f, 0xFFFFFFFF);
    // Boot movies set bit 0 of the guest word directly in game_boot.cpp and never reach
    // movie_slots, so both have to be asked.
    if (g->movie_slots || (gm_read_u32(GQ_MOVIE_SLOTS) & 1)) movie(v);
    if (g->loading) {  // the loading screen covers the frame: black where its meshes are not
        host_picture_rect(0, 0, v.w, v.h, 0x000000FF);
        loading_screen(v);
    }
}

// ---- set-up ---------------------------------------------------------------------------

uint32_t mesh(float x0, float y0, float x1, float y1) {
    // Two blocks: the mesh and its four vertices. +0x24 holds the vertex address, which the
    // loading screen and the wheel code follow; +0x38, +0x3C and +0x48 hold the strip type 5, the
    // vertex count 4 and the stride 16, the values hud_draw passes too.
    uint32_t m = block(0x80), a = block(4 * 16);
    batch_quad(a, x0, y0, x1, y1);
    gm_write_u32(m + 0x24, a);
    gm_write_u32(m + 0x30, 0x152);
    gm_write_u32(m + 0x38, 5);
    gm_write_u32(m + 0x3C, 4);
    gm_write_u32(m + 0x48, 16);
    return m;
}

int make_objects() {
    g->viewport = block(32);
    gm_write_f32(g->viewport + 16, (float)k_hud_w);
    gm_write_f32(g->viewport + 20, (float)k_hud_h);
    gm_write_u32(g->viewport + 24, 0x40);
    g->pip = block(32);
    gm_write_f32(g->pip + 16, 320);
    gm_write_f32(g->pip + 20, 180);
    g->scene = block(0x300);
    g->table = block(0x34 + 4 * k_slots);
    gm_write_u32(g->scene + 0x280, g->table);
    gm_write_u32(g->table + 4, 0);  // bucket 0: slots 0..999
    gm_write_u32(g->table + 0x1C, 1);
    gm_write_u32(g->table + 8, 1000);  // bucket 1: 1000.. (empty)
    gm_write_u32(g->table + 0x20, 1);
    for (uint32_t s = 2195; s < 2295; s++) gm_write_u32(g->table + 0x34 + 4 * s, 0x31000000u + s);  // bucket 2
    for (int i = 0; i < k_effect_count; i++) {
        g->effect_src[i] = block(0x40);
        for (uint32_t off = 0x10; off < 0x30; off += 4) gm_write_f32(g->effect_src[i] + off, 0.8f);
    }
    g->comp = block(0x80);
    g->camera = block(0x80);
    g->glyphs = game_qvplus_plant_glyphs(0);
    g->event_manager = block(64);
    g->hud_sprite = block(64);
    g->hud_bar = block(64);
    g->hud_text = block(64);
    g->mesh_bg = mesh(0, 0, (float)k_hud_w, (float)k_hud_h);
    g->mesh_wheel = mesh(1170, 600, 1230, 660);
    g->wheel_node = block(0x40);
    // The node points at the wheel mesh's own vertices, followed by their count and stride, so
    // turning the wheel through this list moves what loading_screen paints.
    gm_write_u32(g->wheel_node + 36, gm_read_u32(g->mesh_wheel + 0x24));
    gm_write_u32(g->wheel_node + 40, 4);
    gm_write_u32(g->wheel_node + 44, 16);
    gm_write_u32(GAME_WORD_WHEEL_LIST, g->wheel_node);
    gm_write_u32(GQ_LOADING_MESHES, 2);
    gm_write_u32(GQ_LOADING_MESHES + 4, g->mesh_bg);
    gm_write_u32(GQ_LOADING_MESHES + 8, g->mesh_wheel);
    // what the parameter look-ups find
    const struct {
        const char* key;
        float value;
    } params[] = {
        {"lod_dist3", 30.0f}, {"shadow_lod", 25.0f}, {"atmosphere_strength", 0.6f}, {"SuspendDistance", 50.0f}};
    // A count, then pairs of key and value, 8 bytes each. level_objects hides the last pair by
    // lowering the count, so a new parameter belongs before SuspendDistance, with the count and
    // the loop limit raised.
    gm_write_u32(GQ_PARAMS, 4);
    for (uint32_t i = 0; i < 4; i++) {
        gm_write_u32(GQ_PARAMS + 4 + 8 * i, qb_key(params[i].key));
        gm_write_f32(GQ_PARAMS + 8 + 8 * i, params[i].value);
    }
    gm_write_u32(GQ_RENDER_LOCK, 1);
    gm_write_u32(GQ_GAME_LOCK, 1);
    return g->viewport && g->pip && g->table && g->comp && g->wheel_node ? 0 : GAME_QB_ERR_MEMORY;
}

// Spawns a session script with the given parameters (a structure, freed here).
void spawn(const char* script, uint32_t params) {
    game_qb_spawn(qb_key(script), params, 0);
    if (params) game_qb_struct_free(params);
}

uint32_t params_new() { return game_qb_struct_new(); }

void add_name(uint32_t p, const char* member, const std::string& text) {
    uint32_t k = qb_key(text.c_str());
    // Registered so that the key can be shown as text later, for example in the level messages.
    name_registry_add(k, text.c_str(), text.size());
    game_qb_struct_add_name(p, qb_key(member), k);
}

// Params of a script line from its JSON object: numbers, texts, booleans, nested objects.
void json_members(const ll_json_doc* d, int32_t node, uint32_t p) {
    // Members are linked by node index and a negative index ends the list. Arrays and nulls match
    // no branch and are left out.
    for (int32_t i = d->nodes[node].first; i >= 0; i = d->nodes[i].next) {
        const ll_json_node& n = d->nodes[i];
        uint32_t k = qb_key(n.member);
        if (n.kind == LL_JSON_NUMBER) {
            // Whole numbers that fit become integers and the rest floats: 3.0 is stored as integer
            // 3, while 2.5 and 3000000000 are stored as floats. The test also keeps the cast to 32
            // bits in range.
            if (n.num == std::floor(n.num) && std::fabs(n.num) < 2147483648.0)
                game_qb_struct_add_int(p, k, (int32_t)n.num);
            else game_qb_struct_add_float(p, k, (float)n.num);
        } else if (n.kind == LL_JSON_STRING) {
            game_qb_struct_add_string(p, k, n.str);
        } else if (n.kind == LL_JSON_TRUE || n.kind == LL_JSON_FALSE) {
            game_qb_struct_add_int(p, k, n.kind == LL_JSON_TRUE);
        } else if (n.kind == LL_JSON_OBJECT) {
            uint32_t sub = params_new();
            json_members(d, i, sub);
            game_qb_struct_add_struct(p, k, sub);
        }
    }
}

// ---- scenario actions (rows in session_actions below) -----------------------------------

void act_boot(const session_action&) { spawn("session_boot", 0); }

void act_level(const session_action& a) {
    // Only a script is started here. The level counts as entered when a script calls EnterLevel,
    // which may be frames later.
    uint32_t p = params_new();
    add_name(p, "level", a.text);
    spawn("session_load_level", p);
}

void act_trick(const session_action& a) {
    uint32_t p = params_new();
    game_qb_struct_add_string(p, qb_key("name"), a.text.c_str());
    game_qb_struct_add_int(p, qb_key("points"), (int32_t)a.num[0]);
    spawn("session_trick", p);
}

void act_combo(const session_action& a) {
    uint32_t p = params_new();
    // read_combo admits just two words, so everything that is not "landed" means bailed.
    game_qb_struct_add_int(p, qb_key("landed"), a.text == "landed");
    spawn("session_combo", p);
}

void act_gap(const session_action& a) {
    uint32_t p = params_new();
    // The script's parameter is called id, while cf_skater_gap reads GapID; the two names are not
    // interchangeable.
    game_qb_struct_add_int(p, qb_key("id"), (int32_t)a.num[0]);
    game_qb_struct_add_string(p, qb_key("text"), a.text.c_str());
    spawn("session_gap", p);
}

void act_pause(const session_action&) { spawn("session_pause", 0); }
void act_unpause(const session_action&) { spawn("session_unpause", 0); }

// Without a source the event comes from the local skater, as the game's own do.
void act_event(const session_action& a) {
    uint32_t p = params_new();
    add_name(p, "type", a.text);
    if (!a.text2.empty()) add_name(p, "source", a.text2);
    else game_qb_struct_add_name(p, qb_key("source"), gm_read_u32(g->sk.object + GAME_SKATER_ID));
    spawn("session_event", p);
}

void act_script(const session_action& a) {
    uint32_t p = params_new();
    if (!a.text2.empty()) {
        ll_json_doc d{};
        // If the text does not parse, the script still starts, with an empty structure. The
        // document is freed in both cases.
        if (ll_json_parse(&d, a.text2.data(), a.text2.size()) == 0) json_members(&d, 0, p);
        ll_json_free(&d);
    }
    name_registry_add(qb_key(a.text.c_str()), a.text.c_str(), a.text.size());
    log_info("script %s", a.text.c_str());
    spawn(a.text.c_str(), p);
}

void act_move(const session_action& a) { skater_move(a.num); }

void spawn_seconds(const char* script, double seconds) {
    uint32_t p = params_new();
    game_qb_struct_add_float(p, qb_key("seconds"), (float)seconds);
    spawn(script, p);
}
void act_movie(const session_action& a) { spawn_seconds("session_movie", a.num[0]); }
void act_loading(const session_action& a) { spawn_seconds("session_loading", a.num[0]); }

void act_window(const session_action& a) { host_set_window((uint32_t)a.num[0], (uint32_t)a.num[1]); }

void act_screenshot(const session_action& a) {
    if (host_screenshot(a.text.c_str(), false) != 0)
        host_logf(PS3MOD_LOG_WARN, "screenshot %s: no draw back end", a.text.c_str());
}

// The next frame is the loop target's: its actions run again from there.
void act_loop(const session_action& a) {
    // Chosen so that the next host frame maps to the target: "loop 100" run at host frame 499
    // gives offset 400, and frame 500 is scenario frame 100 again.
    g->offset = (int64_t)host_frames_run() + 1 - (int64_t)a.num[0];
    g->next = 0;
    while (g->next < g->sc.actions.size() && g->sc.actions[g->next].frame < (uint64_t)a.num[0]) g->next++;
    // Ends play_scenario's loop for this frame. It works with a frame number taken before the
    // jump, so the rewound actions would count as due at once and the loop line would be reached
    // again without end.
    g->jumped = true;
}

void act_quit(const session_action& a) {
    log_info("scenario: quit at frame %llu", (unsigned long long)a.frame);
    host_request_stop();
}

void act_first_launch(const session_action& a) { game_boot_first_launch(a.num[0]); }

// A controller arrives and is used, or is removed and the keyboard is used again.
void act_controller(const session_action& a) {
    ps3mod_input in{};
    host_get_input(&in);
    bool connect = a.text == "connect";
    in.device = connect ? PS3MOD_DEVICE_CONTROLLER : PS3MOD_DEVICE_KEYBOARD;
    // Raised on every line, so a second connect in a row still shows as a change although the
    // device kind is the same.
    in.device_serial++;
    host_set_input(&in);
    log_info(connect ? "controller connected: the controller is in use" : "controller removed: the keyboard is in use");
}

void act_other_trick(const session_action& a) {
    uint32_t p = params_new();
    game_qb_struct_add_string(p, qb_key("name"), a.text.c_str());
    game_qb_struct_add_int(p, qb_key("points"), (int32_t)a.num[0]);
    // The member that makes cf_skater_trick take the path for another player; the script is the
    // same as for the skater's own tricks.
    game_qb_struct_add_int(p, qb_key("other"), 1);
    spawn("session_trick", p);
}

// hold: the skater stays where it is or is put (a teleport, a restart, a move); follow:
// its line goes on from there.
void act_skater(const session_action& a) {
    g->hold = a.text == "hold";
    if (!g->hold && g->sk.object) {
        // The centre is worked out again from where the skater stands now, so letting go does not
        // throw it back to the old circle. The angle is still the one from before the hold.
        double at[3];
        for (int i = 0; i < 3; i++) at[i] = gm_read_f32(g->sk.object + GAME_SKATER_POS + 4 * i);
        line_from(at);
    }
    log_info(g->hold ? "skater: held where it is put" : "skater: follows its line");
}

// The button is held for num[0] frames (the game's Held answers true meanwhile).
void act_press(const session_action& a) {
    game_modapi_set_held(a.text.c_str(), true);
    // Pressed at frame 100 for 3 frames, the button is due at 103. release_presses runs at the
    // start of that frame, so it is held during 100, 101 and 102.
    g->presses.push_back({host_frames_run() + (uint64_t)a.num[0], a.text});
    log_info("button %s pressed for %.0f frames", a.text.c_str(), a.num[0]);
}

void release_presses() {
    uint64_t now = host_frames_run();
    for (size_t i = 0; i < g->presses.size(); i++) {
        if (g->presses[i].until > now) continue;
        bool still = false;  // a later press of the same button holds it on
        for (size_t k = 0; k < g->presses.size(); k++)
            still |= k != i && g->presses[k].button == g->presses[i].button && g->presses[k].until > now;
        if (!still) game_modapi_set_held(g->presses[i].button.c_str(), false);
        // The index steps back because the next entry moves into this place; at 0 it wraps round
        // and the loop's increment brings it back to 0.
        g->presses.erase(g->presses.begin() + (long)i--);
    }
}

// The layout of the key labels; the keys given bound to the buttons in order.
void act_keys(const session_action& a) {
    host_set_key_layout(a.text.c_str());
    ps3mod_input in{};
    host_get_input(&in);
    const char* p = a.text2.c_str();
    int n = 0;
    // Words are split at spaces and tabs. Keys beyond the number of bindings are ignored, and
    // bindings without a key in the line keep the one they have.
    for (; *p && n < PS3MOD_INPUT_BINDINGS; n++) {
        while (*p == ' ' || *p == '\t') p++;
        const char* e = p;
        while (*e && *e != ' ' && *e != '\t') e++;
        // Only blanks were left, so no binding is written or counted.
        if (e == p) break;
        in.bindings[n].key = (uint16_t)host_key_code(std::string(p, (size_t)(e - p)).c_str());
        p = e;
    }
    host_set_input(&in);
    log_info("keys: layout %s, %d binding%s set", a.text.c_str(), n, n == 1 ? "" : "s");
}

void act_intro(const session_action& a) { game_boot_intro_length(a.num[0]); }

void play_scenario() {
    int64_t frame = (int64_t)host_frames_run() - g->offset;
    auto& acts = g->sc.actions;
    g->jumped = false;
    // Runs everything that is due, not just actions of exactly this frame, so actions that came
    // due before the scripts were loaded are caught up in order.
    while (!g->jumped && g->next < acts.size() && (int64_t)acts[g->next].frame <= frame) {
        // The index moves on before the action runs, because act_loop sets it; moving it
        // afterwards would skip the first action of the loop.
        const session_action& a = acts[g->next++];
        a.row->run(a);
    }
}

void session_frame(void*) {
    if (!g->loaded) {
        // Until the script machine has its table nothing of the session runs, not even the
        // rendering; the module simply tries again on the next frame.
        if (!game_qb_table()) return;
        // Set before the load, so a failing image is reported once and not tried again on each
        // frame.
        g->loaded = true;
        uint32_t image = 0;
        int rc = game_qb_load_image(gs_session_image, gs_session_image_size, qb_key("session"), &image);
        if (rc) host_logf(PS3MOD_LOG_ERROR, "session: the session scripts did not load (%d)", rc);
        if (!g->sc.name.empty())
            log_info("scenario %s: %u actions", g->sc.name.c_str(), (unsigned)g->sc.actions.size());
    }
    gm_write_f32(GAME_WORD_FRAME_TIME, (float)host_frame_time());
    call(GAME_FN_GAME_LOCK_READ, GAME_SITE_CUTSCENES);
    // Expired presses go first, so a press line of this same frame for the same button is not
    // undone by the old release.
    release_presses();
    play_scenario();
    game_boot_frame();
    skater_step((float)host_frame_time());
    // In an unpaused level the word reads 1, in menus and while paused 2. It is read back through
    // the game's function below, so a hook there can change the answer.
    gm_write_u32(GQ_RENDER_LOCK, g->in_level && !g->paused ? 1 : 2);
    // the menus' per-frame lock of 2 holds them at 30 fps; otherwise the engine's lock holds
    int32_t menus = (int32_t)call(GAME_FN_RENDER_LOCK_READ, GAME_SITE_MENUS);
    // An answer of 2 wins over the engine's lock. Otherwise the lock from cf_engine_init applies,
    // so a value of 2 there also holds in a level; zero or less is taken as 1.
    host_set_game_lock(menus == 2 ? 2u : g->engine_lock > 0 ? (uint32_t)g->engine_lock : 1u);
    render();
    // The frame being drawn is not counted yet, hence the + 1: with 60, pictures are taken at
    // frames 59, 119 and so on.
    if (g->opt.screenshot_every && (host_frames_run() + 1) % g->opt.screenshot_every == 0)
        host_screenshot(nullptr, false);
}

void session_stop(void*) {
    game_boot_stop();
    delete g;
    g = nullptr;
}

}  // namespace

int game_session_install(const session_scenario* sc, const game_session_options* o) {
    // A second call keeps the running session; its scenario and options are not taken over.
    if (g) return 0;
    if (int rc = game_qb_install()) return rc;
    if (!host_function_known(GAME_FN_DRAW_UP)) {
        if (int rc = game_qvplus_install()) return rc;
    }
    g = new session();
    game_boot_install();
    if (o) g->opt = *o;
    if (sc) {
        g->sc = *sc;
    } else {
        std::string err;
        const char* t = session_default_text();
        session_scenario_parse(t, strlen(t), "default.qvs", &g->sc, &err);
        // Without a name session_frame does not announce the built-in scenario in the log.
        g->sc.name.clear();
    }
    if (game_qb_skater_make(&g->sk) != 0 || make_objects() != 0) {
        delete g;
        g = nullptr;
        return GAME_QB_ERR_MEMORY;
    }
    // frame 0's keys lines are the port's settings before the plug-ins start
    auto at_start = [](const session_action& a) { return a.frame == 0 && a.row->run == act_keys; };
    for (const session_action& a : g->sc.actions)
        if (at_start(a)) act_keys(a);
    // Removed once applied, so they neither run again on frame 0 nor when a loop returns there.
    std::erase_if(g->sc.actions, at_start);
    g->manager = g->sk.manager;
    name_registry_add(qb_key("Skater"), "Skater", 6);
    // Events use this id as their source, so it must not be 0; an id that is already there is
    // kept.
    if (!gm_read_u32(g->sk.object + GAME_SKATER_ID)) gm_write_u32(g->sk.object + GAME_SKATER_ID, qb_key("Skater"));
    g->stats.trick_component = g->sk.trick;
    g->stats.score = g->sk.score;
    gm_write_f32(g->sk.score + GAME_SCORE_MULT, 1.0f);
    set_level_word(false);
    static const struct {
        uint32_t entry;
        host_native_fn fn;
    } bodies[] = {
        {GAME_FN_EVENT_LAUNCH, body_return_one}, {GAME_FN_TRICK_DISPLAY, body_return_one},
        {GAME_FN_COMBO_LANDED, body_landed},     {GAME_FN_COMBO_BAILED, body_bailed},
        {GAME_FN_GAP, body_return_one},          {GAME_FN_PAUSE, body_pause},
    };
    // Entries someone has registered before keep their body; these are only the fallback.
    for (const auto& b : bodies)
        if (!host_function_known(b.entry)) host_function_register(b.entry, b.fn, nullptr, 0);
    for (const auto& f : k_cfuncs)
        if (int rc = game_qb_cfunc_register(f.name, f.fn, (void*)f.user)) return rc;
    if (int rc = game_cas_install()) return rc;
    static const host_module m = {"game_session", nullptr, session_frame, session_stop, nullptr};
    return host_add_module(&m);
}

void game_session_get_stats(game_session_stats* out) {
    if (!out) return;
    *out = g ? g->stats : game_session_stats{};
}

// ---- the scenario action table ----------------------------------------------------------

namespace {

// The list ends with a null pointer. The words must stay the same as those the matching act_
// function compares with.
std::string read_combo(const char* rest, session_action* a) {
    static const char* const k[] = {"landed", "bailed", nullptr};
    return sa_read_choice(rest, a, k, "needs landed or bailed");
}
std::string read_skater(const char* rest, session_action* a) {
    static const char* const k[] = {"hold", "follow", nullptr};
    return sa_read_choice(rest, a, k, "needs hold or follow");
}
std::string read_controller(const char* rest, session_action* a) {
    static const char* const k[] = {"connect", "remove", nullptr};
    return sa_read_choice(rest, a, k, "needs connect or remove");
}

}  // namespace

// One row for each scenario word: its name, the usage text, the function that reads the rest of
// the line and the one that runs the action. The reader has to fill exactly the text and num
// members the runner uses; sa_read_seconds, for example, serves runners that take num[0].
constexpr session_action_row k_action_rows[] = {
    {"boot", "boot", sa_read_none, act_boot},
    {"level", "level NAME", sa_read_name, act_level},
    {"trick", "trick NAME POINTS", sa_read_name_points, act_trick},
    {"combo", "combo landed|bailed", read_combo, act_combo},
    {"gap", "gap ID TEXT", sa_read_id_text, act_gap},
    {"pause", "pause", sa_read_none, act_pause},
    {"unpause", "unpause", sa_read_none, act_unpause},
    {"event", "event TYPE [SOURCE]", sa_read_name_source, act_event},
    {"script", "script NAME [JSON params]", sa_read_name_json, act_script},
    {"move", "move X Y Z", sa_read_xyz, act_move},
    {"movie", "movie SECONDS", sa_read_seconds, act_movie},
    {"loading", "loading SECONDS", sa_read_seconds, act_loading},
    {"window", "window WxH", sa_read_size, act_window},
    {"screenshot", "screenshot PATH", sa_read_path, act_screenshot},
    {"loop", "loop FRAME", sa_read_loop, act_loop},
    {"quit", "quit", sa_read_none, act_quit},
    {"first_launch", "first_launch SECONDS", sa_read_seconds, act_first_launch},
    {"controller", "controller connect|remove", read_controller, act_controller},
    {"other_trick", "other_trick NAME POINTS", sa_read_name_points, act_other_trick},
    {"skater", "skater hold|follow", read_skater, act_skater},
    {"press", "press BUTTON [FRAMES]", sa_read_press, act_press},
    {"intro", "intro SECONDS", sa_read_seconds, act_intro},
    {"keys", "keys us|de [KEY ...]", sa_read_keys, act_keys},
};

// Evaluated while compiling, so a row with a missing or empty name or usage stops the build
// instead of showing up when a scenario is read.
constexpr bool rows_named() {
    for (const session_action_row& r : k_action_rows)
        if (!r.name || !r.usage || !r.name[0] || !r.usage[0]) return false;
    return true;
}
static_assert(rows_named(), "every scenario action has its name and usage");

const session_action_row* const session_actions = k_action_rows;
// Taken from the table's size, so a new row needs no second change here.
const size_t session_action_count = sizeof k_action_rows / sizeof k_action_rows[0];
