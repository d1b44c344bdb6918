// guards.cpp - repairs of game behaviour: the render list guard (full render
// buckets closed during the walk), the splat fade and the HUD guard.
#include "qvplus.h"
#include "platform/platform.h"
#include "qb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Handlers that wrap game functions: each runs the original through call_through and adds its
// repair before or after. h_render_guard puts a temporary zero in the last slot of full render
// buckets and takes it out after the walk; h_splat_fade adds one guest call. The HUD guard shares
// its state in qv.hg: h_hud_script records hiding, showing and the ui state, and h_hud_check later
// uses that record, asks hiding_context for a reason and calls hud_show if there is none.
// hud_guard_setup must run first, since it makes the keys and scratch memory both rely on.
enum : uint32_t {
    BUCKET2_START = 2195,
};

bool render_stats_on() {
    // Negative means the environment has not been asked yet; afterwards the answer stays 0 or 1. A
    // value that starts with '0', or is longer than 7 characters, counts as off.
    if (qv.rg.stats < 0) {
        std::string v;
        qv.rg.stats = plat_getenv("QVPLUS_RENDER_STATS", &v) && v.size() >= 1 && v.size() <= 7 && v[0] != '0';
    }
    return qv.rg.stats == 1;
}

static int render_cap() {
    if (qv.rg.cap < 0) {
        // Stored before parsing, so a missing or rejected value is remembered as no cap and the
        // variable is not read again.
        qv.rg.cap = 0;
        std::string v;
        if (plat_getenv("QVPLUS_TEST_RENDER_CAP", &v) && v.size() >= 1 && v.size() <= 15) {
            char* end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            // strtol skips leading blanks and takes a sign, so the first character must be a digit
            // as well; *end == 0 refuses trailing text such as "10x".
            if (*end == 0 && n > 0 && n <= (long)RENDER_SLOTS && v[0] >= '0' && v[0] <= '9') {
                qv.rg.cap = (int)n;
                qv_log(2, "render lists: QVPLUS_TEST_RENDER_CAP=%d (test)", qv.rg.cap);
            }
        }
    }
    return qv.rg.cap;
}

// Before the walk, close each full bucket at its last slot; restore after.
void h_render_guard(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    uint32_t scene = reg32(ctx, 3);
    uint32_t table = scene && rd32(scene + 0x288) != 2 ? rd32(scene + 0x280) : 0;
    // The slots are copied out in one read, and the scan below works on that copy. Without a table
    // or a complete copy the game's walk runs unguarded.
    if (!table || qv.host->read_bytes(table + 0x34, qv.rg.slots, sizeof qv.rg.slots) != 0) {
        qv.host->call_through(ctx, hv);
        return;
    }
    // Buckets are ranges of one slot array, given here by their first index. Bucket 2 has a fixed
    // start and counts as used; the others take both from the table.
    uint32_t start[RENDER_BUCKETS] = {rd32(table + 4), rd32(table + 8), BUCKET2_START, rd32(table + 0x10),
                                      rd32(table + 0x14)};
    bool used[RENDER_BUCKETS] = {rd32(table + 0x1C) != 0, rd32(table + 0x20) != 0, true, rd32(table + 0x28) != 0,
                                 rd32(table + 0x2C) != 0};
    uint32_t closed_at[RENDER_BUCKETS], closed_value[RENDER_BUCKETS];
    int closed = 0;
    int cap = render_cap();
    bool stats = render_stats_on();
    for (int b = 0; b < (int)RENDER_BUCKETS; b++) {
        uint32_t s = start[b];
        if (!used[b] || s >= RENDER_SLOTS) continue;
        // A bucket ends at the nearest later start of another used bucket, or at the limit of its
        // part of the array. With used starts 0 and 500, bucket 0 covers slots 0 to 499.
        uint32_t e = s < BUCKET2_START ? (uint32_t)BUCKET2_START : (uint32_t)RENDER_SLOTS;
        for (int o = 0; o < (int)RENDER_BUCKETS; o++)
            if (o != b && used[o] && start[o] > s && start[o] < e) e = start[o];
        // The test cap makes buckets look shorter, so that closing can be tried without a crowded
        // scene: start 500 with cap 10 ends at 510.
        if (cap > 0 && s + (uint32_t)cap < e) e = s + (uint32_t)cap;
        // Counts entries up to the first zero slot, which marks the end of a bucket's list.
        uint32_t fill = 0;
        while (s + fill < e && qv.rg.slots[s + fill] != 0) fill++;
        if (stats && fill > qv.rg.peak[b]) {
            qv_log(2, "render lists: bucket %d fill %u of %u (new peak)", b, fill, e - s);
            qv.rg.peak[b] = fill;
        }
        // Full means that no zero slot is left before the bucket's end. For slots 0 to 499 the
        // word at table + 0x34 + 4 * 499 = table + 0x800 becomes zero, and the object in slot 499
        // is left out of this walk.
        if (e > s && fill == e - s && qv.cfg.render_list_guard) {
            uint32_t at = table + 0x34 + 4 * (e - 1);
            closed_at[closed] = at;
            // Each bucket is closed at most once, so arrays of RENDER_BUCKETS entries are large
            // enough.
            closed_value[closed] = qv.rg.slots[e - 1];
            closed++;
            wr32(at, 0);
            hit_first(HIT_RENDER_BUCKET);
            // Logs only when a larger bucket than before is closed; a scene that stays full would
            // otherwise log on each walk.
            if (e - s > qv.rg.closed_capacity) {
                qv.rg.closed_capacity = e - s;
                qv_log(1,
                       "render lists: scene 0x%08X bucket %d is full (%u objects in view, slots %u..%u): closed at its "
                       "last slot (the game would run on into bucket data that is not an instance and hang; "
                       "draw_distance = 1.0 keeps buckets from filling)",
                       scene, b, e - s, s, e - 1);
            }
        }
    }
    qv.host->call_through(ctx, hv);
    // The saved words came from read_bytes and go back through write_bytes, so their byte order
    // stays as the game had it. The dropped objects are then in the list again.
    for (int i = 0; i < closed; i++) qv.host->write_bytes(closed_at[i], &closed_value[i], 4);
}

// After the frame update, run the splat manager update nothing else calls.
void h_splat_fade(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    qv.host->call_through(ctx, hv);
    qv.host->guest_call(ctx, GAME_DESC_SPLAT_UPDATE, 0, nullptr);
}

// ---- HUD guard ------------------------------------------------------------------------

enum : uint32_t {
    HUD_SCRATCH_SIZE = 256,
    HUD_CHECK_EVERY_MS = 250,
    HUD_HIDDEN_MIN_MS = 2000,
    HUD_QUIET_MS = 5000,
    HUD_MAX_MEMBERS = 64,
};

// The order must follow the HK_ indices: hud_guard_setup stores the key of entry i in keys[i].
static const char* const hud_key_names[HK_COUNT] = {
    "hide_all_hud_sprites", "show_all_hud_sprites", "show_all_hud_items", "ui_change_state_internal", "state",
    "uistate_gameplay"};

// What can legitimately keep the HUD hidden, asked in this order.
enum { HC_PAUSED_BYTE, HC_CFUNC, HC_GLOBAL_INT };
// One row per question that hiding_context asks. holds_when matters for HC_CFUNC rows alone; the
// other two kinds hold when the value read is not zero.
struct hud_context {
    int kind;           // HC_*
    const char* name;   // CFunction or global
    const char* param;  // parameter name, NULL for none
    const char* value;  // its name value (NULL: the integer 0)
    int holds_when;     // the CFunction answer that means the context holds
    const char* label;
};
// The order decides which label is reported when several contexts hold. Rows with holds_when 0 ask
// whether something has finished, so the answer 0 means it is still running.
static const hud_context hud_contexts[] = {
    {HC_PAUSED_BYTE, nullptr, nullptr, nullptr, 0, "paused"},
    {HC_CFUNC, "GameIsPaused", nullptr, nullptr, 1, "GameIsPaused"},
    {HC_CFUNC, "InFrontEnd", nullptr, nullptr, 1, "front end"},
    {HC_CFUNC, "SkaterCamAnimFinished", nullptr, nullptr, 0, "skater cam anim"},
    {HC_CFUNC, "CutsceneFinished", "Name", "Cutscene", 0, "cutscene"},
    {HC_CFUNC, "IsMoviePlaying", "TextureSlot", nullptr, 1, "movie"},
    {HC_GLOBAL_INT, "in_telescope_cam", nullptr, nullptr, 0, "telescope cam"},
    {HC_CFUNC, "ScreenElementExists", "id", "current_menu_anchor", 1, "menu"},
    {HC_CFUNC, "ScreenElementExists", "id", "goal_start_dialog", 1, "goal dialog"},
    {HC_CFUNC, "ScreenElementExists", "id", "videophone_menu_item", 1, "video phone"},
};
static_assert(sizeof hud_contexts / sizeof hud_contexts[0] == HUD_CONTEXTS, "one row per hiding context");

static uint64_t (*hud_clock)() = plat_tick_ms;

// A null clock brings back the platform's tick counter.
void hud_guard_set_clock(uint64_t (*now_ms)()) { hud_clock = now_ms ? now_ms : plat_tick_ms; }

// A game function by entry with the game's TOC; false when the host refused the call.
bool game_call(ps3mod_ctx* ctx, uint32_t entry, uint32_t n, const uint64_t* args, uint64_t* r3) {
    ps3mod_call c{};
    c.size = sizeof c;
    c.entry = entry;
    c.toc = PS3MOD_GAME_TOC;
    c.int_count = n;
    for (uint32_t i = 0; i < n; i++) c.ints[i] = args[i];
    if (qv.host->guest_call_ex(ctx, &c) != 0) return false;
    if (r3) *r3 = c.r3;
    return true;
}

// A new empty parameter structure (0 when the game could not make one).
static uint32_t game_struct_new(ps3mod_ctx* ctx) {
    const uint64_t a[2] = {8, 1};
    uint64_t s = 0;
    // Guest addresses are 32 bits wide, so the low half of the result decides whether the
    // allocation worked.
    if (!game_call(ctx, QB_FN_STRUCT_ALLOC, 2, a, &s) || !(uint32_t)s) return 0;
    const uint64_t b[1] = {(uint32_t)s};
    game_call(ctx, QB_FN_STRUCT_CONSTRUCT, 1, b, nullptr);
    return (uint32_t)s;
}

// Destroy has to come before free, because it still works on the structure's memory.
static void game_struct_free(ps3mod_ctx* ctx, uint32_t s) {
    const uint64_t a[1] = {s};
    game_call(ctx, QB_FN_STRUCT_DESTROY, 1, a, nullptr);
    game_call(ctx, QB_FN_STRUCT_FREE, 1, a, nullptr);
}

// call_cfunction: the CFunction named fn with at most one parameter (TextureSlot as an
// integer, any other as a name). 1 or 0 as it answered; -1 when it could not be called.
static int call_cfunction(ps3mod_ctx* ctx, uint32_t fn, uint32_t param, uint32_t value) {
    uint32_t e = symbol_find(fn);
    // The type test matters because the symbol's value is used below as a function descriptor.
    if (!e || symbol_type(e) != QB_TYPE_CFUNC || !qv.hg.scratch) return -1;
    uint32_t s = game_struct_new(ctx);
    if (!s) return -1;
    if (param) {
        const uint64_t a[3] = {s, param, value};
        game_call(ctx, param == qb_key("TextureSlot") ? QB_FN_STRUCT_ADD_INT : QB_FN_STRUCT_ADD_NAME, 3, a, nullptr);
    }
    ps3mod_call c{};
    c.size = sizeof c;
    c.descriptor = symbol_value(e);
    c.int_count = 2;
    c.ints[0] = s;
    c.ints[1] = qv.hg.scratch;
    // Only the lowest bit of r3 is taken as the answer. A refused call gives -1, which equals no
    // row's holds_when and so does not count as a reason to hide the HUD.
    int answer = qv.host->guest_call_ex(ctx, &c) == 0 ? (int)(c.r3 & 1) : -1;
    game_struct_free(ctx, s);
    return answer;
}

// The first context that keeps the HUD hidden, or NULL.
static const char* hiding_context(ps3mod_ctx* ctx) {
    // Stops at the first context that holds, which spares the guest calls of the later rows.
    for (int i = 0; i < (int)HUD_CONTEXTS; i++) {
        const hud_context& h = hud_contexts[i];
        const uint32_t* k = qv.hg.context_keys[i];
        bool holds = false;
        if (h.kind == HC_PAUSED_BYTE) {
            holds = qv.host->read_u8(GAME_WORD_PAUSED) != 0;
        } else if (h.kind == HC_GLOBAL_INT) {
            uint32_t e = symbol_find(k[0]);
            holds = e && symbol_type(e) == QB_TYPE_INT && symbol_value(e) != 0;
        } else {
            holds = call_cfunction(ctx, k[0], k[1], k[2]) == h.holds_when;
        }
        if (holds) return h.label;
    }
    return nullptr;
}

bool hud_guard_setup() {
    qb_init(qv.host);
    for (int i = 0; i < HK_COUNT; i++) qv.hg.keys[i] = qb_key(hud_key_names[i]);
    for (int i = 0; i < (int)HUD_CONTEXTS; i++) {
        qv.hg.context_keys[i][0] = qb_key(hud_contexts[i].name);
        qv.hg.context_keys[i][1] = qb_key(hud_contexts[i].param);
        qv.hg.context_keys[i][2] = qb_key(hud_contexts[i].value);
    }
    std::string v;
    if (plat_getenv("QVPLUS_TEST_HUD_GUARD", &v) && v.size() >= 1 && v.size() <= 15) {
        // With "log" the guard decides and logs but does not show the HUD; "say" shortens the wait
        // before the left-alone note to 3 seconds.
        if (v == "log") qv.hg.log_only = true;
        if (v == "say") qv.hg.note_delay = 3.0;
    }
    if (!PS3MOD_HAS(qv.host, guest_alloc)) {
        qv_log(1, "hud guard: no guest heap (plugin ABI 1.2 guest_alloc): off");
        return false;
    }
    // When this fails scratch stays 0, which both h_hud_check and call_cfunction test before they
    // call into the game.
    qv.hg.scratch = qv.host->guest_alloc(qv.host, HUD_SCRATCH_SIZE, 16);
    if (!qv.hg.scratch) {
        qv_log(1, "hud guard: guest heap full: off");
        return false;
    }
    static const uint8_t zero[HUD_SCRATCH_SIZE] = {};
    // The block is handed to game functions as an argument, so it must not hold leftover heap
    // contents.
    qv.host->write_bytes(qv.hg.scratch, zero, sizeof zero);
    qv_log(2, "hud guard: on (a HUD left hidden for %.0f s with no hiding context is shown again)%s",
           (double)HUD_HIDDEN_MIN_MS / 1000.0,
           qv.hg.log_only ? " -- QVPLUS_TEST_HUD_GUARD=log: decide and log only" : "");
    return true;
}

// struct_walk callback; a nonzero result ends the walk. It stops at the state member or after
// HUD_MAX_MEMBERS others, so a damaged or circular list cannot hold up the game.
static int find_state(const qb_member* m, void* user) {
    auto* seen = static_cast<uint32_t*>(user);
    if (m->name == qv.hg.keys[HK_STATE]) {
        if (m->value != qv.hg.ui_state && qv.hg.note_delay < 10.0) qv_log(2, "hud guard: ui state %08X", m->value);
        qv.hg.ui_state = m->value;
        return 1;
    }
    return ++*seen >= HUD_MAX_MEMBERS;
}

// Entries 25 and 26: follow the hiding and showing scripts and the ui state (r4 the
// called script, r6 its parameters), then run the call.
void h_hud_script(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    uint32_t key = reg32(ctx, 4);
    if (key == qv.hg.keys[HK_HIDE]) {
        // A repeated hide while already hidden keeps the first time stamp, so the two-second wait
        // is not restarted. The script noted as the cause is the latest one.
        if (!qv.hg.hidden) {
            qv.hg.hidden_since = hud_clock();
            qv.hg.left_alone_noted = false;
        }
        qv.hg.hidden = true;
        uint32_t caller = reg32(ctx, 3);
        qv.hg.hiding_script = caller ? rd32(caller + 204) : 0;
        qv.hg.confirm_count = 0;
    } else if (key == qv.hg.keys[HK_SHOW_SPRITES]) {
        qv.hg.hidden = false;
        qv.hg.confirm_count = 0;
    } else if (key == qv.hg.keys[HK_UI_CHANGE]) {
        uint32_t seen = 0;
        struct_walk(reg32(ctx, 6), find_state, &seen);
    }
    qv.host->call_through(ctx, hv);
}

// Runs show_all_hud_items as a script's SpawnScriptNow would.
static void hud_show(ps3mod_ctx* ctx) {
    uint32_t s = game_struct_new(ctx);
    if (!s) return;
    // Name 0 adds the script's key as a member without a name.
    const uint64_t item[3] = {s, 0, qv.hg.keys[HK_SHOW_ITEMS]};
    const uint64_t spawn[3] = {s, qv.hg.scratch, 1};
    // The spawn is skipped if the member could not be added; the structure is freed either way.
    if (game_call(ctx, QB_FN_STRUCT_ADD_NAME, 3, item, nullptr)) game_call(ctx, QB_FN_SPAWN_NOW, 3, spawn, nullptr);
    game_struct_free(ctx, s);
}

// After the frame update, a HUD hidden in gameplay with nothing hiding it on two
// checks in a row is shown again.
void h_hud_check(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    qv.host->call_through(ctx, hv);
    // These cheap tests come first, so in ordinary play the frame update costs no extra guest
    // calls.
    if (!qv.hg.hidden || !qv.hg.scratch || qv.hg.ui_state != qv.hg.keys[HK_GAMEPLAY]) return;
    uint64_t now = hud_clock();
    if (now < qv.hg.next_check || now < qv.hg.quiet_until) return;
    qv.hg.next_check = now + HUD_CHECK_EVERY_MS;
    uint64_t hidden_ms = now - qv.hg.hidden_since;
    // Short hides are left to the game; no context is asked about before two seconds have passed.
    if (hidden_ms < HUD_HIDDEN_MIN_MS) return;
    // the guest calls below hand results back in r3, r4 and f1: keep the update's
    const uint64_t r3 = ctx->gpr[3], r4 = ctx->gpr[4];
    const double f1 = ctx->fpr[1];
    if (const char* why = hiding_context(ctx)) {
        // Any hiding context starts the confirmation over, so the two clean checks must follow
        // each other.
        qv.hg.confirm_count = 0;
        if (!qv.hg.left_alone_noted && hidden_ms >= qv.hg.note_delay * 1000.0) {
            qv.hg.left_alone_noted = true;
            qv_log(2, "hud guard: HUD hidden %.0f s (by script %08X), left alone: %s", hidden_ms / 1000.0,
                   qv.hg.hiding_script, why);
        }
    } else if (++qv.hg.confirm_count >= 2) {
        qv.hg.confirm_count = 0;
        // Gives the spawned script time to take effect: hidden stays set until h_hud_script sees
        // the show call, and the guard would otherwise soon fire again.
        qv.hg.quiet_until = now + HUD_QUIET_MS;
        char script[16];
        snprintf(script, sizeof script, "%08X", qv.hg.hiding_script);
        qv_log(2, "hud guard: HUD hidden %.1f s (by script %s) with no hiding context active -> %s show_all_hud_items",
               hidden_ms / 1000.0, script, qv.hg.log_only ? "WOULD run" : "running");
        if (!qv.hg.log_only) hud_show(ctx);
    }
    ctx->gpr[3] = r3;
    ctx->gpr[4] = r4;
    ctx->fpr[1] = f1;
}
