// cas_qb.h - the character editor's QB file as the plug-in carries it: the file
// image compiled from qb/cas_plus.qbs at build time, and the game symbols it
// stands in for (wrapped scripts, replaced constants, extended arrays), each with
// the name of the file's own symbol. Keys are the names' QB keys.
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint8_t cas_plus_image[];
extern const size_t cas_plus_image_size;

// The file key of the image's root records.
uint32_t cas_qb_file_key();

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
