// game_session.h - the simulated game at play: the session scripts (host/session/*.q,
// compiled into an image at build time) run on the QB machine and call the stand-ins
// here, which reach the game functions the way the game does (plug-ins' hooks fire);
// each frame also runs the render path and composes the frame's picture.
//
//   host_create(&o);
//   game_qvplus_install();                       // the display stand-ins the render path calls
//   session_scenario sc;
//   session_scenario_parse(text, len, "my.qvs", &sc, &error);   // or the default session
//   game_session_install(&sc, nullptr);
//   host_load_plugins();
//   host_run_frames(600, false);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "game_build.h"

// Return addresses of the simulated game's own calls (its code, not the game build's).
#define GS_RA_EVENT_LAUNCH 0x003C4A10u
#define GS_RA_TRICK_DISPLAY 0x007D8F2Cu
#define GS_RA_COMBO 0x007D7A58u
#define GS_RA_GAP 0x0079A1C4u
#define GS_RA_PAUSE 0x00818010u
#define GS_RA_VIEWPORT 0x005EA990u      // the camera's full-screen viewport
#define GS_RA_PIP_VIEWPORT 0x0047000Cu  // a picture-in-picture viewport
#define GS_RA_RENDER_WALK 0x005C2100u
#define GS_RA_MOVIE_QUAD 0x0038C9A0u
#define GS_RA_LOADING_DRAW 0x0056B010u
#define GS_RA_EFFECTS 0x004DC200u
#define GS_RA_CAMERA_SETUP 0x006E1234u   // the skater camera made at a level start
#define GS_RA_CONTROL_SETUP 0x00571A40u  // CONTROL SETUP applies its invert choices

// Skater state codes (state component +24).
enum { GS_STATE_GROUND = 0, GS_STATE_AIR = 1, GS_STATE_WALL = 2, GS_STATE_LIP = 3, GS_STATE_RAIL = 4 };

// ---- scenarios -------------------------------------------------------------------

struct session_action;
struct session_action_row;

struct session_action {
    uint64_t frame;
    const session_action_row* row;  // what the line does
    std::string text, text2;        // names, texts, paths, JSON
    double num[3];                  // numbers (points, seconds, position, size, frames)
    int line;
};

// One scenario action: its name, the usage shown when a line is bad, the reader of its
// arguments ("" when they fit, else what is wrong; a->frame is set) and its handler.
// A row is made with all four; one left out, or a null pointer written for one, does
// not build.
struct session_action_row {
    typedef std::string (*read_fn)(const char* rest, session_action* a);
    typedef void (*run_fn)(const session_action& a);
    const char* name;
    const char* usage;
    read_fn read;
    run_fn run;
    constexpr session_action_row(const char* n, const char* u, read_fn r, run_fn h)
        : name(n), usage(u), read(r), run(h) {}
    session_action_row(const char*, const char*, std::nullptr_t, run_fn) = delete;
    session_action_row(const char*, const char*, read_fn, std::nullptr_t) = delete;
};

// The scenario actions (game_session.cpp), one row each.
extern const session_action_row* const session_actions;
extern const size_t session_action_count;

struct session_scenario {
    std::string name;                     // file name, for the log
    std::vector<session_action> actions;  // in frame order
};

// Parses a timeline: one action a line, "<frame> <action> [arguments]", '#' starts a
// comment. false with *error = "FILE:LINE: message" for the first bad line.
bool session_scenario_parse(const char* text, size_t len, const char* file, session_scenario* out, std::string* error);
// The default session (examples/scenarios/default.qvs, built in).
const char* session_default_text();

// ---- boot and the data cache (game_boot.cpp) ----------------------------------------

// The disc data folder, the cache folder and the game's own folder: PS3_VFS_ROOT,
// PS3_HDD0_ROOT and PS3_APP_HOME, set to folders under the temporary folder when unset
// (call before the plug-ins load); the game data game_qvplus generates goes below PS3_APP_HOME.
void game_boot_install();
// The next boot is a first start: the cache is emptied and rebuilt over about seconds.
void game_boot_first_launch(double seconds);
void game_boot_frame();  // the cache build's work of one frame
void game_boot_stop();
bool game_boot_cache_complete();
// The intro plays for at least seconds (a first start's still until the cache is built).
void game_boot_intro_length(double seconds);

// ---- the session -----------------------------------------------------------------

struct game_session_options {
    uint64_t screenshot_every = 0;  // a screenshot every N frames (0: none)
};

// Installs the QB machine when it is not, the session's CFunctions and stand-ins and the
// session module playing the scenario (NULL: the default session). After host_create and
// the display stand-ins (game_qvplus_install). 0 ok.
int game_session_install(const session_scenario* sc, const game_session_options* o);

// What the session did, for tests and the summary.
struct game_session_stats {
    uint32_t tricks, combos_landed, combos_bailed, gaps, pauses, unpauses, levels, events, movies_frames,
        loading_frames;
    uint32_t trick_component, score;  // guest addresses of the local skater's trick component, score object
};
void game_session_get_stats(game_session_stats* out);
