// cas_editor.q - the simulated game's character editor script file: the editor scripts
// that plug-ins wrap, its colour constants, its option lists and part item tables. The
// session scripts that drive it are in session.q; CasRecord and the profile CFunctions
// are stand-ins (host/game_session/game_cas.cpp).
filekey 0xA11C8D25

// ---- constants, option lists and item tables -------------------------------------

colormenu_max_saturation = 1.0
colormenu_max_value = 1.0
colormenu_hue_increment = 1
colormenu_saturation_increment = 1
colormenu_value_increment = 1

edit_skater_head_options = [
    {text = "FACE" part = #4ec72327}
    {text = "HAIR" part = cas_hair}
]
edit_skater_torso_options = [
    {text = "SHIRT" part = cas_torso}
]
edit_skater_leg_options = [
    {text = "PANTS" part = cas_legs}
]
master_scaling_list = [
    {part = cas_body_scale}
]
scalingmenu_constraints = [
    {part = cas_body_scale male_min = 90 male_max = 110 female_min = 90 female_max = 110}
]

cas_body = [
    {desc_id = body_a frontend_desc = "Body A" mesh = "models/body_a.skin"}
    {desc_id = body_b frontend_desc = "Body B" mesh = "models/body_b.skin" materials = [mat_body]}
    {desc_id = body_vert frontend_desc = "Vert" mesh = "models/body_vert.skin"}
]
cas_shoes = [
    {desc_id = shoes_a frontend_desc = "Shoes A" mesh = "models/shoes_a.skin"}
    {desc_id = shoes_vert frontend_desc = "Vert shoes" mesh = "models/shoes_vert.skin" color_all_materials}
]
cas_hat = [
    {desc_id = none frontend_desc = "None"}
    {desc_id = hat_cap frontend_desc = "Cap" mesh = "models/hat_cap.skin"}
]

// ---- the editor's scripts ---------------------------------------------------------

script cas_item_is_visible
    CasRecord called = cas_item_is_visible <...>
    return is_visible = 1 secret_color = 0
endscript

script colormenu_set_hsv
    SetPlayerAppearanceColor <...>
endscript

script colormenu_reset_to_default
    SetPlayerAppearanceColor <...> use_default_hsv = 1
endscript

script colormenu_focus
    CasRecord called = colormenu_focus <...>
endscript

script colormenu_get_default_color
    return default_h = 0 default_s = 0 default_v = 100
endscript

script colormenu_add_options_to_menu
    CasRecord called = colormenu_add_options_to_menu <...>
endscript

script scalingmenu_add_options_to_menu
    CasRecord called = scalingmenu_add_options_to_menu <...>
endscript

script scalingmenu_resolve_head_bone_scale
    CasRecord called = scalingmenu_resolve_head_bone_scale <...>
endscript

script add_cas_menu_item
    CasRecord called = add_cas_menu_item <...>
endscript

script create_cas_modifier_menu
    CasRecord called = create_cas_modifier_menu <...>
endscript

script build_master_editable_list
    return editable_list = [{part = cas_body}]
endscript

script colormenu_get_hsv
    GetPlayerAppearancePart part = <part>
    return h = <h> s = <s> v = <v>
endscript

script cas_add_item
    SetPlayerAppearancePart part = <part> desc_id = <desc_id>
    RefreshSkaterModel
endscript

script create_model_from_appearance
    RefreshSkaterModel
endscript

script create_edit_skater_menu
    add_cas_menu_item text = "BOARD" id = cas_board
    add_cas_menu_item text = "DONE" id = cas_done
endscript

script colormenu_refresh
endscript

script create_cas_menu
    CasRecord called = create_cas_menu <...>
endscript

script resize_modifier_menu
endscript
