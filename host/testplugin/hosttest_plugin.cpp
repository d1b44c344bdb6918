// hosttest_plugin.cpp - zqvg_mod_hosttest: a harmless plug-in that exercises the host. It
// logs its calls, wraps the game frame and counts frames, counts frame events and logs the
// totals at shut-down. Keys: greeting (text logged at init), decline (init returns 1).
#include <atomic>
#include <cstring>

#include "build_config.h"
#include "game_build.h"
#include "ps3mod.h"

// Keeps the plug-in's changing state in one static struct that ps3mod_init resets and fills, the
// two callbacks count into, and ps3mod_shutdown reads for its closing log line. The frame hook and
// shut-down work through the host table saved at init, so init has to store it before it registers
// the hook. Init can leave early by declining or on a hook failure; the table stays stored then,
// and shut-down still logs, marking the plug-in as inactive.
static struct {
    ps3mod_host* host;  // the table from ps3mod_init
    uint32_t frames;    // game frames seen by the hook (game thread only)
    std::atomic<uint32_t> frame_events;
    uint32_t scratch;  // a guest heap block, freed at shut-down
    bool initialised;
} g_ht;

// Static, because the info record still points here after init returns.
static const uint32_t k_hooks[] = {GAME_FN_GAME_FRAME};

static const ps3mod_info k_info = {0,
                                   PS3MOD_ABI(1, 0),
                                   PS3MOD_CTX_LAYOUT,
                                   PS3MOD_LIFT_ABI,
                                   "Quorvan Plus host test",
                                   "1.0.0",
                                   "Quorvan Plus",
                                   "Counts game frames to check that the host runs plug-ins",
                                   QV_EXE_ID,
                                   0,
                                   NULL,
                                   0,
                                   0};

static void on_game_frame(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t user, uint32_t return_address) {
    g_ht.frames++;
    // A wrap hook has to pass on its own hook_value; without this call the game's frame function
    // would not run.
    g_ht.host->call_through(ctx, hook_value);
}

static void on_frame_event(const ps3mod_event* ev) { g_ht.frame_events.fetch_add(1); }

extern "C" PS3MOD_EXPORT int32_t ps3mod_query(ps3mod_info* info) {
    ps3mod_info_copy(info, &k_info);
    return 0;
}

extern "C" PS3MOD_EXPORT int32_t ps3mod_init(ps3mod_host* host, ps3mod_info* info) {
    ps3mod_info_copy(info, &k_info);
    g_ht.host = host;
    // Set again here rather than relying on zeroed statics, so a second init in the same process
    // starts its counts at 0.
    g_ht.frames = 0;
    g_ht.frame_events.store(0);
    g_ht.scratch = 0;
    g_ht.initialised = false;
    host->log(host, PS3MOD_LOG_INFO, "init: table %u bytes, ABI %u.%u, hooks %u, exe %s", host->size,
              PS3MOD_ABI_MAJOR(host->abi_version), PS3MOD_ABI_MINOR(host->abi_version), host->hooks_enabled,
              host->exe_id ? host->exe_id : "(none)");
    host->log(host, PS3MOD_LOG_DETAIL, "init: ini %s, mods %s",
              host->ini_path && *host->ini_path ? host->ini_path : "(none)",
              host->mods_root && *host->mods_root ? host->mods_root : "(none)");
    const char* greeting = host->config_string(host, "greeting", NULL);
    if (greeting) host->log(host, PS3MOD_LOG_INFO, "greeting: %s", greeting);
    // Tested before any hook, subscription or guest block exists, so declining leaves nothing to
    // undo.
    if (host->config_bool(host, "decline", 0)) {
        host->log(host, PS3MOD_LOG_INFO, "declining (decline = true)");
        return PS3MOD_INIT_DECLINED;
    }
    if (!host->hooks_enabled) {
        host->log(host, PS3MOD_LOG_WARN, "the host has no hooks; inactive");
        return PS3MOD_INIT_DECLINED;
    }
    if (!host->is_hookable(GAME_FN_GAME_FRAME) ||
        host->hook_register(host, GAME_FN_GAME_FRAME, on_game_frame, 0, PS3MOD_HOOK_WRAP, NULL, 0) != 0) {
        host->log(host, PS3MOD_LOG_ERROR, "cannot hook the game frame 0x%08X", GAME_FN_GAME_FRAME);
        return PS3MOD_INIT_HOOK_FAILED;
    }
    // Frame events are optional: without them the plug-in stays active and its event total stays
    // 0.
    if (host->event_subscribe(host, PS3MOD_EVENT_FRAME, on_frame_event, 0) != 0)
        host->log(host, PS3MOD_LOG_WARN, "no frame events");
    // Asks first whether the host's table has this entry; otherwise scratch stays 0 and shut-down
    // frees nothing.
    if (PS3MOD_HAS(host, guest_alloc)) {
        g_ht.scratch = host->guest_alloc(host, 64, 16);
        host->log(host, PS3MOD_LOG_DETAIL, "guest heap block 0x%08X", g_ht.scratch);
    }
    if (info) {
        info->hooks = k_hooks;
        info->hook_count = 1;
    }
    g_ht.initialised = true;
    host->log(host, PS3MOD_LOG_INFO, "init done: hooked the game frame");
    return PS3MOD_INIT_OK;
}

extern "C" PS3MOD_EXPORT void ps3mod_shutdown(void) {
    // Covers a shut-down without an earlier init.
    if (!g_ht.host) return;
    if (g_ht.scratch && PS3MOD_HAS(g_ht.host, guest_free)) g_ht.host->guest_free(g_ht.host, g_ht.scratch);
    g_ht.host->log(g_ht.host, PS3MOD_LOG_INFO, "shutdown: %u frames, %u frame events%s", g_ht.frames,
                   g_ht.frame_events.load(), g_ht.initialised ? "" : " (was inactive)");
    // Keeps a second shut-down from freeing the block twice.
    g_ht.scratch = 0;
}
