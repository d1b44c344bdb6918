// modapi.h - internal state of the script-mod host: the mod record, the
// process-wide state and the functions the parts share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ps3mod.h"

struct lua_State;
struct plat_rlock;

enum {
    MODAPI_MAX_MODS = 64,
    MODAPI_SCRIPTS_SIZE = 4096,
    MODAPI_MAX_LISTEN_NAMES = 256,
    MODAPI_CTX_STACK = 32,
    MODAPI_MAX_JOBS = 512,
    MODAPI_STOPS_TO_SWITCH_OFF = 3,  // time-limit stops within MODAPI_STOP_WINDOW_S switch a mod off
    MODAPI_STOP_WINDOW_S = 10,
    MODAPI_RESERVED_JOBS = 64,  // beyond MODAPI_MAX_JOBS: cancels only
};

// What the game thread runs for a mod (the watchdog names it).
enum { MODAPI_RUNNING_NOTHING, MODAPI_RUNNING_LUA, MODAPI_RUNNING_QB_CALL };

// Registry references of the prelude's entry points.
enum {
    ENTRY_DISPATCH,
    ENTRY_TICK,
    ENTRY_CALL_DONE,
    ENTRY_SPAWN_DONE,
    ENTRY_EXPORT,
    ENTRY_FRAME,            // the tasks' part of a frame's turn
    ENTRY_TURN,             // a table: [1] true while a turn runs the tick, [2] true while tasks are polled
    ENTRY_HANDLERS,         // a table: event name -> list of {fn, name}
    ENTRY_WAITING,          // a table: event name -> tasks waiting for it
    ENTRY_RESUME_WAITING,   // resumes the tasks waiting for an event
    ENTRY_MESSAGE_HANDLER,  // the prelude's message handler behind the host's guard
    ENTRY_COUNT
};

// Per-mod profile (profile.cpp); filled only while profiling is on.
enum { MODAPI_PROFILE_LABELS = 32 };
struct mod_profile {
    double frame_cur;                    // seconds in the mod in this frame
    double win_start, win_sum, win_max;  // the second being measured
    int win_frames;
    double mean_s, max_s;                   // per frame over the last full second
    double measured;                        // seconds measured around the mod's turns, plus entries outside them
    char label[MODAPI_PROFILE_LABELS][48];  // event name, "tick" (tasks), "load", "other"
    double split[MODAPI_PROFILE_LABELS];    // seconds in entries of that label
    uint64_t calls[MODAPI_PROFILE_LABELS];
    int labels;
    uint64_t qb_calls;
};

struct mod_record {
    char id[64];  // first field: the record doubles as its id text
    // what each frame touches first, together (the texts and tables after them)
    lua_State* L;            // NULL after unload
    int entry[ENTRY_COUNT];  // LUA_NOREF until loaded
    int frame_ref;           // registry reference of the "frame" payload, rewritten each frame
    int body_ref;            // registry reference of the closure that runs events and frames
    int upv_now, upv_frame;  // upvalue numbers of the prelude's clock in the __frame entry (0: none)
    bool started, failed, disabled;
    int error_count;
    int nesting;                                    // host-to-Lua calls now running
    double entered_at;                              // seconds, outermost entry
    bool over_time;                                 // the time limit fired in this entry: every thread stops
    bool budget_noted;                              // the frame-budget note was logged
    bool debt_noted;                                // the sit-out note was logged
    double spent;                                   // seconds in the mod's code since the last tick began
    double cost;                                    // seconds of its last frame that had any: cheaper mods go first
    double debt;                                    // seconds beyond the frame budget, paid back by sitting out frames
    double stop_times[MODAPI_STOPS_TO_SWITCH_OFF];  // the last time-limit stops, newest first
    bool switch_off_pending;                        // switched off: its listens and calls go at the next tick
    size_t mem_used;                                // bytes held by the state
    size_t mem_peak;                                // the most it held
    int gc_pause;                                   // the collector's pause set for the heap's size
    bool event_waits;                               // a task of it has waited for an event (never cleared)
    int body_event;                                 // listen slot of the event name kept in the body, -1 none
    int body_lists;                                 // handler lists kept in the body and still current (bits)
    int save_ref;                                   // registry reference of the save table
    bool save_loaded, save_dirty;
    double last_save;
    mod_record* next_active;  // chain of running mods, innermost first
    char* save_text;          // what was last written (malloc'd), NULL before
    size_t save_len;
    char over_msg[256];  // the first time-limit message of this entry
    char name[128];
    char version[32];
    char path[1024];  // mods root, '\', folder name
    char* scripts;    // NUL-separated relative paths, ended by an empty one
    int listen_counts[MODAPI_MAX_LISTEN_NAMES];
    short listen_via[MODAPI_MAX_LISTEN_NAMES];  // 1 + the name the mod listens to that needs this one, 0 none
    mod_profile prof;
};

typedef void (*modapi_job_fn)(ps3mod_ctx* ctx, void* arg);
struct modapi_job {
    modapi_job_fn fn;
    void* arg;
};

struct modapi_state {
    ps3mod_host* host;  // NULL until init kept it
    char mods_root[1024];
    char plugin_dir[1024];       // folder of our own library file
    volatile uint64_t game_tid;  // platform thread id of the game thread, 0 before
    bool second_thread_noted;
    volatile uint64_t frame;       // game frames so far
    double prev_time;              // seconds, 0 before the first frame
    double dt;                     // last frame's dt
    bool started;                  // mods loaded
    struct plat_thread* watchdog;  // started at the first frame, joined at shutdown
    std::atomic<bool> watchdog_stop;
    int max_ms;
    int max_frame_ms;    // all mods' work in one frame; the rest waits
    uint64_t tick_turn;  // which mod goes first in the next tick
    size_t mem_limit;    // bytes per mod state
    ps3mod_ctx* ctx_stack[MODAPI_CTX_STACK];
    int ctx_depth;           // may exceed MODAPI_CTX_STACK (not stored)
    plat_rlock* main_lock;   // re-entrant; held while mod code runs
    plat_rlock* queue_lock;  // job queue only
    modapi_job jobs[MODAPI_MAX_JOBS + MODAPI_RESERVED_JOBS];
    int job_count;
    double frame_start;               // seconds: this frame's work for other plug-ins and mods began
    char last_error[512];             // the last error call_mod reported
    volatile uint32_t last_call_key;  // last QB call started from Lua (watchdog)
    char last_call_mod[64];
    volatile int blocker;       // what the game thread runs now (MODAPI_RUNNING_*)
    char blocker_mod[64];       // for which mod (watchdog)
    uint32_t watchdog_step_ms;  // the watchdog's step, 2000 (tests shorten it)
    mod_record* mods[MODAPI_MAX_MODS];
    int mod_count;
    mod_record* active;  // innermost running mod
    uint64_t perf_freq;
    double (*host_clock)(void);  // a host's game clock (qvhost.clock), NULL: the performance counter
    uint32_t spare_script;       // guest block used as the calling script
    uint32_t key_modapi_ret, key_mcid, key_ok;
    uint32_t skater;                   // local skater object of this frame, 0 if none
    bool profile_on, profile_at_exit;  // ini "profile" (table at shut-down), "profile_s" (every N s)
    int profile_s;
    double profile_logged;
    const char* prof_label;  // what the next outermost entry runs for (profile)
    bool prof_in_turn;       // inside a mod's turn of the frame
};

extern modapi_state g_modapi;

// ---- frame and helpers (plugin.cpp) ----
double modapi_now();        // seconds from the performance counter (time limit, budget)
double modapi_game_time();  // the mods' clock (game.time(), waits): the host's game clock if it has one
ps3mod_ctx* modapi_ctx();   // top of the context stack, NULL if none
bool modapi_on_game_thread();
// A game function called on the current game-thread context with the game's TOC;
// r3, or 0 (logged) without a context.
uint64_t modapi_guest_call(uint32_t entry, int nint, const uint64_t* ints, int nfloat = 0,
                           const double* floats = nullptr);
void modapi_ctx_push(ps3mod_ctx* ctx);
void modapi_ctx_pop();
// Any thread; 0 queued, -1 full. reserved: may use the reserve past MODAPI_MAX_JOBS.
int modapi_queue_job(modapi_job_fn fn, void* arg, bool reserved = false);
void modapi_log(int level, const char* fmt, ...);
// Marks what the game thread runs now for mod_id; the previous mark goes to *saved.
struct modapi_running {
    int what;
    char mod[64];
};
void modapi_running_begin(int what, const char* mod_id, modapi_running* saved);
void modapi_running_end(const modapi_running* saved);

// ---- per-mod profile (profile.cpp) ----
void profile_configure(ps3mod_host* host);
void profile_add(mod_record* m, const char* label, double seconds);  // an outermost entry's time
void profile_frame(double now);                                      // a new frame: the last one's totals
void profile_log();                                                  // the table, one line a mod and label
// A mod's frame time, mean and max over the last second (so far, within the first).
void profile_frame_times(const mod_profile& p, double* mean, double* max);

// ---- reload on change (watch.cpp) ----
void watch_start(ps3mod_host* host);  // ini "watch": the mods root watched from now on
void watch_frame(double now);         // reloads the mods whose files changed and went quiet
void watch_stop();

// ---- mods (mods.cpp) ----
int mods_discover(bool create, const char* only_id);  // mod folders counted (or records added)
void mods_load(const char* only_id);
void mods_start();  // first frame with a symbol table
void mods_tick(double dt, double now);
void mods_reload(const char* id_or_null);
void mods_shutdown();
bool mod_alive(const mod_record* m);
mod_record* mod_of_state(lua_State* L);
bool call_mod(mod_record* m, int nargs, int nresults);
// call_mod with a clock shared by consecutive calls: *clock (when > 0) is taken as
// the time of entry, and the time of return is stored back (one clock read a call).
bool call_mod_at(mod_record* m, int nargs, int nresults, double* clock);
void send_host_event(mod_record* m, const char* name);
void log_mod(int level, const mod_record* m, const char* file, int line, const char* fmt, ...);
void report_mod_error(mod_record* m, const char* msg);
bool mod_path_ok(const char* rel);  // no absolute, ':' or ".." parts
// The running mod's time-limit message once its run is too long (then every
// thread of it stops at its next instruction), else NULL. For C code that can
// run long; modapi_check_time raises the message.
const char* modapi_time_up(lua_State* L);
void modapi_check_time(lua_State* L);
int mod_read_file(const char* path, char** data, size_t* len);  // 0 ok; malloc'd, NUL-terminated
// False when the file exists but a link (or reparse point) takes it out of the mod folder.
bool mod_file_inside(const mod_record* m, const std::string& file);

// ---- Lua API (lua_api.cpp) ----
void api_register(lua_State* L, mod_record* m);  // every module as a global
void save_write(mod_record* m);                  // when loaded and dirty
int modapi_print(lua_State* L);
int modapi_error(lua_State* L);
int modapi_find_module(lua_State* L);

// ---- services (services.cpp) ----
enum { MODAPI_CALL_RUNNING = -5 };  // mod.call into a mod that is running now
int modapi_mod_call(lua_State* L);  // mod.call(id, name, ...)
void services_register(ps3mod_host* host);
void services_frame(ps3mod_ctx* ctx, uint64_t frame, double dt);  // the active frame callbacks
void services_log_sink(int level, const char* id, const char* file, int line, const char* msg);
void services_reset();

// ---- mod tests (test_runner.cpp) ----
void test_runner_init(ps3mod_host* host);  // ini key `test`: runs the selected mods' tests
// A mod's log line while its tests run goes to the running case.
void test_runner_log(int level, const mod_record* m, const char* file, int line, const char* msg);
// With `test_fixtures`, a mod without save data starts from tests/fixtures/save.json.
bool test_fixture_save(const mod_record* m, std::string* path);

// ---- game events (events.cpp) ----
typedef void (*event_payload_fn)(lua_State* L, void* arg);  // pushes the payload table
struct frame_payload {
    double dt, now;
    float game_dt;
};
// The argument of a mod's body closure (body_ref): an event (name, its payload
// from build(arg), or {} without build), or a frame's turn (frame set; its
// "frame" handlers run when with_frame).
struct mod_body_args {
    mod_record* m;
    int idx;  // the event's listen slot (its name's key is kept between events), -1 for none
    const char* name;
    event_payload_fn build;
    void* arg;
    const frame_payload* frame;
    bool with_frame;
};
// The mod's body closure with a (call_mod_at's clock); false when it failed or
// the mod has none.
bool call_body(mod_record* m, const mod_body_args* a, double* clock);
// The keys of the host's fixed payloads, made once per mod (in its body closure).
enum payload_key {
    PKEY_DT,  // "frame": dt, frame, time, game_dt
    PKEY_FRAME,
    PKEY_TIME,
    PKEY_GAME_DT,
    PKEY_NAME,  // "trick": name, points, mult, base, combo
    PKEY_POINTS,
    PKEY_MULT,
    PKEY_BASE,
    PKEY_COMBO,
    PKEY_SCORE,  // "combo_end": score, base, mult, landed, total, last
    PKEY_LANDED,
    PKEY_TOTAL,
    PKEY_LAST,
    PKEY_COUNT
};
// In a payload builder (run by the body): pushes the key's string.
void payload_key(lua_State* L, int key);
// The "trick" payload: {name, points, mult, base, combo = base * mult}.
struct trick_info {
    const char* name;
    uint32_t points, base;
    float mult;
};
void build_trick(lua_State* L, void* arg);  // arg: a trick_info
// To every alive mod listening to name, in list order (game thread, main lock held).
void dispatch_event(const char* name, event_payload_fn build, void* arg);
// To one mod, when it listens to the name at listen slot idx.
void dispatch_event_mod(mod_record* m, int idx, const char* name, event_payload_fn build, void* arg);
int events_install(ps3mod_host* host);  // the event hooks; -1 when one fails
ps3mod_hook_fn events_script_tap_hook();
void events_set_funnel(bool on);
void events_cfunc_tap(mod_record* m, const char* name, uint32_t key);
void events_update_skater();  // the local skater of this frame
extern const struct luaL_Reg skater_funcs[];

// ---- metatables (metatables.cpp) ----
// setmetatable, getmetatable and rawset of a mod state: no finalizers, no weak
// keys alone, and a table in use as a metatable keeps the __mode it had.
void metatables_install(lua_State* L);
void metatables_seal(lua_State* L, int idx);  // a metatable the host makes (after install)

// ---- string patterns (pattern.cpp) ----
void pattern_install(lua_State* L);  // find, match, gmatch, gsub of the string table

// ---- listen registry (listen.cpp) ----
int modapi_listen(lua_State* L);
// via: the event the mod listens to that needs this one (a derived event's source), or NULL.
void listen_change(mod_record* m, const char* name, int delta, const char* via = nullptr);
// What the mod sees of an event at listen slot idx: the name it listens to (profile).
const char* listen_label(const mod_record* m, int idx);
void listen_reset();  // at init: no listens, no taps
void listen_release_mod(mod_record* m);
int listen_find(const char* name);  // index, -1 if not registered
int listen_total(int index);
void listen_set_tap_hooks(uint32_t script_a, uint32_t script_b);
bool listen_tap_key(uint32_t key);  // a tap key has listeners
