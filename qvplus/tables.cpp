// tables.cpp - the feature table, the hook table and the hit-counter names.
// One row per entry; stage_hooks() and the reports walk them.
#include "qvplus.h"

// ---- enable predicates (configuration is final when these are asked) ----

static bool f_fps() { return qv_cfg.fps_mode != FPS_STOCK; }
static bool f_menus() { return qv_cfg.menus60 != 0; }
static bool f_cutscenes() { return qv_cfg.cutscenes60 != 0; }
static bool f_hor() { return qv_cfg.hor_plus != HOR_OFF; }
static bool f_hud() { return qv_cfg.hor_plus != HOR_OFF && qv_cfg.hud169; }
static bool f_pillar() { return qv_cfg.hor_plus != HOR_OFF && qv_cfg.hud169 && qv_cfg.pillarbox; }
static bool f_no_dof() { return !qv_cfg.dof; }
static bool f_no_blur() { return qv_cfg.screen_blur == BLUR_OFF; }
static bool f_tints() { return qv_cfg.screen_blur == BLUR_TINTS; }
static bool f_no_bloom() { return qv_cfg.bloom == 0; }
static bool f_bloom_pct() { return qv_cfg.bloom >= 1 && qv_cfg.bloom <= 200 && qv_cfg.bloom != 100; }
static bool f_grading() { return qv_cfg.neutral_grading != 0; }
static bool f_no_grain() { return !qv_cfg.film_grain; }
static bool f_draw() { return qv_cfg.draw_distance != 1.0; }
static bool f_shadow() { return qv_cfg.shadow_distance != 1.0; }
static bool f_nolod() { return qv_cfg.nolod != 0; }
static bool f_haze() { return qv_cfg.haze != 100; }
static bool f_camera() { return qv.controls_ok; }
static bool f_preview() { return qv_cfg.cas_preview_on_focus != 0; }
static bool f_intro() { return qv.intro_ok; }
static bool f_cas_plus() { return qv_cfg.cas_plus != 0; }
static bool f_render_guard() { return qv_cfg.render_list_guard || render_stats_on(); }
static bool f_splat() { return qv_cfg.splat_fade != 0; }
static bool f_first_launch() { return qv.intro_ok && qv.first_launch_ok; }
static bool f_hud_guard() { return qv_cfg.hud_guard != 0; }

const qvplus_feature qvplus_features[FEATURE_COUNT] = {
    {"Frame rate (60/120/144/monitor/unlocked)", f_fps},
    {"60 FPS Menus", f_menus},
    {"60 FPS Cutscenes (experimental)", f_cutscenes},
    {"Hor+ ultrawide", f_hor},
    {"16:9 HUD", f_hud},
    {"Pillarbox movies + loading screen", f_pillar},
    {"No Depth of Field", f_no_dof},
    {"No Screen Blur", f_no_blur},
    {"No Radial Blur (keep tints)", f_tints},
    {"No Bloom", f_no_bloom},
    {"Bloom %", f_bloom_pct},
    {"Neutral Colour Grading", f_grading},
    {"No Film Grain", f_no_grain},
    {"Ped/Object Draw Distance", f_draw},
    {"Shadow Distance (experimental)", f_shadow},
    {"No LOD (debug nolod)", f_nolod},
    {"Haze (atmosphere / fog)", f_haze},
    {"Camera invert X / Y (look-around)", f_camera},
    {"CAS preview on focus", f_preview},
    {"Intro movies (a press skips; straight_to_menu)", f_intro},
    {"Rirude-v-Ozazuv Izuv", f_cas_plus},
    {"Render list guard", f_render_guard},
    {"Blood splats fade (TextureSplat lifetime)", f_splat},
    {"First launch screen (data cache progress)", f_first_launch},
    {"HUD guard (show a HUD left hidden)", f_hud_guard},
};

#define W PS3MOD_HOOK_WRAP
#define R PS3MOD_HOOK_REPLACE

const qvplus_hook qvplus_hooks[HOOK_COUNT] = {
    {0, "60 FPS / Unlocked FPS", "li r5,<lock> before the render_lock_framerate store in engine init",
     QB_FN_STRUCT_ADD_INT, W, {GAME_SITE_ENGINE_INIT}, h_engine_lock, 30,
     "engine init: render_lock_framerate set to the render lock"},
    {0, "60 FPS / Unlocked FPS (frame-rate independent lerps)", "lfs of the 1/60 lerp steps from the frame time",
     GAME_FN_FRAME_UPDATE2, W, {}, h_lerp_steps, 30,
     "per frame: the two 1/60 lerp step constants follow the clamped frame time"},
    {1, "60 FPS Menus", "li r3,<menus lock> after the per-frame render lock read",
     GAME_FN_RENDER_LOCK_READ, W, {GAME_SITE_MENUS}, h_menus60, 30, "menus: a render lock of 2 read per frame becomes the menus lock"},
    {2, "60 FPS Cutscenes (experimental)", "li r3,0 after the game_lock_framerate read",
     GAME_FN_GAME_LOCK_READ, W, {GAME_SITE_CUTSCENES}, h_cutscenes60, 30, "cutscenes: a game lock of 2 becomes 0"},
    {3, "Ultrawide 21:9 (2560x1080) / 21:9 (3440x1440) / Super Ultrawide 32:9 / Triple Monitor 48:9",
     "fmuls f1,f1,<k> in the viewport aspect", GAME_FN_VIEWPORT_ASPECT, W, {}, h_viewport, 30,
     "viewport aspect f1 times k (picture-in-picture viewports kept stock)"},
    {3, "Ultrawide (all variants)", "fmuls f1,f1,<k> after tan(hfov/2) in the projection builders",
     GAME_FN_TANGENT, W, {GAME_SITE_TAN_A, GAME_SITE_TAN_B, GAME_SITE_TAN_C, GAME_SITE_TAN_D}, h_tangent, 30,
     "projection builders: tan(hfov/2) times k"},
    {4, "16:9 HUD for <aspect> (HUD_TEXT)", "x squeeze loop before the text draw", GAME_FN_DRAW_UP, W, {GAME_SITE_HUD_TEXT},
     h_hud_text, 30, "HUD text batches squeezed toward the centre by k"},
    {4, "16:9 HUD for <aspect> (HUD_SPRITE)", "x squeeze loop before the sprite draws", GAME_FN_DRAW_UP, W,
     {GAME_SITE_SPRITE_A, GAME_SITE_SPRITE_B}, h_hud_sprite, 30, "HUD sprite batches squeezed unless they span the full width"},
    {4, "16:9 HUD for <aspect> (POS3D)", "fmadd of the marker x around 320 by k", GAME_FN_POS3D, W, {GAME_SITE_POS3D},
     h_pos3d, 30, "3D-anchored marker x spread by k around 320"},
    {5, "(native) Pillarbox Bink movies", "movie quad x and x scale divided by k", GAME_FN_BINK_QUAD, W, {}, h_bink_quad, 30,
     "movie quad narrowed to 16:9 in the middle"},
    {5, "(native) Pillarbox the loading screen", "depth counter around the loading-screen draw", GAME_FN_LOADING_DRAW, W, {},
     h_loading_depth, 30, "marks the loading-screen draw for the squeeze hooks"},
    {5, "(native) Pillarbox the loading screen (meshes)", "x squeeze of tracked loading-screen meshes", GAME_FN_DRAW_ARRAY, W,
     {GAME_SITE_MESH}, h_loading_mesh, 30, "loading-screen meshes squeezed, game x remembered per vertex"},
    {5, "(native) Pillarbox the loading screen (wheel spin)", "restore the wheel's x before it rotates", GAME_FN_WHEEL_SPIN,
     W, {GAME_SITE_WHEEL}, h_wheel_spin, 30, "wheel meshes get the game's x back before the spin"},
    {6, "No Depth of Field", "li r3,0; blr at DOF IsActive", GAME_FN_DOF_ACTIVE, R, {}, h_replace_inactive, 12,
     "DOF IsActive answers 0"},
    {6, "No Depth of Field", "li r3,0; blr at poisson_dof IsActive", GAME_FN_POISSON_DOF_ACTIVE, R, {}, h_replace_inactive, 13,
     "poisson_dof IsActive answers 0"},
    {7, "No Screen Blur", "li r3,0; blr at Blur IsActive", GAME_FN_BLUR_ACTIVE, R, {}, h_replace_inactive, 14,
     "Blur IsActive answers 0"},
    {8, "No Radial Blur (keep tints)", "std r0(0),0x20(r3) after the Blur clone", GAME_FN_BLUR_CLONE, W, {}, h_radial_blur, 30,
     "Blur clone: radial and zoom scales zeroed, tints kept"},
    {9, "No Bloom", "li r3,0; blr at bloom IsActive", GAME_FN_BLOOM_ACTIVE, R, {}, h_replace_inactive, 16,
     "bloom IsActive answers 0"},
    {10, "Bloom 50% / Bloom 25%", "fmuls of the three bloom values after the clone", GAME_FN_BLOOM_CLONE, W, {}, h_bloom_pct,
     30, "bloom clone: the three strength values times bloom/100"},
    {11, "Neutral Colour Grading", "stfs 1.0 to sat and contrast after the clone", GAME_FN_BRIGHT_SAT_CLONE, W, {}, h_grading, 30,
     "Bright_Sat clone: saturation and contrast 1.0"},
    {12, "No Film Grain", "li r3,0; blr at Noise IsActive", GAME_FN_NOISE_ACTIVE, R, {}, h_replace_inactive, 19,
     "Noise IsActive answers 0"},
    {13, "Ped/Object Draw Distance x2 / x4 (lod_dist)", "fmuls of lod_dist1/2/3 after the lookup", GAME_FN_PARAM_LOOKUP, W,
     {GAME_SITE_LOD_DIST}, h_lod_dist, 30, "suspend component: the three lod_dist values times draw_distance"},
    {13, "Ped/Object Draw Distance x2 / x4 (SuspendDistance, param)", "fmuls of SuspendDistance after the lookup",
     GAME_FN_PARAM_LOOKUP, W, {GAME_SITE_SUSPEND_A, GAME_SITE_SUSPEND_B}, h_suspend_param, 30, "found SuspendDistance times draw_distance"},
    {13, "Ped/Object Draw Distance x2 / x4 (SuspendDistance, default)", "fmuls f1 after the default SuspendDistance",
     GAME_FN_SUSPEND_DEFAULT, W, {GAME_SITE_SUSPEND_DEF_A, GAME_SITE_SUSPEND_DEF_B}, h_suspend_default, 30, "default SuspendDistance f1 times draw_distance"},
    {22, "Blood splats fade (native)", "bl to the splat manager update in the frame update", GAME_FN_FRAME_UPDATE2, W, {},
     h_splat_fade, 30, "per frame: the splat manager update runs"},
    {24, "HUD guard (native)", "watch of the HUD hide/show script calls", QB_FN_SCRIPT_CALL, W, {}, h_hud_script, 30,
     "script call: HUD hide/show and ui state followed"},
    {24, "HUD guard (native)", "watch of the HUD hide/show script starts", QB_FN_SCRIPT_START, W, {}, h_hud_script, 30,
     "script start: HUD hide/show and ui state followed"},
    {24, "HUD guard (native)", "per-frame check of a hidden HUD", GAME_FN_FRAME_UPDATE2, W, {}, h_hud_check, 30,
     "per frame: a HUD hidden with no hiding context is shown again"},
    {21, "Render list guard (native)", "bucket end check in the render list walk", GAME_FN_RENDER_WALK, W, {}, h_render_guard,
     30, "full render buckets closed at their last slot during the walk"},
    {14, "Shadow Distance x2 (experimental)", "fmuls of the shadow lod values after the lookup", GAME_FN_PARAM_LOOKUP, W,
     {GAME_SITE_SHADOW}, h_shadow_dist, 30, "shadow component: the two lod values times shadow_distance"},
    {15, "No LOD (debug nolod)", "li r3,1 after the nolod flag lookup", GAME_FN_FLAG_LOOKUP, W, {GAME_SITE_NOLOD}, h_nolod, 30,
     "suspend component: the nolod flag reads as set"},
    {16, "(native) Haze: atmosphere strength", "fmuls of the atmosphere strength after the lookup", GAME_FN_PARAM_LOOKUP, W,
     {GAME_SITE_ATMOS}, h_haze_atmos, 30, "atmosphere strength times haze/100"},
    {16, "(native) Haze: Fog screen effect", "fmuls of the Fog strength after the clone", GAME_FN_FOG_CLONE, W, {},
     h_haze_fog, 30, "Fog clone: strength times haze/100"},
    {17, "camera_invert_x / camera_invert_y (native only)", "look-around invert flags at camera set-up", GAME_FN_CAMERA_SETUP,
     W, {}, h_pass_through, 30, "camera set-up: look-around invert flags from the configuration"},
    {17, "camera_invert_x (native only)", "CONTROL SETUP invert X written back", GAME_FN_SET_INVERT_X, W, {}, h_pass_through, 0,
     "CONTROL SETUP: invert X written to the user settings"},
    {17, "camera_invert_y (native only)", "CONTROL SETUP invert Y written back", GAME_FN_SET_INVERT_Y, W, {}, h_pass_through, 1,
     "CONTROL SETUP: invert Y written to the user settings"},
    {19, "intro movies (native only)", "boot sequence", GAME_FN_MOVIE_START, W, {}, h_pass_through, 30, "boot sequence"},
    {19, "intro movies (native only)", "boot sequence", GAME_FN_MOVIE_QUERY, W, {}, h_pass_through, 30, "boot sequence"},
    {19, "intro movies (native only)", "boot sequence", GAME_FN_BOOT_SPLASH, W, {}, h_pass_through, 30, "boot sequence"},
    {19, "intro movies (native only)", "boot wait on the parameter lookup", GAME_FN_PARAM_LOOKUP, W, {GAME_SITE_BOOT_WAIT},
     h_pass_through, 30, "boot wait"},
    {23, "first_launch_screen (native only)", "data cache progress", GAME_FN_CACHE_QUEUE, W, {}, h_pass_through, 30,
     "data cache progress"},
    {23, "first_launch_screen (native only)", "data cache progress", GAME_FN_CACHE_FINISHED, W, {}, h_pass_through, 30,
     "data cache progress"},
    {18, "cas_preview_on_focus (native only)", "preview on focus", QB_FN_INSERT, W, {}, h_pass_through, 30,
     "preview on focus"},
    {18, "cas_preview_on_focus: rebuild timing (diagnostics)", "rebuild timing", GAME_FN_REFRESH_SKATER_MODEL, W, {}, h_pass_through, 0,
     "rebuild timing"},
    {18, "cas_preview_on_focus: rebuild timing (diagnostics)", "rebuild timing", GAME_FN_REFRESH_SKATER_BOARD, W, {}, h_pass_through, 1,
     "rebuild timing"},
    {20, "cas_plus (native only)", "script injection", QB_FN_INSERT, W, {}, h_pass_through, 30, "script injection"},
    {20, "cas_plus (native only)", "script injection", QB_FN_UNLOAD_FILE, W, {}, h_pass_through, 30, "script injection"},
    {20, "cas_plus (native only)", "script injection", GAME_FN_PART_COLOUR, W, {}, h_pass_through, 30, "script injection"},
    {20, "cas_plus (native only)", "script injection", GAME_FN_PART_TINT, W, {}, h_pass_through, 30, "script injection"},
    {20, "cas_plus (native only)", "script injection", GAME_FN_PRINT_STRUCT, W, {}, h_pass_through, 30, "script injection"},
};

qvplus_hit qvplus_hits[HIT_SLOTS] = {
    {0, "60 FPS (render lock init)"},
    {0, "60 FPS Menus"},
    {0, "60 FPS Cutscenes"},
    {0, "fixed 1/60 lerp steps -> frame time"},
    {0, "Hor+ viewport aspect"},
    {0, "Hor+ tan(hfov/2)"},
    {0, "16:9 HUD text"},
    {0, "16:9 HUD sprite (squeezed)"},
    {0, "16:9 HUD sprite (full width, kept)"},
    {0, "16:9 HUD pos3d"},
    {0, "Pillarbox Bink quad"},
    {0, "Pillarbox loading screen"},
    {0, "No Depth of Field (DOF)"},
    {0, "No Depth of Field (poisson_dof)"},
    {0, "No Screen Blur"},
    {0, "No Radial Blur"},
    {0, "No Bloom"},
    {0, "Bloom %"},
    {0, "Neutral Colour Grading"},
    {0, "No Film Grain"},
    {0, "Draw distance lod_dist1/2/3"},
    {0, "Draw distance SuspendDistance (param)"},
    {0, "Draw distance SuspendDistance (default)"},
    {0, "Shadow distance"},
    {0, "No LOD"},
    {0, "Haze (atmosphere strength)"},
    {0, "Haze (Fog screen effect)"},
    {0, "Camera invert (look-around flags)"},
    {0, "Hor+ PiP viewport kept stock"},
    {0, "Full render bucket closed"},
};
