// host.h - the reference host: the port and the game stand-in that loads plug-ins.
//
// One host per process (the ABI's memory slots take no host pointer). Typical use:
//
//   host_options o;                 // defaults: ABI 1.3, table 424, hooks on, 60 Hz
//   o.plugin_dir = "build/plugins";
//   host_create(&o);                // guest memory, heap, per-frame functions, event thread
//   host_load_plugins();            // every zqvg_mod_*.so / .dll in plugin_dir, sorted
//   host_run_frames(300, false);    // on the game thread, as fast as possible
//   host_shutdown();                // ps3mod_shutdown for every plug-in, then release all
//
// Guest memory map (64 KiB pages; every other address is unmapped):
//   0x00010000..0x01000000  code, descriptors, TOC (PS3MOD_GAME_TOC); 0x00F00000.. is the host's
//                           descriptor pool (host_descriptor_new)
//   0x10000000..0x14000000  game data (holds QB_SYMBOL_TABLE_WORD and QB_SKATER_ARG_WORD)
//   0x20000000..            guest heap, host_options.heap_size bytes (at most 256 MiB)
//   0x70000000..0x70100000  game-thread stack (r1 starts at HOST_STACK_END - 0x100)
// Guest memory is one host mapping: gm_ptr(a, n) == gm_base() + a for every mapped a.
//
// Hooks: hooks on one entry chain in registration order, the first registered outermost.
// A wrap hook runs what lies below it (later hooks, then the body) through call_through; a
// replace hook ends the chain: neither the body nor hooks registered after it run for a call
// it takes. A hook with a call-site list takes only calls returning to one of those addresses;
// other calls pass it by as if it were not there. A disabled hook is passed by the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "game_build.h"
#include "ps3mod.h"

// ---- memory map -------------------------------------------------------------

#define HOST_CODE_BASE 0x00010000u
#define HOST_CODE_END 0x01000000u
#define HOST_DESC_POOL 0x00F00000u  // host_descriptor_new hands out 8-byte slots from here
#define HOST_DATA_BASE 0x10000000u
#define HOST_DATA_END 0x14000000u
#define HOST_HEAP_BASE 0x20000000u
#define HOST_HEAP_MAX 0x10000000u
#define HOST_STACK_BASE 0x70000000u
#define HOST_STACK_END 0x70100000u

// ---- the frame calls the host makes (GAME_FN_GAME_FRAME, _FRAME_UPDATE, _FRAME_UPDATE2)

#define HOST_RA_GAME_FRAME 0x005C2A14u  // return addresses of those three calls
#define HOST_RA_FRAME_UPDATE 0x005C2A28u
#define HOST_RA_FRAME_UPDATE2 0x005C2A3Cu
#define HOST_RA_PLUGIN 0x00010000u       // return address of guest_call / guest_call_ex
#define HOST_GAME_THREAD_ID 0x01000100u  // ctx.thread_id of the game thread

// ---- options ----------------------------------------------------------------

struct host_options {
    uint32_t table_size = PS3MOD_HOST_SIZE_1_3;  // 312, 320, 392 or 424
    uint32_t abi_version = PS3MOD_ABI(1, 3);
    uint32_t hooks_enabled = 1;  // 0: hook_register fails (no hooks build)
    uint32_t ctx_layout = PS3MOD_CTX_LAYOUT;
    uint32_t lift_abi = PS3MOD_LIFT_ABI;
    bool exe_id_null = false;                           // true: table offset 24 is NULL
    std::string exe_id;                                 // "" = the build's QV_EXE_ID
    uint32_t window_width = 1280, window_height = 720;  // frame size follows the window
    uint32_t render_width = 1280, render_height = 720;
    float refresh_hz = 60.0f;
    uint32_t heap_size = 64u << 20;  // guest heap capacity in bytes
    std::string plugin_dir;          // host_load_plugins reads it
    std::string mods_dir;            // table offset 64, mods_rescan
    std::string config_dir;          // <config_dir>/<stem>.ini
    std::string screenshot_dir;      // "" = "screenshots" (current folder)
    bool quiet = false;              // keep log lines, print nothing
    bool log_as_given = false;       // the log slot keeps plug-ins' text unescaped, as a port may
    bool no_draw_backend = false;    // screenshot answers -1
    bool refuse_lines = false;       // debug_lines set operations fail, query 0
    uint32_t display_fill = 64;      // bytes display_info fills (at most 64)
    std::string key_layout = "us";   // key labels: "us" or "de" (host_set_key_layout)
};

// ---- lifetime ---------------------------------------------------------------

// Result codes of host_create and host_load_*.
enum {
    HOST_OK = 0,
    HOST_ERR_EXISTS = 1,   // a host already exists in this process
    HOST_ERR_OPTIONS = 2,  // bad table size or heap size
    HOST_ERR_MEMORY = 3,   // the guest range could not be reserved or committed
    HOST_ERR_THREAD = 4,   // a host thread could not start
    HOST_ERR_NO_HOST = 5,  // no host
    HOST_ERR_LOAD = 6      // library or folder could not be opened, or no ps3mod_init
};

int host_create(const host_options* opt);
// ps3mod_shutdown for every loaded plug-in (reverse load order), module stop, release all.
// Safe without a host.
void host_shutdown();
bool host_exists();
const host_options* host_get_options();

// ---- plug-ins ---------------------------------------------------------------

struct host_plugin_fns {
    ps3mod_query_fn query;        // may be NULL
    ps3mod_init_fn init;          // required
    ps3mod_shutdown_fn shutdown;  // may be NULL
};

struct host_plugin_status {
    std::string stem;  // file name without extension, e.g. zqvg_mod_qvplus
    std::string path;
    int32_t query_rc, init_rc;
    bool active;         // init returned 0
    ps3mod_info info;    // as the plug-in filled it
    ps3mod_host* table;  // its own table copy
};

// Loads every zqvg_mod_*.so (.dll on Windows) of plugin_dir in sorted order, each with
// ps3mod_query then ps3mod_init. Returns the number of libraries loaded, or -1 when the
// folder cannot be listed. A plug-in whose init returns non-zero stays loaded but inactive:
// its hooks are switched off, its events and services withdrawn.
int host_load_plugins();
int host_load_plugin(const char* path);  // one library; HOST_ERR_*
// An in-process plug-in with the same lifecycle (tests, built-in components).
int host_add_plugin(const char* stem, const char* path, const host_plugin_fns* fns);
// A table for code that is not a plug-in but calls the slots (tests, game modules):
// logs under stem, config from <stem>.ini. Valid until host_shutdown.
ps3mod_host* host_table_new(const char* stem);
size_t host_plugin_count();
int host_plugin_get(size_t i, host_plugin_status* out);
size_t host_plugins_active();

// ---- game modules (the simulated game) -------------------------------------

struct host_module {
    const char* name;
    int (*start)(void* user);   // at host_add_module; non-zero: not added
    void (*frame)(void* user);  // each frame on the game thread, in the game frame body
    void (*stop)(void* user);   // at shutdown, after the plug-ins, reverse order
    void* user;
};
int host_add_module(const host_module* m);

// ---- guest functions and calls ---------------------------------------------

typedef void (*host_native_fn)(ps3mod_ctx* ctx, void* user);

// Registers (or replaces the body of) a stand-in at a guest entry; with a non-zero
// descriptor, writes the descriptor words (entry, PS3MOD_GAME_TOC) there. 0 or HOST_ERR_OPTIONS.
int host_function_register(uint32_t entry, host_native_fn fn, void* user, uint32_t descriptor);
uint32_t host_descriptor_new(uint32_t entry, uint32_t toc);  // 0 when the pool is full
bool host_function_known(uint32_t entry);
// Hooks registered on entry that are switched on (by any plug-in).
int host_hooks_on(uint32_t entry);
// Game code calling entry from return_address: runs the hook chain and the body on ctx
// itself (no copy). Returns ctx r3; 0 (with an error line) for a NULL ctx or unknown entry.
uint64_t host_call(ps3mod_ctx* ctx, uint32_t entry, uint32_t return_address);
// A context as the game thread starts with: r1 on the stack, r2 the TOC, thread id.
void host_ctx_init(ps3mod_ctx* ctx);

// Codes of hook_register / hook_register_handle.
enum {
    HOST_HOOK_OK = 0,
    HOST_HOOK_ERR_ENTRY = 1,    // not a registered entry (not hookable)
    HOST_HOOK_ERR_SITES = 2,    // more than four call sites, or a NULL list with a count
    HOST_HOOK_ERR_FN = 3,       // NULL callback
    HOST_HOOK_ERR_KIND = 4,     // kind not 0 or 1
    HOST_HOOK_ERR_HOST = 5,     // NULL or foreign table
    HOST_HOOK_ERR_DISABLED = 6  // host built without hooks (hooks_enabled 0)
};

// Codes of guest_call_ex.
enum {
    HOST_CALL_OK = 0,
    HOST_CALL_ERR_RECORD = 1,  // NULL record or size != 168
    HOST_CALL_ERR_ARGS = 2,    // more than 8 int or float arguments
    HOST_CALL_ERR_ENTRY = 3,   // no entry, unmapped descriptor or unknown function
    HOST_CALL_ERR_CTX = 4      // NULL context
};

// ---- frames -----------------------------------------------------------------

// Runs frames on the game thread and waits for them. paced: each frame takes its simulated
// frame time in real time; otherwise as fast as possible. Stops early after
// host_request_stop. Returns the frames run.
uint64_t host_run_frames(uint64_t count, bool paced);
uint64_t host_run_seconds(double seconds);  // paced
void host_request_stop();                   // async-signal-safe
bool host_stop_requested();
uint64_t host_frames_run();
double host_sim_time();    // simulated seconds
double host_frame_time();  // current frame time, s
// Moves the simulated clock on without a frame, as a stall of the game would. The clock is
// offered to plug-ins as the service "qvhost.clock".
void host_clock_advance(double seconds);
bool host_last_pacing(ps3mod_pacing* out);  // false before set_pacing

// Display: changes deliver events 3 then 4 (and wait for the delivery).
void host_set_window(uint32_t width, uint32_t height);  // frame size follows
void host_set_frame_size(uint32_t width, uint32_t height);
void host_set_render(uint32_t width, uint32_t height);
void host_set_refresh(float hz);
void host_set_display_fill(uint32_t bytes);
void host_display(ps3mod_display_info* out);  // the full record

// Options switched at run time.
void host_set_refuse_lines(bool on);
void host_set_no_draw_backend(bool on);

// ---- log --------------------------------------------------------------------
// Lines are "<level> <stem>: <msg>", one a message: control bytes and bytes that are not
// UTF-8 show as \xHH. The host keeps a window of the latest lines: at most HOST_LOG_LINES
// lines and HOST_LOG_BYTES bytes of text (always the newest line).

enum { HOST_LOG_LINES = 20000, HOST_LOG_BYTES = 8 << 20 };

void host_logf(int level, const char* fmt, ...);  // stem "qvhost"
std::vector<std::string> host_log_lines();        // the window, oldest first
size_t host_log_count(const char* substring);     // lines of the window containing it
void host_log_clear();
void host_set_quiet(bool on);

// ---- what plug-ins left behind (tests read these) ---------------------------

struct host_overlay {
    std::vector<ps3mod_line> lines;
    int32_t lines_op = 0;
    std::vector<ps3mod_line> tris;
    int32_t tris_op = 2;
};
void host_overlay_get(host_overlay* out);
std::map<uint64_t, std::string> host_texture_redirects();
const void* host_service_find(const char* name, uint32_t version);

// The frame's picture: what the simulated game drew this frame, in frame pixels, back to
// front. A screenshot paints it (black below) and the overlays on top; with no item it
// shows the test pattern.
struct host_draw_item {
    float x0, y0, x1, y1;  // rectangle, x1 / y1 excluded
    uint32_t rgba;         // 0xRRGGBBAA; alpha blends
};
void host_picture_clear();
void host_picture_rect(float x0, float y0, float x1, float y1, uint32_t rgba);
std::vector<host_draw_item> host_picture();
// Asks for a screenshot at the end of the current frame, as the table slot does (NULL path:
// the default name). 0 queued, -1 without a draw back end.
int host_screenshot(const char* path, bool game_only);

// Input: the table key_name / key_label serve, and the record input_state copies.
void host_set_key(uint32_t key, const char* name, const char* label);  // NULL name removes
// The code of a key by its host name ("Space", "W", "F5", "Oem1"); 0 for none (no host needed).
uint32_t host_key_code(const char* name);
void host_set_input(const ps3mod_input* in);
void host_get_input(ps3mod_input* out);
// The game's own render lock: a frame holds this many vblanks (2: 30 fps at 60 Hz; 0 and 1:
// each vblank) while the port's pacing leaves the flip rate to the game.
void host_set_game_lock(uint32_t vblanks);
// Layout labels of the keys that differ between layouts: "us" (the default) or "de". 0, or -1.
int host_set_key_layout(const char* id);

// ---- guest memory helpers for the simulated game ----------------------------
// Same rules as the table slots: big-endian, unmapped reads 0, unmapped writes dropped.

uint8_t* gm_base();
bool gm_mapped(uint32_t addr, uint32_t len);
void* gm_ptr(uint32_t addr, uint32_t len);  // NULL unless all mapped
uint8_t gm_read_u8(uint32_t a);
uint16_t gm_read_u16(uint32_t a);
uint32_t gm_read_u32(uint32_t a);
uint64_t gm_read_u64(uint32_t a);
float gm_read_f32(uint32_t a);
double gm_read_f64(uint32_t a);
void gm_write_u8(uint32_t a, uint8_t v);
void gm_write_u16(uint32_t a, uint16_t v);
void gm_write_u32(uint32_t a, uint32_t v);
void gm_write_u64(uint32_t a, uint64_t v);
void gm_write_f32(uint32_t a, float v);
void gm_write_f64(uint32_t a, double v);
int gm_read_bytes(uint32_t a, void* dst, uint32_t len);         // 0, or -1 unmapped
int gm_write_bytes(uint32_t a, const void* src, uint32_t len);  // 0, or -1 (nothing written)
std::string gm_read_string(uint32_t a, uint32_t max_len);       // up to NUL or unmapped
uint32_t gm_alloc(uint32_t size, uint32_t align);               // guest heap; 0 = full
void gm_free(uint32_t addr);
uint32_t gm_heap_used();  // bytes in live blocks
