// cas_preview.cpp - the highlighted item of a character editor part list put on the
// skater after a short delay. The work is done by scripts of our QB file (qvp_cas_preview_*);
// here three editor scripts get our wrappers while the editor's file loads (cas_add_item's
// wrapper is the file's own qvc_w_cas_add_item), the delay is set in game frames, and the
// model and board rebuilds are timed.
#include <cmath>

#include "game_build.h"
#include "qb.h"
#include "qvplus.h"

namespace {

// Editor scripts whose body stays callable as "qvp_orig_<game>" while the game's name runs
// "qvp_w_<game>".
const char* const k_wrapped[] = {"edit_skater_highlight_cas_item", "edit_skater_set_selected_cas_item",
                                 "edit_skater_keep_part_prompt"};
enum { WRAPPED = sizeof k_wrapped / sizeof k_wrapped[0], WRAP_LOGS = 4 };
const char* const k_kinds[2] = {"RefreshSkaterModel", "RefreshSkaterBoard"};

struct keys {
    uint32_t game[WRAPPED], ours[WRAPPED], orig[WRAPPED];
    uint32_t frames, on, refreshing;
};
keys K;

preview_state& preview() { return qv.preview; }

// Delay in game frames: the game runs at 30 frames a second stock, else at the set rate.
int32_t delay_frames() {
    double rate = 60;
    if (qv.cfg.fps_mode == FPS_STOCK) rate = 30;
    else if (qv.cfg.fps_mode == FPS_HZ && qv.cfg.fps_hz > 0) rate = qv.cfg.fps_hz;
    int32_t f = (int32_t)std::trunc(qv.cfg.cas_preview_delay_ms * rate / 1000.0 + 0.5);
    return f < 3 ? 2 : f;
}

// Our file's integer global set to v; false when it is missing.
bool set_int(uint32_t key, int32_t v) {
    uint32_t e = cas_find_ours(key);
    if (!e || symbol_type(e) != QB_TYPE_INT) return false;
    qv.host->write_u32(e + 12, (uint32_t)v);
    return true;
}

bool first_setup() {
    preview_state& p = preview();
    p.frames = delay_frames();
    for (uint32_t i = 0; i < WRAPPED; i++)
        if (!cas_find_ours(K.ours[i])) {
            qv_log(0, "cas preview: could not define %s", name_registry_find(K.ours[i]));
            return false;
        }
    if (!set_int(K.frames, p.frames) || !set_int(K.refreshing, 0) || !set_int(K.on, 1)) {
        qv_log(0, "cas preview: could not define %s", "qvp_cas_preview_frames");
        return false;
    }
    qv_log(2, "cas preview: %d wrapper scripts found in our QB file (delay %d ms = %d game frames)", (int)WRAPPED,
           qv.cfg.cas_preview_delay_ms, p.frames);
    return true;
}

void wrap(ps3mod_ctx* ctx, uint32_t e, int row) {
    preview_state& p = preview();
    const char* name = k_wrapped[row];
    if (symbol_type(e) != QB_TYPE_SCRIPT) {
        qv_log(1, "cas preview: %s of the character editor file is not a script: left alone", name);
        return;
    }
    if (p.state.load() == 0) p.state.store(first_setup() ? 1 : -1);
    if (p.state.load() != 1) return;
    if (!cas_define_orig(ctx, e, K.orig[row])) {
        qv_log(0, "cas preview: could not register qvp_orig_%s; %s left stock", name, name);
        return;
    }
    // recorded like the other changes, so the unloaded file reads as the loader left it
    cas_record_write(e + 12, symbol_value(cas_find_ours(K.ours[row])));
    int32_t n = p.wraps.fetch_add(1) + 1;
    if (row == 0) p.loads.fetch_add(1);
    if (n <= WRAP_LOGS || qv.cfg.verbose)
        qv_log(2, "cas preview: %s wrapped (game body kept as qvp_orig_%s, entry 0x%08X)", name, name, e);
}

}  // namespace

bool cas_preview_setup() {
    ps3mod_host* h = qv.host;
    if (!PS3MOD_HAS(h, guest_alloc) || !h->guest_call) {
        qv_log(1, "cas preview: this port has no guest heap (plugin ABI 1.2): cas_preview_on_focus off");
        return false;
    }
    if (!qv.cfg.cas_plus) {
        qv_log(1,
               "cas preview: its scripts are in the cas_plus QB file, and cas_plus is off: cas_preview_on_focus off");
        return false;
    }
    for (uint32_t i = 0; i < WRAPPED; i++) {
        std::string ours = std::string("qvp_w_") + k_wrapped[i], orig = std::string("qvp_orig_") + k_wrapped[i];
        K.game[i] = qb_key(k_wrapped[i]);
        K.ours[i] = qb_key(ours.c_str());
        K.orig[i] = qb_key(orig.c_str());
        name_registry_add(K.ours[i], ours.data(), ours.size());
        name_registry_add(K.orig[i], orig.data(), orig.size());
    }
    K.frames = qb_key("qvp_cas_preview_frames");
    K.on = qb_key("qvp_cas_preview_on");
    K.refreshing = qb_key("qvp_cas_preview_refreshing");
    return true;
}

// Our file registers on the game's first insert, long before the editor's file loads; a
// match before that (or when it did not register) is left alone.
void h_preview_insert(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    uint32_t e = reg32(ctx, 3);
    if (e && preview().state.load() != -1 &&
        (symbol_file_key(e) == GAME_FILE_KEY_CAS || reg32(ctx, 4) == GAME_FILE_KEY_CAS)) {
        uint32_t key = qv.host->read_u32(e + 4);
        for (int i = 0; i < WRAPPED; i++)
            if (key == K.game[i] && cas_find_ours(K.on)) wrap(ctx, e, i);
    }
    qv.host->call_through(ctx, hv);
}

void h_preview_refresh(ps3mod_ctx* ctx, uint64_t hv, uint64_t user, uint32_t) {
    uint32_t r = preview().state.load() == 1 ? cas_find_ours(K.refreshing) : 0;
    int cls = r && qv.host->read_u32(r + 12) ? PREVIEW_CLASS_PREVIEW : PREVIEW_CLASS_OTHER;
    int kind = user ? PREVIEW_BOARD : PREVIEW_MODEL;
    uint64_t t0 = plat_perf_counter();
    qv.host->call_through(ctx, hv);
    int64_t us = (int64_t)((plat_perf_counter() - t0) * 1000000 / plat_perf_frequency());
    preview_rebuilds& b = preview().rebuilds[kind][cls];
    int32_t n = b.count.fetch_add(1) + 1;
    b.total_us.fetch_add(us);
    int64_t m = b.max_us.load();
    while (us > m && !b.max_us.compare_exchange_weak(m, us)) {}
    qv_log(qv.cfg.verbose ? 2 : 3, "cas preview: %s %s %.2f ms (n=%d, max %.2f ms)",
           cls == PREVIEW_CLASS_PREVIEW ? "preview" : "other", k_kinds[kind], us / 1000.0, (int)n,
           b.max_us.load() / 1000.0);
}

void preview_report(bool) {
    preview_state& p = preview();
    if (p.loads.load() == 0) return;
    const preview_rebuilds(&r)[2][2] = p.rebuilds;
    int64_t sig = p.loads.load() * 7919LL + r[PREVIEW_MODEL][PREVIEW_CLASS_OTHER].count.load() +
                  r[PREVIEW_BOARD][PREVIEW_CLASS_OTHER].count.load() * 31LL +
                  r[PREVIEW_MODEL][PREVIEW_CLASS_PREVIEW].count.load() * 961LL +
                  r[PREVIEW_BOARD][PREVIEW_CLASS_PREVIEW].count.load() * 29791LL;
    if (sig == p.last_summary) return;
    p.last_summary = sig;
    qv_log(2, "cas preview: character editor file loads %d, wrappers installed %d", p.loads.load(), p.wraps.load());
    const char* const classes[2] = {"preview", "other"};
    for (int cls = 0; cls < 2; cls++)
        for (int kind = 0; kind < 2; kind++) {
            const preview_rebuilds& b = r[kind][cls];
            int32_t n = b.count.load();
            if (!n) continue;
            qv_log(2, "cas preview: %-7s %-18s n=%d avg %.2f ms max %.2f ms", classes[cls], k_kinds[kind], (int)n,
                   b.total_us.load() / 1000.0 / n, b.max_us.load() / 1000.0);
        }
}
