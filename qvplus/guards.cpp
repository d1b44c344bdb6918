// guards.cpp - repairs of game behaviour: the render list guard (full render
// buckets closed during the walk), the splat fade and the HUD guard.
#include "qvplus.h"
#include "platform/platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

enum : uint32_t {
    RENDER_SLOTS = 3475,
    BUCKET2_START = 2195,
    BUCKETS = 5,
    DESC_SPLAT_UPDATE = 0x00C492E0,
};

static struct {
    uint32_t peak[BUCKETS];     // largest fill reported per bucket
    uint32_t closed_capacity;   // largest capacity reported full
    int cap;                    // -1 unread, 0 none, else slots
    int stats;                  // -1 unread, 0 off, 1 on
    uint32_t slots[RENDER_SLOTS];  // copy of the object table slots (game thread only)
} rg;

void guards_reset() {
    memset(rg.peak, 0, sizeof rg.peak);
    rg.closed_capacity = 0;
    rg.cap = -1;
    rg.stats = -1;
}

bool render_stats_on() {
    if (rg.stats < 0) {
        std::string v;
        rg.stats = plat_getenv("QVPLUS_RENDER_STATS", &v) && v.size() >= 1 && v.size() <= 7 && v[0] != '0';
    }
    return rg.stats == 1;
}

static int render_cap() {
    if (rg.cap < 0) {
        rg.cap = 0;
        std::string v;
        if (plat_getenv("QVPLUS_TEST_RENDER_CAP", &v) && v.size() >= 1 && v.size() <= 15) {
            char* end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            if (*end == 0 && n > 0 && n <= (long)RENDER_SLOTS && v[0] >= '0' && v[0] <= '9') {
                rg.cap = (int)n;
                qv_log(2, "render lists: QVPLUS_TEST_RENDER_CAP=%d (test)", rg.cap);
            }
        }
    }
    return rg.cap;
}

// Entry 28: before the walk, close each full bucket at its last slot; restore after.
void h_render_guard(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    uint32_t scene = reg32(ctx, 3);
    uint32_t table = scene && rd32(scene + 0x288) != 2 ? rd32(scene + 0x280) : 0;
    if (!table || qv.host->read_bytes(table + 0x34, rg.slots, sizeof rg.slots) != 0) {
        qv.host->call_through(ctx, hv);
        return;
    }
    uint32_t start[BUCKETS] = {rd32(table + 4), rd32(table + 8), BUCKET2_START, rd32(table + 0x10),
                               rd32(table + 0x14)};
    bool used[BUCKETS] = {rd32(table + 0x1C) != 0, rd32(table + 0x20) != 0, true, rd32(table + 0x28) != 0,
                          rd32(table + 0x2C) != 0};
    uint32_t closed_at[BUCKETS], closed_value[BUCKETS];
    int closed = 0;
    int cap = render_cap();
    bool stats = render_stats_on();
    for (int b = 0; b < (int)BUCKETS; b++) {
        uint32_t s = start[b];
        if (!used[b] || s >= RENDER_SLOTS) continue;
        uint32_t e = s < BUCKET2_START ? BUCKET2_START : RENDER_SLOTS;
        for (int o = 0; o < (int)BUCKETS; o++)
            if (o != b && used[o] && start[o] > s && start[o] < e) e = start[o];
        if (cap > 0 && s + (uint32_t)cap < e) e = s + (uint32_t)cap;
        uint32_t fill = 0;
        while (s + fill < e && rg.slots[s + fill] != 0) fill++;
        if (stats && fill > rg.peak[b]) {
            qv_log(2, "render lists: bucket %d fill %u of %u (new peak)", b, fill, e - s);
            rg.peak[b] = fill;
        }
        if (e > s && fill == e - s && qv_cfg.render_list_guard) {
            uint32_t at = table + 0x34 + 4 * (e - 1);
            closed_at[closed] = at;
            closed_value[closed] = rg.slots[e - 1];
            closed++;
            wr32(at, 0);
            hit_first(29);
            if (e - s > rg.closed_capacity) {
                rg.closed_capacity = e - s;
                qv_log(1,
                       "render lists: scene 0x%08X bucket %d is full (%u objects in view, slots %u..%u): closed at its "
                       "last slot (the game would run on into bucket data that is not an instance and hang; "
                       "draw_distance = 1.0 keeps buckets from filling)",
                       scene, b, e - s, s, e - 1);
            }
        }
    }
    qv.host->call_through(ctx, hv);
    for (int i = 0; i < closed; i++) qv.host->write_bytes(closed_at[i], &closed_value[i], 4);
}

// Entry 24: after the frame update, run the splat manager update nothing else calls.
void h_splat_fade(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    qv.host->call_through(ctx, hv);
    qv.host->guest_call(ctx, DESC_SPLAT_UPDATE, 0, nullptr);
}

// ---- HUD guard ------------------------------------------------------------------------

bool hud_guard_setup() { return false; }

void h_hud_script(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) { qv.host->call_through(ctx, hv); }
void h_hud_check(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) { qv.host->call_through(ctx, hv); }
