// ll_internal.h - the live link's process-wide state and the functions its
// parts share: sending and replies, the game-thread request ring, the snapshot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "build_config.h"
#include "game_build.h"
#include "ll_json.h"
#include "platform/platform.h"
#include "ps3mod.h"
#include "services.h"

#define LL_PLUGIN_VERSION QV_KIT_VERSION
#define LL_GAME_ID "BLXQ41207"

enum {
    LL_MAX_CLIENTS = 16,
    LL_RING_SIZE = 64,      // game-thread requests waiting at most
    LL_RING_PER_FRAME = 8,  // run per game frame
    LL_TOKEN_BYTES = 32,
    LL_TOKEN_CHARS = 64,
    LL_PATH_MAX = 1023,
    LL_NAME_MAX = 63,
    LL_VERBOSE_BYTES = 300,
    LL_CLIENT_CALLS = 32,  // script requests of one client running at once (16 x 32 = 512 call slots)
};

#define LL_LINE_MAX 1048576u  // bytes of one unfinished input line
#define LL_OUT_MAX 33554432u  // bytes of one client's output queue
#define LL_IN_FIRST 65536u
#define LL_OUT_FIRST 4096u
#define LL_SEND_CHUNK 1048576u
#define LL_HELLO_S 5.0         // a connection without a hello by then is closed
#define LL_STOP_WAIT_MS 2000u  // the stop waits this long for the server thread

// Topic bits.
enum {
    LL_TOPIC_SKATER = 1,
    LL_TOPIC_CAMERA = 2,
    LL_TOPIC_LOG = 4,
    LL_TOPIC_LEVEL = 8,
    LL_TOPIC_MOD = 16,
    LL_TOPIC_RELOAD = 32,
    LL_TOPIC_SCREENSHOT = 64
};

enum { LL_OPEN = 0, LL_CLOSING = 2 };

struct ll_client {
    plat_socket sock;            // PLAT_NO_SOCKET when the slot is free
    uint32_t id;                 // connection number, 0 when free; never reused
    int32_t authed;              // 1 after a valid hello
    std::atomic<int32_t> state;  // LL_OPEN or LL_CLOSING
    uint32_t topics;             // LL_TOPIC_* bits (written under the client lock)
    double skater_hz;            // 0 = off
    std::atomic<double> camera_hz;
    std::atomic<uint64_t> skater_due, camera_due;   // ll_now_us of the next message
    std::atomic<int64_t> skater_sent, camera_sent;  // frame of the last streamed state
    double hello_due;                               // ll_now_s by which the hello must have come
    char name[64];                                  // from the hello ("client"), empty before
    char* in_buf;                                   // received, not yet consumed (server thread only)
    size_t in_len, in_cap;
    char* out_buf;  // output queue (client lock)
    size_t out_len, out_cap;
};

// One skater or camera state, made on the game thread and copied whole.
struct ll_state {
    int32_t valid;    // object found, position finite
    uint32_t object;  // skater object / camera data record
    double pos[3];
    double rot[9];  // row-major: right, up, forward
    double vel[3];  // skater only
    double fov;     // camera only, degrees; 0 outside (1, 179)
    int64_t frame;  // frame counter when made
};

struct ll_request;
typedef void (*ll_request_fn)(ps3mod_ctx* ctx, ll_request* req);

// A game-thread request, copied by value into the ring.
struct ll_request {
    ll_request_fn run;     // called on the game thread
    uint32_t client;       // connection to reply to
    int64_t req_id;        // echoed in the reply
    uint8_t payload[672];  // operation fields
};
static_assert(sizeof(ll_request) == 696, "ll_request is a fixed 696-byte record");

struct ll_global {
    ps3mod_host* host;
    std::atomic<int32_t> running;  // ps3mod_init succeeded, not shut down

    // configuration
    int32_t port;  // 0 = the system picks
    int32_t verbose;
    char session_path[LL_PATH_MAX + 1];
    char token[LL_TOKEN_CHARS + 1];  // never logged

    // server
    plat_socket listener;
    uint16_t bound_port;
    int32_t net_started;
    int32_t session_written;
    plat_thread* thread;
    std::atomic<int32_t> stop;
    plat_rlock* client_lock;  // slots, their topics and output queues
    ll_client clients[LL_MAX_CLIENTS];
    uint32_t next_id;                   // last connection number handed out
    plat_socket wake_rd, wake_wr;       // loopback pair: a byte on wake_wr starts a server pass
    std::atomic<int32_t> wake_pending;  // a wake byte may be unread (cleared every pass)
    std::atomic<int32_t> streaming;     // an open client has a state stream on (server thread)
    std::atomic<uint64_t> server_tid;   // the server thread's id (0 before it runs)

    // game thread
    plat_rlock* queue_lock;
    ll_request ring[LL_RING_SIZE];
    uint32_t ring_head, ring_count;
    std::atomic<uint64_t> frame;  // game frames seen by the frame hook
    plat_rwlock* snap_lock;
    ll_state snap_skater, snap_camera;
    // the level in play and its zone, under snap_lock ("" unknown)
    char level_name[LL_NAME_MAX + 1], zone_name[LL_NAME_MAX + 1];
    int32_t tris_support;               // -1 not asked yet, else the host's answer
    std::atomic<double> frame_hz;       // game frames per second, measured (0 before two frames)
    const qvhost_clock_service* clock;  // the host's clock, when it offers one
};

extern ll_global ll_g;

// One log line; control bytes and bad UTF-8 as \xHH (log_text.h), so client text is safe in it.
void ll_log(int level, const char* fmt, ...);
// The host clock in seconds / microseconds (see qvhost_clock_service).
double ll_now_s();
uint64_t ll_now_us();

// Output (any thread). client != 0: that connection only; else every client whose
// topics intersect topics. Only authenticated open clients receive; adds a line feed.
void ll_send(uint32_t client, uint32_t topics, const char* text, size_t len);
// {"id":req_id,"ok":true<,extra members>}: extra holds members without braces, or is NULL/empty.
void ll_reply_ok(uint32_t client, int64_t req_id, const ll_jw* extra);
void ll_reply_err(uint32_t client, int64_t req_id, const char* code, const char* msg);

// Game-thread ring: 0, or -1 when LL_RING_SIZE requests already wait.
int ll_queue_request(const ll_request* req);
void ll_run_requests(ps3mod_ctx* ctx);                 // up to LL_RING_PER_FRAME, in order
void ll_snapshot(ll_state* skater, ll_state* camera);  // either may be NULL
uint64_t ll_frame();
int ll_tris_supported();

// Server (ll_server.cpp).
int ll_server_start();
void ll_server_stop();
// Game thread, after publishing a snapshot: wakes the server thread when a client streams.
void ll_server_wake();

// Requests (ll_ops.cpp): one authenticated line, parsed.
void ll_handle_request(ll_client* c, const ll_json_doc* doc, const char* op, int64_t id);
void ll_write_state_event(ll_jw* w, const char* ev, const ll_state* s, bool camera);

// Game side (ll_game.cpp).
int ll_game_install();  // hooks of the game, free camera and debug drawing
void ll_game_free();    // at the stop, once the server thread is gone
int ll_guest_readable(uint32_t addr, uint32_t len);
uint32_t ll_read_u32_safe(uint32_t addr);
uint32_t ll_find_skater();  // skater object or 0
uint32_t ll_find_camera();  // camera data record or 0
int ll_freecam_on();
int ll_paused();
// Free camera operations (server thread). ll_freecam_enable returns the requested value.
void ll_freecam_enable(int on);
// Starts a transition to pos/rot (camera rows, made orthonormal) over lerp_s seconds;
// fov_deg <= 0 keeps the field of view.
void ll_freecam_target(const double pos[3], const double rot[9], double fov_deg, double lerp_s);
// Game-thread request runners: the payload is an ll_teleport / an int32 pause flag.
struct ll_teleport {
    double pos[3];
    double rot[9];
    int32_t have_rot;
    int32_t stop;
    int32_t reset;
};
static_assert(sizeof(ll_teleport) <= sizeof(ll_request::payload), "teleport fits the payload");
void ll_run_teleport(ps3mod_ctx* ctx, ll_request* req);
void ll_run_pause(ps3mod_ctx* ctx, ll_request* req);
// Rotation from angles in degrees: skater convention, or camera (rows 0 and 2 negated).
void ll_rotation(double yaw_deg, double pitch_deg, double roll_deg, bool camera, double out[9]);
double ll_yaw_deg(const double rot[9], bool camera);

// Debug drawing, screenshots and memory reads (ll_draw.cpp).
int ll_draw_init();                                // locks; 0 or -1
void ll_overlay_event(const ps3mod_event* ev);     // host event 1
void ll_screenshot_event(const ps3mod_event* ev);  // host event 6
void ll_draw_free();
void ll_draw_swap();  // end of each game frame
void ll_hook_debug_line(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t user, uint32_t ra);
void ll_hook_debug_star(ps3mod_ctx* ctx, uint64_t hook_value, uint64_t user, uint32_t ra);
void ll_op_debug_draw(ll_client* c, const ll_json_doc* doc, int64_t id);
void ll_op_debug_lines(ll_client* c, const ll_json_doc* doc, int64_t id);
void ll_op_debug_mesh(ll_client* c, const ll_json_doc* doc, int64_t id);
void ll_op_debug_mask(ll_client* c, const ll_json_doc* doc, int64_t id);
void ll_op_screenshot(ll_client* c, const ll_json_doc* doc, int64_t id);
void ll_op_mem_read(ll_client* c, const ll_json_doc* doc, int64_t id);

// Script calls, mod control, reloads and log forwarding (ll_script.cpp).
// The script-mod host's "zqvg.game" (version 3, else 2: size 104, no global_json, else 1:
// size 96, no cancel), or NULL.
const zqvg_game_service* ll_game_service();
// The connection is gone: its script requests still running are cancelled.
void ll_script_client_gone(uint32_t client);
// A pose number beyond float range answers "bad_args"; true when answered.
bool ll_refuse_bad_numbers(ll_client* c, const ll_json_doc* doc, int64_t id);
int ll_script_init();  // 0 or -1
void ll_script_free();
void ll_script_frame(uint32_t skater);  // game frame: level-change tracker, first measurement
void ll_forward_logs();                 // starts log forwarding once the script-mod host is there
// Game thread: the names of the level in play and its zone, asked of the script-mod host
// (GetCurrentLevel, resolved through ZoneList), or cleared ("" while unknown).
void ll_level_names_update(ps3mod_ctx* ctx);
void ll_level_names_clear();
// The "level" and "zone" members, each only when known (any thread).
void ll_write_level_names(ll_jw* w);
void ll_op_reload(ll_client* c, const ll_json_doc* doc, int64_t id);
void ll_op_level_load(ll_client* c, const ll_json_doc* doc, int64_t id);
void ll_op_qb_run(ll_client* c, const ll_json_doc* doc, int64_t id);
void ll_op_mod_call(ll_client* c, const ll_json_doc* doc, int64_t id);
void ll_op_script_reload(ll_client* c, const ll_json_doc* doc, int64_t id);
void ll_op_mods(ll_client* c, const ll_json_doc* doc, int64_t id);
void ll_op_restart(ll_client* c, const ll_json_doc* doc, int64_t id);
void ll_op_node_move(ll_client* c, const ll_json_doc* doc, int64_t id);

// Feeds received bytes to a client as the server thread does (server thread only).
void ll_client_input(ll_client* c, const char* data, size_t len);
void ll_client_reset(ll_client* c);
