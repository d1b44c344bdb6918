// debug.h - the mod debugger: a Debug Adapter Protocol server (debug_server.cpp)
// and its game-thread side (debug_dap.cpp). Off unless the ini key `debug` is
// set; then the server thread only parses and queues, and every request that
// touches Lua runs on the game thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct lua_State;
struct lua_Debug;
struct mod_record;

// The count hook of the time limit (mods.cpp).
void time_hook(lua_State* L, lua_Debug* ar);

extern bool g_debug_on;         // the server runs (written at init only)
extern double g_debug_held;     // seconds the game thread was held in the debugger
extern double g_debug_stop_at;  // raw clock at the current stop, 0 while running

// The mods' clock: it stands still while the debugger holds the game thread, so
// the time limit and the frame budget do not count a stop.
inline double debug_clock(double raw) { return (g_debug_stop_at > 0 ? g_debug_stop_at : raw) - g_debug_held; }

// ---- for the rest of the script-mod host ----
void debug_init();      // ps3mod_init, after the mods root is known
void debug_shutdown();  // ps3mod_shutdown: resumes, ends the server, removes the session file
void debug_frame();     // frame hook, under the main lock: queued requests
void debug_state_ready(mod_record* m, lua_State* L);  // end of a mod state's set-up
void debug_rehook(mod_record* m, lua_State* L);       // the time limit put its own hook back on L
// A mod error before it is logged (a message handler, with the error value at
// msg_index). handler_index, if not 0, is the mod's own handler: only errors the
// host's code reports stop.
void debug_mod_error(lua_State* L, int msg_index, int handler_index);
void debug_output(int level, const mod_record* m, const char* file, int line, const char* msg);
uint64_t debug_stop_epoch();                                 // odd while the game thread is held (any thread may read)
void debug_source_loaded(mod_record* m, const char* chunk);  // require found "scripts/x.lua" (loadedSources)

// ---- between the server and the game-thread side ----
enum { DEBUG_MAX_MESSAGE = 1 << 20, DEBUG_MAX_HEADER = 1024 };

int debug_server_start(int port, int attach_ms, const char* mods_root);  // 0 ok
void debug_server_stop();
bool debug_server_take(std::string* body);  // next queued request of the attached client
bool debug_server_take_lost();              // the attached client went away since the last call
bool debug_server_attached();
void debug_server_send(const std::string& json);  // frames and queues one message
// A response: success without error (then body_json, an object, is its body),
// else the error as its message.
std::string debug_response(int request_seq, const char* command, const char* error, const std::string& body_json);
void debug_server_close_after_send();  // after disconnect: close once the queue is sent
int debug_server_next_seq();

// Framing of one message in buf: the body's start and length once it is complete.
// 1 complete, 0 more bytes needed, -1 malformed or too large.
int debug_frame_parse(const char* buf, size_t len, size_t* body_at, size_t* body_len);
