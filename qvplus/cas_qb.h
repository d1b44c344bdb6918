// cas_qb.h - the character editor's QB files as the plug-in carries them: the file
// image compiled from qb/cas_plus.qbs at build time, and the game symbols it
// stands in for (wrapped scripts, replaced constants, extended arrays), each with
// the name of the file's own symbol; and the image of preview on focus compiled from
// qb/cas_preview.qbs, with the symbols the plug-in takes from it. Keys are the names'
// QB keys.
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint8_t cas_plus_image[];
extern const size_t cas_plus_image_size;

// The file key of the image's root records.
uint32_t cas_qb_file_key();

extern const uint8_t cas_preview_image[];
extern const size_t cas_preview_image_size;

// The owner key of every symbol preview on focus defines (its image's file key).
uint32_t cas_preview_owner_key();

// A game symbol and the file's symbol that takes its place or extends it.
struct cas_qb_pair {
    const char* game;
    const char* ours;
};

enum { CAS_QB_WRAPS = 15, CAS_QB_REPLACES = 5, CAS_QB_APPENDS = 5 };

// Game scripts whose body stays callable as "qvc_orig_<game>" while the game's name
// runs ours.
extern const cas_qb_pair cas_qb_wraps[CAS_QB_WRAPS];
// Game constants whose value becomes ours.
extern const cas_qb_pair cas_qb_replaces[CAS_QB_REPLACES];
// Game arrays that get our elements after their own.
extern const cas_qb_pair cas_qb_appends[CAS_QB_APPENDS];

// The file's enable flag and items switch (its first and second root symbols).
#define CAS_QB_ON "qvc_on"
#define CAS_QB_ITEMS_ALL "qvc_items_all"
#define CAS_QB_ORIG_PREFIX "qvc_orig_"

// The game's character-editor part item arrays whose items become colourable, the
// parts that are heads, and the skin materials a head is painted with (QB keys of the
// game build).
enum { CAS_ITEM_TABLES = 77, CAS_HEAD_PARTS = 5, CAS_SKIN_MATERIALS = 22 };
extern const uint32_t cas_item_table_keys[CAS_ITEM_TABLES];
extern const uint32_t cas_head_part_keys[CAS_HEAD_PARTS];
extern const uint32_t cas_skin_material_keys[CAS_SKIN_MATERIALS];

// Preview on focus: helper scripts and then integer globals, defined one by one in this
// order (the globals: the delay in game frames, 1 while a preview rebuild runs); and the
// editor scripts whose body stays callable as "qvp_orig_<game>" while the game's name
// runs our wrapper (a script record of the image that is not defined as a symbol).
enum { CAS_PREVIEW_HELPERS = 12, CAS_PREVIEW_GLOBALS = 2, CAS_PREVIEW_WRAPS = 4 };
extern const char* const cas_preview_defined[CAS_PREVIEW_HELPERS + CAS_PREVIEW_GLOBALS];
extern const cas_qb_pair cas_preview_wraps[CAS_PREVIEW_WRAPS];
#define CAS_PREVIEW_FRAMES "qvp_cas_preview_frames"
#define CAS_PREVIEW_REFRESHING "qvp_cas_preview_refreshing"
#define CAS_PREVIEW_ORIG_PREFIX "qvp_orig_"
