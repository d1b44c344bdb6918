// widescreen.cpp - Hor+ widening (viewport aspect and projection tangent by k),
// the display tracking that keeps k current, and the 16:9 HUD squeeze.
#include "qvplus.h"

#include <cstring>

// Keeps one factor, k, that says how much wider the picture is than the stock one, and applies it
// inside hooks on the game's calls. hor_compute_k derives k from display data or config and stores
// it in qv.ws.k; display events, or polling from h_viewport when events are not in use, refresh it
// in automatic mode. The viewport and tangent hooks let the hooked call run and then multiply its
// result by k, while the HUD hooks rewrite vertices before the draw goes through. h_viewport also
// leaves the last aspects it saw in qv.ws, and h_tangent uses them to recognise picture-in-picture
// projections.
enum : uint32_t {
    FLAG_FULLSCREEN = 0x40,  // viewport flags: full-screen viewport
    MAX_BATCH = 262144,
};

float hor_k() { return qv.ws.k.load(std::memory_order_relaxed); }

// Accepts a null or short info: the size field decides which members may be read, and the render
// aspect falls back to 16:9. Automatic mode divides the window aspect by the render aspect, so a
// 2560x1080 window over a 1280x720 render gives 2.3704 / 1.7778 = 1.3333.
void hor_compute_k(const ps3mod_display_info* info) {
    double r = 16.0 / 9.0;
    uint32_t ww = 0, wh = 0;
    if (info && info->size >= 32 && info->render_width && info->render_height)
        r = (double)info->render_width / (double)info->render_height;
    if (info && info->size >= 16) {
        ww = info->window_width;
        wh = info->window_height;
    }
    double a = 1.0;
    if (qv.cfg.hor_plus == HOR_AUTO) {
        a = ww && wh ? ((double)ww / (double)wh) / r : 1.0;
        // A window narrower than the render aspect gives k = 1, so automatic mode never narrows
        // the view. A fixed ratio may go below 1, down to 0.5.
        if (a < 1.0) a = 1.0;
    } else if (qv.cfg.hor_plus == HOR_FIXED) {
        a = qv.cfg.hor_ratio / r;
        if (a < 0.5) a = 0.5;
    }
    if (a > 4.0) a = 4.0;
    // The hooks test k == 1.0f exactly to do nothing, so rounding noise around 1 has to be snapped
    // to it.
    if (a > 0.9999 && a < 1.0001) a = 1.0;
    float f = (float)a;
    // Events and polling call this repeatedly; an unchanged k ends here and is not logged again.
    if (f == qv.ws.k.load()) return;
    qv.ws.k.store(f);
    qv_log(2, "Hor+ k = %.5f (window %ux%u, render aspect %.4f%s)%s", a, ww, wh, r,
           qv.cfg.hor_plus == HOR_FIXED ? ", fixed aspect from config" : "",
           qv.cfg.hud169 && f > 1.0f ? ", 16:9 HUD active" : "");
}

// Fills di from the host and returns true only on success. The size is set before the call, and
// the rest is zeroed so that members left unfilled read as 0.
static bool ask_display(ps3mod_display_info* di) {
    if (!qv.host->display_info) return false;
    memset(di, 0, sizeof *di);
    di->size = sizeof *di;
    return qv.host->display_info(di) == 0;
}

static void on_display(const ps3mod_event* ev) {
    // The display data carried by the event is used only if the event is long enough to hold it
    // and both window sides are non-zero. Otherwise the host is asked directly, and if that fails
    // too, k stays as it was.
    if (ev && ev->size >= 80 && ev->display.size >= 16 && ev->display.window_width && ev->display.window_height) {
        hor_compute_k(&ev->display);
        return;
    }
    ps3mod_display_info di;
    if (ask_display(&di)) hor_compute_k(&di);
}

void display_tracking_setup() {
    ps3mod_display_info di;
    // k is computed once in every mode, before the early return below. With no display data
    // automatic mode gets k = 1, while a fixed ratio is still measured against 16:9.
    hor_compute_k(ask_display(&di) ? &di : nullptr);
    if (qv.cfg.hor_plus != HOR_AUTO) return;
    ps3mod_host* h = qv.host;
    int ready = h->event_subscribe(h, PS3MOD_EVENT_READY, on_display, 0);
    int resize = h->event_subscribe(h, PS3MOD_EVENT_RESIZE, on_display, 0);
    int present = h->event_subscribe(h, PS3MOD_EVENT_FRAME, on_display, 0);
    // Events count as working only if READY and at least one of RESIZE and FRAME could be
    // subscribed. Otherwise qv.ws.events stays false and h_viewport polls.
    bool in_use = ready == 0 && (resize == 0 || present == 0);
    qv.ws.events.store(in_use);
    if (!in_use)
        qv_log(1, "display events unavailable (ready %d, resize %d, present %d): polling", ready, resize, present);
}

static int32_t screen_w() { return (int32_t)rd32(GAME_WORD_SCREEN_W); }

// A viewport smaller than the screen that is not flagged full-screen.
static bool is_pip_viewport(uint32_t vp) {
    // The height is compared with 9/16 of the screen width, so no separate screen height is
    // needed. For a width of 1280 both vw < 1254.4 and vh < 705.6 must hold; a viewport that is
    // small in one direction only is not picture-in-picture.
    int32_t w = screen_w();
    if (!vp || w <= 0) return false;
    float vw = rdf(vp + 16), vh = rdf(vp + 20);
    uint32_t flags = rd32(vp + 24);
    return vw > 0 && vh > 0 && !(flags & FLAG_FULLSCREEN) && vw < 0.98 * w && vh < 0.98 * 0.5625 * w;
}

// Viewport aspect times k, picture-in-picture viewports left stock.
void h_viewport(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    // r3 is read before the call because the hooked function may overwrite it; its result, the
    // aspect, is then taken from f1.
    uint32_t vp = reg32(ctx, 3);
    qv.host->call_through(ctx, hv);
    // Polling runs on one call in 64 and comes before k is read, so a changed window already
    // affects this call.
    if (!qv.ws.events.load(std::memory_order_relaxed) && qv.cfg.hor_plus == HOR_AUTO &&
        qv.ws.polls.fetch_add(1, std::memory_order_relaxed) % 64 == 0) {
        ps3mod_display_info di;
        if (ask_display(&di)) hor_compute_k(&di);
    }
    float k = hor_k();
    if (k == 1.0f) return;
    if (!qv.cfg.hor_plus_pip && is_pip_viewport(vp)) {
        // Remembered as a float so that h_tangent can recognise the same aspect by exact
        // comparison.
        qv.ws.pip_aspect = (float)ctx->fpr[1];
        if (hit_first(HIT_PIP_KEPT))
            qv_log(2,
                   "Hor+: picture-in-picture viewport %.0fx%.0f (flags 0x%X, lr 0x%08X) keeps the stock projection "
                   "(hor_plus_pip = off)",
                   rdf(vp + 16), rdf(vp + 20), rd32(vp + 24), lr);
        return;
    }
    double old = ctx->fpr[1];
    // Rounded to float before it is stored, so the value in f1 and the one kept in widened_aspect
    // compare equal later.
    float widened = (float)(old * k);
    ctx->fpr[1] = widened;
    qv.ws.widened_aspect = widened;
    if (hit_first(HIT_VIEWPORT))
        qv_log(hit_level(), "Hor+: first viewport aspect %.4f -> %.4f (k %.4f, lr 0x%08X)", old, widened, k, lr);
}

// tan(hfov/2) times k in the projection builders.
void h_tangent(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    qv.host->call_through(ctx, hv);
    float k = hor_k();
    if (k == 1.0f) return;
    int aspect_reg = 0;
    // The return address tells which projection builder called. Three of them hold the aspect in a
    // known register, the fourth has its viewport pointer in r29, and calls from elsewhere keep
    // their tangent.
    switch (lr) {
    case GAME_SITE_TAN_A: aspect_reg = 27; break;
    case GAME_SITE_TAN_B: aspect_reg = 30; break;
    case GAME_SITE_TAN_C: aspect_reg = 29; break;
    case GAME_SITE_TAN_D: break;
    default: return;
    }
    if (!qv.cfg.hor_plus_pip) {
        if (aspect_reg) {
            float a = (float)ctx->fpr[aspect_reg];
            // If the picture-in-picture aspect happens to equal the widened one, the value alone
            // cannot tell them apart, and the tangent is widened.
            if (qv.ws.pip_aspect != 0 && a == qv.ws.pip_aspect && a != qv.ws.widened_aspect) return;
        } else if (is_pip_viewport(reg32(ctx, 29))) {
            return;
        }
    }
    double old = ctx->fpr[1];
    ctx->fpr[1] = (float)(old * k);
    if (hit_first(HIT_TANGENT))
        qv_log(hit_level(), "Hor+: first tan(hfov/2) %.5f -> %.5f at lr 0x%08X", old, ctx->fpr[1], lr);
}

static inline uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }
static inline float be_float(const uint8_t* p) {
    uint32_t u;
    memcpy(&u, p, 4);
    u = bswap(u);
    float f;
    memcpy(&f, &u, 4);
    return f;
}
static inline void be_store(uint8_t* p, float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    u = bswap(u);
    memcpy(p, &u, 4);
}

// Moves the x of each vertex towards the screen centre, in place: x / k + off. For a 1280 wide
// screen and k = 4/3, off is 640 - 480 = 160, so 0 goes to 160, 640 stays and 1280 goes to 1120.
// Returns 1 if the batch was changed and 0 if it was left alone. It must run once per batch and
// before the draw, since a second pass would squeeze again.
int hud_squeeze(const ps3mod_ctx* ctx, float k, bool full_width_test) {
    uint32_t base = reg32(ctx, 6), stride = reg32(ctx, 8);
    int32_t count = (int32_t)reg32(ctx, 9);
    // These limits also keep len within 32 bits: at most 262143 * 256 + 4 bytes.
    if (count <= 0 || !base || count > (int32_t)MAX_BATCH || stride < 4 || stride > 256) return 0;
    int32_t w = screen_w();
    if (w <= 0) return 0;
    const float fw = (float)w, half = fw / 2.0f, off = half - half / k, edge = fw / 64.0f;
    // The range ends after the x of the last vertex, not after a whole stride.
    uint32_t len = (uint32_t)(count - 1) * stride + 4;
    // When no direct pointer is returned, both loops below go through rdf and wrf for each vertex
    // instead.
    uint8_t* p = (uint8_t*)qv.host->guest_ptr(base, len);
    if (full_width_test) {
        float lo = 0, hi = 0;
        for (int32_t i = 0; i < count; i++) {
            float x = p ? be_float(p + (size_t)i * stride) : rdf(base + (uint32_t)i * stride);
            if (i == 0 || x < lo) lo = x;
            if (i == 0 || x > hi) hi = x;
        }
        // A batch that reaches within 1/64 of the width of both screen edges, 20 units at 1280,
        // counts as a background and keeps its full width.
        if (lo <= edge && hi >= fw - edge) return 0;
    }
    if (p) {
        for (int32_t i = 0; i < count; i++) {
            uint8_t* v = p + (size_t)i * stride;
            be_store(v, be_float(v) / k + off);
        }
    } else {
        for (int32_t i = 0; i < count; i++) {
            uint32_t a = base + (uint32_t)i * stride;
            wrf(a, rdf(a) / k + off);
        }
    }
    return 1;
}

// HUD text batches.
void h_hud_text(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    float k = hor_k();
    // hit_first comes last in the chain, so the one-time log is not used up by a batch that was
    // not squeezed.
    if (lr == GAME_SITE_HUD_TEXT && qv.cfg.hud169 && k > 1.0f && hud_squeeze(ctx, k, false) && hit_first(HIT_HUD_TEXT))
        qv_log(hit_level(), "16:9 HUD: first text batch squeezed (%d verts, k %.4f)", (int32_t)reg32(ctx, 9), k);
    qv.host->call_through(ctx, hv);
}

// HUD sprite batches; full-width ones (backgrounds) stay; loading-screen ones always squeeze.
void h_hud_sprite(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    float k = hor_k();
    if ((lr == GAME_SITE_SPRITE_A || lr == GAME_SITE_SPRITE_B) && qv.cfg.hud169 && k > 1.0f) {
        // The full-width test is off here, so loading-screen backgrounds are squeezed too and
        // leave bars at the sides.
        if (qv.cfg.pillarbox && in_loading_draw()) {
            if (hud_squeeze(ctx, k, false) && hit_first(HIT_LOADING_SCREEN))
                qv_log(hit_level(), "Pillarbox: first loading-screen batch squeezed (lr 0x%08X, %d verts)", lr,
                       (int32_t)reg32(ctx, 9));
        } else if (hud_squeeze(ctx, k, true)) {
            if (hit_first(HIT_HUD_SPRITE))
                qv_log(hit_level(), "16:9 HUD: first sprite batch squeezed (lr 0x%08X, k %.4f)", lr, k);
        } else if (hit_first(HIT_HUD_SPRITE_FULL)) {
            qv_log(hit_level(), "16:9 HUD: first full-width sprite batch left unsqueezed (lr 0x%08X)", lr);
        }
    }
    qv.host->call_through(ctx, hv);
}

// 3D-anchored markers spread by k around the HUD centre (320).
void h_pos3d(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t lr) {
    // The pointer must be taken before the call, which may change r5; the x behind it is read and
    // rewritten afterwards.
    uint32_t px = reg32(ctx, 5);
    qv.host->call_through(ctx, hv);
    float k = hor_k();
    if (lr != GAME_SITE_POS3D || !px || !qv.cfg.hud169 || !(k > 1.0f)) return;
    float x = rdf(px);
    // The distance from 320 is multiplied by k, the reverse of the division in hud_squeeze. With k
    // = 4/3, an x of 420 becomes 453.33 and 320 stays put.
    float nx = (float)(320.0 + ((double)x - 320.0) * k);
    wrf(px, nx);
    if (hit_first(HIT_POS3D)) {
        qv_log(hit_level(), "16:9 HUD: first pos3d x %.2f -> %.2f (k %.4f)", x, nx, k);
        uint32_t want = reg32(ctx, 1) + 0x74;
        // Diagnostic only: x has already been written, and the pointer is checked just on the
        // first hit.
        if (px != want) qv_log(1, "pos3d: x pointer 0x%08X != r1+0x74 (0x%08X); check sub_516F08", px, want);
    }
}
