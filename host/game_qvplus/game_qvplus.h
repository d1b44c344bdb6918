// game_qvplus.h - stand-ins for the game functions and data that the
// enhancement plug-in's hooks touch, registered with the reference host.
//
// Each stand-in does what the plug-in relies on from the real function, and
// leaves a trace in the bookkeeping words below (game data range) so tests can
// see what the game saw. Call game_qvplus_install() after host_create().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "game_qb.h"

// Bookkeeping words of the stand-ins (not game addresses).
#define GQ_LAST_INT_KEY GAME_QB_LAST_INT_KEY      // u32: key of the last integer member added (QB_FN_STRUCT_ADD_INT)
#define GQ_LAST_INT_VALUE GAME_QB_LAST_INT_VALUE  // u32: its value
#define GQ_RENDER_LOCK 0x13F00008u       // u32: what the per-frame render lock read answers (GAME_FN_RENDER_LOCK_READ)
#define GQ_GAME_LOCK 0x13F0000Cu         // u32: what the game lock read answers (GAME_FN_GAME_LOCK_READ)
#define GQ_ISACTIVE_BODIES 0x13F00010u   // u32: IsActive bodies run (all five effects)
#define GQ_DRAW_UP_CALLS 0x13F00014u     // u32: DrawPrimitiveUP bodies run
#define GQ_DRAW_ARRAY_CALLS 0x13F00018u  // u32: DrawPrimitive(array) bodies run
#define GQ_BINK_X 0x13F0001Cu            // f32: movie quad x the drawer got
#define GQ_BINK_SCALE 0x13F00020u        // f32: movie quad x scale the drawer got
#define GQ_SUSPEND_DEFAULT 0x13F00024u   // f32: default SuspendDistance (GAME_FN_SUSPEND_DEFAULT)
#define GQ_SPLAT_CALLS 0x13F00028u       // u32: splat manager updates run
#define GQ_WALK_LAST 0x13F0002Cu         // u32[5]: per bucket, the last slot value the walk met
#define GQ_WALK_COUNT 0x13F00040u        // u32[5]: per bucket, objects the walk visited
#define GQ_PARAMS 0x13F00100u            // u32 count, then {u32 key, f32 value} pairs for GAME_FN_PARAM_LOOKUP
#define GQ_LOADING_MESHES 0x13F00400u    // u32 count, then u32 mesh objects the loading draw draws
#define GQ_WHEEL_SPINS 0x13F00480u       // u32: wheel rotations run
#define GQ_SPLAT_ENTRY 0x00612000u       // entry of the splat manager update (descriptor GAME_DESC_SPLAT_UPDATE)
// HUD: what the HUD scripts did and what the CFunctions the HUD guard asks answer from.
#define GQ_HUD_HIDDEN 0x13F00500u       // u32: 1 after hide_all_hud_sprites, 0 after show_all_hud_sprites
#define GQ_HUD_SHOWS 0x13F00504u        // u32: show_all_hud_sprites runs
#define GQ_UI_STATE 0x13F00508u         // u32: the last state ui_change_state_internal was given
#define GQ_GAME_IS_PAUSED 0x13F0050Cu   // u32: GameIsPaused answers non-zero
#define GQ_IN_FRONT_END 0x13F00510u     // u32: InFrontEnd answers non-zero
#define GQ_CAM_ANIM 0x13F00514u         // u32: a skater cam anim plays (SkaterCamAnimFinished answers 0)
#define GQ_CUTSCENE 0x13F00518u         // u32: name key of the cutscene playing (CutsceneFinished Name = it answers 0)
#define GQ_MOVIE_SLOTS 0x13F0051Cu      // u32: bit n set while a movie plays in texture slot n (IsMoviePlaying)
#define GQ_SCREEN_ELEMENTS 0x13F00520u  // u32 count (at most 16), then the ids of existing screen elements
#define GQ_HUD_ASKED 0x13F00564u        // u32: calls of the six CFunctions above

// Character editor: the part-colour function tints GQ_PART_MATERIALS materials of the
// part through the material-tint function; each tint body that runs is counted.
#define GQ_TINTS 0x13F00600u           // u32: material tint bodies run
#define GQ_TINT_LAST_PART 0x13F00604u  // u32: part key of the last tint body
#define GQ_PART_COLOURS 0x13F00608u    // u32: part colour bodies run
#define GQ_PRINT_STRUCTS 0x13F0060Cu   // u32: PrintStruct bodies run (the game's no-op)
#define GQ_PART_MATERIALS 2u

// Game data the plug-in reads or writes.

// Installs the QB machine (game_qb.h: structures, script entries) when it is not yet, then
// registers every stand-in except the entries in skip (those stay unknown to the host,
// so they are not hookable). Writes the default data (screen widths 1280, frame time
// 1/60, SuspendDistance 50). Defines the HUD scripts hide_all_hud_sprites, show_all_hud_sprites,
// show_all_hud_items (calls show_all_hud_sprites) and ui_change_state_internal (records its
// state), the CFunctions GameIsPaused, InFrontEnd, SkaterCamAnimFinished, CutsceneFinished,
// IsMoviePlaying and ScreenElementExists over the HUD words above, and the global integer
// in_telescope_cam = 0. 0, or the host's error code.
int game_qvplus_install(const uint32_t* skip = nullptr, size_t skip_count = 0);

// Game data no game disc provides here, generated: the three textures holding button glyphs
// (BC3 block data, PS3 glyphs as discs) and the font file with its 552-byte glyph table
// (table offset big-endian at byte 8). The textures' keys are not the game's.
enum { GQ_TEXTURES = 3, GQ_GLYPH_TABLE_BYTES = 552, GQ_FONT_TABLE_AT = 64 };
std::string game_qvplus_texture(int texture);   // 0 font, 1 and 2 loading screens
void game_qvplus_glyph_table(uint8_t* out);     // the table as the font file holds it
uint64_t game_qvplus_texture_key(int texture);  // the host's key of a generated texture
// The skater's two eye textures (MODELS/SKATER_MALE/8356E518.CHK at 0x800 and BADBD9DD.CHK
// at 0x4000): 128 x 128 BC3, white with a dark iris and pupil; their keys are not the game's.
enum { GQ_EYE_TEXTURES = 2 };
std::string game_qvplus_eye_texture(int eye);
uint64_t game_qvplus_eye_texture_key(int eye);
// Writes them all below app_home/DATA as the game lays them out. 0, or -1.
int game_qvplus_write_data(const char* app_home);
// The game data of a session: writes the generated files below app_home when its
// textures are missing; with generated data sets QVPLUS_TEST_ANY_DISC=1 (unless set)
// and, when mods names a folder without an _xbox_prompts pack, writes a stand-in pack
// there (the textures with green discs). Then adds the module that loads the three
// textures and the two eye textures each frame, served from the port's redirects: "textures: NAME served from
// PATH (W x H, N levels)" or "textures: NAME is the game's own" on each change. 0, or -1.
int game_qvplus_provide_data(const char* app_home, const char* mods);
// Writes the glyph table into guest memory at at (0: a new heap block, as when the game
// loads its font again elsewhere); the address, or 0.
uint32_t game_qvplus_plant_glyphs(uint32_t at);
