// plugin.cpp - the plug-in frame of the script-mod host: description record,
// init checks and configuration, the per-frame hook, the job queue, the
// CFunction trampoline entry and the watchdog thread.
#include "modapi.h"
#include "bridge.h"
#include "debug.h"
#include "json.h"
#include "qb.h"
#include "services.h"

#include "build_config.h"
#include "log_text.h"
#include "platform/platform.h"

#include <lua.hpp>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Connects the script mods to the host: ps3mod_init checks the host, finds the mods and registers
// the hooks, and from then on the work is driven by hook calls. frame_hook runs the game's own
// frame function, then drains queued jobs, runs services and ticks the mods, while trampoline_hook
// passes calls from the game to bridge_dispatch. Both push their context, so that
// modapi_guest_call has one to use, and hold main_lock while they work. Other code hands work over
// through modapi_queue_job, under the separate queue_lock. A watchdog thread, started on the first
// frame, watches the frame counter and reports when it stops moving.
modapi_state g_modapi;

// The game functions this plug-in declares as hooked. ps3mod_init registers the first four itself,
// so a hook added or dropped there needs the same change here.
static const uint32_t k_hooked[] = {
    GAME_FN_FRAME_UPDATE, GAME_FN_CFUNC_TRAMPOLINE, QB_FN_SCRIPT_START,   QB_FN_SCRIPT_CALL,      QB_FN_SPAWN_NOW,
    QB_FN_INSERT,         QB_FN_STRUCT_ALLOC,       QB_FN_STRUCT_FREE,    QB_FN_STRUCT_CONSTRUCT, QB_FN_STRUCT_DESTROY,
    GAME_FN_EVENT_LAUNCH, GAME_FN_TRICK_DISPLAY,    GAME_FN_COMBO_LANDED, GAME_FN_COMBO_BAILED,   GAME_FN_GAP,
    GAME_FN_PAUSE,
};

// Handed out by both ps3mod_query and ps3mod_init. The hook count is computed from k_hooked, so a
// longer array needs no second edit.
static const ps3mod_info k_info = {0,
                                   PS3MOD_ABI(1, 3),
                                   PS3MOD_CTX_LAYOUT,
                                   PS3MOD_LIFT_ABI,
                                   "Quorvan Plus script mods (Lua)",
                                   QV_KIT_VERSION,
                                   "Quorvan Plus",
                                   "Lua 5.4 script mods: game events, QB VM calls, per-mod save data",
                                   QV_EXE_ID,
                                   0,
                                   k_hooked,
                                   sizeof k_hooked / sizeof k_hooked[0],
                                   0};

// ---- helpers ----------------------------------------------------------------

void modapi_log(int level, const char* fmt, ...) {
    // Lines are dropped while there is no host, which is why ps3mod_init sets the host before its
    // first check and clears it only after logging why it declined.
    if (!g_modapi.host) return;
    char line[QV_LOG_LINE_MAX];
    va_list ap;
    va_start(ap, fmt);
    qv_log_vformat(line, fmt, ap);
    va_end(ap);
    // The finished line goes through "%s", so a percent sign in a mod's name or message is not
    // read as a format again.
    g_modapi.host->log(g_modapi.host, level, "%s", line);
}

// Seconds on the real clock, passed through debug_clock. The frequency cached by ps3mod_init is
// used when present, otherwise it is asked for on the spot. With a frequency of 10,000,000 a
// counter of 25,000,000 gives 2.5 s.
double modapi_now() {
    uint64_t f = g_modapi.perf_freq ? g_modapi.perf_freq : plat_fast_frequency();
    return debug_clock((double)plat_fast_counter() / (double)f);
}

// In a host with a game clock of its own (the reference host, which may run frames
// faster than real time) the mods' clock is that one, so waits and time-outs count
// game frames the same way on every run; the time limit stays on the real clock.
double modapi_game_time() { return g_modapi.host_clock ? g_modapi.host_clock() : modapi_now(); }

// The innermost context, or null when nothing is pushed. It is also null when the nesting went
// deeper than the array, since the top entry was then never stored and an outer one would be the
// wrong context.
ps3mod_ctx* modapi_ctx() {
    int d = g_modapi.ctx_depth;
    if (d <= 0 || d > MODAPI_CTX_STACK) return nullptr;
    return g_modapi.ctx_stack[d - 1];
}

void modapi_ctx_push(ps3mod_ctx* ctx) {
    if (g_modapi.ctx_depth < MODAPI_CTX_STACK) g_modapi.ctx_stack[g_modapi.ctx_depth] = ctx;
    // Counted even when the array is full, so that each pop still matches its push and the outer
    // contexts come back correctly once the depth falls again.
    g_modapi.ctx_depth++;
}

void modapi_ctx_pop() {
    if (g_modapi.ctx_depth > 0) g_modapi.ctx_depth--;
}

// Calls a guest function on the context pushed last and returns its r3. A missing context or a
// failed call also gives 0, so a caller can't tell these from a function that really returned 0.
uint64_t modapi_guest_call(uint32_t entry, int nint, const uint64_t* ints, int nfloat, const double* floats) {
    ps3mod_ctx* ctx = modapi_ctx();
    ps3mod_host* h = g_modapi.host;
    if (!ctx || !h || !h->guest_call_ex) {
        modapi_log(PS3MOD_LOG_ERROR, "guest call 0x%08X without a game-thread context (ignored)", entry);
        return 0;
    }
    ps3mod_call call;
    memset(&call, 0, sizeof call);
    call.size = sizeof call;
    call.entry = entry;
    call.toc = PS3MOD_GAME_TOC;
    call.int_count = (uint32_t)nint;
    call.float_count = (uint32_t)nfloat;
    for (int i = 0; i < nint && i < 8; i++) call.ints[i] = ints[i];
    for (int i = 0; i < nfloat && i < 8; i++) call.floats[i] = floats[i];
    if (h->guest_call_ex(ctx, &call) != 0) return 0;
    return call.r3;
}

// False for every thread until the first frame_hook call has recorded the game thread.
bool modapi_on_game_thread() { return g_modapi.game_tid != 0 && plat_thread_id() == g_modapi.game_tid; }

// Appends a job for run_jobs and returns 0, or -1 when the queue is full or ps3mod_init has not
// created the lock yet. On -1 the job is not kept, so arg stays the caller's concern.
int modapi_queue_job(modapi_job_fn fn, void* arg, bool reserved) {
    if (!g_modapi.queue_lock) return -1;
    plat_rlock_enter(g_modapi.queue_lock);
    int rc = -1;
    // Ordinary jobs are refused at MODAPI_MAX_JOBS, while reserved ones may still use the extra
    // MODAPI_RESERVED_JOBS places, so a flood of ordinary jobs can't shut them out.
    if (g_modapi.job_count < MODAPI_MAX_JOBS + (reserved ? MODAPI_RESERVED_JOBS : 0)) {
        g_modapi.jobs[g_modapi.job_count++] = {fn, arg};
        rc = 0;
    }
    plat_rlock_leave(g_modapi.queue_lock);
    return rc;
}

// Marks what is running now and keeps the previous mark in saved. Calls nest: each begin needs a
// modapi_running_end with the same saved record, in reverse order.
void modapi_running_begin(int what, const char* mod_id, modapi_running* saved) {
    saved->what = g_modapi.blocker;  // the text only matters while something runs
    if (saved->what != MODAPI_RUNNING_NOTHING) memcpy(saved->mod, g_modapi.blocker_mod, sizeof saved->mod);
    g_modapi.blocker = MODAPI_RUNNING_NOTHING;  // the watchdog reads the two without a lock
    const char* id = mod_id ? mod_id : "-";
    size_t n = strnlen(id, sizeof g_modapi.blocker_mod - 1);  // once per mod call: no formatting
    memcpy(g_modapi.blocker_mod, id, n);
    g_modapi.blocker_mod[n] = 0;
    // Set last, after the text is complete. Until then blocker says that nothing runs, so a
    // half-written id is not presented as the running mod.
    g_modapi.blocker = what;
}

// Puts the outer mark back in the same order as modapi_running_begin: clear, text, then mark. If
// nothing ran before, the old text stays, as it has no meaning without the mark.
void modapi_running_end(const modapi_running* saved) {
    g_modapi.blocker = MODAPI_RUNNING_NOTHING;
    if (saved->what != MODAPI_RUNNING_NOTHING) memcpy(g_modapi.blocker_mod, saved->mod, sizeof g_modapi.blocker_mod);
    g_modapi.blocker = saved->what;
}

// ---- watchdog ---------------------------------------------------------------

// One 2-second step, slept in short slices; false once the plug-in shuts down.
// The thread must end before the host may unload the library.
static bool watchdog_step() {
    uint32_t step = g_modapi.watchdog_step_ms ? g_modapi.watchdog_step_ms : 2000;
    // Short slices bound how long ps3mod_shutdown waits in its join. The default 2000 ms step is
    // 20 sleeps of 100 ms; a step of 25 ms uses 10 ms slices and sleeps three times, 30 ms.
    uint32_t slice = step >= 100 ? 100 : 10;
    for (uint32_t slept = 0; slept < step; slept += slice) {
        if (g_modapi.watchdog_stop.load()) return false;
        plat_sleep_ms(slice);
    }
    return !g_modapi.watchdog_stop.load();
}

// Compares the frame counter once per step. It doesn't take main_lock, because a mod stuck inside
// mods_tick keeps that lock held and the watchdog would then hang along with it.
static void watchdog_main(void*) {
    uint64_t seen = g_modapi.frame, seen_stops = debug_stop_epoch();
    int idle_steps = 0;
    bool warned = false;
    while (watchdog_step()) {
        uint64_t now = g_modapi.frame, stops = debug_stop_epoch();
        // An odd epoch counts as being held right now. A changed epoch means a stop came or went
        // since the last look, so even a stop that began and ended within one step restarts the
        // count.
        if (stops != seen_stops || (stops & 1)) {  // held in the debugger: not a hang
            seen_stops = stops;
            seen = now;
            idle_steps = 0;
            continue;
        }
        if (now != seen) {
            if (warned)
                modapi_log(PS3MOD_LOG_INFO, "watchdog: the game thread runs frames again (after %d s)",
                           (int)((uint64_t)idle_steps * (g_modapi.watchdog_step_ms ? g_modapi.watchdog_step_ms : 2000) /
                                 1000));
            seen = now;
            idle_steps = 0;
            warned = false;
            continue;
        }
        idle_steps++;
        // Five steps of the default 2 s make the 10 s named in the text. The warned flag limits
        // this to one warning per hang, until a new frame clears it.
        if (idle_steps >= 5 && !warned) {
            warned = true;
            char running[64];
            int what = g_modapi.blocker;
            // A copy is taken because the game thread may change the text at any moment. The
            // forced end byte keeps it a proper string even if the copy caught a change halfway.
            memcpy(running, g_modapi.blocker_mod, sizeof running);
            running[63] = 0;
            if (what == MODAPI_RUNNING_LUA) {
                modapi_log(PS3MOD_LOG_WARN,
                           "watchdog: no game frame for 10 s (frame %llu). Mod %s is running and has not returned: "
                           "its own code stops the game thread.",
                           (unsigned long long)seen, running);
                continue;
            }
            // No Lua code is marked as running, so the last QB call started from Lua is the best
            // hint. It is shown by name if the registry knows the key, else as a hex number, else
            // as (none).
            uint32_t key = g_modapi.last_call_key;
            char name[300];
            const char* n = key ? name_registry_find(key) : nullptr;
            if (n) snprintf(name, sizeof name, "%s", n);
            else if (key) snprintf(name, sizeof name, "#%08x", key);
            else snprintf(name, sizeof name, "(none)");
            char mod[64];
            memcpy(mod, g_modapi.last_call_mod, sizeof mod);
            mod[63] = 0;
            modapi_log(PS3MOD_LOG_WARN,
                       "watchdog: no game frame for 10 s (frame %llu). Last QB call started from Lua: %s (mod %s). "
                       "A QB script that loops without waiting, or a call that blocks, stops the game thread.",
                       (unsigned long long)seen, name, mod[0] ? mod : "-");
        }
    }
}

// ---- hooks ------------------------------------------------------------------

// The jobs queued so far, in order, within the frame budget the mods share: once it
// is used the rest waits for the next drain. The frame's first drain always runs one.
static void run_jobs(ps3mod_ctx* ctx, bool run_one) {
    double budget = (g_modapi.max_frame_ms ? g_modapi.max_frame_ms : 100) / 1000.0;
    plat_rlock_enter(g_modapi.queue_lock);
    // The count is taken once, so a job that queues another one doesn't extend this drain; the new
    // one waits for the next.
    int n = g_modapi.job_count;
    plat_rlock_leave(g_modapi.queue_lock);
    for (int i = 0; i < n; i++) {
        // With the default of 100 ms, a drain that begins 120 ms after frame_start runs one job if
        // run_one is set and none otherwise. The check comes between jobs, so a long job is not
        // cut short.
        if ((i > 0 || !run_one) && modapi_now() - g_modapi.frame_start > budget) break;
        plat_rlock_enter(g_modapi.queue_lock);
        // Taken from the front, with the rest moved down, which keeps the order of queueing. The
        // lock is released before the job runs, so other threads can queue during a long job.
        modapi_job job = g_modapi.jobs[0];
        g_modapi.job_count--;
        memmove(g_modapi.jobs, g_modapi.jobs + 1, sizeof(modapi_job) * (size_t)g_modapi.job_count);
        plat_rlock_leave(g_modapi.queue_lock);
        job.fn(ctx, job.arg);
    }
}

// Jobs queued since the last frame run before the game's frame function too, so a
// request that comes in while the game's frame runs waits for its end, not for the
// whole next frame. Returns the clock when the game's function starts.
static double jobs_before_frame(ps3mod_ctx* ctx) {
    g_modapi.frame_start = modapi_now();
    plat_rlock_enter(g_modapi.queue_lock);
    int n = g_modapi.job_count;
    plat_rlock_leave(g_modapi.queue_lock);
    // The usual case of an empty queue leaves here without taking main_lock or pushing a context.
    if (n == 0) return g_modapi.frame_start;
    modapi_ctx_push(ctx);
    plat_rlock_enter(g_modapi.main_lock);
    // The frame counter is raised only after the game's function, so these jobs belong to a frame
    // it doesn't show yet: with the counter at 41 they count from 42. The value is set back before
    // the lock is released.
    qb_retire_count_from(g_modapi.frame + 1);
    run_jobs(ctx, true);
    qb_retire_count_from(g_modapi.frame);
    plat_rlock_leave(g_modapi.main_lock);
    modapi_ctx_pop();
    return modapi_now();
}

// Runs the game's frame function first, then the plug-in's share of the frame. The drain before
// the game's function needs started mods and the known game thread, so the first call skips it.
static void frame_hook(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t, uint32_t) {
    ps3mod_host* h = g_modapi.host;
    // before the game's function: on the game thread once the mods run
    bool before = g_modapi.started && g_modapi.game_tid != 0 && plat_thread_id() == g_modapi.game_tid;
    double game_from = before ? jobs_before_frame(ctx) : 0;
    h->call_through(ctx, hook_value);
    // Moves the start forward by the time the game took. If early jobs used 30 ms and the game 12
    // ms, the second drain sees 30 ms spent, not 42.
    if (before) g_modapi.frame_start += modapi_now() - game_from;  // the game's own time is not the budget's
    uint64_t tid = plat_thread_id();
    // The thread of the first call becomes the game thread for the rest of the run. The watchdog
    // starts only now, so the loading time before the first frame can't count as a hang.
    if (g_modapi.game_tid == 0) {
        g_modapi.game_tid = tid;
        modapi_log(PS3MOD_LOG_INFO, "game thread: host tid %lu, guest thread %llu", (unsigned long)tid,
                   (unsigned long long)ctx->thread_id);
        if (!g_modapi.watchdog) {
            g_modapi.watchdog_stop = false;
            g_modapi.watchdog = plat_thread_start("modapi watchdog", watchdog_main, nullptr, PLAT_PRIO_LOW);
        }
    } else if (tid != g_modapi.game_tid) {
        if (!g_modapi.second_thread_noted) {
            g_modapi.second_thread_noted = true;
            modapi_log(PS3MOD_LOG_WARN, "frame hook on a second thread (tid %lu); ignored", (unsigned long)tid);
        }
        // The game's function has already run above, so a second thread loses only the plug-in's
        // work. Going on would raise the frame counter twice and share the context stack between
        // threads.
        return;
    }
    g_modapi.frame = g_modapi.frame + 1;  // written only here; the watchdog reads it
    double now = modapi_game_time();
    // The first frame has no earlier time and assumes 1/60 s. Afterwards the step is kept within 0
    // to 0.5 s, so a 3 s load reaches the mods as 0.5 s and a clock that steps back as 0.
    double dt = g_modapi.prev_time > 0 ? now - g_modapi.prev_time : 1.0 / 60.0;
    if (dt > 0.5) dt = 0.5;
    if (dt < 0) dt = 0;
    g_modapi.prev_time = now;
    g_modapi.dt = dt;

    modapi_ctx_push(ctx);
    plat_rlock_enter(g_modapi.main_lock);
    qb_retire_frame(g_modapi.frame);
    if (g_modapi.started) bridge_frame();
    // The start is tried again on each frame until symbol_table gives something other than 0. The
    // flag is read afresh before mods_tick, so mods that start here can tick in the same frame.
    if (!g_modapi.started && symbol_table() != 0) mods_start();

    // Without the early drain nobody has set the budget's start for this frame, and this drain is
    // the first, so it also gets the one job that is sure to run.
    if (!before) g_modapi.frame_start = modapi_now();
    run_jobs(ctx, !before);
    services_frame(ctx, g_modapi.frame, dt);
    debug_frame();

    if (g_modapi.started) mods_tick(dt, now);
    plat_rlock_leave(g_modapi.main_lock);
    modapi_ctx_pop();
}

// Replaces the game's trampoline without calling through. The value in r2 picks the function for
// bridge_dispatch, and the result goes back to the game as 1 or 0 in r3.
static void trampoline_hook(ps3mod_ctx* ctx, uint64_t, uint64_t, uint32_t) {
    static bool noted;
    uint32_t r2 = (uint32_t)ctx->gpr[2];
    // Only 1 to 0xFFFFFF is taken as a host handle. Other values answer false, and just the first
    // is logged, since this can be entered many times per frame.
    if (r2 < 1 || r2 > 0xFFFFFF) {
        if (!noted) {
            noted = true;
            modapi_log(PS3MOD_LOG_WARN, "trampoline entered with r2 = 0x%08X (not a host OPD); returned false", r2);
        }
        ctx->gpr[3] = 0;
        return;
    }
    modapi_ctx_push(ctx);
    plat_rlock_enter(g_modapi.main_lock);
    bool result = bridge_dispatch(ctx, r2);
    plat_rlock_leave(g_modapi.main_lock);
    modapi_ctx_pop();
    ctx->gpr[3] = result ? 1 : 0;
}

// ---- live-link presence -----------------------------------------------------

static bool is_livelink_file(const std::string& name) {
    std::string low;
    // The cast matters: tolower is undefined for a negative char, which bytes above 127 are where
    // char is signed.
    for (char c : name) low.push_back((char)tolower((unsigned char)c));
    // Searching back from position 0 can match only at the start, so this is a prefix test.
    // "ZQVG_Mod_Livelink2.DLL" passes, "old_zqvg_mod_livelink.dll" doesn't.
    if (low.rfind("zqvg_mod_livelink", 0) != 0) return false;
    size_t n = low.size();
    return (n >= 4 && low.compare(n - 4, 4, ".dll") == 0) || (n >= 3 && low.compare(n - 3, 3, ".so") == 0);
}

static bool plugins_has_livelink(const std::string& folder) {
    std::vector<plat_dir_entry> list;
    // The spellings matter on file systems that tell upper and lower case apart. Elsewhere the
    // same folder may be listed again, which doesn't change the answer.
    for (const char* sub : {"plugins", "Plugins", "PLUGINS"}) {
        list.clear();
        if (plat_list_dir(plat_join(folder, sub).c_str(), &list) != 0) continue;
        for (const plat_dir_entry& e : list)
            if (!e.is_dir && is_livelink_file(e.name)) return true;
    }
    return false;
}

// Looks in the plug-in folder directly under host_mods, then in that of each mod folder one level
// down. Names starting with a dot or underscore are skipped, which also leaves out "." and "..".
static bool livelink_installed(const std::string& host_mods) {
    if (host_mods.empty()) return false;
    if (plugins_has_livelink(host_mods)) return true;
    std::vector<plat_dir_entry> list;
    if (plat_list_dir(host_mods.c_str(), &list) != 0) return false;
    for (const plat_dir_entry& e : list) {
        if (!e.is_dir || e.name.empty() || e.name[0] == '.' || e.name[0] == '_') continue;
        if (plugins_has_livelink(plat_join(host_mods, e.name))) return true;
    }
    return false;
}

// ---- exports ----------------------------------------------------------------

extern "C" PS3MOD_EXPORT int32_t ps3mod_query(ps3mod_info* info) {
    ps3mod_info_copy(info, &k_info);
    return 0;
}

static std::string host_mods_folder(ps3mod_host* host) {
    if (host->mods_root && host->mods_root[0]) return host->mods_root;
    if (host->ini_path && host->ini_path[0]) return plat_dirname(plat_dirname(host->ini_path));
    return "";
}

// A library kept loaded across host runs starts each init afresh.
static void reset_state() {
    // The Lua states must be closed before mod_count is cleared, as the count is what finds them.
    for (int i = 0; i < g_modapi.mod_count; i++) {
        if (g_modapi.mods[i]->L) lua_close(g_modapi.mods[i]->L);
    }
    g_modapi.mod_count = 0;
    g_modapi.game_tid = 0;
    g_modapi.second_thread_noted = false;
    g_modapi.frame = 0;
    g_modapi.prev_time = 0;
    g_modapi.started = false;
    g_modapi.ctx_depth = 0;
    g_modapi.job_count = 0;
    g_modapi.active = nullptr;
    g_modapi.last_call_key = 0;
    g_modapi.last_call_mod[0] = 0;
    g_modapi.skater = 0;
    services_reset();
    g_modapi.tick_turn = 0;
}

// Returns PS3MOD_INIT_DECLINED when script mods can't or needn't run, with the host pointer
// cleared again. The checks that can decline come before the first hook is registered.
extern "C" PS3MOD_EXPORT int32_t ps3mod_init(ps3mod_host* host, ps3mod_info* info) {
    reset_state();
    g_modapi.host = host;
    ps3mod_info_copy(info, &k_info);
    // The size is tested first because an older host passes a shorter record, in which the later
    // members don't exist and must not be read.
    if (host->size < PS3MOD_HOST_SIZE_1_2 || !host->hook_register_handle || !host->guest_alloc) {
        modapi_log(PS3MOD_LOG_WARN, "this exe has plugin ABI %u.%u; script mods need 1.2 -- not loaded",
                   PS3MOD_ABI_MAJOR(host->abi_version), PS3MOD_ABI_MINOR(host->abi_version));
        g_modapi.host = nullptr;
        return PS3MOD_INIT_DECLINED;
    }
    if (!host->hooks_enabled) {
        modapi_log(PS3MOD_LOG_WARN, "exe built without -DPPU_MOD_HOOKS: script mods unavailable");
        g_modapi.host = nullptr;
        return PS3MOD_INIT_DECLINED;
    }
    qb_init(host);
    json_set_budget(modapi_time_up);
    qb_retire_reset();
    bridge_reset();
    g_modapi.perf_freq = plat_fast_frequency();
    g_modapi.host_clock = nullptr;
    if (host->size >= PS3MOD_HOST_SIZE_1_2 && host->service_lookup) {
        const auto* c =
            (const qvhost_clock_service*)host->service_lookup(host, QVHOST_CLOCK_SERVICE, QVHOST_CLOCK_VERSION);
        // The clock is optional. It is used only if its record is large enough and has the
        // function; otherwise modapi_game_time falls back to modapi_now.
        if (c && c->size >= sizeof *c && c->seconds) g_modapi.host_clock = c->seconds;
    }
    // Locks from an earlier init in the same loaded library are used again, as reset_state leaves
    // them in place.
    if (!g_modapi.main_lock) g_modapi.main_lock = plat_rlock_new();
    if (!g_modapi.queue_lock) g_modapi.queue_lock = plat_rlock_new();

    std::string plugin_path = host->plugin_path ? host->plugin_path : "";
    snprintf(g_modapi.plugin_dir, sizeof g_modapi.plugin_dir, "%s", plat_dirname(plugin_path).c_str());
    std::string host_mods = host_mods_folder(host);
    // The configured folder decides where mods are searched, but the live-link check below still
    // looks in the host's own folder.
    std::string root = host->config_string(host, "mods", "");
    if (root.empty()) root = host_mods;
    snprintf(g_modapi.mods_root, sizeof g_modapi.mods_root, "%s", root.c_str());

    int count = mods_discover(false, nullptr);
    // Declines only if three things hold together: "always" is off, no live-link plug-in is
    // present and no mod was found. Any one of them is enough to stay loaded for the services.
    if (!host->config_bool(host, "always", 0) && !livelink_installed(host_mods) && count == 0) {
        modapi_log(PS3MOD_LOG_INFO, "no script mods (no <mod>\\mod.json under %s): not loaded", g_modapi.mods_root);
        g_modapi.host = nullptr;
        return PS3MOD_INIT_DECLINED;
    }
    if (count == 0) modapi_log(PS3MOD_LOG_INFO, "no script mods: services only (Lua stays off)");

    g_modapi.key_modapi_ret = qb_key_of_text("modapi_ret", 10);
    g_modapi.key_mcid = qb_key("__mcid", 6);
    g_modapi.key_ok = qb_key("__ok", 4);
    g_modapi.spare_script = host->guest_alloc(host, 256, 16);
    if (!g_modapi.spare_script) {
        modapi_log(PS3MOD_LOG_ERROR, "guest heap unavailable");
        g_modapi.host = nullptr;
        return PS3MOD_INIT_DECLINED;
    }

    uint32_t tap_a = 0, tap_b = 0;
    if (host->hook_register(host, GAME_FN_FRAME_UPDATE, frame_hook, 0, PS3MOD_HOOK_WRAP, nullptr, 0) != 0)
        return PS3MOD_INIT_HOOK_FAILED;
    if (host->hook_register(host, GAME_FN_CFUNC_TRAMPOLINE, trampoline_hook, 0, PS3MOD_HOOK_REPLACE, nullptr, 0) != 0)
        return PS3MOD_INIT_HOOK_FAILED;
    // One tap function serves both script functions, registered with 0 for the first and 1 for the
    // second. The handles are kept so that each tap can be switched on its own.
    if (host->hook_register_handle(host, QB_FN_SCRIPT_START, events_script_tap_hook(), 0, PS3MOD_HOOK_WRAP, nullptr, 0,
                                   &tap_a) != 0)
        return PS3MOD_INIT_HOOK_FAILED;
    if (host->hook_register_handle(host, QB_FN_SCRIPT_CALL, events_script_tap_hook(), 1, PS3MOD_HOOK_WRAP, nullptr, 0,
                                   &tap_b) != 0)
        return PS3MOD_INIT_HOOK_FAILED;
    if (host->hook_enable) {
        // The taps start switched off where the host allows it, so script starts and calls don't
        // pass through them until they are enabled through the handles given to
        // listen_set_tap_hooks.
        host->hook_enable(host, tap_a, 0);
        host->hook_enable(host, tap_b, 0);
    }
    listen_reset();
    listen_set_tap_hooks(tap_a, tap_b);
    if (events_install(host) != 0) return PS3MOD_INIT_HOOK_FAILED;

    services_register(host);
    test_runner_init(host);
    // LUA_RELEASE begins with "Lua ", so skipping four characters leaves just the version number.
    modapi_log(PS3MOD_LOG_INFO, "%d script mod(s) found under %s; Lua %s", count, g_modapi.mods_root, LUA_RELEASE + 4);
    debug_init();
    return PS3MOD_INIT_OK;
}

extern "C" PS3MOD_EXPORT void ps3mod_shutdown(void) {
    debug_shutdown();
    if (g_modapi.watchdog) {
        g_modapi.watchdog_stop = true;
        // The join is what lets the host unload the library, since the thread runs code from it.
        // Clearing the pointer lets a later init start a new watchdog on its first frame.
        plat_thread_join(g_modapi.watchdog);
        g_modapi.watchdog = nullptr;
    }
    // After a declined init, or when the mods never started, there is nothing for mods_shutdown to
    // end, and after a decline main_lock may not even exist.
    if (!g_modapi.host || !g_modapi.started) return;
    plat_rlock_enter(g_modapi.main_lock);
    mods_shutdown();
    plat_rlock_leave(g_modapi.main_lock);
}
