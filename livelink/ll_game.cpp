// ll_game.cpp - the live link's game-thread side: its hook table, the game-frame hook
// (frame counter, level tracking, queued requests, snapshot), finding the skater and the
// camera, teleport, pause, the free camera and its two hooks, the request ring.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ll_internal.h"

namespace {

// Hooked game functions.

// Game data.

// Game functions called (descriptors).
#define LL_KEY_SKATERCAM0 0x967C138Cu
#define LL_KEY_SKATERCAMERA 0x5E43A604u

const double k_pi = 3.141592653589793;
const double k_deg_rad = 0.017453292519943295;

// Declared ahead because the hook table below stores their addresses.
void hook_game_frame(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t user, uint32_t ra);
void hook_render_frame(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t user, uint32_t ra);
void hook_camera_copy(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t user, uint32_t ra);

// One row of the hook table. ll_game_install checks and registers entry with the host, and name is
// used only in its error lines.
struct ll_hook {
    const char* name;
    uint32_t entry;
    int32_t kind;
    ps3mod_hook_fn fn;
};

// Installed in this order by ll_game_install.
const ll_hook k_hooks[] = {
    {"game frame", GAME_FN_GAME_FRAME, PS3MOD_HOOK_WRAP, hook_game_frame},
    {"render frame (free camera)", GAME_FN_RENDER_FRAME, PS3MOD_HOOK_WRAP, hook_render_frame},
    {"camera copy (free camera)", GAME_FN_CAMERA_COPY, PS3MOD_HOOK_WRAP, hook_camera_copy},
    {"debug line", GAME_FN_DEBUG_LINE, PS3MOD_HOOK_REPLACE, ll_hook_debug_line},
    {"debug line 2", GAME_FN_DEBUG_LINE2, PS3MOD_HOOK_REPLACE, ll_hook_debug_line},
    {"debug star", GAME_FN_DEBUG_STAR, PS3MOD_HOOK_REPLACE, ll_hook_debug_star},
};

// ---- free camera ----

struct ll_freecam {
    // Atomic so the hooks can test it before they take the lock. It is set and cleared with the
    // lock held exclusively, except in ll_game_install.
    std::atomic<int32_t> on;
    // While 0 the from/to fields hold nothing usable, and both camera hooks leave the game's
    // camera alone.
    int32_t have_pose;
    // The two ends of the running transition; current_pose blends between them. Rotations hold the
    // rows right, up, forward.
    double from_pos[3], to_pos[3];
    double from_rot[9], to_rot[9];
    double from_fov, to_fov;
    // Start of the transition on the now_s clock, so it must be compared only with now_s and not
    // with ll_now_s.
    double t0;
    // Length in seconds; 0 means the "to" pose is shown at once.
    double dur;
};

// Everything but the flag "on" is guarded by g_fc_lock: the hooks read under the shared side, and
// the enable and target calls write under the exclusive side.
ll_freecam g_fc;
plat_rwlock* g_fc_lock;
// The last pause state requested through ll_run_pause; it is not read back from the game.
std::atomic<int32_t> g_paused;

// Level tracker (game thread only).
struct ll_level {
    int32_t ready;
    // The skater seen while ready; a different value, 0 included, means the level is being left.
    uint32_t skater;
    // Consecutive frames that found a skater; one frame without any sets it back to 0.
    int32_t frames_with_skater;
    double last_time;   // < 0 before the first frame
    double names_time;  // when the level's names were last asked for
};
ll_level g_level;

// Seconds from the performance counter, used for frame timing and camera transitions. Level
// tracking uses ll_now_s instead, and the two must not be mixed.
double now_s() { return (double)plat_perf_counter() / (double)plat_perf_frequency(); }

// The game's frame rate from the real time between frames (a running mean over about
// 16 frames; a gap of a second or more starts it again).
void measure_frame_rate() {
    // last < 0 marks that no frame has been seen yet, and mean_dt 0 that the mean has to be seeded
    // by the next interval.
    static double last = -1, mean_dt = 0;
    double t = now_s();
    double dt = last < 0 ? -1 : t - last;
    last = t;
    // Catches the first frame (dt is -1), a clock that did not advance, which would lead to a
    // division by zero below, and long stalls that would distort the mean.
    if (dt <= 0 || dt >= 1) {
        mean_dt = 0;
        ll_g.frame_hz = 0;
        return;
    }
    // Each new interval moves the mean by a sixteenth of the difference. At a steady 1/60 s, one
    // frame of 1/30 s takes the mean from 16.67 ms to 17.71 ms, so the rate drops to about 56.5
    // and not to 30.
    mean_dt = mean_dt > 0 ? mean_dt + (dt - mean_dt) / 16 : dt;
    ll_g.frame_hz = 1 / mean_dt;
}

ps3mod_host* H() { return ll_g.host; }

// Reads n consecutive guest floats, widened to double. The address is not checked here, so the
// caller must know that the range is readable.
void read_floats(uint32_t addr, double* out, int n) {
    for (int i = 0; i < n; i++) out[i] = H()->read_f32(addr + 4u * (uint32_t)i);
}

// Values are narrowed to 32-bit floats on the way out. As with read_floats, the caller vouches for
// the address.
void write_floats(uint32_t addr, const double* v, int n) {
    for (int i = 0; i < n; i++) H()->write_f32(addr + 4u * (uint32_t)i, (float)v[i]);
}

// Three rows of three floats at addr, addr + 16, addr + 32, each followed by 0.0.
void write_rows(uint32_t addr, const double rot[9]) {
    static const double zero = 0;
    for (int r = 0; r < 3; r++) {
        write_floats(addr + 16u * (uint32_t)r, rot + 3 * r, 3);
        write_floats(addr + 16u * (uint32_t)r + 12, &zero, 1);
    }
}

// Writes the row 0, 0, 0, 1 that follows the three rotation rows in the objects posed here.
void write_unit_w(uint32_t addr) {
    static const double w[4] = {0, 0, 0, 1.0};
    write_floats(addr, w, 4);
}

// Fills s from a skater object or a camera data record; obj 0 gives an all-zero state with valid
// 0. obj must come from ll_find_skater or ll_find_camera, which have checked that the offsets read
// here are readable.
void read_state(uint32_t obj, bool camera, ll_state* s) {
    *s = ll_state{};
    if (!obj) return;
    s->object = obj;
    read_floats(obj + 112, s->pos, 3);
    // The rotation rows start at different offsets in the two records, but both keep them 16 bytes
    // apart.
    uint32_t rows = camera ? 128 : 144;
    for (int r = 0; r < 3; r++) read_floats(obj + rows + 16u * (uint32_t)r, s->rot + 3 * r, 3);
    if (camera) {
        double fov = H()->read_f32(obj + 196);
        // A NaN fails both comparisons and so also becomes 0, which apply_pose takes as "leave the
        // field of view alone".
        s->fov = (fov > 1 && fov < 179) ? fov : 0;
    } else {
        read_floats(obj + 208, s->vel, 3);
    }
    // Only the position decides validity; rotation and velocity are not tested.
    s->valid = std::isfinite(s->pos[0]) && std::isfinite(s->pos[1]) && std::isfinite(s->pos[2]);
}

// Calls a guest function and returns its result. args may hold at most 8 values, the size of the
// array they are copied into.
uint64_t call(ps3mod_ctx* ctx, uint32_t fn, std::initializer_list<uint64_t> args) {
    uint64_t a[8] = {};
    uint32_t n = 0;
    for (uint64_t v : args) a[n++] = v;
    return H()->guest_call(ctx, fn, n, a);
}

// Client 0 addresses every client subscribed to the level topic rather than one connection.
void send_level_event(const char* text, size_t len) { ll_send(0, LL_TOPIC_LEVEL, text, len); }

// Loading when the skater changes or the frames stall; ready after 30 frames with one. The
// level's names are asked for at ready and once a second after.
void track_level(ps3mod_ctx* ctx, uint32_t s, uint64_t frame) {
    double t = ll_now_s();
    // last_time is negative before the first frame, so that frame never counts as a stall.
    bool gap = g_level.last_time >= 0 && t - g_level.last_time > 3.0;
    g_level.last_time = t;
    // Only a level that was ready can go back to loading, so the event is sent once per change and
    // not on every frame without a skater.
    if (g_level.ready && (gap || s != g_level.skater)) {
        g_level.ready = 0;
        g_level.frames_with_skater = 0;
        ll_level_names_clear();
        static const char k_loading[] = "{\"ev\":\"level\",\"state\":\"loading\"}";
        send_level_event(k_loading, sizeof k_loading - 1);
        g_level.skater = s;
    }
    if (g_level.ready) {
        // The second test asks again at once if the clock has stepped back; otherwise the names
        // would stay stale until it caught up.
        if (t - g_level.names_time >= 1.0 || t < g_level.names_time) {
            g_level.names_time = t;
            ll_level_names_update(ctx);
        }
        return;
    }
    // Reached while not ready, including the frame that has just sent "loading", so a skater
    // present on that frame already counts as the first of the 30.
    g_level.skater = s;
    g_level.frames_with_skater = s ? g_level.frames_with_skater + 1 : 0;
    if (g_level.frames_with_skater >= 30) {
        g_level.ready = 1;
        g_level.names_time = t;
        // Done before the event is written, so that the names can go out in the same "ready"
        // message.
        ll_level_names_update(ctx);
        char skater[16];
        snprintf(skater, sizeof skater, "0x%08X", s);
        ll_jw w{};
        ll_jw_obj_begin(&w);
        ll_jw_kstr(&w, "ev", "level");
        ll_jw_kstr(&w, "state", "ready");
        ll_jw_kstr(&w, "skater", skater);
        ll_jw_kint(&w, "frame", (long long)frame);
        ll_write_level_names(&w);
        ll_jw_obj_end(&w);
        if (!w.failed) send_level_event(w.buf, w.len);
        ll_jw_free(&w);
    }
}

// Per-frame work after the game function: count the frame, track the level, run queued
// requests, publish the snapshot stamped with the frame, wake the server thread for the
// streams, swap the debug-line buffers.
void hook_game_frame(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t, uint32_t) {
    // The game's own frame runs first, so the requests and the snapshot below work on its finished
    // state.
    H()->call_through(ctx, hook_value);
    // fetch_add returns the old value; adding 1 makes the first frame number 1.
    uint64_t frame = ll_g.frame.fetch_add(1) + 1;
    measure_frame_rate();
    track_level(ctx, ll_find_skater(), frame);
    // Runs before the snapshot is read, so a teleport shows in the snapshot of the same frame.
    ll_run_requests(ctx);
    // The skater is looked up again rather than kept from above, because a request may have
    // changed the game's objects.
    ll_script_frame(ll_find_skater());
    ll_state skater, camera;
    read_state(ll_find_skater(), false, &skater);
    read_state(ll_find_camera(), true, &camera);
    skater.frame = camera.frame = (int64_t)frame;
    // Both states are built outside the lock and copied in together, so readers wait only for the
    // copy and get a skater and camera of the same frame.
    plat_rwlock_write(ll_g.snap_lock);
    ll_g.snap_skater = skater;
    ll_g.snap_camera = camera;
    plat_rwlock_write_done(ll_g.snap_lock);
    // Must follow the publishing above, or the server thread could wake and stream the previous
    // frame's state.
    ll_server_wake();
    ll_draw_swap();
}

// Keeps the forward row: f, r = up x f, u = f x r (with fallbacks for degenerate rows).
void orthonormalise(double m[9]) {
    // Rebuilds all three rows at unit length and at right angles. Forward keeps its direction,
    // while the given up row only helps to choose right and is then recomputed.
    auto len = [](const double* v) { return sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    double f[3] = {m[6], m[7], m[8]};
    double fl = len(f);
    // A forward row of almost no length has no direction, so +z stands in for it.
    if (fl < 1e-9) {
        f[0] = 0, f[1] = 0, f[2] = 1;
    } else {
        for (double& x : f) x /= fl;
    }
    const double* up = m + 3;
    double r[3] = {up[1] * f[2] - up[2] * f[1], up[2] * f[0] - up[0] * f[2], up[0] * f[1] - up[1] * f[0]};
    double rl = len(r);
    // up is zero or parallel to forward, so the cross product gives no direction. A horizontal
    // right vector made from forward is used instead, and +x when forward is vertical and that one
    // vanishes too.
    if (rl < 1e-9) {
        r[0] = f[2], r[1] = 0, r[2] = -f[0];
        rl = len(r);
        if (rl < 1e-9) r[0] = 1, r[1] = 0, r[2] = 0, rl = 1;
    }
    for (double& x : r) x /= rl;
    // Needs no scaling, since f and r are already unit length and perpendicular.
    double u[3] = {f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2], f[0] * r[1] - f[1] * r[0]};
    // up points into m, so m may be overwritten only here, after its last use.
    for (int i = 0; i < 3; i++) m[i] = r[i], m[3 + i] = u[i], m[6 + i] = f[i];
}

// The pose shown now (caller holds the free-camera lock, either side).
void current_pose(double pos[3], double rot[9], double* fov) {
    // Stays 1 when there is no duration, which gives the "to" pose and avoids dividing by zero.
    double t = 1;
    if (g_fc.dur > 0) {
        double c = (now_s() - g_fc.t0) / g_fc.dur;
        c = c < 0 ? 0 : (c > 1 ? 1 : c);
        // Smoothstep: slow at both ends. A quarter of the way in time, c = 0.25 gives 0.0625 * 2.5
        // = 0.156 of the distance; at half time it is exactly 0.5.
        t = c * c * (3 - 2 * c);
    }
    for (int i = 0; i < 3; i++) pos[i] = g_fc.from_pos[i] + (g_fc.to_pos[i] - g_fc.from_pos[i]) * t;
    for (int i = 0; i < 9; i++) rot[i] = g_fc.from_rot[i] + (g_fc.to_rot[i] - g_fc.from_rot[i]) * t;
    *fov = g_fc.from_fov + (g_fc.to_fov - g_fc.from_fov) * t;
    // Blending matrices element by element shortens and skews the rows, so the result must be made
    // a rotation again.
    orthonormalise(rot);
}

// Writes the current pose into the game's camera data record. The caller holds g_fc_lock and
// passes an address from ll_find_camera.
void apply_pose(uint32_t cam) {
    double pos[3], rot[9], fov;
    current_pose(pos, rot, &fov);
    static const double one = 1.0;
    write_floats(cam + 112, pos, 3);
    write_floats(cam + 124, &one, 1);
    write_rows(cam + 128, rot);
    write_unit_w(cam + 176);
    write_floats(cam + 96, pos, 3);
    // Outside this range, including the 0 of an unknown field of view, the game's own value stays.
    if (fov > 1 && fov < 179) write_floats(cam + 192, &fov, 1);
}

// Writes the pose before the original function runs, so that the frame is rendered with it. The
// lock is released before the call, so a target update never waits for a whole render.
void hook_render_frame(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t, uint32_t) {
    if (g_fc.on.load() && g_fc_lock) {
        plat_rwlock_read(g_fc_lock);
        if (g_fc.have_pose) {
            uint32_t cam = ll_find_camera();
            if (cam) apply_pose(cam);
        }
        plat_rwlock_read_done(g_fc_lock);
    }
    H()->call_through(ctx, hook_value);
}

void hook_camera_copy(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t, uint32_t) {
    // Taken before the original runs, because that call may change the registers. r3 carries the
    // first argument.
    uint32_t arg = (uint32_t)ctx->gpr[3];
    H()->call_through(ctx, hook_value);
    if (!g_fc.on.load() || !g_fc_lock) return;
    uint32_t cam = ll_find_camera();
    // Acts only when the record passed in refers to the active camera at offset 24; 28 bytes are
    // just enough to cover that word.
    if (!cam || !ll_guest_readable(arg, 28) || H()->read_u32(arg + 24) != cam) return;
    plat_rwlock_read(g_fc_lock);
    // Written after the original, so the free pose replaces whatever it stored in the camera
    // record.
    if (g_fc.have_pose) apply_pose(cam);
    plat_rwlock_read_done(g_fc_lock);
}

// Switches on with the game camera's pose from the snapshot (caller holds the lock exclusively).
void freecam_switch_on() {
    // Already on: the pose is kept, so enabling twice does not jump back to the game camera.
    if (!g_fc.on.load()) {
        ll_state cam;
        // Takes the snapshot lock while the free-camera lock is held. Code that holds the snapshot
        // lock must therefore not ask for the free-camera lock, or the two could deadlock.
        ll_snapshot(nullptr, &cam);
        if (cam.valid) {
            memcpy(g_fc.from_pos, cam.pos, sizeof cam.pos);
            memcpy(g_fc.to_pos, cam.pos, sizeof cam.pos);
            memcpy(g_fc.from_rot, cam.rot, sizeof cam.rot);
            memcpy(g_fc.to_rot, cam.rot, sizeof cam.rot);
            g_fc.from_fov = g_fc.to_fov = cam.fov;
            g_fc.dur = 0;
            g_fc.have_pose = 1;
        } else {
            // With no camera to start from, the hooks stay idle until ll_freecam_target supplies a
            // pose.
            g_fc.have_pose = 0;
        }
    }
    g_fc.on = 1;
}

}  // namespace

// ---- guest memory ----

int ll_guest_readable(uint32_t addr, uint32_t len) {
    // Rejects null, unaligned addresses and ranges past the 32-bit guest space. The sum is made in
    // 64 bits so it cannot wrap: 0xFFFFFFF0 with 32 bytes gives 0x100000010 and is refused.
    if (addr == 0 || (addr & 3) || (uint64_t)addr + len > 0x100000000ull) return 0;
    const uint8_t* p = (const uint8_t*)H()->guest_ptr(addr, len);
    if (!p) return 0;
#ifdef _WIN32
    // On Windows the page state is queried as well, since a translated pointer may still lead to
    // memory that is not committed or not readable.
    plat_region r;
    if (plat_query_region(p, &r) != 0 || !r.committed || !r.readable || r.guard) return 0;
    // The whole range must lie in the one region found; a range that runs on into the next region
    // is refused.
    if (r.base + r.size < (uintptr_t)p + len) return 0;
#endif
    return 1;
}

// Returns 0 when the address cannot be read, which callers cannot tell from a stored 0; they treat
// both as "no object".
uint32_t ll_read_u32_safe(uint32_t addr) {
    if (addr < 4 || (addr & 3) || addr > 0xFFFFFFFBu || !ll_guest_readable(addr, 4)) return 0;
    return H()->read_u32(addr);
}

// Walks a linked list from the owner's word at 524: each node has its object at 4 and the next
// node at 12. Each pointer is checked before use, because the list can be absent or half built
// while a level loads.
uint32_t ll_find_skater() {
    uint32_t owner = ll_read_u32_safe(QB_SKATER_ARG_WORD);
    if (!owner || (owner & 3) || !ll_guest_readable(owner, 528)) return 0;
    uint32_t node = ll_read_u32_safe(owner + 524);
    // At most 16 nodes are visited, so a damaged or circular list cannot hang the game thread.
    for (int i = 0; i < 16 && node && !(node & 3); i++) {
        if (!ll_guest_readable(node, 16)) return 0;
        uint32_t obj = H()->read_u32(node + 4);
        if (obj == 0xFFFFFFFFu) return 0;
        // The 768 bytes also cover every skater offset that read_state and ll_run_teleport use
        // later, up to the pointer at 716.
        if (obj && !(obj & 3) && ll_guest_readable(obj, 768) && H()->read_u32(obj) == GAME_WORD_SKATER_CLASS &&
            H()->read_u32(obj + 28) == GAME_KEY_SKATER_TYPE && H()->read_u8(obj + 224) != 0)
            return obj;
        node = H()->read_u32(node + 12);
    }
    return 0;
}

// Returns the data record of the first entry in the owner's list that passes the checks, not the
// list object itself.
uint32_t ll_find_camera() {
    uint32_t owner = ll_read_u32_safe(GAME_WORD_CAMERA_OWNER);
    if (!owner || (owner & 3) || !ll_guest_readable(owner, 36)) return 0;
    uint32_t node = H()->read_u32(owner + 32);
    // The list may lead back to its owner, which ends the walk; 64 steps is the limit otherwise.
    for (int i = 0; i < 64 && node && node != owner; i++) {
        if (node > 0xFFFFFFDBu || (node & 3) || !ll_guest_readable(node, 36)) return 0;
        uint32_t obj = H()->read_u32(node);
        if (obj && !(obj & 3) && ll_guest_readable(obj, 40)) {
            uint32_t flags = H()->read_u32(obj + 24);
            uint32_t data = H()->read_u32(obj + 36);
            // An entry with either of the two flag bits set is passed over: 0x0800 or 0x1000 alone
            // is enough. The 228 bytes cover all that read_state and apply_pose touch.
            if (!(flags & 0x1800u) && data && !(data & 3) && data < 0xFFFFFF1Cu && ll_guest_readable(data, 228))
                return data;
        }
        node = H()->read_u32(node + 32);
    }
    return 0;
}

double ll_yaw_deg(const double rot[9], bool camera) {
    // Undoes the negated forward row of the camera convention. A skater forward of (1, 0, 0) and a
    // camera row of (-1, 0, 0) both give 90 degrees.
    double yaw = camera ? atan2(-rot[6], -rot[8]) : atan2(rot[6], rot[8]);
    return yaw * 180.0 / k_pi;
}

// Inverse of ll_yaw_deg for the yaw part. The forward row comes out as (cos p sin y, sin p, cos p
// cos y): positive pitch raises it, and roll does not affect it.
void ll_rotation(double yaw_deg, double pitch_deg, double roll_deg, bool camera, double out[9]) {
    double y = yaw_deg * k_deg_rad, p = pitch_deg * k_deg_rad, r = roll_deg * k_deg_rad;
    double ry[9] = {cos(y), 0, -sin(y), 0, 1, 0, sin(y), 0, cos(y)};
    double rx[9] = {1, 0, 0, 0, cos(p), -sin(p), 0, sin(p), cos(p)};
    double rz[9] = {cos(r), sin(r), 0, -sin(r), cos(r), 0, 0, 0, 1};
    auto mul = [](const double* a, const double* b, double* o) {
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                o[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    };
    double zx[9];
    // With row vectors the product roll * pitch * yaw applies roll first and yaw last; another
    // order would give different angles.
    mul(rz, rx, zx);
    mul(zx, ry, out);
    // Negating two rows keeps the result a proper rotation, not a mirror image.
    if (camera)
        for (int i : {0, 1, 2, 6, 7, 8}) out[i] = -out[i];
}

int ll_freecam_on() { return g_fc.on.load(); }
int ll_paused() { return g_paused.load(); }

void ll_freecam_enable(int on) {
    plat_rwlock_write(g_fc_lock);
    if (on) freecam_switch_on();
    else g_fc.on = 0;
    plat_rwlock_write_done(g_fc_lock);
    ll_log(PS3MOD_LOG_INFO, "free camera %s", on ? "ON" : "off");
}

void ll_freecam_target(const double pos[3], const double rot[9], double fov_deg, double lerp_s) {
    // Must come before the lock is taken below, since ll_freecam_enable takes the same lock
    // itself.
    if (!g_fc.on.load()) ll_freecam_enable(1);
    double target[9];
    memcpy(target, rot, sizeof target);
    orthonormalise(target);
    plat_rwlock_write(g_fc_lock);
    if (g_fc.have_pose) {
        // Starts from the pose on screen, so a new target in the middle of a transition causes no
        // jump. It must run before to, t0 and dur are overwritten, because it reads them.
        current_pose(g_fc.from_pos, g_fc.from_rot, &g_fc.from_fov);
    } else {
        // With no earlier pose, both ends are the target and the camera appears there at once,
        // whatever lerp_s is.
        memcpy(g_fc.from_pos, pos, sizeof g_fc.from_pos);
        memcpy(g_fc.from_rot, target, sizeof g_fc.from_rot);
        g_fc.from_fov = fov_deg;
    }
    memcpy(g_fc.to_pos, pos, sizeof g_fc.to_pos);
    memcpy(g_fc.to_rot, target, sizeof g_fc.to_rot);
    g_fc.to_fov = fov_deg > 0 ? fov_deg : g_fc.from_fov;
    g_fc.t0 = now_s();
    g_fc.dur = lerp_s > 0 ? lerp_s : 0;
    g_fc.have_pose = 1;
    plat_rwlock_write_done(g_fc_lock);
}

// ---- game-thread requests ----

void ll_run_teleport(ps3mod_ctx* ctx, ll_request* req) {
    ll_teleport t;
    // The payload is a plain byte array, so its fields are copied out rather than read through a
    // cast pointer.
    memcpy(&t, req->payload, sizeof t);
    uint32_t s = ll_find_skater();
    if (!s) {
        ll_reply_err(req->client, req->req_id, "no_skater", "not in a level?");
        return;
    }
    // Comes before the writes, so that the reset cannot undo the new position.
    if (t.reset) call(ctx, GAME_DESC_SKATER_RESET, {s, 0, 0});
    uint32_t core = ll_read_u32_safe(s + 716);
    // The core component is used only if its class word matches and its word at 12 points back to
    // this skater; otherwise only the skater object is moved.
    if (core &&
        !(ll_guest_readable(core, 192) && H()->read_u32(core) == GAME_WORD_CORE_CLASS && H()->read_u32(core + 12) == s))
        core = 0;
    // Without a requested rotation the current one is read, after any reset, and written back to
    // all the places below.
    if (!t.have_rot)
        for (int r = 0; r < 3; r++) read_floats(s + 144 + 16u * (uint32_t)r, t.rot + 3 * r, 3);
    static const double one = 1.0, zero3[3] = {0, 0, 0};
    // The object holds the position twice and, further down, the rotation twice; both copies are
    // set so they agree.
    write_floats(s + 112, t.pos, 3);
    write_floats(s + 124, &one, 1);
    write_floats(s + 128, t.pos, 3);
    write_floats(s + 140, &one, 1);
    write_rows(s + 144, t.rot);
    write_unit_w(s + 192);
    write_rows(s + 240, t.rot);
    write_unit_w(s + 288);
    if (t.stop) write_floats(s + 208, zero3, 3);
    if (core) {
        write_rows(core + 32, t.rot);
        write_unit_w(core + 80);
        // Row 1 of the rotation, the up vector, goes to three places in the core component.
        for (uint32_t off : {96u, 112u, 128u}) write_floats(core + off, t.rot + 3, 3);
        write_floats(core + 176, t.pos, 3);
    }
    // Called once all fields are written, so the game function sees the finished pose.
    call(ctx, GAME_DESC_SKATER_MOVED, {s, 1});
    uint32_t manager = ll_read_u32_safe(GAME_WORD_OBJECT_MANAGER);
    uint32_t w = (uint32_t)call(ctx, GAME_DESC_FIND_OBJECT, {manager, LL_KEY_SKATERCAM0});
    // Address 0 is never readable, so a failed lookup simply skips the camera step.
    if (ll_guest_readable(w, 320)) {
        uint32_t comp = (uint32_t)call(ctx, GAME_DESC_COMPONENT, {w, LL_KEY_SKATERCAMERA});
        if (ll_guest_readable(comp, 44)) H()->write_u32(comp + 40, 3);
        call(ctx, GAME_DESC_CAMERA_SET, {w});
    }
    ll_log(PS3MOD_LOG_INFO, "teleport skater 0x%08X to (%.2f, %.2f, %.2f)%s", s, t.pos[0], t.pos[1], t.pos[2],
           core ? "" : " (no core component)");
    // The reply carries what the object holds after the game calls, which may differ from what was
    // asked for.
    ll_state now;
    read_state(s, false, &now);
    ll_jw w2{};
    ll_jw_knums(&w2, "pos", now.pos, 3);
    ll_jw_knum(&w2, "yaw_deg", ll_yaw_deg(now.rot, false));
    ll_reply_ok(req->client, req->req_id, &w2);
    ll_jw_free(&w2);
}

void ll_run_pause(ps3mod_ctx* ctx, ll_request* req) {
    int32_t pause;
    memcpy(&pause, req->payload, sizeof pause);
    uint32_t owner = ll_read_u32_safe(GAME_WORD_PAUSE_OWNER);
    // Also covers an owner word of 0, as when there is nothing to pause yet.
    if (!ll_guest_readable(owner, 32)) {
        ll_reply_err(req->client, req->req_id, "pause_failed", nullptr);
        return;
    }
    call(ctx, GAME_DESC_PAUSE, {owner, pause ? 1u : 0u});
    g_paused = pause ? 1 : 0;
    ll_jw w{};
    ll_jw_kbool(&w, "paused", pause);
    ll_reply_ok(req->client, req->req_id, &w);
    ll_jw_free(&w);
}

void ll_game_free() {
    if (g_fc_lock) plat_rwlock_free(g_fc_lock);
    // Cleared so that a later ll_game_install makes a new lock; the camera hooks also test for
    // null.
    g_fc_lock = nullptr;
}

int ll_game_install() {
    ps3mod_host* h = ll_g.host;
    g_fc.on = 0;
    g_fc.have_pose = 0;
    g_paused = 0;
    g_level = ll_level{0, 0, 0, -1, 0};
    // The lock is made before any hook is registered, since the camera hooks depend on it.
    if (!g_fc_lock) g_fc_lock = plat_rwlock_new();
    if (!g_fc_lock) return -1;
    for (const ll_hook& k : k_hooks) {
        // A host without is_hookable is refused too, as the entries could not be checked. The
        // first row that fails ends the install with -1.
        if (!h->is_hookable || !h->is_hookable(k.entry)) {
            ll_log(PS3MOD_LOG_ERROR, "hook '%s': 0x%08X is not a hookable function entry", k.name, k.entry);
            return -1;
        }
        int32_t rc = h->hook_register(h, k.entry, k.fn, 0, k.kind, nullptr, 0);
        if (rc != 0) {
            ll_log(PS3MOD_LOG_ERROR, "hook '%s': hook_register(0x%08X) failed: %d", k.name, k.entry, rc);
            return -1;
        }
    }
    return 0;
}

int ll_queue_request(const ll_request* req) {
    plat_rlock_enter(ll_g.queue_lock);
    int rc = -1;
    if (ll_g.ring_count < LL_RING_SIZE) {
        // The request goes in behind the waiting ones, wrapping at the end: with head 62 and 5
        // waiting, (62 + 5) % 64 puts it in slot 3.
        ll_g.ring[(ll_g.ring_head + ll_g.ring_count) % LL_RING_SIZE] = *req;
        ll_g.ring_count++;
        rc = 0;
    }
    plat_rlock_leave(ll_g.queue_lock);
    return rc;
}

void ll_run_requests(ps3mod_ctx* ctx) {
    // The limit spreads a burst over several frames: 20 waiting requests take three frames, at 8,
    // 8 and 4.
    for (int i = 0; i < LL_RING_PER_FRAME; i++) {
        ll_request req;
        plat_rlock_enter(ll_g.queue_lock);
        bool have = ll_g.ring_count > 0;
        if (have) {
            // Copied out so that the runner works without the queue lock, and other threads can
            // queue requests while it runs.
            req = ll_g.ring[ll_g.ring_head];
            ll_g.ring_head = (ll_g.ring_head + 1) % LL_RING_SIZE;
            ll_g.ring_count--;
        }
        plat_rlock_leave(ll_g.queue_lock);
        if (!have) return;
        if (req.run) req.run(ctx, &req);
    }
}

void ll_snapshot(ll_state* skater, ll_state* camera) {
    plat_rwlock_read(ll_g.snap_lock);
    // Both copies are made under one hold of the lock, so the two states belong to the same frame.
    if (skater) *skater = ll_g.snap_skater;
    if (camera) *camera = ll_g.snap_camera;
    plat_rwlock_read_done(ll_g.snap_lock);
}

uint64_t ll_frame() { return ll_g.frame.load(); }

int ll_tris_supported() {
    ps3mod_host* h = ll_g.host;
    // The host is asked only once; both answers, 0 and 1, end the "not asked" state of -1. A host
    // without debug_lines counts as no.
    if (ll_g.tris_support < 0)
        ll_g.tris_support =
            (PS3MOD_HAS(h, debug_lines) && h->debug_lines(h, nullptr, 0, PS3MOD_LINES_QUERY) == 1) ? 1 : 0;
    return ll_g.tris_support;
}
