// ll_ops.cpp - the live link's operation table and the server-thread operations:
// hello, ping, subscribe, info, the get operations, teleport and pause requests, the
// free camera; the state events streamed to subscribers.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ll_internal.h"

namespace {

// Every handler has this one shape: c is the asking client, doc the parsed request with its
// members under node 0, and id the number the reply must repeat. A handler either replies itself
// or queues a game-thread request that carries the client and id onward.
typedef void (*ll_op_fn)(ll_client* c, const ll_json_doc* doc, int64_t id);

// What a capability needs beyond the operation itself.
enum ll_needs { NEEDS_NOTHING, NEEDS_ABI_1_2, NEEDS_TRIS, NEEDS_GAME_SERVICE };

// One row of the table. The needs value shapes only the hello reply: dispatch does not look at it,
// so a handler called while its need is unmet has to answer for itself.
struct ll_op {
    const char* name;
    ll_op_fn fn;             // NULL: not offered by this build, answered as an unknown op
    const char* capability;  // named in the hello reply when offered (NULL: none)
    ll_needs needs;
};

// The handlers are declared ahead of the table because k_ops takes their addresses; the bodies
// further down need the snapshot and queue helpers defined between them.
void op_hello(ll_client* c, const ll_json_doc* doc, int64_t id);
void op_ping(ll_client* c, const ll_json_doc* doc, int64_t id);
void op_subscribe(ll_client* c, const ll_json_doc* doc, int64_t id);
void op_info(ll_client* c, const ll_json_doc* doc, int64_t id);
void op_skater_get(ll_client* c, const ll_json_doc* doc, int64_t id);
void op_cam_get(ll_client* c, const ll_json_doc* doc, int64_t id);
void op_skater_set(ll_client* c, const ll_json_doc* doc, int64_t id);
void op_cam_free(ll_client* c, const ll_json_doc* doc, int64_t id);
void op_cam_set(ll_client* c, const ll_json_doc* doc, int64_t id);
void op_pause(ll_client* c, const ll_json_doc* doc, int64_t id);
void op_resume(ll_client* c, const ll_json_doc* doc, int64_t id);

// The include turns each LL_OP row into one initializer, so a new operation needs a row there and
// a handler visible here. Row order matters twice: dispatch takes the first match, and hello drops
// repeated capabilities only when they are neighbours.
const ll_op k_ops[] = {
#define LL_OP(name, fn, capability, needs) {name, fn, capability, needs},
#include "ll_op_table.h"
#undef LL_OP
};

bool have_game_service();

// Worked out afresh for each hello rather than stored, so a client that says hello after the
// script-mod service has appeared sees capabilities an earlier hello left out.
bool need_met(ll_needs n) {
    switch (n) {
    case NEEDS_ABI_1_2: return ll_g.host->size >= PS3MOD_HOST_SIZE_1_2;
    case NEEDS_TRIS: return ll_tris_supported() != 0;
    case NEEDS_GAME_SERVICE: return have_game_service();
    default: return true;
    }
}

// The size test comes first, so a host table below ABI 1.2 is never asked for a service.
bool have_game_service() { return ll_g.host->size >= PS3MOD_HOST_SIZE_1_2 && ll_game_service(); }

void op_hello(ll_client* c, const ll_json_doc* doc, int64_t id) {
    ps3mod_host* h = ll_g.host;
    ll_jw w{};
    ll_jw_kint(&w, "proto", 1);
    ll_jw_kstr(&w, "plugin", LL_PLUGIN_VERSION);
    ll_jw_kstr(&w, "game", LL_GAME_ID);
    char abi[32];
    snprintf(abi, sizeof abi, "%u.%u", PS3MOD_ABI_MAJOR(h->abi_version), PS3MOD_ABI_MINOR(h->abi_version));
    ll_jw_kstr(&w, "abi", abi);
    ll_jw_kint(&w, "frame", (long long)ll_frame());
    ll_jw_arr_begin(&w, "capabilities");
    // One entry per capability of the offered operations (rows sharing one are adjacent).
    const char* last = nullptr;
    for (const ll_op& o : k_ops) {
        // A row is passed over when it has no handler, names no capability, repeats the one just
        // written or lacks its need. For example cam.free and cam.set both name "freecam": the
        // first writes it, the second finds it in last and adds nothing.
        if (!o.fn || !o.capability || (last && strcmp(last, o.capability) == 0) || !need_met(o.needs)) continue;
        ll_jw_str(&w, o.capability);
        last = o.capability;
    }
    ll_jw_arr_end(&w);
    ll_reply_ok(c->id, id, &w);
    ll_jw_free(&w);
    // Comes after the reply, and ll_forward_logs returns at once when forwarding is already on, so
    // repeated hellos register one sink.
    if (have_game_service()) ll_forward_logs();
}

// Answers with no members of its own; the echoed id is enough for a client to match the reply.
void op_ping(ll_client* c, const ll_json_doc* doc, int64_t id) { ll_reply_ok(c->id, id, nullptr); }

// A stream rate: true 30, a positive number up to 240; anything else switches it off.
double stream_rate(const ll_json_doc* doc, int32_t n) {
    const ll_json_node* v = &doc->nodes[n];
    if (v->kind == LL_JSON_TRUE) return 30;
    // 500 becomes 240, 12.5 stays 12.5, and 0 or -5 falls through to the final 0.
    if (v->kind == LL_JSON_NUMBER && v->num > 0) return v->num > 240 ? 240 : v->num;
    return 0;
}

// A topic switch: true, a non-zero number or an array subscribes.
bool topic_on(const ll_json_doc* doc, int32_t n) {
    const ll_json_node* v = &doc->nodes[n];
    return v->kind == LL_JSON_TRUE || v->kind == LL_JSON_ARRAY || (v->kind == LL_JSON_NUMBER && v->num != 0);
}

// Changes only the topics the request names: the client's present values are the starting point,
// and an absent member leaves its bit and rate alone. The reply gives the resulting rates and
// topic mask, not just what changed.
void op_subscribe(ll_client* c, const ll_json_doc* doc, int64_t id) {
    static const struct {
        const char* key;
        uint32_t bit;
    } k_topics[] = {{"log", LL_TOPIC_LOG},
                    {"level", LL_TOPIC_LEVEL},
                    {"mod", LL_TOPIC_MOD},
                    {"reload", LL_TOPIC_RELOAD},
                    {"screenshot", LL_TOPIC_SCREENSHOT}};
    uint32_t topics = c->topics;
    double skater_hz = c->skater_hz, camera_hz = c->camera_hz.load();
    int32_t n;
    if ((n = ll_json_get(doc, 0, "skater")) >= 0) {
        skater_hz = stream_rate(doc, n);
        // The topic bit follows the rate: {"skater":true} gives 30 and sets the bit,
        // {"skater":false} gives 0 and clears it.
        topics = skater_hz > 0 ? (topics | LL_TOPIC_SKATER) : (topics & ~(uint32_t)LL_TOPIC_SKATER);
    }
    if ((n = ll_json_get(doc, 0, "camera")) >= 0) {
        camera_hz = stream_rate(doc, n);
        topics = camera_hz > 0 ? (topics | LL_TOPIC_CAMERA) : (topics & ~(uint32_t)LL_TOPIC_CAMERA);
    }
    for (const auto& t : k_topics)
        if ((n = ll_json_get(doc, 0, t.key)) >= 0) topics = topic_on(doc, n) ? (topics | t.bit) : (topics & ~t.bit);
    // Mask and rates are stored under one hold of the client lock, so a reader that takes the lock
    // cannot see a new topic bit with an old rate.
    plat_rlock_enter(ll_g.client_lock);
    c->topics = topics;
    c->skater_hz = skater_hz;
    c->camera_hz = camera_hz;
    plat_rlock_leave(ll_g.client_lock);
    ll_jw w{};
    ll_jw_knum(&w, "skater", skater_hz);
    ll_jw_knum(&w, "camera", camera_hz);
    ll_jw_kint(&w, "topics", topics);
    ll_reply_ok(c->id, id, &w);
    ll_jw_free(&w);
}

// ---- game state ----

void write_object(ll_jw* w, uint32_t obj) {
    // Ten characters and the terminator fit: "0x" and eight digits, zero-padded for small values.
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08X", obj);
    ll_jw_kstr(w, "object", hex);
}

// Describes whatever is there at the moment and does not fail outside a level: positions, level
// names and window size are left out when unknown, while "skater" tells a client whether a skater
// exists.
void op_info(ll_client* c, const ll_json_doc*, int64_t id) {
    ll_state skater, camera;
    ll_snapshot(&skater, &camera);
    ll_jw w{};
    ll_jw_kint(&w, "frame", (long long)ll_frame());
    ll_jw_kbool(&w, "paused", ll_paused());
    ll_jw_kbool(&w, "freecam", ll_freecam_on());
    ll_jw_kbool(&w, "skater", skater.valid);
    if (skater.valid) ll_jw_knums(&w, "skater_pos", skater.pos, 3);
    if (camera.valid) ll_jw_knums(&w, "camera_pos", camera.pos, 3);
    ll_write_level_names(&w);
    ps3mod_display_info d{};
    // The caller states its structure size before the call, and the size is read again afterwards
    // to see that the window members were covered.
    d.size = sizeof d;
    ps3mod_host* h = ll_g.host;
    if (h->display_info && h->display_info(&d) == 0 && d.size >= 16) {
        ll_jw_kint(&w, "window_w", d.window_width);
        ll_jw_kint(&w, "window_h", d.window_height);
    }
    ll_reply_ok(c->id, id, &w);
    ll_jw_free(&w);
}

// The state event's members after "ev", also the body of the get replies.
void write_state_members(ll_jw* w, const ll_state* s, bool camera) {
    // The frame comes from the snapshot, not the current counter, so it belongs to the pose
    // written beside it.
    ll_jw_kint(w, "frame", s->frame);
    ll_jw_knums(w, "pos", s->pos, 3);
    ll_jw_knums(w, "rot", s->rot, 9);
    ll_jw_knum(w, "yaw_deg", ll_yaw_deg(s->rot, camera));
    if (camera) {
        // A field of view of zero or less counts as unknown and is left out instead of being sent
        // as a real angle.
        if (s->fov > 0) ll_jw_knum(w, "fov_deg", s->fov);
        ll_jw_kbool(w, "free", ll_freecam_on());
    } else {
        ll_jw_knums(w, "vel", s->vel, 3);
    }
}

// Shared body of skater.get and cam.get. Only the half asked for is requested from ll_snapshot,
// the other pointer being null, and an invalid snapshot becomes an error rather than a pose of
// stale numbers.
void reply_state(ll_client* c, int64_t id, bool camera) {
    ll_state s;
    ll_snapshot(camera ? nullptr : &s, camera ? &s : nullptr);
    if (!s.valid) {
        ll_reply_err(c->id, id, camera ? "no_camera" : "no_skater", "not in a level?");
        return;
    }
    ll_jw w{};
    write_state_members(&w, &s, camera);
    write_object(&w, s.object);
    ll_reply_ok(c->id, id, &w);
    ll_jw_free(&w);
}

void op_skater_get(ll_client* c, const ll_json_doc*, int64_t id) { reply_state(c, id, false); }
void op_cam_get(ll_client* c, const ll_json_doc*, int64_t id) { reply_state(c, id, true); }

// `pos` as exactly three leading numbers; false when absent or shorter.
bool read_pos(const ll_json_doc* doc, double pos[3]) {
    return ll_json_nums(doc, ll_json_get(doc, 0, "pos"), pos, 3) == 3;
}

// A requested orientation: `rot` of at least 9 numbers, else any of the three angles.
bool read_rot(const ll_json_doc* doc, bool camera, double rot[9]) {
    // Ten slots let a longer array still be read, but nine numbers are enough and only the first
    // nine are copied. With eight or fewer, `rot` is ignored and the angles are tried.
    double m[10];
    if (ll_json_nums(doc, ll_json_get(doc, 0, "rot"), m, 10) >= 9) {
        memcpy(rot, m, 9 * sizeof(double));
        return true;
    }
    int32_t y = ll_json_get(doc, 0, "yaw_deg"), p = ll_json_get(doc, 0, "pitch_deg"),
            r = ll_json_get(doc, 0, "roll_deg");
    if (y < 0 && p < 0 && r < 0) return false;
    // An angle not given counts as 0, so {"yaw_deg":90} alone means pitch 0 and roll 0, not the
    // present pitch and roll.
    ll_rotation(ll_json_num(doc, y, 0), ll_json_num(doc, p, 0), ll_json_num(doc, r, 0), camera, rot);
    return true;
}

}  // namespace

// The pose members become 32-bit floats in guest memory: a number there that is not finite
// or lies beyond the float range answers "bad_args" naming the member. True when answered.
bool ll_refuse_bad_numbers(ll_client* c, const ll_json_doc* doc, int64_t id) {
    // A new numeric pose member has to be added here as well, or it reaches the float conversion
    // unchecked. Absent members pass.
    static const char* const k_members[] = {"pos", "rot", "yaw_deg", "pitch_deg", "roll_deg", "fov_deg", "lerp_s"};
    for (const char* m : k_members) {
        int32_t n = ll_json_get(doc, 0, m);
        if (n < 0) continue;
        const ll_json_node* v = &doc->nodes[n];
        bool bad = false;
        // Written as a negated <= because every comparison with NaN is false: NaN fails the test
        // and is refused, as are infinity and values such as 1e39.
        if (v->kind == LL_JSON_NUMBER) bad = !(fabs(v->num) <= FLT_MAX);
        for (int32_t e = v->kind == LL_JSON_ARRAY ? v->first : -1; e >= 0; e = doc->nodes[e].next)
            if (doc->nodes[e].kind == LL_JSON_NUMBER && !(fabs(doc->nodes[e].num) <= FLT_MAX)) bad = true;
        if (bad) {
            char msg[64];
            snprintf(msg, sizeof msg, "%s: not a finite number within float range", m);
            ll_reply_err(c->id, id, "bad_args", msg);
            return true;
        }
    }
    return false;
}

namespace {

// On success nothing is sent here, since the queued request carries the client and id for its
// reply; a full queue is answered at once.
void queue_or_busy(ll_client* c, int64_t id, const ll_request* req) {
    if (ll_queue_request(req) != 0) ll_reply_err(c->id, id, "busy", "game-thread queue full");
}

// Runs on the server thread and does not move the skater itself: the checked pose is copied into a
// request that ll_run_teleport handles on the game thread.
void op_skater_set(ll_client* c, const ll_json_doc* doc, int64_t id) {
    if (ll_refuse_bad_numbers(c, doc, id)) return;
    ll_teleport t{};
    if (!read_pos(doc, t.pos)) {
        ll_reply_err(c->id, id, "bad_args", "pos [x,y,z] required");
        return;
    }
    t.have_rot = read_rot(doc, false, t.rot);
    // Absent members mean stop yes and reset no, so a plain teleport asks for the skater to be
    // stopped.
    t.stop = ll_json_bool(doc, ll_json_get(doc, 0, "stop"), 1) != 0;
    t.reset = ll_json_bool(doc, ll_json_get(doc, 0, "reset"), 0) != 0;
    ll_request req{};
    req.run = ll_run_teleport;
    req.client = c->id;
    req.req_id = id;
    // Copied by value, because t is gone once this handler returns.
    memcpy(req.payload, &t, sizeof t);
    queue_or_busy(c, id, &req);
}

void op_cam_free(ll_client* c, const ll_json_doc* doc, int64_t id) {
    int on = ll_json_bool(doc, ll_json_get(doc, 0, "on"), 1) != 0;
    ll_freecam_enable(on);
    ll_jw w{};
    ll_jw_kbool(&w, "free", on);
    ll_reply_ok(c->id, id, &w);
    ll_jw_free(&w);
}

// Pose parts left out are taken from the current camera, so a request with only `pos` keeps the
// orientation and one with only `fov_deg` keeps the whole pose. Without a valid camera both parts
// must be given.
void op_cam_set(ll_client* c, const ll_json_doc* doc, int64_t id) {
    if (ll_refuse_bad_numbers(c, doc, id)) return;
    ll_state cam;
    ll_snapshot(nullptr, &cam);
    double pos[3], rot[9];
    if (!read_pos(doc, pos)) {
        if (!cam.valid) {
            ll_reply_err(c->id, id, "bad_args", "pos required (no camera to start from)");
            return;
        }
        memcpy(pos, cam.pos, sizeof pos);
    }
    if (!read_rot(doc, true, rot)) {
        if (!cam.valid) {
            ll_reply_err(c->id, id, "bad_args", "rot / yaw_deg required");
            return;
        }
        memcpy(rot, cam.rot, sizeof rot);
    }
    // Absent fov_deg and lerp_s are handed on as 0.
    ll_freecam_target(pos, rot, ll_json_num(doc, ll_json_get(doc, 0, "fov_deg"), 0),
                      ll_json_num(doc, ll_json_get(doc, 0, "lerp_s"), 0));
    ll_reply_ok(c->id, id, nullptr);
}

// The payload is a single int32_t, 1 to pause and 0 to resume, so both operations share one
// game-thread function.
void queue_pause(ll_client* c, int64_t id, int32_t pause) {
    ll_request req{};
    req.run = ll_run_pause;
    req.client = c->id;
    req.req_id = id;
    memcpy(req.payload, &pause, sizeof pause);
    queue_or_busy(c, id, &req);
}

void op_pause(ll_client* c, const ll_json_doc*, int64_t id) { queue_pause(c, id, 1); }
void op_resume(ll_client* c, const ll_json_doc*, int64_t id) { queue_pause(c, id, 0); }

}  // namespace

// Names are compared exactly and the search ends at the first match, which is why the later
// "reload" rows only add capabilities. A matching row without a handler leaves the loop for the
// same unknown_op reply as a name not found.
void ll_handle_request(ll_client* c, const ll_json_doc* doc, const char* op, int64_t id) {
    for (const ll_op& o : k_ops) {
        if (strcmp(o.name, op) != 0) continue;
        if (o.fn) {
            o.fn(c, doc, id);
            return;
        }
        break;
    }
    ll_reply_err(c->id, id, "unknown_op", op);
}

// Wraps the members the get replies use in an object headed by "ev", so streamed and requested
// poses read alike; the get replies add the object address, events do not.
void ll_write_state_event(ll_jw* w, const char* ev, const ll_state* s, bool camera) {
    ll_jw_obj_begin(w);
    ll_jw_kstr(w, "ev", ev);
    write_state_members(w, s, camera);
    ll_jw_obj_end(w);
}
