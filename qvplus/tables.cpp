// tables.cpp - the feature table, the hook table and the hit-counter names.
// One row per entry; stage_hooks() and the reports walk them.
#include "qvplus.h"

#include <iterator>

// ---- enable predicates (configuration is final when these are asked) ----

static bool f_fps() { return qv.cfg.fps_mode != FPS_STOCK; }
static bool f_menus() { return qv.cfg.menus60 != 0; }
static bool f_cutscenes() { return qv.cfg.cutscenes60 != 0; }
static bool f_hor() { return qv.cfg.hor_plus != HOR_OFF; }
static bool f_hud() { return qv.cfg.hor_plus != HOR_OFF && qv.cfg.hud169; }
static bool f_pillar() { return qv.cfg.hor_plus != HOR_OFF && qv.cfg.hud169 && qv.cfg.pillarbox; }
static bool f_no_dof() { return !qv.cfg.dof; }
static bool f_no_blur() { return qv.cfg.screen_blur == BLUR_OFF; }
static bool f_tints() { return qv.cfg.screen_blur == BLUR_TINTS; }
static bool f_no_bloom() { return qv.cfg.bloom == 0; }
static bool f_bloom_pct() { return qv.cfg.bloom >= 1 && qv.cfg.bloom <= 200 && qv.cfg.bloom != 100; }
static bool f_grading() { return qv.cfg.neutral_grading != 0; }
static bool f_no_grain() { return !qv.cfg.film_grain; }
static bool f_draw() { return qv.cfg.draw_distance != 1.0; }
static bool f_shadow() { return qv.cfg.shadow_distance != 1.0; }
static bool f_nolod() { return qv.cfg.nolod != 0; }
static bool f_haze() { return qv.cfg.haze != 100; }
static bool f_camera() { return qv.controls_ok; }  // always, once set up
static bool f_preview() { return qv.cfg.cas_preview_on_focus != 0; }
static bool f_intro() { return qv.intro_ok; }
static bool f_cas_plus() { return qv.cfg.cas_plus != 0; }
static bool f_render_guard() { return qv.cfg.render_list_guard || render_stats_on(); }
static bool f_splat() { return qv.cfg.splat_fade != 0; }
static bool f_first_launch() { return qv.intro_ok && qv.first_launch_ok; }
static bool f_hud_guard() { return qv.cfg.hud_guard != 0; }

// The tables keep one row per entry, laid out by hand.
// clang-format off
constexpr qvplus_feature qvplus_features[] = {
    {FEAT_FPS, "Frame rate (60/120/144/monitor/unlocked)", f_fps},
    {FEAT_MENUS60, "60 FPS Menus", f_menus},
    {FEAT_CUTSCENES60, "60 FPS Cutscenes (experimental)", f_cutscenes},
    {FEAT_HOR_PLUS, "Hor+ ultrawide", f_hor},
    {FEAT_HUD169, "16:9 HUD", f_hud},
    {FEAT_PILLARBOX, "Pillarbox movies + loading screen", f_pillar},
    {FEAT_NO_DOF, "No Depth of Field", f_no_dof},
    {FEAT_NO_BLUR, "No Screen Blur", f_no_blur},
    {FEAT_NO_RADIAL_BLUR, "No Radial Blur (keep tints)", f_tints},
    {FEAT_NO_BLOOM, "No Bloom", f_no_bloom},
    {FEAT_BLOOM_PCT, "Bloom %", f_bloom_pct},
    {FEAT_GRADING, "Neutral Colour Grading", f_grading},
    {FEAT_NO_GRAIN, "No Film Grain", f_no_grain},
    {FEAT_DRAW_DISTANCE, "Ped/Object Draw Distance", f_draw},
    {FEAT_SHADOW_DISTANCE, "Shadow Distance (experimental)", f_shadow},
    {FEAT_NOLOD, "No LOD (debug nolod)", f_nolod},
    {FEAT_HAZE, "Haze (atmosphere / fog)", f_haze},
    {FEAT_CAMERA_INVERT, "Camera invert X / Y (look-around)", f_camera},
    {FEAT_CAS_PREVIEW, "Character editor preview on focus", f_preview},
    {FEAT_INTRO, "Intro movies (a press skips; straight_to_menu)", f_intro},
    {FEAT_CAS_PLUS, "Rirude-v-Ozazuv Izuv", f_cas_plus},
    {FEAT_RENDER_GUARD, "Render list guard", f_render_guard},
    {FEAT_SPLAT_FADE, "Blood splats fade (TextureSplat lifetime)", f_splat},
    {FEAT_FIRST_LAUNCH, "First launch screen (data cache progress)", f_first_launch},
    {FEAT_HUD_GUARD, "HUD guard (show a HUD left hidden)", f_hud_guard},
};

#define W PS3MOD_HOOK_WRAP
#define R PS3MOD_HOOK_REPLACE

const qvplus_hook qvplus_hooks[] = {
    {FEAT_FPS, "60 FPS / Unlocked FPS", "li r5,<lock> before the render_lock_framerate store in engine init",
     QB_FN_STRUCT_ADD_INT, W, {GAME_SITE_ENGINE_INIT}, h_engine_lock, HIT_NONE,
     "engine init: render_lock_framerate set to the render lock"},
    {FEAT_FPS, "60 FPS / Unlocked FPS (frame-rate independent lerps)", "lfs of the 1/60 lerp steps from the frame time",
     GAME_FN_FRAME_UPDATE2, W, {}, h_lerp_steps, HIT_NONE,
     "per frame: the two 1/60 lerp step constants follow the clamped frame time"},
    {FEAT_MENUS60, "60 FPS Menus", "li r3,<menus lock> after the per-frame render lock read",
     GAME_FN_RENDER_LOCK_READ, W, {GAME_SITE_MENUS}, h_menus60, HIT_NONE, "menus: a render lock of 2 read per frame becomes the menus lock"},
    {FEAT_CUTSCENES60, "60 FPS Cutscenes (experimental)", "li r3,0 after the game_lock_framerate read",
     GAME_FN_GAME_LOCK_READ, W, {GAME_SITE_CUTSCENES}, h_cutscenes60, HIT_NONE, "cutscenes: a game lock of 2 becomes 0"},
    {FEAT_HOR_PLUS, "Ultrawide 21:9 (2560x1080) / 21:9 (3440x1440) / Super Ultrawide 32:9 / Triple Monitor 48:9",
     "fmuls f1,f1,<k> in the viewport aspect", GAME_FN_VIEWPORT_ASPECT, W, {}, h_viewport, HIT_NONE,
     "viewport aspect f1 times k (picture-in-picture viewports kept stock)"},
    {FEAT_HOR_PLUS, "Ultrawide (all variants)", "fmuls f1,f1,<k> after tan(hfov/2) in the projection builders",
     GAME_FN_TANGENT, W, {GAME_SITE_TAN_A, GAME_SITE_TAN_B, GAME_SITE_TAN_C, GAME_SITE_TAN_D}, h_tangent, HIT_NONE,
     "projection builders: tan(hfov/2) times k"},
    {FEAT_HUD169, "16:9 HUD for <aspect> (HUD_TEXT)", "x squeeze loop before the text draw", GAME_FN_DRAW_UP, W, {GAME_SITE_HUD_TEXT},
     h_hud_text, HIT_NONE, "HUD text batches squeezed toward the centre by k"},
    {FEAT_HUD169, "16:9 HUD for <aspect> (HUD_SPRITE)", "x squeeze loop before the sprite draws", GAME_FN_DRAW_UP, W,
     {GAME_SITE_SPRITE_A, GAME_SITE_SPRITE_B}, h_hud_sprite, HIT_NONE, "HUD sprite batches squeezed unless they span the full width"},
    {FEAT_HUD169, "16:9 HUD for <aspect> (POS3D)", "fmadd of the marker x around 320 by k", GAME_FN_POS3D, W, {GAME_SITE_POS3D},
     h_pos3d, HIT_NONE, "3D-anchored marker x spread by k around 320"},
    {FEAT_PILLARBOX, "(native) Pillarbox Bink movies", "movie quad x and x scale divided by k", GAME_FN_BINK_QUAD, W, {}, h_bink_quad, HIT_NONE,
     "movie quad narrowed to 16:9 in the middle"},
    {FEAT_PILLARBOX, "(native) Pillarbox the loading screen", "depth counter around the loading-screen draw", GAME_FN_LOADING_DRAW, W, {},
     h_loading_depth, HIT_NONE, "marks the loading-screen draw for the squeeze hooks"},
    {FEAT_PILLARBOX, "(native) Pillarbox the loading screen (meshes)", "x squeeze of tracked loading-screen meshes", GAME_FN_DRAW_ARRAY, W,
     {GAME_SITE_MESH}, h_loading_mesh, HIT_NONE, "loading-screen meshes squeezed, game x remembered per vertex"},
    {FEAT_PILLARBOX, "(native) Pillarbox the loading screen (wheel spin)", "restore the wheel's x before it rotates", GAME_FN_WHEEL_SPIN,
     W, {GAME_SITE_WHEEL}, h_wheel_spin, HIT_NONE, "wheel meshes get the game's x back before the spin"},
    {FEAT_NO_DOF, "No Depth of Field", "li r3,0; blr at DOF IsActive", GAME_FN_DOF_ACTIVE, R, {}, h_replace_inactive, HIT_NO_DOF,
     "DOF IsActive answers 0"},
    {FEAT_NO_DOF, "No Depth of Field", "li r3,0; blr at poisson_dof IsActive", GAME_FN_POISSON_DOF_ACTIVE, R, {}, h_replace_inactive, HIT_NO_POISSON_DOF,
     "poisson_dof IsActive answers 0"},
    {FEAT_NO_BLUR, "No Screen Blur", "li r3,0; blr at Blur IsActive", GAME_FN_BLUR_ACTIVE, R, {}, h_replace_inactive, HIT_NO_BLUR,
     "Blur IsActive answers 0"},
    {FEAT_NO_RADIAL_BLUR, "No Radial Blur (keep tints)", "std r0(0),0x20(r3) after the Blur clone", GAME_FN_BLUR_CLONE, W, {}, h_radial_blur, HIT_NONE,
     "Blur clone: radial and zoom scales zeroed, tints kept"},
    {FEAT_NO_BLOOM, "No Bloom", "li r3,0; blr at bloom IsActive", GAME_FN_BLOOM_ACTIVE, R, {}, h_replace_inactive, HIT_NO_BLOOM,
     "bloom IsActive answers 0"},
    {FEAT_BLOOM_PCT, "Bloom 50% / Bloom 25%", "fmuls of the three bloom values after the clone", GAME_FN_BLOOM_CLONE, W, {}, h_bloom_pct,
     30, "bloom clone: the three strength values times bloom/100"},
    {FEAT_GRADING, "Neutral Colour Grading", "stfs 1.0 to sat and contrast after the clone", GAME_FN_BRIGHT_SAT_CLONE, W, {}, h_grading, HIT_NONE,
     "Bright_Sat clone: saturation and contrast 1.0"},
    {FEAT_NO_GRAIN, "No Film Grain", "li r3,0; blr at Noise IsActive", GAME_FN_NOISE_ACTIVE, R, {}, h_replace_inactive, HIT_NO_GRAIN,
     "Noise IsActive answers 0"},
    {FEAT_DRAW_DISTANCE, "Ped/Object Draw Distance x2 / x4 (lod_dist)", "fmuls of lod_dist1/2/3 after the lookup", GAME_FN_PARAM_LOOKUP, W,
     {GAME_SITE_LOD_DIST}, h_lod_dist, HIT_NONE, "suspend component: the three lod_dist values times draw_distance"},
    {FEAT_DRAW_DISTANCE, "Ped/Object Draw Distance x2 / x4 (SuspendDistance, param)", "fmuls of SuspendDistance after the lookup",
     GAME_FN_PARAM_LOOKUP, W, {GAME_SITE_SUSPEND_A, GAME_SITE_SUSPEND_B}, h_suspend_param, HIT_NONE, "found SuspendDistance times draw_distance"},
    {FEAT_DRAW_DISTANCE, "Ped/Object Draw Distance x2 / x4 (SuspendDistance, default)", "fmuls f1 after the default SuspendDistance",
     GAME_FN_SUSPEND_DEFAULT, W, {GAME_SITE_SUSPEND_DEF_A, GAME_SITE_SUSPEND_DEF_B}, h_suspend_default, HIT_NONE, "default SuspendDistance f1 times draw_distance"},
    {FEAT_SPLAT_FADE, "Blood splats fade (native)", "bl to the splat manager update in the frame update", GAME_FN_FRAME_UPDATE2, W, {},
     h_splat_fade, HIT_NONE, "per frame: the splat manager update runs"},
    {FEAT_HUD_GUARD, "HUD guard (native)", "watch of the HUD hide/show script calls", QB_FN_SCRIPT_CALL, W, {}, h_hud_script, HIT_NONE,
     "script call: HUD hide/show and ui state followed"},
    {FEAT_HUD_GUARD, "HUD guard (native)", "watch of the HUD hide/show script starts", QB_FN_SCRIPT_START, W, {}, h_hud_script, HIT_NONE,
     "script start: HUD hide/show and ui state followed"},
    {FEAT_HUD_GUARD, "HUD guard (native)", "per-frame check of a hidden HUD", GAME_FN_FRAME_UPDATE2, W, {}, h_hud_check, HIT_NONE,
     "per frame: a HUD hidden with no hiding context is shown again"},
    {FEAT_RENDER_GUARD, "Render list guard (native)", "bucket end check in the render list walk", GAME_FN_RENDER_WALK, W, {}, h_render_guard,
     30, "full render buckets closed at their last slot during the walk"},
    {FEAT_SHADOW_DISTANCE, "Shadow Distance x2 (experimental)", "fmuls of the shadow lod values after the lookup", GAME_FN_PARAM_LOOKUP, W,
     {GAME_SITE_SHADOW}, h_shadow_dist, HIT_NONE, "shadow component: the two lod values times shadow_distance"},
    {FEAT_NOLOD, "No LOD (debug nolod)", "li r3,1 after the nolod flag lookup", GAME_FN_FLAG_LOOKUP, W, {GAME_SITE_NOLOD}, h_nolod, HIT_NONE,
     "suspend component: the nolod flag reads as set"},
    {FEAT_HAZE, "(native) Haze: atmosphere strength", "fmuls of the atmosphere strength after the lookup", GAME_FN_PARAM_LOOKUP, W,
     {GAME_SITE_ATMOS}, h_haze_atmos, HIT_NONE, "atmosphere strength times haze/100"},
    {FEAT_HAZE, "(native) Haze: Fog screen effect", "fmuls of the Fog strength after the clone", GAME_FN_FOG_CLONE, W, {},
     h_haze_fog, HIT_NONE, "Fog clone: strength times haze/100"},
    {FEAT_CAMERA_INVERT, "camera_invert_x / camera_invert_y (native only)", "look-around invert flags at camera set-up", GAME_FN_CAMERA_SETUP,
     W, {}, h_camera_setup, HIT_NONE, "camera set-up: look-around invert flags from the configuration"},
    {FEAT_CAMERA_INVERT, "camera_invert_x (native only)", "CONTROL SETUP invert X written back", GAME_FN_SET_INVERT_X, W, {}, h_control_setup, 0,
     "CONTROL SETUP: invert X written to the user settings"},
    {FEAT_CAMERA_INVERT, "camera_invert_y (native only)", "CONTROL SETUP invert Y written back", GAME_FN_SET_INVERT_Y, W, {}, h_control_setup, 1,
     "CONTROL SETUP: invert Y written to the user settings"},
    {FEAT_INTRO, "intro movies (native only)", "movie start: logos left out or the intro replaced", GAME_FN_MOVIE_START, W, {},
     h_movie_start, HIT_NONE, "movie start: logos left out, intro replaced or followed"},
    {FEAT_INTRO, "intro movies (native only)", "movie query: cut on a press", GAME_FN_MOVIE_QUERY, W, {}, h_movie_query,
     HIT_NONE, "movie query: a new press (or a complete cache) cuts the movie"},
    {FEAT_INTRO, "intro movies (native only)", "boot splash armed", GAME_FN_BOOT_SPLASH, W, {}, h_boot_splash, HIT_NONE,
     "loadscrn splash: arms the 1 s wait"},
    {FEAT_INTRO, "intro movies (native only)", "boot wait time written after the lookup", GAME_FN_PARAM_LOOKUP, W,
     {GAME_SITE_BOOT_WAIT}, h_boot_wait, HIT_NONE, "armed wait: 1.0 s splash, 0.0 s PRESS START"},
    {FEAT_FIRST_LAUNCH, "first_launch_screen (native only)", "queued file measured", GAME_FN_CACHE_QUEUE, W, {},
     h_cache_queue, HIT_NONE, "file queued for caching: key and disc size counted"},
    {FEAT_FIRST_LAUNCH, "first_launch_screen (native only)", "cache finished seen", GAME_FN_CACHE_FINISHED, W, {},
     h_cache_finished, HIT_NONE, "cache finished: the first-launch run completes"},
    {FEAT_CAS_PREVIEW, "cas_preview_on_focus (native only)", "preview on focus", QB_FN_INSERT, W, {}, h_preview_insert, HIT_NONE,
     "QB insert: our scripts defined, four character editor scripts wrapped"},
    {FEAT_CAS_PREVIEW, "cas_preview_on_focus: rebuild timing (diagnostics)", "rebuild timing", GAME_FN_REFRESH_SKATER_MODEL, W, {}, h_preview_refresh, 0,
     "rebuild timing"},
    {FEAT_CAS_PREVIEW, "cas_preview_on_focus: rebuild timing (diagnostics)", "rebuild timing", GAME_FN_REFRESH_SKATER_BOARD, W, {}, h_preview_refresh, 1,
     "rebuild timing"},
    {FEAT_CAS_PLUS, "cas_plus (native only)", "script injection", QB_FN_INSERT, W, {}, h_cas_insert, HIT_NONE,
     "QB insert: our file registered first, then game symbols wrapped, replaced, extended"},
    {FEAT_CAS_PLUS, "cas_plus (native only)", "script injection", QB_FN_UNLOAD_FILE, W, {}, h_cas_unload, HIT_NONE,
     "QB file unload: the words changed inside it put back"},
    {FEAT_CAS_PLUS, "cas_plus (native only)", "head colours", GAME_FN_PART_COLOUR, W, {}, h_cas_part_colour, HIT_NONE,
     "part colour: heads painted only with the skin tone"},
    {FEAT_CAS_PLUS, "cas_plus (native only)", "head colours", GAME_FN_PART_TINT, W, {}, h_cas_part_tint, HIT_NONE,
     "material tint: head tints outside the skin-tone pass dropped"},
    {FEAT_CAS_PLUS, "cas_plus (native only)", "command channel", GAME_FN_PRINT_STRUCT, W, {}, h_cas_print_struct, HIT_NONE,
     "PrintStruct: saved looks and eye colours"},
};

constexpr qvplus_hit_name qvplus_hit_names[] = {
    {HIT_ENGINE_LOCK, "60 FPS (render lock init)"},
    {HIT_MENUS60, "60 FPS Menus"},
    {HIT_CUTSCENES60, "60 FPS Cutscenes"},
    {HIT_LERP_STEPS, "fixed 1/60 lerp steps -> frame time"},
    {HIT_VIEWPORT, "Hor+ viewport aspect"},
    {HIT_TANGENT, "Hor+ tan(hfov/2)"},
    {HIT_HUD_TEXT, "16:9 HUD text"},
    {HIT_HUD_SPRITE, "16:9 HUD sprite (squeezed)"},
    {HIT_HUD_SPRITE_FULL, "16:9 HUD sprite (full width, kept)"},
    {HIT_POS3D, "16:9 HUD pos3d"},
    {HIT_BINK_QUAD, "Pillarbox Bink quad"},
    {HIT_LOADING_SCREEN, "Pillarbox loading screen"},
    {HIT_NO_DOF, "No Depth of Field (DOF)"},
    {HIT_NO_POISSON_DOF, "No Depth of Field (poisson_dof)"},
    {HIT_NO_BLUR, "No Screen Blur"},
    {HIT_NO_RADIAL_BLUR, "No Radial Blur"},
    {HIT_NO_BLOOM, "No Bloom"},
    {HIT_BLOOM_PCT, "Bloom %"},
    {HIT_GRADING, "Neutral Colour Grading"},
    {HIT_NO_GRAIN, "No Film Grain"},
    {HIT_LOD_DIST, "Draw distance lod_dist1/2/3"},
    {HIT_SUSPEND_PARAM, "Draw distance SuspendDistance (param)"},
    {HIT_SUSPEND_DEFAULT, "Draw distance SuspendDistance (default)"},
    {HIT_SHADOW_DIST, "Shadow distance"},
    {HIT_NOLOD, "No LOD"},
    {HIT_HAZE_ATMOS, "Haze (atmosphere strength)"},
    {HIT_HAZE_FOG, "Haze (Fog screen effect)"},
    {HIT_CAMERA_INVERT, "Camera invert (look-around flags)"},
    {HIT_PIP_KEPT, "Hor+ PiP viewport kept stock"},
    {HIT_RENDER_BUCKET, "Full render bucket closed"},
};
// clang-format on

// Each row sits at the position its id names, and every id has its row.
template <typename Row, size_t N>
constexpr bool rows_in_order(const Row (&rows)[N]) {
    for (size_t i = 0; i < N; i++)
        if ((size_t)rows[i].id != i) return false;
    return true;
}
static_assert(std::size(qvplus_features) == FEATURE_COUNT && rows_in_order(qvplus_features), "feature rows");
static_assert(std::size(qvplus_hit_names) == HIT_COUNT && rows_in_order(qvplus_hit_names), "hit rows");
static_assert(std::size(qvplus_hooks) == HOOK_COUNT, "hook rows");
