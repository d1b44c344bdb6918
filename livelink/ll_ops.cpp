// ll_ops.cpp - the live link's operation table and the protocol operations:
// hello, ping, subscribe; the state events streamed to subscribers.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ll_internal.h"

namespace {

typedef void (*ll_op_fn)(ll_client* c, const ll_json_doc* doc, int64_t id);

struct ll_op {
    const char* name;
    ll_op_fn fn;          // NULL: not offered by this build, answered as an unknown op
};

void op_hello(ll_client* c, const ll_json_doc* doc, int64_t id);
void op_ping(ll_client* c, const ll_json_doc* doc, int64_t id);
void op_subscribe(ll_client* c, const ll_json_doc* doc, int64_t id);

// Every operation name of the protocol, by exact case-sensitive name.
const ll_op k_ops[] = {
    {"hello", op_hello},
    {"ping", op_ping},
    {"subscribe", op_subscribe},
    {"info", nullptr},
    {"skater.get", nullptr},
    {"cam.get", nullptr},
    {"skater.set", nullptr},
    {"cam.free", nullptr},
    {"cam.set", nullptr},
    {"game.pause", nullptr},
    {"game.resume", nullptr},
    {"screenshot", nullptr},
    {"reload", nullptr},
    {"debug.draw", nullptr},
    {"debug.lines", nullptr},
    {"debug.mesh", nullptr},
    {"debug.mask", nullptr},
    {"mem.read", nullptr},
    {"qb.run", nullptr},
    {"mod.call", nullptr},
    {"script.reload", nullptr},
    {"restart", nullptr},
    {"node.move", nullptr},
    {"level.load", nullptr},
};

bool have_game_service() {
    ps3mod_host* h = ll_g.host;
    return h->size >= PS3MOD_HOST_SIZE_1_2 && h->service_lookup && h->service_lookup(h, "zqvg.game", 1);
}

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
    for (const char* cap : {"skater", "camera", "teleport", "freecam", "pause", "debug.draw", "debug.lines"})
        ll_jw_str(&w, cap);
    if (h->size >= PS3MOD_HOST_SIZE_1_2) {
        ll_jw_str(&w, "reload");
        ll_jw_str(&w, "screenshot");
    }
    if (ll_tris_supported()) ll_jw_str(&w, "debug.mesh");
    ll_jw_str(&w, "debug.mask");
    if (have_game_service())
        for (const char* cap : {"qb.run", "mod.call", "script.reload", "restart", "node.move", "level.load",
                                "reload.zone", "reload.level"})
            ll_jw_str(&w, cap);
    ll_jw_arr_end(&w);
    ll_reply_ok(c->id, id, &w);
    ll_jw_free(&w);
}

void op_ping(ll_client* c, const ll_json_doc* doc, int64_t id) { ll_reply_ok(c->id, id, nullptr); }

// A stream rate: true 30, a positive number up to 240; anything else switches it off.
double stream_rate(const ll_json_doc* doc, int32_t n) {
    const ll_json_node* v = &doc->nodes[n];
    if (v->kind == LL_JSON_TRUE) return 30;
    if (v->kind == LL_JSON_NUMBER && v->num > 0) return v->num > 240 ? 240 : v->num;
    return 0;
}

// A topic switch: true, a non-zero number or an array subscribes.
bool topic_on(const ll_json_doc* doc, int32_t n) {
    const ll_json_node* v = &doc->nodes[n];
    return v->kind == LL_JSON_TRUE || v->kind == LL_JSON_ARRAY || (v->kind == LL_JSON_NUMBER && v->num != 0);
}

void op_subscribe(ll_client* c, const ll_json_doc* doc, int64_t id) {
    static const struct {
        const char* key;
        uint32_t bit;
    } k_topics[] = {{"log", LL_TOPIC_LOG},       {"level", LL_TOPIC_LEVEL},   {"mod", LL_TOPIC_MOD},
                    {"reload", LL_TOPIC_RELOAD}, {"screenshot", LL_TOPIC_SCREENSHOT}};
    uint32_t topics = c->topics;
    double skater_hz = c->skater_hz, camera_hz = c->camera_hz.load();
    int32_t n;
    if ((n = ll_json_get(doc, 0, "skater")) >= 0) {
        skater_hz = stream_rate(doc, n);
        topics = skater_hz > 0 ? (topics | LL_TOPIC_SKATER) : (topics & ~(uint32_t)LL_TOPIC_SKATER);
    }
    if ((n = ll_json_get(doc, 0, "camera")) >= 0) {
        camera_hz = stream_rate(doc, n);
        topics = camera_hz > 0 ? (topics | LL_TOPIC_CAMERA) : (topics & ~(uint32_t)LL_TOPIC_CAMERA);
    }
    for (const auto& t : k_topics)
        if ((n = ll_json_get(doc, 0, t.key)) >= 0) topics = topic_on(doc, n) ? (topics | t.bit) : (topics & ~t.bit);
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

const double k_deg = 180.0 / 3.141592653589793;

} // namespace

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

void ll_write_state_event(ll_jw* w, const char* ev, const ll_state* s, bool camera) {
    ll_jw_obj_begin(w);
    ll_jw_kstr(w, "ev", ev);
    ll_jw_kint(w, "frame", s->frame);
    ll_jw_knums(w, "pos", s->pos, 3);
    ll_jw_knums(w, "rot", s->rot, 9);
    double yaw = camera ? atan2(-s->rot[6], -s->rot[8]) : atan2(s->rot[6], s->rot[8]);
    ll_jw_knum(w, "yaw_deg", yaw * k_deg);
    if (camera) {
        if (s->fov > 0) ll_jw_knum(w, "fov_deg", s->fov);
        ll_jw_kbool(w, "free", 0);  // the free camera arrives with the camera operations
    } else {
        ll_jw_knums(w, "vel", s->vel, 3);
    }
    ll_jw_obj_end(w);
}
