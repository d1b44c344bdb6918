// plugin.cpp - the plug-in frame: load checks, start-up order, hook
// staging, hit counters, periodic report, call counters and shut-down.
#include "qvplus.h"
#include "build_config.h"
#include "log_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <x86intrin.h>

// Carries the plug-in from load to shut-down around this one global state, which the handlers,
// counters and reports share. qvplus_init checks the host, reads the configuration, runs the
// feature set-ups and only then stages hooks, because a set-up that fails first switches its
// option off. Staging fills qv.hooked, whose indexes the optional call counters use as their user
// value. Hit and call counts then reach the log through the vblank event and again at shut-down.
qvplus_state qv;

static const char plugin_name[] = "Quorvan Plus";
static const char plugin_version[] = QV_KIT_VERSION "-native";
static const char plugin_description[] =
    "60 FPS, Hor+ ultrawide with 16:9 HUD, bloom / grading / DOF / draw distance options";

// REPORT_EVERY counts vblank events, so at 60 per second a report comes every 30 seconds.
// REPORT_TEXT limits the joined items; one that would exceed it is left out, though a shorter
// later one may still fit.
enum { REPORT_EVERY = 1800, REPORT_TEXT = 1400 };

// ---- logging and counters --------------------------------------------------------

void qv_log(int level, const char* fmt, ...) {
    // Messages are dropped until qv.host is set, which is why qvplus_init resets the state before
    // its first log call.
    if (!qv.host || !qv.host->log) return;
    char line[QV_LOG_LINE_MAX];
    va_list ap;
    va_start(ap, fmt);
    qv_log_vformat(line, fmt, ap);
    va_end(ap);
    // The finished line goes through "%s" so that percent signs in it are not read as formats
    // again.
    qv.host->log(qv.host, level, "%s", line);
}

// Counts every call but returns true only to the one that found 0, even when several threads
// arrive together. An invalid slot is neither counted nor reported.
bool hit_first(hit_id slot) {
    if (slot < 0 || slot >= HIT_COUNT) return false;
    return qv.hits[slot].fetch_add(1) == 0;
}

// First-hit messages move from level 3 to level 2 when verbose is on.
int hit_level() { return qv.cfg.verbose ? 2 : 3; }

bool feature_enabled(int n) {
    if (n < 0 || n >= FEATURE_COUNT) return false;
    return qvplus_features[n].enabled();
}

// The hook list stays null until something is staged, so qvplus_init calls this again after
// staging. The list points into the global qv and outlives this call.
void fill_info(ps3mod_info* info) {
    const ps3mod_info desc = {0,
                              PS3MOD_ABI(1, 0),
                              PS3MOD_CTX_LAYOUT,
                              PS3MOD_LIFT_ABI,
                              plugin_name,
                              plugin_version,
                              plugin_name,
                              plugin_description,
                              QV_EXE_ID,
                              0,
                              qv.hooked_count ? qv.hooked : nullptr,
                              qv.hooked_count,
                              0};
    ps3mod_info_copy(info, &desc);
}

// ---- shared handlers ----------------------------------------------------------------

// Replace handler of the IsActive entries: the effect reports itself inactive.
void h_replace_inactive(ps3mod_ctx* ctx, uint64_t, uint64_t user, uint32_t) {
    // r3 carries the return value. The game's function is not called at all, and a user value from
    // HIT_NONE up means no hit counter.
    ctx->gpr[3] = 0;
    if (user < HIT_NONE && hit_first((hit_id)user))
        qv_log(hit_level(), "%s: first IsActive call forced to 0", qvplus_hit_names[user].name);
}

void h_pass_through(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) { qv.host->call_through(ctx, hv); }

// ---- staging ------------------------------------------------------------------------

static void note_hooked(uint32_t entry) {
    // An entry with several hooks is listed once, so that it later gets a single call counter.
    for (uint32_t i = 0; i < qv.hooked_count; i++)
        if (qv.hooked[i] == entry) return;
    if (qv.hooked_count < MAX_HOOKED) qv.hooked[qv.hooked_count++] = entry;
}

static uint32_t site_count(const qvplus_hook& h) {
    uint32_t n = 0;
    while (n < 4 && h.sites[n]) n++;
    return n;
}

// Returns the number of hooks registered, where 0 is a normal result, or -1 as soon as one
// registration fails.
int stage_hooks() {
    int total = 0;
    for (int f = 0; f < FEATURE_COUNT; f++) {
        const qvplus_feature& feat = qvplus_features[f];
        if (!feat.enabled()) continue;
        bool ok = true;
        // All entries of the feature are checked before the first is registered, so a feature is
        // hooked completely or not at all. The loop goes on after a bad entry so that each one is
        // logged.
        for (int i = 0; i < qvplus_hook_count; i++) {
            const qvplus_hook& h = qvplus_hooks[i];
            if ((int)h.feature != f || qv.host->is_hookable(h.entry)) continue;
            qv_log(1, "%s: 0x%08X is not a hookable function entry in this lift; feature skipped", feat.name, h.entry);
            ok = false;
        }
        if (!ok) continue;
        int n = 0;
        for (int i = 0; i < qvplus_hook_count; i++) {
            const qvplus_hook& h = qvplus_hooks[i];
            if ((int)h.feature != f) continue;
            // Without sites the host gets a null list and a count of 0.
            uint32_t sites = site_count(h);
            int32_t rc = qv.host->hook_register(qv.host, h.entry, h.handler, hook_user(h), (int32_t)h.kind,
                                                sites ? h.sites : nullptr, sites);
            const char* kind = h.kind == PS3MOD_HOOK_REPLACE ? "replace" : "wrap";
            if (rc != 0) {
                qv_log(0, "%s: hook_register(0x%08X, %s) failed: %d", feat.name, h.entry, kind, rc);
                qv.hooks_registered = total;
                return -1;
            }
            total++;
            n++;
            note_hooked(h.entry);
            qv_log(3, "hook %-8s 0x%08X lrs=%u  <- %s: %s", kind, h.entry, sites, h.title, h.note);
        }
        qv_log(2, "%s: on (%d hook%s)", feat.name, n, n == 1 ? "" : "s");
    }
    qv.hooks_registered = total;
    return total;
}

// ---- call counters -----------------------------------------------------------------------

// Smallest and largest first f32 of the vertices of a draw call (r6, r8 stride, r9 count).
static void vertex_x_range(const ps3mod_ctx* ctx, float* lo, float* hi) {
    *lo = *hi = 0;
    // Implausible arguments leave the range at 0..0 instead of walking guest memory with them.
    uint32_t base = reg32(ctx, 6), stride = reg32(ctx, 8);
    int32_t count = (int32_t)reg32(ctx, 9);
    if (!base || stride < 4 || stride > 256 || count < 1 || count > 262144) return;
    for (int32_t i = 0; i < count; i++) {
        float x = rdf(base + (uint32_t)i * stride);
        if (i == 0 || x < *lo) *lo = x;
        if (i == 0 || x > *hi) *hi = x;
    }
}

// Claim a census slot for key; true when this call claimed it.
static bool census_claim(uint32_t key) {
    // Slots fill in order without a lock. If another thread takes the empty slot first, expect
    // then holds its key: the same key means the caller is already logged, a different one moves
    // the search to the next slot. Once the table is full nothing more is claimed, and key 0
    // cannot be claimed because it equals an empty slot.
    for (int i = 1; i < CENSUS_SLOTS; i++) {
        uint32_t cur = qv.diag.census[i].load();
        if (cur == key) return false;
        if (cur != 0) continue;
        uint32_t expect = 0;
        if (qv.diag.census[i].compare_exchange_strong(expect, key)) return true;
        if (expect == key) return false;
    }
    return false;
}

static void h_count(ps3mod_ctx* ctx, uint64_t hv, uint64_t user, uint32_t lr) {
    // user is the index into qv.hooked, set by install_call_counters.
    if (user >= MAX_HOOKED) {
        qv.host->call_through(ctx, hv);
        return;
    }
    qv.diag.calls[user].fetch_add(1);
    uint32_t entry = qv.hooked[user];
    const char* suffix = in_loading_draw() ? " (inside the loading-screen draw)" : "";
    if (entry == GAME_FN_DRAW_UP) {
        if (census_claim(lr)) {
            float lo, hi;
            vertex_x_range(ctx, &lo, &hi);
            qv_log(2, "census: DrawPrimitiveUP from new lr 0x%08X: prim %u, %d verts, stride 0x%X, x %.1f..%.1f%s", lr,
                   reg32(ctx, 4), (int32_t)reg32(ctx, 9), reg32(ctx, 8), lo, hi, suffix);
        }
    } else if (entry == GAME_FN_DRAW_ARRAY) {
        // Flipping the top bit keeps these callers apart from the DrawPrimitiveUP ones in the
        // shared table: lr 0x00123456 is stored as 0x80123456.
        if (census_claim(lr ^ 0x80000000u)) {
            uint32_t r31 = reg32(ctx, 31);
            qv_log(2, "census: DrawPrimitive(array) from new lr 0x%08X: prim %u, verts 0x%08X, r31 0x%08X%s", lr,
                   reg32(ctx, 4), reg32(ctx, 6), r31, suffix);
            if (lr == GAME_SITE_MESH && r31)
                qv_log(2, "census:   sprite mesh: array 0x%08X fmt 0x%X prim %u count %u stride %u", rd32(r31 + 36),
                       rd32(r31 + 48), rd32(r31 + 56), rd32(r31 + 60), rd32(r31 + 72));
        }
    } else if (entry == GAME_FN_VIEWPORT_ASPECT) {
        // Times everything behind this hook, then returns here, since falling through would call
        // the function a second time.
        uint64_t t0 = __rdtsc();
        qv.host->call_through(ctx, hv);
        qv.diag.viewport_cycles.fetch_add(__rdtsc() - t0);
        return;
    }
    qv.host->call_through(ctx, hv);
}

// Has to follow stage_hooks, which fills qv.hooked. A counter that cannot be added costs only its
// numbers, so the failure is logged and the loop goes on.
static void install_call_counters() {
    for (uint32_t i = 0; i < qv.hooked_count; i++)
        if (qv.host->hook_register(qv.host, qv.hooked[i], h_count, i, PS3MOD_HOOK_WRAP, nullptr, 0) != 0)
            qv_log(1, "count_calls: could not add a counter on 0x%08X", qv.hooked[i]);
    qv_log(2, "count_calls: counting every call of %u hooked functions (diagnostics; adds overhead)", qv.hooked_count);
}

static void calls_report(unsigned long long frame) {
    std::string text;
    double per_call = 0;
    for (uint32_t i = 0; i < qv.hooked_count; i++) {
        long long n = qv.diag.calls[i].load();
        // With 500 calls at the last report and 620 now, the item reads 620 (+120).
        long long d = n - qv.diag.prev_calls[i];
        qv.diag.prev_calls[i] = n;
        char item[80];
        snprintf(item, sizeof item, "%s0x%08X %lld (+%lld)", text.empty() ? "" : ", ", qv.hooked[i], n, d);
        if (text.size() + strlen(item) <= REPORT_TEXT) text += item;
        // This average covers all calls since the start, not just those since the last report.
        if (qv.hooked[i] == GAME_FN_VIEWPORT_ASPECT && n > 0)
            per_call = (double)qv.diag.viewport_cycles.load() / (double)n;
    }
    qv_log(2, "calls (frame %llu): %s; sub_500E14 chain %.0f TSC cycles/call", frame, text.c_str(), per_call);
}

// ---- periodic report -------------------------------------------------------------------

void report_periodic(const ps3mod_event* ev) {
    if (!ev || ev->count % REPORT_EVERY != 0) return;
    // An event too small to hold the display data reports frame 0.
    unsigned long long frame = ev->size >= 80 ? (unsigned long long)ev->display.frames_presented : 0;
    std::string text;
    bool changed = false;
    for (int i = 0; i < HIT_COUNT; i++) {
        int32_t n = qv.hits[i].load();
        // The hit line is logged only when a count moved since the last report, so an idle game
        // does not repeat it. The call counters below are reported regardless.
        if (n != qv.diag.prev_hits[i]) changed = true;
        qv.diag.prev_hits[i] = n;
        if (!n) continue;
        char item[96];
        snprintf(item, sizeof item, "%s%s %d", text.empty() ? "" : ", ", qvplus_hit_names[i].name, n);
        if (text.size() + strlen(item) <= REPORT_TEXT) text += item;
    }
    if (changed) qv_log(2, "hits (%s, frame %llu): %s", "periodic", frame, text.empty() ? "none" : text.c_str());
    if (qv.cfg.count_calls) calls_report(frame);
    cas_report(false);
    preview_report(false);
}

static void on_vblank(const ps3mod_event* ev) { report_periodic(ev); }

// ---- start-up -----------------------------------------------------------------------------

void qvplus_reset(ps3mod_host* host) {
    // The state is destroyed and built again in place because its atomic counters cannot be
    // assigned. The host pointer goes in last, since the constructor would wipe it.
    qv.~qvplus_state();
    new (&qv) qvplus_state();
    qv.host = host;
}

static const char needs_inner_hooks[] = "needs hooks inside a function";
static const char needs_main_ram[] = "depends on Main RAM 255 MB";

// clang-format off
static const struct {
    // These rows are only logged at start-up, at level 3; nothing acts on them.
    const char* title;
    const char* edit;
    const char* reason;
} not_ported[] = {
    {"Main RAM 255 MB (Debug Console Mode)", "lis/ori of the main RAM size in the memory set-up", needs_inner_hooks},
    {"Texture location from address", "rlwinm of the texture location bits", needs_main_ram},
    {"Zone VRAM slots in main RAM (EXPERIMENTAL)", "li of the zone slot location", needs_main_ram},
    {"Zone VRAM slots split (3 VRAM + 1 main)", "li of the zone slot location per slot", needs_main_ram},
    {"Zone VRAM slots split (2 VRAM + 2 main)", "li of the zone slot location per slot", needs_main_ram},
};
// clang-format on

int32_t qvplus_query(ps3mod_info* info) {
    fill_info(info);
    return 0;
}

int32_t qvplus_init(ps3mod_host* host, ps3mod_info* info) {
    // The size is tested before any other host field is read, since a shorter structure might not
    // contain them.
    if (!host || host->size < PS3MOD_HOST_SIZE_1_0) return PS3MOD_INIT_DECLINED;
    qvplus_reset(host);
    fill_info(info);
    if (PS3MOD_ABI_MAJOR(host->abi_version) != 1) {
        qv_log(0, "host ABI %u.%u, plugin built for %u.%u: not loading", PS3MOD_ABI_MAJOR(host->abi_version),
               PS3MOD_ABI_MINOR(host->abi_version), 1u, 3u);
        return PS3MOD_INIT_DECLINED;
    }
    if (!host->hooks_enabled) {
        qv_log(0, "this exe was built without -DPPU_MOD_HOOKS: QvPlus needs the mod-capable build; not loading");
        return PS3MOD_INIT_DECLINED;
    }
    if (!host->exe_id || strcmp(host->exe_id, QV_EXE_ID) != 0) {
        qv_log(0, "game executable %s is not BLXQ41207 disc 01.02 (%s): not loading",
               host->exe_id ? host->exe_id : "(unknown)", QV_EXE_ID);
        return PS3MOD_INIT_DECLINED;
    }
    if (host->ctx_layout != PS3MOD_CTX_LAYOUT || host->lift_abi != PS3MOD_LIFT_ABI) {
        qv_log(0, "ctx layout %u / lift ABI %u, plugin needs %u / %u: not loading", host->ctx_layout, host->lift_abi,
               1u, 1u);
        return PS3MOD_INIT_DECLINED;
    }
    qv_log(2, "%s %s (config: %s)", plugin_name, plugin_version,
           host->ini_path && host->ini_path[0] ? host->ini_path : "none, defaults");
    config_read();
    if (pacing_setup() != 0) return PS3MOD_INIT_DECLINED;
    config_log_summary();
    config_pass_renderer();
    for (const auto& p : not_ported) qv_log(3, "not ported: \"%s\" (%s): %s", p.title, p.edit, p.reason);
    if (qv.cfg.hor_plus != HOR_OFF) display_tracking_setup();
    // A failed set-up clears its option here, ahead of stage_hooks and of the later checks on
    // qv.cfg.
    if (qv.cfg.cas_preview_on_focus && !cas_preview_setup()) qv.cfg.cas_preview_on_focus = 0;
    if (qv.cfg.cas_plus && !cas_plus_setup()) qv.cfg.cas_plus = 0;
    if (qv.cfg.hud_guard && !hud_guard_setup()) qv.cfg.hud_guard = 0;
    qv.controls_ok = controls_setup();
    keyboard_bindings_setup();
    qv.intro_ok = intro_setup();
    // The first-launch set-up is tried only when the intro set-up succeeded.
    if (qv.intro_ok) qv.first_launch_ok = first_launch_setup();
    qv.prompts_active = prompts_setup();
    int staged = stage_hooks();
    if (staged < 0) {
        // prompts_setup has already run by now, so its work is taken back before the load is
        // reported as failed.
        prompts_undo();
        return PS3MOD_INIT_FAILED;
    }
    // Applied pacing or active prompts keep the plug-in loaded even with no hook staged.
    if (staged == 0 && !qv.pacing_applied && !qv.prompts_active) {
        qv_log(2, "every game option is at its stock value: no hooks to register, not loading (the host renderer "
                  "options above were already passed on)");
        return PS3MOD_INIT_DECLINED;
    }
    fill_info(info);
    glyph_setup();
    qv_log(2, "%d hooks on %u functions staged", staged, qv.hooked_count);
    if (qv.cfg.count_calls) install_call_counters();
    // Periodic reports run only in verbose mode. If the subscription fails the plug-in still
    // loads, and the counts appear at shut-down.
    if (qv.cfg.verbose && qv.host->event_subscribe(qv.host, PS3MOD_EVENT_VBLANK, on_vblank, 0) != 0)
        qv_log(1, "vblank event unavailable: hit counts only at a clean exit");
    return PS3MOD_INIT_OK;
}

void qvplus_shutdown() {
    glyph_stop();
    // Without a host qvplus_init never got past its first check, so there is nothing further to
    // stop or report.
    if (!qv.host) return;
    prompts_shutdown();
    first_launch_stop();
    cas_report(true);
    preview_report(true);
    if (qv.cfg.verbose) {
        for (int i = 0; i < HIT_COUNT; i++) {
            int32_t n = qv.hits[i].load();
            if (n) qv_log(2, "hits: %-40s %d", qvplus_hit_names[i].name, n);
        }
        // There is no event to take a frame number from at this point, so 0 is passed.
        if (qv.cfg.count_calls) calls_report(0);
    }
}
