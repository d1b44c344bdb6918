// game_livelink.h - what the simulated game offers the live link: the QB machine's local
// skater with another object in front of it in the skater list, a camera list with a game
// camera, the pause owner, the object manager with the skater camera, the rails and
// collision display flags, the functions the live link calls and the functions it hooks
// (game frame body, render frame, camera copy, debug lines).
#pragma once

#include <cstdint>

#include "game_qb.h"

// Game data the live link reads (pointers at fixed addresses).

// The stand-in objects. The skater is game_qb's local skater (one manager at QB_SKATER_ARG_WORD
// for every game part); when no part made it before, it is made with its object and core
// component at GL_SKATER and GL_SKATER_CORE. game_qb_skater_get() finds it either way.
#define GL_OTHER_NODE 0x13E00400u    // a node in front of the skater list holding...
#define GL_OTHER_OBJECT 0x13E00800u  // ...an object that is not a skater
#define GL_SKATER 0x13E01000u        // 768 bytes
#define GL_SKATER_CORE 0x13E01400u   // 192 bytes, at skater +716
#define GL_CAMERA_OWNER 0x13E02000u
#define GL_CAMERA_NODE0 0x13E02100u  // holds a camera object flagged 0x800 (skipped)
#define GL_CAMERA_NODE1 0x13E02200u
#define GL_CAMERA_OBJ0 0x13E02400u
#define GL_CAMERA_OBJ1 0x13E02500u
#define GL_CAMERA_DATA 0x13E03000u  // 228 bytes
#define GL_PAUSE_OWNER 0x13E04000u  // +0: 1 while paused
#define GL_OBJECT_MANAGER 0x13E04100u
#define GL_SKATERCAM 0x13E05000u       // 320 bytes, found by key 0x967C138C
#define GL_SKATERCAM_COMP 0x13E05200u  // 44 bytes, +40 the mode the teleport writes
#define GL_RAILS_OBJECT 0x13E06000u    // +192 rails display flag
#define GL_POINTS 0x13E07000u          // points the game's debug drawing passes
#define GL_COPY_ARG 0x13E08000u        // first argument of the camera copy (+24 camera data)

// Rails drawn each frame while the rails flag is set: this many segments, life 1.
#define GL_RAIL_SEGMENTS 2

// A level node with a position (TeleportSkaterToNode, MoveNode).
struct gl_node {
    const char* name;
    float pos[3];
};

struct gl_counts {
    uint32_t reset, moved, find_object, component, camera_set, pause_calls;
    uint32_t render_frames, camera_copies;
    uint64_t last_reset_args[3];
};

// One debug call the game makes in the next frame (entry GAME_FN_DEBUG_LINE, GAME_FN_DEBUG_LINE2 or
// GAME_FN_DEBUG_STAR; a star uses a as its centre, colour, life and size).
struct gl_debug_call {
    uint32_t entry;
    float a[3], b[3];
    uint32_t colour;
    int32_t life;
    double size;
    uint32_t a_addr;  // 0: a is stored in game memory; else passed as is
};

// Adds the game module to the current host (after host_create): takes game_qb's local
// skater (made when there is none), puts the other object in front of the skater list and
// places the skater at the origin. 0 ok.
int game_livelink_install();
// In a level (QB_SKATER_ARG_WORD holds the skater manager) or in the front end (0 there).
void game_livelink_set_level(bool in_level);
// Places the skater (world position, yaw in degrees about the up axis, velocity).
void game_livelink_place_skater(const float pos[3], float yaw_deg, const float vel[3]);
// The skater object the stand-ins move (also while in the front end).
uint32_t game_livelink_skater();
// The game camera's own pose, written each frame by its camera logic.
void game_livelink_set_game_camera(const float pos[3], float yaw_deg, float fov_deg);
void game_livelink_debug_once(const gl_debug_call* call);
void game_livelink_counts(gl_counts* out);
// Frames a level change (Change_Level) keeps the skater away before the new level has one
// (10 unless set); a negative count makes the game ignore level changes.
void game_livelink_set_level_change(int frames);
// A node's position; false for an unknown node.
bool game_livelink_node(const char* name, float pos[3]);
// Calls of Change_Level, reload_zones and BlockPendingPakManLoads so far.
void game_livelink_reloads(uint32_t* level_changes, uint32_t* zone_reloads, uint32_t* pak_blocks);
