// cas_plus.qbs - the enhancement plug-in's own QB file for the character editor:
// flags and answers the native side sets, data tables (swatches, menu entries,
// shape sliders and limits, pro bodies) and the scripts that wrap 15 of the
// game's editor scripts and build the new menus. Compiled by qbc into a file
// image that the plug-in registers while the game loads its scripts; the
// plug-in finds the wrappers, replacements and appended arrays by their names.
//
// Native side: the scripts talk to the plug-in only through PrintStruct with a
// qvc_cmd member (qvc_save_look, qvc_list_looks, qvc_load_look, qvc_eye) and
// read its answers from qvc_look_result, qvc_look_count, qvc_look_names, qvc_look.
//
// Game calls used: Change (a global), GotParam, GetArraySize (-> array_size),
// GetArrayElement array index (-> element), FormatText checksumname (-> the
// named key), PlaySound, GetSkaterProfileInfo (-> appearance display_name
// character_type is_male), SetSkaterProfileInfo appearance,
// GetPlayerAppearancePart part (-> desc_id and the stored h s v use_default_hsv),
// SetPlayerAppearancePart part desc_id, SetPlayerAppearanceColor part h s v
// use_default_hsv, RefreshSkaterModel, IsItemInTable part desc_id (-> found),
// SetScreenElementProps, SetMenuHelper, and the game's editor scripts.

filekey 0x855030AE

// ---- flags, constants and answers ----------------------------------------------

qvc_on = 1                          // 1 once registered: the new entries show only then
qvc_items_all = 1                   // cas_items: 1 all, 0 stock
qvc_colormenu_max_saturation = 100.0
qvc_colormenu_max_value = 100.0
qvc_colormenu_hue_increment = 3
qvc_colormenu_saturation_increment = 2
qvc_colormenu_value_increment = 2
qvc_swatch_index = -1               // position in the current swatch list
qvc_clip_valid = 0                  // 1 after a colour was copied
qvc_clip_h = 0
qvc_clip_s = 50
qvc_clip_v = 50
qvc_menu_eye = 0                    // 1 while the eye colour menu is built
qvc_look_count = 0
qvc_look_result = 0
qvc_look_saved = 0                  // 1 right after a save: SAVE LOOK shows "Saved" once
qvc_in_main_menu = 0                // 1 while the game builds the editor's main menu
qvc_eye_item = eyes_colorable       // the eye item that takes a colour

// ---- help texts --------------------------------------------------------------------

qvc_helper_color = {
    helpers = [
        {text = l"\b7/\b4 SELECT"}
        {text = l"\b6/\b5 ADJUST"}
        {text = l"\b1 COPY"}
        {text = l"\b2 PASTE"}
        {text = l"\m1 BACK"}
        {text = l"\be/\bf ROTATE"}
    ]
}
qvc_helper_swatch = {
    helpers = [
        {text = l"\b7/\b4 SELECT"}
        {text = l"\b6/\b5 SWATCH"}
        {text = l"\b1 COPY"}
        {text = l"\b2 PASTE"}
        {text = l"\m1 BACK"}
        {text = l"\be/\bf ROTATE"}
    ]
}

// ---- swatches: h s v, and rgba (the colour on a 0..128 scale, alpha 128) -----------

qvc_swatches = [
    {h = 0 s = 0 v = 100 rgba = [128 128 128 128]}
    {h = 0 s = 0 v = 72 rgba = [92 92 92 128]}
    {h = 0 s = 0 v = 48 rgba = [61 61 61 128]}
    {h = 0 s = 0 v = 24 rgba = [31 31 31 128]}
    {h = 0 s = 0 v = 6 rgba = [8 8 8 128]}
    {h = 0 s = 85 v = 80 rgba = [102 15 15 128]}
    {h = 350 s = 80 v = 52 rgba = [67 13 22 128]}
    {h = 8 s = 58 v = 95 rgba = [122 60 51 128]}
    {h = 26 s = 88 v = 95 rgba = [122 61 15 128]}
    {h = 44 s = 80 v = 80 rgba = [102 81 20 128]}
    {h = 54 s = 85 v = 98 rgba = [125 115 19 128]}
    {h = 88 s = 72 v = 85 rgba = [72 109 30 128]}
    {h = 135 s = 70 v = 38 rgba = [15 49 23 128]}
    {h = 68 s = 55 v = 48 rgba = [57 61 28 128]}
    {h = 176 s = 72 v = 55 rgba = [20 70 67 128]}
    {h = 200 s = 52 v = 95 rgba = [58 101 122 128]}
    {h = 222 s = 80 v = 78 rgba = [20 44 100 128]}
    {h = 226 s = 78 v = 30 rgba = [8 15 38 128]}
    {h = 212 s = 42 v = 58 rgba = [43 58 74 128]}
    {h = 268 s = 62 v = 72 rgba = [62 35 92 128]}
    {h = 312 s = 72 v = 85 rgba = [109 30 93 128]}
    {h = 338 s = 38 v = 96 rgba = [123 76 93 128]}
    {h = 32 s = 38 v = 82 rgba = [105 86 65 128]}
    {h = 24 s = 62 v = 38 rgba = [49 31 18 128]}
]
qvc_skin_swatches = [
    {h = 0 s = 0 v = 100 rgba = [128 128 128 128]}
    {h = 8 s = 12 v = 100 rgba = [128 115 113 128]}
    {h = 36 s = 18 v = 100 rgba = [128 119 105 128]}
    {h = 55 s = 16 v = 90 rgba = [115 114 97 128]}
    {h = 28 s = 24 v = 80 rgba = [102 89 78 128]}
    {h = 24 s = 32 v = 62 rgba = [79 64 54 128]}
    {h = 20 s = 36 v = 46 rgba = [59 45 38 128]}
    {h = 18 s = 40 v = 32 rgba = [41 29 25 128]}
]
qvc_eye_swatches = [
    {h = 0 s = 0 v = 100 rgba = [128 128 128 128]}
    {h = 30 s = 55 v = 70 rgba = [90 65 40 128]}
    {h = 38 s = 70 v = 90 rgba = [115 86 35 128]}
    {h = 80 s = 45 v = 80 rgba = [87 102 56 128]}
    {h = 125 s = 60 v = 75 rgba = [38 96 43 128]}
    {h = 185 s = 50 v = 90 rgba = [58 110 115 128]}
    {h = 210 s = 70 v = 100 rgba = [38 83 128 128]}
    {h = 215 s = 25 v = 85 rgba = [82 93 109 128]}
    {h = 265 s = 55 v = 85 rgba = [74 49 109 128]}
    {h = 0 s = 70 v = 75 rgba = [96 29 29 128]}
    {h = 0 s = 0 v = 30 rgba = [38 38 38 128]}
]

// ---- colour menu entries appended to the game's option lists ------------------------

qvc_head_options = [
    {text = "Eye Color" part = cas_eyes menu = colormenu type = modifier part_parent = "Eyes" qvc_eye_menu}
    {text = "Skin Tone" part = cas_body menu = skin_color_menu type = modifier part_parent = "Face"}
    {text = "Glasses Color" part = cas_glasses menu = glasses_color_menu type = modifier part_parent = "Glasses"
     is_enabled_script = qvc_wears_any is_enabled_params = {parts = [cas_glasses cas_glasses_2 cas_glasses_3 cas_goggles cas_shades]}}
]
qvc_torso_options = [
    {text = "Left Accessory Color" part = cas_acc_left menu = colormenu type = modifier part_parent = "Left Accessory"
     is_enabled_script = qvc_wears_any is_enabled_params = {parts = [cas_acc_left cas_acc_left_2 cas_wrist_left cas_elbow_left cas_hand_left]}}
    {text = "Right Accessory Color" part = cas_acc_right menu = colormenu type = modifier part_parent = "Right Accessory"
     is_enabled_script = qvc_wears_any is_enabled_params = {parts = [cas_acc_right cas_acc_right_2 cas_wrist_right cas_elbow_right cas_hand_right]}}
    {text = "Misc Item Color" part = cas_misc menu = colormenu type = modifier part_parent = "Misc items"
     is_enabled_script = qvc_wears_any is_enabled_params = {parts = [cas_misc cas_misc_2 cas_misc_3 cas_backpack cas_belt]}}
]
qvc_leg_options = [
    {text = "Shoes Color" part = cas_shoes menu = colormenu type = modifier part_parent = "Shoes"
     is_enabled_script = qvc_wears_any is_enabled_params = {parts = [cas_shoes]}}
]

// Parts whose materials take the skin tone.
qvc_skin_parts = ["Head" "Hands" "Scalp" "Bare_Torso" "Lower_Legs"]

// ---- body and face shape ----------------------------------------------------------

qvc_bones_neck = [bone_neck]
qvc_bones_arms = [bone_shoulder_l bone_shoulder_r bone_bicep_l bone_bicep_r bone_elbow_l bone_elbow_r
                  bone_forearm_l bone_forearm_r bone_wrist_l bone_wrist_r bone_palm_l bone_palm_r]
qvc_bones_legs = [bone_thigh_l bone_thigh_r bone_knee_l bone_knee_r bone_shin_l bone_shin_r]
qvc_bones_feet = [bone_ankle_l bone_ankle_r bone_toe_l bone_toe_r]
qvc_bones_eyes = [bone_eye_l bone_eye_r]
qvc_bones_eyelids = [bone_eyelid_upper_l bone_eyelid_upper_r bone_eyelid_lower_l bone_eyelid_lower_r]
qvc_bones_brows = [bone_brow_l bone_brow_r bone_brow_mid bone_brow_outer_l bone_brow_outer_r]
qvc_bones_cheeks = [bone_cheek_l bone_cheek_r bone_cheekbone_l bone_cheekbone_r]
qvc_bones_lips = [bone_lip_upper bone_lip_lower bone_lip_upper_l bone_lip_upper_r bone_lip_lower_l
                  bone_lip_lower_r bone_lip_corner_l bone_lip_corner_r bone_lip_upper_mid bone_lip_lower_mid]
qvc_bones_nose = [bone_nose]
qvc_bones_mouth = [bone_mouth_corner_l bone_mouth_corner_r]
qvc_bones_jaw = [bone_jaw]

qvc_master_scaling = [
    {part = qvc_bones_neck bone_scaling = 1}
    {part = qvc_bones_arms bone_scaling = 1}
    {part = qvc_bones_legs bone_scaling = 1}
    {part = qvc_bones_feet bone_scaling = 1}
    {part = qvc_bones_eyes bone_scaling = 1}
    {part = qvc_bones_eyelids bone_scaling = 1}
    {part = qvc_bones_brows bone_scaling = 1}
    {part = qvc_bones_cheeks bone_scaling = 1}
    {part = qvc_bones_lips bone_scaling = 1}
    {part = qvc_bones_nose bone_scaling = 1}
    {part = qvc_bones_mouth bone_scaling = 1}
    {part = qvc_bones_jaw bone_scaling = 1}
]
// Limits in percent, the same for both sexes.
qvc_scaling_constraints = [
    {part = qvc_bones_neck male_min = 70 male_max = 150 female_min = 70 female_max = 150}
    {part = qvc_bones_arms male_min = 75 male_max = 135 female_min = 75 female_max = 135}
    {part = qvc_bones_legs male_min = 75 male_max = 135 female_min = 75 female_max = 135}
    {part = qvc_bones_feet male_min = 80 male_max = 130 female_min = 80 female_max = 130}
    {part = qvc_bones_eyes male_min = 70 male_max = 140 female_min = 70 female_max = 140}
    {part = qvc_bones_eyelids male_min = 60 male_max = 150 female_min = 60 female_max = 150}
    {part = qvc_bones_brows male_min = 60 male_max = 150 female_min = 60 female_max = 150}
    {part = qvc_bones_cheeks male_min = 60 male_max = 150 female_min = 60 female_max = 150}
    {part = qvc_bones_lips male_min = 60 male_max = 150 female_min = 60 female_max = 150}
    {part = qvc_bones_mouth male_min = 70 male_max = 140 female_min = 70 female_max = 140}
    {part = qvc_bones_jaw male_min = 70 male_max = 140 female_min = 70 female_max = 140}
    {part = qvc_bones_nose male_min = 60 male_max = 150 female_min = 60 female_max = 150}
]

// Slider sets: one slider per entry, scaling the axes flagged.
qvc_s_size = [{text = "SIZE" x y z}]
qvc_s_feet = [{text = "SIZE" x y z} {text = "LENGTH" x}]
qvc_s_face = [{text = "SIZE" x y z} {text = "WIDTH" z} {text = "HEIGHT" x} {text = "DEPTH" y}]
qvc_s_limb = [{text = "LENGTH" x} {text = "THICKNESS" y z}]
qvc_s_torso = [{text = "SIZE" x y z} {text = "WIDTH" z} {text = "DEPTH" y}]
qvc_s_shoulders = [{text = "SIZE" x y z} {text = "DEPTH" y}]
qvc_s_overall = [{text = "SIZE" x y z} {text = "HEIGHT" y} {text = "WIDTH" x}]

qvc_body_options = [
    {text = "Overall Size" qvc_shape scaling = qvc_scale_body qvc_sliders = qvc_s_overall male_part = cas_body female_part = cas_body}
    {text = "Head Size" qvc_shape scaling = qvc_scale_head qvc_sliders = qvc_s_size male_part = cas_male_head female_part = cas_female_head}
    {text = "Neck" qvc_shape scaling = qvc_bones_neck qvc_sliders = qvc_s_limb male_part = cas_body female_part = cas_body}
    {text = "Shoulders" qvc_shape scaling = qvc_scale_shoulders qvc_sliders = qvc_s_shoulders male_part = cas_body female_part = cas_body}
    {text = "Stomach" qvc_shape scaling = qvc_scale_stomach qvc_sliders = qvc_s_torso male_part = cas_body female_part = cas_body}
    {text = "Arms" qvc_shape scaling = qvc_bones_arms qvc_sliders = qvc_s_limb male_part = cas_body female_part = cas_body}
    {text = "Hands" qvc_shape scaling = qvc_scale_hands qvc_sliders = qvc_s_size male_part = cas_body female_part = cas_body}
    {text = "Legs" qvc_shape scaling = qvc_bones_legs qvc_sliders = qvc_s_limb male_part = cas_body female_part = cas_body}
    {text = "Feet" qvc_shape scaling = qvc_bones_feet qvc_sliders = qvc_s_feet male_part = cas_body female_part = cas_body}
]
qvc_face_options = [
    {text = "Eyes" qvc_shape scaling = qvc_bones_eyes qvc_sliders = qvc_s_face camera = head}
    {text = "Eyelids" qvc_shape scaling = qvc_bones_eyelids qvc_sliders = qvc_s_face camera = head}
    {text = "Brows" qvc_shape scaling = qvc_bones_brows qvc_sliders = qvc_s_face camera = head}
    {text = "Cheeks" qvc_shape scaling = qvc_bones_cheeks qvc_sliders = qvc_s_face camera = head}
    {text = "Nose" qvc_shape scaling = qvc_bones_nose qvc_sliders = qvc_s_face camera = head}
    {text = "Lips" qvc_shape scaling = qvc_bones_lips qvc_sliders = qvc_s_face camera = head}
    {text = "Mouth Width" qvc_shape scaling = qvc_bones_mouth qvc_sliders = qvc_s_face camera = head}
    {text = "Jaw" qvc_shape scaling = qvc_bones_jaw qvc_sliders = qvc_s_face camera = head}
]

// The eyes in the editable list while the eye colour menu is built.
qvc_eye_editable = [{part = cas_eyes menu = colormenu}]

// ---- looks --------------------------------------------------------------------------

qvc_look = {}
qvc_look_names = [l"-"]

// ---- pro bodies ---------------------------------------------------------------------

qvc_pro_bodies = [
    {desc_id = pro_body_01 text = "Dex Varley" sex = male}
    {desc_id = pro_body_02 text = "Rico Almeda" sex = male}
    {desc_id = pro_body_03 text = "Tomas Quill" sex = male}
    {desc_id = pro_body_04 text = "Benny Strand" sex = male}
    {desc_id = pro_body_05 text = "Cal Hutton" sex = male}
    {desc_id = pro_body_06 text = "Marco Vell" sex = male}
    {desc_id = pro_body_07 text = "Jonah Price" sex = male}
    {desc_id = pro_body_08 text = "Kip Lorne" sex = male}
    {desc_id = pro_body_09 text = "Arlo Mendes" sex = male}
    {desc_id = pro_body_10 text = "Sid Okafor" sex = male}
    {desc_id = pro_body_11 text = "Wes Kaminski" sex = male}
    {desc_id = pro_body_12 text = "Theo Barrow" sex = male}
    {desc_id = pro_body_13 text = "Nico Fairbanks" sex = male}
    {desc_id = pro_body_14 text = "Lena Dorsey" sex = female}
    {desc_id = pro_body_robot text = "Robot" sex = male}
    {desc_id = pro_body_zombie text = "Zombie" sex = male}
    {desc_id = pro_body_alien text = "Alien" sex = male}
    {desc_id = pro_body_15 text = "Gus Renner" sex = male}
]
// Parts cleared when a pro body is put on (the shoes too).
qvc_pro_clear = ["Head" "Scalp" "Hair" "Hat_Hair" "Legs" "Lower_Legs" "Hands" "Bare_Torso" "Torso" "Socks"
                 "Glasses" "Hat" "Accessory01" "Accessory02" "Accessory03"]
// Appearances STYLE BODY puts on, by character type; the last for any other type.
qvc_style_presets = [
    {style = style_street appearance = {cas_body = {desc_id = body_street} cas_shoes = {desc_id = shoes_street}}}
    {style = style_vert appearance = {cas_body = {desc_id = body_vert} cas_shoes = {desc_id = shoes_vert}}}
    {style = style_punk appearance = {cas_body = {desc_id = body_punk} cas_shoes = {desc_id = shoes_punk}}}
    {style = style_old_school appearance = {cas_body = {desc_id = body_old_school} cas_shoes = {desc_id = shoes_old_school}}}
    {style = none appearance = {cas_body = {desc_id = body_default} cas_shoes = {desc_id = shoes_default}}}
]

// ---- wrappers of the game's editor scripts (the game's body is qvc_orig_<name>) ----

script qvc_w_cas_item_is_visible
    qvc_orig_cas_item_is_visible <...>
    if (<is_visible> = 0)
        if ($qvc_items_all = 1)
            if not ((<desc_id> = none) or (<desc_id> = head_mascot))
                is_visible = 1
            endif
        endif
    endif
    return is_visible = <is_visible> secret_color = <secret_color>
endscript

script qvc_w_colormenu_set_hsv
    if (<part> = cas_eyes)
        qvc_eye_set <...>
        return
    endif
    qvc_is_head part = <part>
    if (<is_head> = 1)
        qvc_skin_set use_default_hsv = 0 <...>
        RefreshSkaterModel
        return
    endif
    qvc_orig_colormenu_set_hsv <...>
endscript

script qvc_w_colormenu_reset_to_default
    if (<part> = cas_eyes)
        qvc_eye_set h = 0 s = 0 v = 100 use_default_hsv = 1
        PlaySound menu_reset
        colormenu_refresh <...>
        return
    endif
    qvc_is_head part = <part>
    if (<is_head> = 1)
        colormenu_set_hsv part = <part> h = 0 s = 50 v = 50 use_default_hsv = 1
        PlaySound menu_reset
        colormenu_refresh <...>
        return
    endif
    qvc_orig_colormenu_reset_to_default <...>
endscript

script qvc_w_colormenu_focus
    qvc_orig_colormenu_focus <...>
    if not (<id> = qvc_swatch_row)
        SetScreenElementProps id = <id> event_handlers = [
            {pad_square qvc_color_copy params = {part = <part>}}
            {pad_circle qvc_color_paste params = {part = <part>}}
        ]
        SetMenuHelper helper = $qvc_helper_color scale = 0.9
    endif
endscript

script qvc_w_colormenu_get_default_color
    if (<part> = cas_eyes)
        return h = 0 s = 0 v = 100
    endif
    qvc_orig_colormenu_get_default_color <...>
    if GotParam default_h
        return h = <default_h> s = <default_s> v = <default_v>
    endif
    return h = 0 s = 0 v = 100
endscript

script qvc_w_colormenu_add_options_to_menu
    qvc_orig_colormenu_add_options_to_menu <...>
    if ($qvc_on = 1)
        qvc_menu_add text = "SWATCH" id = qvc_swatch_row focus_script = qvc_swatch_focus unfocus_script = qvc_swatch_unfocus
                     focus_params = {part = <part>} unfocus_params = {part = <part>}
        Change qvc_swatch_index = -1
        resize_modifier_menu
    endif
endscript

script qvc_w_scalingmenu_add_options_to_menu
    if not GotParam qvc_sliders
        qvc_orig_scalingmenu_add_options_to_menu <...>
        return
    endif
    qvc_is_head part = <part>
    if (<is_head> = 1)
        qvc_orig_scalingmenu_resolve_head_bone_scale <...>
    endif
    GetArraySize <qvc_sliders>
    i = 0
    n = <array_size>
    begin
        GetArrayElement array = <qvc_sliders> index = <i>
        FormatText checksumname = slider_id "qvc_slider_%i" i = <i>
        qvc_menu_add text = (<element>.text) id = <slider_id> focus_script = qvc_shape_focus
                     unfocus_script = qvc_shape_unfocus params = {axes = <element> part = <part> scaling = <scaling>}
        i = (<i> + 1)
    repeat <n>
    qvc_menu_add text = "RESET TO DEFAULT" id = qvc_slider_reset pad_choose_script = scalingmenu_reset_to_default
endscript

script qvc_w_scalingmenu_resolve_head_bone_scale
    if ((<part> = #4ec72327) or (<part> = #6baafa86) or (<part> = #99f894b6) or (<part> = #bdbdd9cc))
        return
    endif
    qvc_orig_scalingmenu_resolve_head_bone_scale <...>
endscript

script qvc_w_add_cas_menu_item
    if ($qvc_on = 1 and $qvc_in_main_menu = 1 and <text> = "DONE")
        qvc_orig_add_cas_menu_item text = "BODY" is_heading
        qvc_orig_add_cas_menu_item text = "BODY SHAPE" id = qvc_body_shape pad_choose_script = qvc_shape_menu
                                   pad_choose_params = {options = $qvc_body_options menu_index = 42}
        qvc_orig_add_cas_menu_item text = "FACE SHAPE" id = qvc_face_shape pad_choose_script = qvc_shape_menu
                                   pad_choose_params = {options = $qvc_face_options menu_index = 43 camera = head}
        qvc_orig_add_cas_menu_item text = "PRO BODY" id = qvc_pro_body pad_choose_script = qvc_pro_list
        qvc_orig_add_cas_menu_item text = "LOOKS" is_heading
        if ($qvc_look_saved = 1)
            qvc_orig_add_cas_menu_item text = "SAVE LOOK" extra_text = "Saved" id = qvc_look_save_row pad_choose_script = qvc_look_save
            Change qvc_look_saved = 0
        else
            qvc_orig_add_cas_menu_item text = "SAVE LOOK" id = qvc_look_save_row pad_choose_script = qvc_look_save
        endif
        qvc_orig_add_cas_menu_item text = "LOAD LOOK" id = qvc_look_list_row pad_choose_script = qvc_look_list
    endif
    qvc_orig_add_cas_menu_item <...>
endscript

script qvc_w_create_cas_modifier_menu
    if GotParam qvc_shape
        SetScreenElementProps id = scaling_menu hide
        qvc_orig_create_cas_modifier_menu <...> pos = (70, 130) helper_pos = (246, 296)
        return
    endif
    if GotParam qvc_eye_menu
        Change qvc_menu_eye = 1
        qvc_orig_create_cas_modifier_menu <...>
        Change qvc_menu_eye = 0
        return
    endif
    qvc_orig_create_cas_modifier_menu <...>
endscript

script qvc_w_build_master_editable_list
    qvc_orig_build_master_editable_list <...>
    if ($qvc_menu_eye = 1)
        return editable_list = (<editable_list> + $qvc_eye_editable)
    endif
endscript

script qvc_w_colormenu_get_hsv
    if not (<part> = cas_eyes)
        qvc_orig_colormenu_get_hsv <...>
        return
    endif
    use_default_hsv = 1
    GetPlayerAppearancePart part = cas_eyes
    if (<use_default_hsv> = 0)
        return h = <h> s = <s> v = <v> use_default_hsv = 0
    endif
    return h = 0 s = 0 v = 100 use_default_hsv = 1
endscript

script qvc_w_cas_add_item
    qvc_orig_cas_add_item <...>
    if (<part> = cas_eyes)
        SetPlayerAppearanceColor part = cas_eyes h = 0 s = 0 v = 100 use_default_hsv = 1
        qvc_eye_apply
    endif
endscript

script qvc_w_create_model_from_appearance
    qvc_orig_create_model_from_appearance <...>
    if ($qvc_on = 1)
        qvc_eye_apply
    endif
endscript

script qvc_w_create_edit_skater_menu
    if ($qvc_on = 1)
        changed = 0
        GetArraySize $qvc_pro_clear
        i = 0
        n = <array_size>
        begin
            GetArrayElement array = $qvc_pro_clear index = <i>
            qvc_drop_gone_item part = <element>
            i = (<i> + 1)
        repeat <n>
        qvc_drop_gone_item part = cas_shoes
        if (<changed> = 1)
            RefreshSkaterModel
        endif
    endif
    Change qvc_in_main_menu = 1
    qvc_orig_create_edit_skater_menu <...>
    Change qvc_in_main_menu = 0
endscript

// ---- helpers ------------------------------------------------------------------------

// is_head = 1 for the five head parts.
script qvc_is_head
    if ((<part> = #4ec72327) or (<part> = #6baafa86) or (<part> = #99f894b6) or (<part> = #bdbdd9cc) or (<part> = #c617f7a1))
        return is_head = 1
    endif
    return is_head = 0
endscript

// A worn item that is no longer in its part's item table is taken off (changed = 1).
script qvc_drop_gone_item
    GetPlayerAppearancePart part = <part>
    if not (<desc_id> = none)
        IsItemInTable part = <part> desc_id = <desc_id>
        if (<found> = 0)
            SetPlayerAppearancePart part = <part> desc_id = none
            return changed = 1
        endif
    endif
endscript

// Enabled when one of the parts is worn.
script qvc_wears_any
    GetArraySize <parts>
    i = 0
    n = <array_size>
    begin
        GetArrayElement array = <parts> index = <i>
        desc_id = none
        GetPlayerAppearancePart part = <element>
        if not (<desc_id> = none)
            return enabled = 1
        endif
        i = (<i> + 1)
    repeat <n>
    return enabled = 0
endscript

// A row of the menu being built.
script qvc_menu_add
    qvc_orig_add_cas_menu_item <...>
endscript

script qvc_skin_set
    SetPlayerAppearanceColor part = cas_body h = <h> s = <s> v = <v> use_default_hsv = <use_default_hsv>
    GetArraySize $qvc_skin_parts
    i = 0
    n = <array_size>
    begin
        GetArrayElement array = $qvc_skin_parts index = <i>
        SetPlayerAppearanceColor part_name = <element> h = <h> s = <s> v = <v> use_default_hsv = <use_default_hsv>
        i = (<i> + 1)
    repeat <n>
endscript

script qvc_swatch_list
    if (<part> = cas_eyes)
        return swatches = $qvc_eye_swatches
    endif
    qvc_is_head part = <part>
    if (<is_head> = 1)
        return swatches = $qvc_skin_swatches
    endif
    return swatches = $qvc_swatches
endscript

script qvc_swatch_focus
    SetScreenElementProps id = qvc_swatch_row highlighted event_handlers = [
        {pad_left qvc_swatch_step params = {part = <part> dir = -1}}
        {pad_right qvc_swatch_step params = {part = <part> dir = 1}}
        {pad_square qvc_color_copy params = {part = <part>}}
        {pad_circle qvc_color_paste params = {part = <part>}}
    ]
    SetMenuHelper helper = $qvc_helper_swatch scale = 0.9
endscript

script qvc_swatch_unfocus
    SetScreenElementProps id = qvc_swatch_row dimmed
endscript

// Moves through the part's swatch list, wrapping at both ends, and puts the colour on.
script qvc_swatch_step dir = 1
    qvc_swatch_list part = <part>
    GetArraySize <swatches>
    i = ($qvc_swatch_index + <dir>)
    if (<i> < 0)
        i = (<array_size> - 1)
    endif
    if (<i> >= <array_size>)
        i = 0
    endif
    Change qvc_swatch_index = <i>
    GetArrayElement array = <swatches> index = <i>
    PlaySound menu_scroll
    colormenu_set_hsv part = <part> h = (<element>.h) s = (<element>.s) v = (<element>.v) use_default_hsv = 0
    colormenu_refresh part = <part>
    SetScreenElementProps id = qvc_swatch_preview rgba = (<element>.rgba)
endscript

script qvc_color_copy
    colormenu_get_hsv part = <part>
    Change qvc_clip_h = <h>
    Change qvc_clip_s = <s>
    Change qvc_clip_v = <v>
    Change qvc_clip_valid = 1
    PlaySound menu_select
endscript

script qvc_color_paste
    if ($qvc_clip_valid = 1)
        colormenu_set_hsv part = <part> h = $qvc_clip_h s = $qvc_clip_s v = $qvc_clip_v use_default_hsv = 0
        colormenu_refresh part = <part>
        PlaySound menu_select
    endif
endscript

// ---- eye colour ---------------------------------------------------------------------

script qvc_eye_set use_default_hsv = 0
    if (<use_default_hsv> = 0)
        qvc_eye_desc
        if not (<eye_desc> = $qvc_eye_item)
            SetPlayerAppearancePart part = cas_eyes desc_id = $qvc_eye_item
            RefreshSkaterModel
        endif
    endif
    SetPlayerAppearanceColor part = cas_eyes h = <h> s = <s> v = <v> use_default_hsv = <use_default_hsv>
    qvc_eye_apply
endscript

script qvc_eye_desc
    desc_id = none
    GetPlayerAppearancePart part = cas_eyes
    return eye_desc = <desc_id>
endscript

// Sends the eye part's stored colour to the plug-in (stock when it has none).
script qvc_eye_apply
    h = 0
    s = 0
    v = 100
    use_default_hsv = 1
    GetPlayerAppearancePart part = cas_eyes
    PrintStruct qvc_cmd = qvc_eye h = <h> s = <s> v = <v> use_default_hsv = <use_default_hsv>
endscript

// ---- body and face shape ------------------------------------------------------------

script qvc_shape_menu
    scalingmenu_create options = <options> menu_index = <menu_index> camera = <camera> camera_anim = cas_zoom_body
endscript

script qvc_shape_focus
    scalingmenu_focus <...>
    SetScreenElementProps id = <id> highlighted event_handlers = [
        {pad_left scalingmenu_increment params = {<params> dir = -1}}
        {pad_right scalingmenu_increment params = {<params> dir = 1}}
    ]
endscript

script qvc_shape_unfocus
    SetScreenElementProps id = <id> dimmed
endscript

// ---- pro bodies ---------------------------------------------------------------------

script qvc_pro_list
    GetSkaterProfileInfo
    sex = female
    if (<is_male> = 1)
        sex = male
    endif
    create_cas_menu title = "PRO BODY" menu_index = 44
    qvc_menu_add text = "STYLE BODY" id = qvc_pro_style pad_choose_script = qvc_pro_style_body
    GetArraySize $qvc_pro_bodies
    i = 0
    n = <array_size>
    begin
        GetArrayElement array = $qvc_pro_bodies index = <i>
        if (<element>.sex = <sex>)
            FormatText checksumname = item_id "qvc_pro_item_%i" i = <i>
            qvc_menu_add text = (<element>.text) id = <item_id> pad_choose_script = qvc_pro_choose
                         pad_choose_params = {desc_id = (<element>.desc_id)}
        endif
        i = (<i> + 1)
    repeat <n>
    qvc_menu_add text = "DONE" id = qvc_pro_done pad_choose_script = create_edit_skater_menu
endscript

script qvc_pro_choose
    SetPlayerAppearancePart part = cas_body desc_id = <desc_id>
    GetArraySize $qvc_pro_clear
    i = 0
    n = <array_size>
    begin
        GetArrayElement array = $qvc_pro_clear index = <i>
        SetPlayerAppearancePart part_name = <element> desc_id = none
        i = (<i> + 1)
    repeat <n>
    SetPlayerAppearancePart part = cas_shoes desc_id = none
    RefreshSkaterModel
    PlaySound menu_select
endscript

script qvc_pro_style_body
    GetSkaterProfileInfo
    GetArraySize $qvc_style_presets
    i = 0
    n = <array_size>
    begin
        GetArrayElement array = $qvc_style_presets index = <i>
        if ((<element>.style = <character_type>) or (<element>.style = none))
            SetSkaterProfileInfo appearance = (<element>.appearance)
            break
        endif
        i = (<i> + 1)
    repeat <n>
    RefreshSkaterModel
endscript

// ---- saved looks --------------------------------------------------------------------

script qvc_look_save
    GetSkaterProfileInfo
    Change qvc_look_result = 0
    PrintStruct qvc_cmd = qvc_save_look look = <appearance> name = <display_name> style = <character_type>
    if ($qvc_look_result = 1)
        Change qvc_look_saved = 1
        PlaySound menu_select
    endif
    create_edit_skater_menu menu_index = 45
endscript

script qvc_look_list
    GetSkaterProfileInfo
    PrintStruct qvc_cmd = qvc_list_looks style = <character_type>
    n = $qvc_look_count
    create_cas_menu title = "LOAD LOOK" menu_index = 46 scrolling = (<n> > 6)
    if (<n> = 0)
        qvc_menu_add text = "NO SAVED LOOKS YET" id = qvc_look_none
    else
        i = 0
        begin
            GetArrayElement array = $qvc_look_names index = <i>
            FormatText checksumname = item_id "qvc_look_item_%i" i = <i>
            qvc_menu_add text = <element> id = <item_id> pad_choose_script = qvc_look_load pad_choose_params = {index = <i>}
            i = (<i> + 1)
        repeat <n>
    endif
    qvc_menu_add text = "DONE" id = qvc_look_done pad_choose_script = create_edit_skater_menu
endscript

script qvc_look_load index = 0
    Change qvc_look_result = 0
    PrintStruct qvc_cmd = qvc_load_look index = <index>
    if ($qvc_look_result = 1)
        GetSkaterProfileInfo
        SetSkaterProfileInfo appearance = {<appearance> $qvc_look}
        RefreshSkaterModel
        qvc_eye_apply
        PlaySound menu_select
    endif
endscript
