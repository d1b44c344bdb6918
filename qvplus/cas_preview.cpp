// cas_preview.cpp - the highlighted item of a character editor part list put on the
// skater after a short delay. The work is done in QB by our own scripts (qb/cas_preview.qbs,
// compiled into an image at build time): when the editor's file inserts one of the four
// scripts we wrap, the helper scripts and two globals are defined one by one under our
// owner key, and each of the four gets our wrapper while its game body stays callable as
// "qvp_orig_<name>". Native code also times the model and board rebuilds.
#include <cmath>
#include <cstring>
#include <string>

#include "cas_qb.h"
#include "game_build.h"
#include "qb.h"
#include "qvplus.h"

namespace {

enum { SYMBOLS = CAS_PREVIEW_HELPERS + CAS_PREVIEW_GLOBALS, WRAP_LOGS = 4 };
const char* const k_kinds[2] = {"RefreshSkaterModel", "RefreshSkaterBoard"};

// A script of the image: offset of its record (u32 identifier, u32 size, u32 size, body).
struct image_script {
    uint32_t offset, size;
};

// Keys and image offsets of our symbols, found once at set-up.
struct keys {
    uint32_t owner;
    uint32_t defined[SYMBOLS];
    uint32_t value[SYMBOLS];  // image offset of a helper's script record (the globals: unused)
    uint32_t game[CAS_PREVIEW_WRAPS], orig[CAS_PREVIEW_WRAPS];
    image_script wrapper[CAS_PREVIEW_WRAPS];
    uint32_t refreshing;
};
keys K;

preview_state& preview() { return qv.preview; }

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// The root record of the key in our image: its type and value word; false when absent.
bool image_symbol(uint32_t key, uint32_t* type, uint32_t* value) {
    struct find {
        uint32_t key, type, value;
        bool found;
    } f{key, 0, 0, false};
    qb_image_visitor v{};
    v.user = &f;
    v.record = [](void* user, uint32_t at) {
        auto* f = static_cast<find*>(user);
        if (f->found || be32(cas_preview_image + at + 4) != f->key) return;
        f->type = cas_preview_image[at + 2];
        f->value = be32(cas_preview_image + at + 12);
        f->found = true;
    };
    if (qb_image_walk(cas_preview_image, cas_preview_image_size, &v) != 0 || !f.found) return false;
    *type = f.type;
    *value = f.value;
    return true;
}

bool image_script_at(uint32_t offset, image_script* out) {
    if (offset + 12 > cas_preview_image_size) return false;
    uint32_t size = be32(cas_preview_image + offset + 4);
    if (size > cas_preview_image_size - offset - 12) return false;
    *out = {offset, size};
    return true;
}

// Delay in game frames: the game runs at 30 frames a second stock, else at the set rate.
int32_t delay_frames() {
    double rate = 60;
    if (qv.cfg.fps_mode == FPS_STOCK) rate = 30;
    else if (qv.cfg.fps_mode == FPS_HZ && qv.cfg.fps_hz > 0) rate = qv.cfg.fps_hz;
    int32_t f = (int32_t)std::trunc(qv.cfg.cas_preview_delay_ms * rate / 1000.0 + 0.5);
    return f < 3 ? 2 : f;
}

// A guest script record with the image's record of the script; 0 when the heap is full.
uint32_t script_record(const image_script& s) {
    uint32_t r = qv.host->guest_alloc(qv.host, s.size + 16, 16);
    if (r) qv.host->write_bytes(r, cas_preview_image + s.offset, s.size + 12);
    return r;
}

// Builds every script record, then defines the helpers and the globals in table order.
bool first_setup(ps3mod_ctx* ctx) {
    preview_state& p = preview();
    p.frames = delay_frames();
    for (uint32_t i = 0; i < CAS_PREVIEW_WRAPS; i++)
        if (!(p.wrappers[i] = script_record(K.wrapper[i]))) {
            qv_log(0, "cas preview: could not define %s", cas_preview_wraps[i].ours);
            return false;
        }
    uint32_t value[SYMBOLS];
    for (uint32_t i = 0; i < SYMBOLS; i++) {
        if (i < CAS_PREVIEW_HELPERS) {
            image_script s{};
            value[i] = image_script_at(K.value[i], &s) ? script_record(s) : 0;
        } else {
            value[i] = i == CAS_PREVIEW_HELPERS ? (uint32_t)p.frames : 0;
        }
    }
    for (uint32_t i = 0; i < SYMBOLS; i++) {
        uint32_t type = i < CAS_PREVIEW_HELPERS ? QB_TYPE_SCRIPT : QB_TYPE_INT;
        if ((type == QB_TYPE_SCRIPT && !value[i]) || !cas_define(ctx, type, K.defined[i], K.owner, value[i])) {
            qv_log(0, "cas preview: could not define %s", cas_preview_defined[i]);
            return false;
        }
    }
    qv_log(2, "cas preview: %d helper scripts + %d globals defined (delay %d ms = %d game frames)",
           (int)CAS_PREVIEW_HELPERS, (int)CAS_PREVIEW_GLOBALS, qv.cfg.cas_preview_delay_ms, p.frames);
    return true;
}

bool is_our_wrapper(uint32_t value) {
    for (uint32_t w : preview().wrappers)
        if (w && w == value) return true;
    return false;
}

void wrap(ps3mod_ctx* ctx, uint32_t e, int row) {
    preview_state& p = preview();
    const char* name = cas_preview_wraps[row].game;
    if (symbol_type(e) != QB_TYPE_SCRIPT) {
        qv_log(1, "cas preview: %s of the character editor file is not a script: left alone", name);
        return;
    }
    if (p.state.load() == 0) p.state.store(first_setup(ctx) ? 1 : -1);
    // a file inserted again from memory we changed already runs our wrapper
    if (p.state.load() != 1 || is_our_wrapper(symbol_value(e))) return;
    std::string orig = std::string(CAS_PREVIEW_ORIG_PREFIX) + name;
    if (!cas_define(ctx, QB_TYPE_SCRIPT, K.orig[row], K.owner, symbol_value(e))) {
        qv_log(0, "cas preview: could not register %s; %s left stock", orig.c_str(), name);
        return;
    }
    // put back at the file's unload with the extensions' changes when they are on
    if (qv.cfg.cas_plus) cas_record_write(e + 12, p.wrappers[row]);
    else wr32(e + 12, p.wrappers[row]);
    int32_t n = p.wraps.fetch_add(1) + 1;
    if (row == 0) p.loads.fetch_add(1);
    if (n <= WRAP_LOGS || qv.cfg.verbose)
        qv_log(2, "cas preview: %s wrapped (game body kept as %s, entry 0x%08X)", name, orig.c_str(), e);
}

// Our globals are found under our owner key only.
uint32_t find_ours(uint32_t key) {
    uint32_t e = symbol_find(key);
    return e && symbol_file_key(e) == K.owner ? e : 0;
}

}  // namespace

bool cas_preview_setup() {
    ps3mod_host* h = qv.host;
    if (!PS3MOD_HAS(h, guest_alloc) || !h->guest_call) {
        qv_log(1, "cas preview: this port has no guest heap (plugin ABI 1.2): cas_preview_on_focus off");
        return false;
    }
    qb_init(h);
    K.owner = cas_preview_owner_key();
    for (uint32_t i = 0; i < SYMBOLS; i++) {
        uint32_t type = 0, want = i < CAS_PREVIEW_HELPERS ? QB_TYPE_SCRIPT : QB_TYPE_INT;
        K.defined[i] = qb_key(cas_preview_defined[i]);
        name_registry_add(K.defined[i], cas_preview_defined[i], strlen(cas_preview_defined[i]));
        if (!image_symbol(K.defined[i], &type, &K.value[i]) || type != want) {
            qv_log(0, "cas preview: could not define %s", cas_preview_defined[i]);
            return false;
        }
    }
    for (uint32_t i = 0; i < CAS_PREVIEW_WRAPS; i++) {
        std::string orig = std::string(CAS_PREVIEW_ORIG_PREFIX) + cas_preview_wraps[i].game;
        K.game[i] = qb_key(cas_preview_wraps[i].game);
        K.orig[i] = qb_key(orig.c_str());
        name_registry_add(K.orig[i], orig.data(), orig.size());
        uint32_t type = 0, at = 0;
        if (!image_symbol(qb_key(cas_preview_wraps[i].ours), &type, &at) || type != QB_TYPE_SCRIPT ||
            !image_script_at(at, &K.wrapper[i])) {
            qv_log(0, "cas preview: could not define %s", cas_preview_wraps[i].ours);
            return false;
        }
    }
    K.refreshing = qb_key(CAS_PREVIEW_REFRESHING);
    return true;
}

// The editor's four scripts, inserted by its file: wrapped right after the insert's own body
// ran, so that our wrapper of cas_add_item is the outer one when the extensions wrap it too.
void h_preview_insert(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    uint32_t e = reg32(ctx, 3), r4 = reg32(ctx, 4);
    qv.host->call_through(ctx, hv);
    if (!e || preview().state.load() == -1 || (symbol_file_key(e) != GAME_FILE_KEY_CAS && r4 != GAME_FILE_KEY_CAS))
        return;
    uint32_t key = rd32(e + 4);
    for (int i = 0; i < CAS_PREVIEW_WRAPS; i++)
        if (key == K.game[i]) wrap(ctx, e, i);
}

void h_preview_refresh(ps3mod_ctx* ctx, uint64_t hv, uint64_t user, uint32_t) {
    uint32_t r = preview().state.load() == 1 ? find_ours(K.refreshing) : 0;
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
