// pillarbox.cpp - 16:9 movies and loading screen inside a Hor+ window: the
// movie quad, the loading-screen depth, tracked meshes squeezed with their
// game x remembered, and the wheel-spin restore.
#include "qvplus.h"

#include <cstring>

// Narrows movies and the loading screen to 16:9 by dividing distances from the screen centre by
// hor_k(). The movie quad changes only in registers, but loading-screen vertices are rewritten in
// guest memory, so qv.pillar.meshes remembers the game's x and the squeezed x of each vertex.
// h_loading_depth marks the thread, h_loading_mesh squeezes or restores while the mark is set, and
// h_wheel_spin uses the same records to undo the squeeze before a rotation.
enum : uint32_t {
    WHEEL_NODES = 16,
};

// Per thread: the loading-screen draw may run on any thread.
static thread_local int loading_depth;

// A depth rather than a flag, so a nested loading draw does not end the outer one early.
bool in_loading_draw() { return loading_depth > 0; }

// The movie quad narrowed to 16:9 in the middle.
void h_bink_quad(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    float k = hor_k();
    int32_t w = (int32_t)rd32(GAME_WORD_SCREEN_W2);
    if (qv.cfg.pillarbox && hud169_on() && k > 1.0f && w > 0) {
        double x = ctx->fpr[1], sx = ctx->fpr[3];
        // With w = 1280 and k = 4/3, x = 0 moves to 160 and a scale of 1 becomes 0.75.
        double half = w / 2.0;
        ctx->fpr[1] = (float)((x - half) / k + half);
        ctx->fpr[3] = (float)(sx / k);
        if (hit_first(HIT_BINK_QUAD))
            qv_log(hit_level(),
                   "Pillarbox: first Bink quad x %.1f -> %.1f, x scale %.4f -> %.4f (w %d, h %d, W %d, k %.4f)", x,
                   ctx->fpr[1], sx, ctx->fpr[3], (int32_t)reg32(ctx, 4), (int32_t)reg32(ctx, 5), w, k);
    }
    qv.host->call_through(ctx, hv);
}

// Marks the loading-screen draw for this thread.
void h_loading_depth(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    loading_depth++;
    qv.host->call_through(ctx, hv);
    loading_depth--;
}

// Guest floats are big-endian, hence the byte swap; without a direct pointer the access goes
// through the guest address.
static inline float load_x(uint8_t* p, uint32_t a) {
    if (!p) return rdf(a);
    uint32_t u;
    memcpy(&u, p, 4);
    u = __builtin_bswap32(u);
    float f;
    memcpy(&f, &u, 4);
    return f;
}

static inline void store_x(uint8_t* p, uint32_t a, float f) {
    if (!p) {
        wrf(a, f);
        return;
    }
    uint32_t u;
    memcpy(&u, &f, 4);
    u = __builtin_bswap32(u);
    memcpy(p, &u, 4);
}

// Loading-screen meshes, squeezed (or restored at k = 1) in place.
void h_loading_mesh(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    if (lr != GAME_SITE_MESH || !in_loading_draw() || !qv.cfg.pillarbox) {
        qv.host->call_through(ctx, hv);
        return;
    }
    float k = hor_k();
    bool squeeze = hud169_on() && k > 1.0f && rd32(GAME_WORD_SQUEEZE_STOP) != 1;
    if (!squeeze) k = 1.0f;
    uint32_t mesh = reg32(ctx, 31);
    uint32_t array = 0, count = 0, stride = 0;
    if (mesh) {
        array = rd32(mesh + 0x24);
        count = rd32(mesh + 0x3C);
        stride = rd32(mesh + 0x48);
    }
    int32_t w = (int32_t)rd32(GAME_WORD_SCREEN_W2);
    // The mesh in r31 must own the very array being drawn (r6). The count limit also bounds the
    // index into game_x and squeezed_x.
    if (!mesh || !array || array != reg32(ctx, 6) || count < 1 || count > MESH_VERTS || stride < 12 || stride > 64 ||
        stride % 4 || w <= 0) {
        qv.host->call_through(ctx, hv);
        return;
    }
    pillar_mesh* slot = nullptr;
    for (pillar_mesh& m : qv.pillar.meshes)
        if (m.array == array && (squeeze || m.count == count)) {
            slot = &m;
            break;
        }
    if (!slot) {
        if (!squeeze) {
            qv.host->call_through(ctx, hv);
            return;
        }
        slot = &qv.pillar.meshes[0];
        // No slot holds this array, so the one squeezed longest ago is taken over.
        for (pillar_mesh& m : qv.pillar.meshes)
            if (m.stamp < slot->stamp) slot = &m;
        slot->array = array;
        slot->count = 0;
    }
    if (slot->count != count) slot->count = 0;
    bool fresh = slot->count != count;
    // Reaches only to the x of the last vertex: 4 vertices of stride 24 need 76 bytes.
    uint8_t* base = (uint8_t*)qv.host->guest_ptr(array, (count - 1) * stride + 4);
    const float half = (float)w / 2.0f;
    float lo = 0, hi = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t* p = base ? base + (size_t)i * stride : nullptr;
        uint32_t a = array + i * stride;
        float x = load_x(p, a);
        // An x equal to the value stored last time was not rewritten by the game, so the
        // remembered x is used. Otherwise each draw would squeeze again: 0 to 160, then 160 to
        // 280.
        float game = fresh || x != slot->squeezed_x[i] ? x : slot->game_x[i];
        float nx = squeeze ? (game - half) / k + half : game;
        slot->game_x[i] = game;
        slot->squeezed_x[i] = nx;
        if (nx != x) store_x(p, a, nx);
        if (i == 0 || game < lo) lo = game;
        if (i == 0 || game > hi) hi = game;
    }
    if (!squeeze) {
        slot->array = 0;
        slot->count = 0;
        qv.host->call_through(ctx, hv);
        return;
    }
    slot->count = count;
    slot->stride = stride;
    slot->stamp = ++qv.pillar.stamp;
    if (hit_first(HIT_LOADING_SCREEN))
        qv_log(hit_level(),
               "Pillarbox: first loading-screen mesh squeezed (mesh 0x%08X fmt 0x%X prim %u, %u verts, stride %u, x "
               "%.1f..%.1f, W %d, k %.4f)",
               mesh, rd32(mesh + 48), rd32(mesh + 56), count, stride, lo, hi, w, k);
    qv.host->call_through(ctx, hv);
}

// Before a wheel rotates its vertices in place, give them the game's x back.
void h_wheel_spin(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    if (lr == GAME_SITE_WHEEL && qv.cfg.pillarbox) {
        uint32_t node = rd32(GAME_WORD_WHEEL_LIST);
        // The cap ends the walk even if the list loops.
        for (int n = 0; node && n < (int)WHEEL_NODES; n++, node = rd32(node + 4)) {
            uint32_t array = rd32(node + 36);
            for (pillar_mesh& m : qv.pillar.meshes) {
                if (!array || m.array != array || !m.count || !m.stride) continue;
                uint8_t* base = (uint8_t*)qv.host->guest_ptr(array, (m.count - 1) * m.stride + 4);
                for (uint32_t i = 0; i < m.count; i++) {
                    uint8_t* p = base ? base + (size_t)i * m.stride : nullptr;
                    uint32_t a = array + i * m.stride;
                    float x = load_x(p, a);
                    // Only an x still holding the squeezed value is put back; one the game has
                    // since changed stays.
                    if (x == m.squeezed_x[i] && x != m.game_x[i]) store_x(p, a, m.game_x[i]);
                }
                // Dropping the record makes the next draw take the rotated vertices as new game
                // positions.
                m.array = 0;
                m.count = 0;
            }
        }
    }
    qv.host->call_through(ctx, hv);
}
