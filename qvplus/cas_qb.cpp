// cas_qb.cpp - the tables of game symbols the character editor's QB file wraps,
// replaces and extends.
#include "cas_qb.h"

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

const cas_qb_pair cas_qb_replaces[CAS_QB_REPLACES] = {
    {"colormenu_max_saturation", "qvc_colormenu_max_saturation"},
    {"colormenu_max_value", "qvc_colormenu_max_value"},
    {"colormenu_hue_increment", "qvc_colormenu_hue_increment"},
    {"colormenu_saturation_increment", "qvc_colormenu_saturation_increment"},
    {"colormenu_value_increment", "qvc_colormenu_value_increment"},
};

const cas_qb_pair cas_qb_appends[CAS_QB_APPENDS] = {
    {"edit_skater_head_options", "qvc_head_options"},
    {"edit_skater_torso_options", "qvc_torso_options"},
    {"edit_skater_leg_options", "qvc_leg_options"},
    {"master_scaling_list", "qvc_master_scaling"},
    {"scalingmenu_constraints", "qvc_scaling_constraints"},
};

// Root records start at 28; the file key is the record's fourth word (big-endian).
uint32_t cas_qb_file_key() {
    const uint8_t* k = cas_plus_image + 28 + 8;
    return (uint32_t)k[0] << 24 | (uint32_t)k[1] << 16 | (uint32_t)k[2] << 8 | k[3];
}
