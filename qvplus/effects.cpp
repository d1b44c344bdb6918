// effects.cpp - post effects on the game's effect clones, draw distance,
// shadow distance, the nolod path and haze. All are post hooks: the body
// runs first, then the clone or the looked-up value is changed.
#include "qvplus.h"

static void scale_f32(uint32_t a, double m) { wrf(a, (float)((double)rdf(a) * m)); }

// Blur clone keeps its tints, loses the radial and zoom scales.
void h_radial_blur(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    qv.host->call_through(ctx, hv);
    uint32_t clone = reg32(ctx, 3);
    if (!clone) return;
    qv.host->write_u64(clone + 0x20, 0);
    if (hit_first(HIT_NO_RADIAL_BLUR))
        qv_log(hit_level(), "No Radial Blur: first Blur clone 0x%08X scales zeroed", clone);
}

// Bloom clone strength times bloom/100.
void h_bloom_pct(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    double b = qv.cfg.bloom / 100.0;
    qv.host->call_through(ctx, hv);
    uint32_t clone = reg32(ctx, 3);
    if (!clone) return;
    for (uint32_t off : {0x20u, 0x24u, 0x28u}) scale_f32(clone + off, b);
    if (hit_first(HIT_BLOOM_PCT))
        qv_log(hit_level(), "Bloom %d%%: first bloom clone 0x%08X strength scaled (r now %.4f)", qv.cfg.bloom, clone,
               rdf(clone + 0x20));
}

// Bright_Sat clone: saturation and contrast 1.0.
void h_grading(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    qv.host->call_through(ctx, hv);
    uint32_t clone = reg32(ctx, 3);
    if (!clone) return;
    if (hit_first(HIT_GRADING))
        qv_log(hit_level(), "Neutral grading: first Bright_Sat clone 0x%08X sat %.3f contrast %.3f -> 1.0", clone,
               rdf(clone + 0x18), rdf(clone + 0x1C));
    wrf(clone + 0x18, 1.0f);
    wrf(clone + 0x1C, 1.0f);
}

// The suspend component's three lod_dist values times draw_distance.
void h_lod_dist(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    uint32_t p = reg32(ctx, 5);
    qv.host->call_through(ctx, hv);
    if (lr != GAME_SITE_LOD_DIST || p < 60) return;
    double m = qv.cfg.draw_distance;
    scale_f32(p - 8, m);
    scale_f32(p - 4, m);
    scale_f32(p, m);
    if (hit_first(HIT_LOD_DIST)) {
        qv_log(hit_level(), "Draw distance: first suspend component 0x%08X lod_dist = %.1f/%.1f/%.1f", p - 60,
               rdf(p - 8), rdf(p - 4), rdf(p));
        uint32_t r31 = reg32(ctx, 31);
        if (p != r31 + 60)
            qv_log(1, "draw distance: r5-derived this 0x%08X != r31 0x%08X; check sub_68F404", p - 60, r31);
    }
}

// A found SuspendDistance parameter times draw_distance.
void h_suspend_param(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    uint32_t p = reg32(ctx, 5);
    qv.host->call_through(ctx, hv);
    if ((lr != GAME_SITE_SUSPEND_A && lr != GAME_SITE_SUSPEND_B) || !reg32(ctx, 3) || !p) return;
    scale_f32(p, qv.cfg.draw_distance);
    if (hit_first(HIT_SUSPEND_PARAM)) {
        qv_log(hit_level(), "Draw distance: first SuspendDistance (lr 0x%08X) = %.1f", lr, rdf(p));
        uint32_t want = reg32(ctx, 31) + 0x1C;
        if (p != want) qv_log(1, "draw distance: out 0x%08X != r31+0x1C 0x%08X; check sub_68F404", p, want);
    }
}

// The default SuspendDistance (f1) times draw_distance.
void h_suspend_default(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    qv.host->call_through(ctx, hv);
    if (lr != GAME_SITE_SUSPEND_DEF_A && lr != GAME_SITE_SUSPEND_DEF_B) return;
    double old = ctx->fpr[1];
    ctx->fpr[1] = (float)(old * qv.cfg.draw_distance);
    if (hit_first(HIT_SUSPEND_DEFAULT))
        qv_log(hit_level(), "Draw distance: first default SuspendDistance %.1f -> %.1f (lr 0x%08X)", old, ctx->fpr[1],
               lr);
}

// The shadow component's two lod values times shadow_distance.
void h_shadow_dist(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    uint32_t p = reg32(ctx, 5);
    qv.host->call_through(ctx, hv);
    if (lr != GAME_SITE_SHADOW || p < 72) return;
    double s = qv.cfg.shadow_distance;
    scale_f32(p - 4, s);
    scale_f32(p, s);
    if (hit_first(HIT_SHADOW_DIST)) {
        qv_log(hit_level(), "Shadow distance: first shadow component 0x%08X lod = %.1f/%.1f", p - 72, rdf(p - 4),
               rdf(p));
        uint32_t r30 = reg32(ctx, 30);
        if (p != r30 + 72)
            qv_log(1, "shadow distance: r5-derived this 0x%08X != r30 0x%08X; check sub_3054CC", p - 72, r30);
    }
}

// The nolod flag reads as set for the suspend component.
void h_nolod(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    qv.host->call_through(ctx, hv);
    if (lr != GAME_SITE_NOLOD) return;
    set_reg(ctx, 3, 1);
    if (hit_first(HIT_NOLOD)) qv_log(hit_level(), "No LOD: first suspend component forced onto the nolod path");
}

// The atmosphere strength times haze/100.
void h_haze_atmos(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    double h = qv.cfg.haze / 100.0;
    uint32_t p = reg32(ctx, 5);
    qv.host->call_through(ctx, hv);
    if (lr != GAME_SITE_ATMOS || !reg32(ctx, 3) || !p) return;
    float v = rdf(p);
    if (hit_first(HIT_HAZE_ATMOS))
        qv_log(hit_level(), "Haze %d%%: first atmosphere strength %.3f -> %.3f", qv.cfg.haze, v, (float)(v * h));
    wrf(p, (float)(v * h));
}

// The Fog clone's strength times haze/100 (0 removes the fog).
void h_haze_fog(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    double h = qv.cfg.haze / 100.0;
    qv.host->call_through(ctx, hv);
    uint32_t clone = reg32(ctx, 3);
    if (!clone) return;
    float v = rdf(clone + 0x20);
    if (hit_first(HIT_HAZE_FOG))
        qv_log(hit_level(), "Haze %d%%: first Fog clone 0x%08X strength %.3f -> %.3f", qv.cfg.haze, clone, v,
               (float)(v * h));
    wrf(clone + 0x20, (float)(v * h));
}
