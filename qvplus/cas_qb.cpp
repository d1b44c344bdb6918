// cas_qb.cpp - the tables of game symbols the character editor's QB file wraps,
// replaces and extends, and of the symbols preview on focus takes from its image.
#include "cas_qb.h"

// Fixed tables that pair game symbol names with the names of symbols from two compiled QB images,
// plus lists of raw QB keys for part item arrays, head parts and skin materials. Two small
// accessors read the owner key out of each image's bytes, so the key follows whatever was compiled
// in. Nothing here changes at run time. Each array takes its length from an enum in the header: an
// extra row fails to compile, but a missing one compiles and leaves null names or a zero key at
// the end, so change row and count together.
const cas_qb_pair cas_qb_wraps[CAS_QB_WRAPS] = {
    {"cas_item_is_visible", "qvc_w_cas_item_is_visible"},
    {"colormenu_set_hsv", "qvc_w_colormenu_set_hsv"},
    {"colormenu_reset_to_default", "qvc_w_colormenu_reset_to_default"},
    {"colormenu_focus", "qvc_w_colormenu_focus"},
    {"colormenu_get_default_color", "qvc_w_colormenu_get_default_color"},
    {"colormenu_add_options_to_menu", "qvc_w_colormenu_add_options_to_menu"},
    {"scalingmenu_add_options_to_menu", "qvc_w_scalingmenu_add_options_to_menu"},
    {"scalingmenu_resolve_head_bone_scale", "qvc_w_scalingmenu_resolve_head_bone_scale"},
    {"add_cas_menu_item", "qvc_w_add_cas_menu_item"},
    {"create_cas_modifier_menu", "qvc_w_create_cas_modifier_menu"},
    {"build_master_editable_list", "qvc_w_build_master_editable_list"},
    {"colormenu_get_hsv", "qvc_w_colormenu_get_hsv"},
    {"cas_add_item", "qvc_w_cas_add_item"},
    {"create_model_from_appearance", "qvc_w_create_model_from_appearance"},
    {"create_edit_skater_menu", "qvc_w_create_edit_skater_menu"},
};

// Here ours is the game name behind "qvc_", without the "w_" that marks the wrappers above.
const cas_qb_pair cas_qb_replaces[CAS_QB_REPLACES] = {
    {"colormenu_max_saturation", "qvc_colormenu_max_saturation"},
    {"colormenu_max_value", "qvc_colormenu_max_value"},
    {"colormenu_hue_increment", "qvc_colormenu_hue_increment"},
    {"colormenu_saturation_increment", "qvc_colormenu_saturation_increment"},
    {"colormenu_value_increment", "qvc_colormenu_value_increment"},
};

// These names follow no common rule (edit_skater_leg_options pairs with qvc_leg_options), so ours
// can't be built from the game name.
const cas_qb_pair cas_qb_appends[CAS_QB_APPENDS] = {
    {"edit_skater_head_options", "qvc_head_options"},       {"edit_skater_torso_options", "qvc_torso_options"},
    {"edit_skater_leg_options", "qvc_leg_options"},         {"master_scaling_list", "qvc_master_scaling"},
    {"scalingmenu_constraints", "qvc_scaling_constraints"},
};

// Root records start at 28; the file key is the first record's third word (big-endian).
static uint32_t image_file_key(const uint8_t* image) {
    // Bytes 36 to 39 of the image, so it must hold at least 40 bytes; no size is passed in to
    // check.
    const uint8_t* k = image + 28 + 8;
    // Built byte by byte, so host byte order and alignment don't matter: 12 34 56 78 gives
    // 0x12345678. The casts come before the shifts because a plain uint8_t promotes to signed int,
    // where a top byte of 0x80 or more would reach the sign bit.
    return (uint32_t)k[0] << 24 | (uint32_t)k[1] << 16 | (uint32_t)k[2] << 8 | k[3];
}

uint32_t cas_qb_file_key() { return image_file_key(cas_plus_image); }
uint32_t cas_preview_owner_key() { return image_file_key(cas_preview_image); }

// The position tells the kind: indexes 0 to 11 are helper scripts, 12 and 13 the integer globals.
// A new helper goes before CAS_PREVIEW_FRAMES and raises CAS_PREVIEW_HELPERS.
const char* const cas_preview_defined[CAS_PREVIEW_HELPERS + CAS_PREVIEW_GLOBALS] = {
    "qvp_cas_preview_item_created",
    "qvp_cas_preview_focus",
    "qvp_cas_preview_wait",
    "qvp_cas_preview_show",
    "qvp_cas_preview_is_worn",
    "qvp_cas_preview_apply",
    "qvp_cas_preview_refresh",
    "qvp_cas_preview_remember",
    "qvp_cas_preview_restore",
    "qvp_cas_preview_end",
    "qvp_cas_preview_before_choose",
    "qvp_cas_preview_after_choose",
    CAS_PREVIEW_FRAMES,
    CAS_PREVIEW_REFRESHING,
};

// cas_add_item is also in cas_qb_wraps; the separate "qvp_orig_" and "qvc_orig_" prefixes keep the
// two saved bodies from sharing a name.
const cas_qb_pair cas_preview_wraps[CAS_PREVIEW_WRAPS] = {
    {"edit_skater_highlight_cas_item", "qvp_w_edit_skater_highlight_cas_item"},
    {"edit_skater_set_selected_cas_item", "qvp_w_edit_skater_set_selected_cas_item"},
    {"cas_add_item", "qvp_w_cas_add_item"},
    {"edit_skater_keep_part_prompt", "qvp_w_edit_skater_keep_part_prompt"},
};

const uint32_t cas_item_table_keys[CAS_ITEM_TABLES] = {
    0x4EC72327, 0x0FC37033, 0x75C3B4A2, 0xDE27C289, 0x142C9631, 0xADC56795, 0xE87682A4, 0x0F7E1B2C, 0xA9070DD9,
    0x90D9DC98, 0x1D135733, 0xCA115269, 0x600955D1, 0xF900046B, 0x8E0734FD, 0x99F894B6, 0x881CEC56, 0xA2FC0333,
    0x5BA3C196, 0xC31321A0, 0xF996BD35, 0x6FA91EC1, 0x5B2DC18C, 0x2ED891BC, 0x170640FD, 0xFC209061, 0xF8742D88,
    0xB68BA5E3, 0x2F82F459, 0x5885C4CF, 0x6BAAFA86, 0xAE378E94, 0x50AE6D03, 0x32FF73FB, 0x31414F90, 0x0CAA1323,
    0x49827C03, 0xAE116F9A, 0x08F3F37E, 0x312D223F, 0xA65003F2, 0xC81A53DB, 0x42AA2C1C, 0xDBA37DA6, 0xACA44D30,
    0xC617F7A1, 0x0B9086F2, 0xFD136024, 0xFECE788F, 0x9CFC42B7, 0xD02BBA68, 0xEC257465, 0x7290C6D1, 0xAD54FB18,
    0x948A2A59, 0x9B2CE246, 0x129F32B1, 0xA37835AD, 0x3A716417, 0x4D765481, 0xBDBDD9CC, 0x38E83139, 0x86B94E49,
    0x966EC06C, 0xE7566CDA, 0x60C24959, 0xDF5DC3AE, 0xC27935E0, 0x9E2C4CD3, 0xA7F29D92, 0xE627F994, 0x099AF17B,
    0xF216DC64, 0x6B1F8DDE, 0x1C18BD48, 0x92ECF00B, 0x24613344,
};

// Each of these five keys also appears in cas_item_table_keys.
const uint32_t cas_head_part_keys[CAS_HEAD_PARTS] = {0x4EC72327, 0x6BAAFA86, 0x99F894B6, 0xBDBDD9CC, 0xC617F7A1};

const uint32_t cas_skin_material_keys[CAS_SKIN_MATERIALS] = {
    0xA2B9734B, 0xA8AD4478, 0xF4F7384D, 0xFEE30F7E, 0x3C43F1CB, 0xF1E5D840, 0x87459C67, 0x4E6FDBCB,
    0x299060E1, 0x1EE253FA, 0xFABC4AA7, 0x3205213B, 0xF5B72E53, 0x037FA180, 0x195B13BE, 0x4C3683DE,
    0xF1A72D8D, 0x876A507B, 0xCA9ADFC7, 0x1EE37B78, 0x83F3DFB7, 0x6ED1A307,
};
