// ll_game.cpp - the live link's game-thread side: its hook table, the game-frame
// hook (frame counter, queued requests, snapshot), the request ring and snapshot access.
#include <cstring>

#include "ll_internal.h"

namespace {

#define LL_FN_GAME_FRAME 0x005C1930u

void hook_game_frame(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t user, uint32_t ra);

struct ll_hook {
    const char* name;
    uint32_t entry;
    int32_t kind;
    ps3mod_hook_fn fn;
};

// Installed in this order by ll_game_install.
const ll_hook k_hooks[] = {
    {"game frame", LL_FN_GAME_FRAME, PS3MOD_HOOK_WRAP, hook_game_frame},
};

// Per-frame work after the game function: count the frame, run queued
// requests, publish the snapshot stamped with the frame.
void hook_game_frame(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t user, uint32_t ra) {
    ps3mod_host* h = ll_g.host;
    h->call_through(ctx, hook_value);
    uint64_t frame = ll_g.frame.fetch_add(1) + 1;
    ll_run_requests(ctx);
    ll_state skater{}, camera{};
    skater.frame = camera.frame = (int64_t)frame;
    plat_rwlock_write(ll_g.snap_lock);
    ll_g.snap_skater = skater;
    ll_g.snap_camera = camera;
    plat_rwlock_write_done(ll_g.snap_lock);
}

} // namespace

int ll_game_install() {
    ps3mod_host* h = ll_g.host;
    for (const ll_hook& k : k_hooks) {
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
        ll_g.ring[(ll_g.ring_head + ll_g.ring_count) % LL_RING_SIZE] = *req;
        ll_g.ring_count++;
        rc = 0;
    }
    plat_rlock_leave(ll_g.queue_lock);
    return rc;
}

void ll_run_requests(ps3mod_ctx* ctx) {
    for (int i = 0; i < LL_RING_PER_FRAME; i++) {
        ll_request req;
        plat_rlock_enter(ll_g.queue_lock);
        bool have = ll_g.ring_count > 0;
        if (have) {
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
    if (skater) *skater = ll_g.snap_skater;
    if (camera) *camera = ll_g.snap_camera;
    plat_rwlock_read_done(ll_g.snap_lock);
}

uint64_t ll_frame() { return ll_g.frame.load(); }

int ll_tris_supported() {
    ps3mod_host* h = ll_g.host;
    if (ll_g.tris_support < 0)
        ll_g.tris_support = (h->size >= PS3MOD_HOST_SIZE_1_2 && h->debug_lines &&
                             h->debug_lines(h, nullptr, 0, PS3MOD_LINES_QUERY) == 1) ? 1 : 0;
    return ll_g.tris_support;
}
