// tables.cpp - the feature table, the hook table and the hit-counter names.
// One row per entry; stage_hooks() and the reports walk them.
#include "qvplus.h"

#include <iterator>

// ---- enable predicates (configuration is final when these are asked) ----

static bool f_fps() { return qv.cfg.fps_mode != FPS_STOCK; }
static bool f_menus() { return qv.cfg.menus60 != 0; }
static bool f_cutscenes() { return qv.cfg.cutscenes60 != 0; }
static bool f_hor() { return qv.cfg.hor_plus != HOR_OFF; }
static bool f_hud() { return hud169_on(); }
// Pillarboxing needs the 16:9 HUD as well as its own setting, so with hud169_on() false the four
// FEAT_PILLARBOX hook rows stay off even when cfg.pillarbox is set.
static bool f_pillar() { return hud169_on() && qv.cfg.pillarbox; }
static bool f_no_dof() { return !qv.cfg.dof; }
static bool f_no_blur() { return qv.cfg.screen_blur == BLUR_OFF; }
// Tests the same setting as f_no_blur against a different value, so at most one of the two blur
// features is on. One replaces the IsActive answer and the other edits the effect's clone, which
// would have nothing to show if the effect were already inactive.
static bool f_tints() { return qv.cfg.screen_blur == BLUR_TINTS; }
static bool f_no_bloom() { return qv.cfg.bloom == 0; }
// Zero belongs to f_no_bloom, which keeps the two bloom features exclusive. A negative value, one
// above BLOOM_MAX or the stock value turns on neither, and the game's bloom stays as it is. A
// setting of 1 is the lowest that scales instead of switching off.
static bool f_bloom_pct() { return qv.cfg.bloom >= 1 && qv.cfg.bloom <= BLOOM_MAX && qv.cfg.bloom != BLOOM_STOCK; }
static bool f_grading() { return qv.cfg.neutral_grading != 0; }
static bool f_no_grain() { return !qv.cfg.film_grain; }
// The exact comparison is sound because 1.0 has an exact floating-point form. Every other value
// turns the hooks on, including one below 1.0, which shortens the distance.
static bool f_draw() { return qv.cfg.draw_distance != 1.0; }
static bool f_shadow() { return qv.cfg.shadow_distance != 1.0; }
static bool f_nolod() { return qv.cfg.nolod != 0; }
static bool f_haze() { return qv.cfg.haze != HAZE_STOCK; }
// Reads a result of set-up and no cfg field, so the answer is false if this is asked before
// controls_ok has been set. The invert settings themselves play no part in it.
static bool f_camera() { return qv.controls_ok; }  // always, once set up
static bool f_preview() { return qv.cfg.cas_preview_on_focus != 0; }
static bool f_intro() { return qv.intro_ok; }
static bool f_cas_plus() { return qv.cfg.cas_plus != 0; }
// Two independent reasons turn this on. With only the statistics wanted, the render walk is still
// hooked, so h_render_guard can run while cfg.render_list_guard is zero and must not take its own
// call as proof that the guard was asked for.
static bool f_render_guard() { return qv.cfg.render_list_guard || render_stats_on(); }
static bool f_splat() { return qv.cfg.splat_fade != 0; }
// Includes the condition of f_intro, so the cache hooks are never on without the intro hooks. Keep
// the two in step: a change to what f_intro requires belongs here too.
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
    {FEAT_CAS_PLUS, "Character editor extensions", f_cas_plus},
    {FEAT_RENDER_GUARD, "Render list guard", f_render_guard},
    {FEAT_SPLAT_FADE, "Blood splats fade (TextureSplat lifetime)", f_splat},
    {FEAT_FIRST_LAUNCH, "First launch screen (data cache progress)", f_first_launch},
    {FEAT_HUD_GUARD, "HUD guard (show a HUD left hidden)", f_hud_guard},
};

// Short forms for the kind column of the hook rows. They stay defined to the end of the file, so a
// template parameter or variable called W or R further down would be replaced by the preprocessor.
#define W PS3MOD_HOOK_WRAP
#define R PS3MOD_HOOK_REPLACE

// Columns: feature, name, hooked function, kind, call sites, handler, value, effect. A feature may
// own several rows, and a function may appear in several: GAME_FN_FRAME_UPDATE2 serves the lerp
// steps, the splat fade and the HUD check, and QB_FN_INSERT serves both character editor features.
// Ids therefore repeat, and rows_in_order() does not apply here. The value column tells apart rows
// that share a handler: counts(...) names the counter for h_replace_inactive, while selects(0) and
// selects(1) separate X from Y in h_control_setup and the model from the board in
// h_preview_refresh.
constexpr qvplus_hook qvplus_hooks[] = {
    {FEAT_FPS, "60 FPS / Unlocked FPS",
     QB_FN_STRUCT_ADD_INT, W, {GAME_SITE_ENGINE_INIT}, h_engine_lock, NO_VALUE,
     "engine init: render_lock_framerate set to the render lock"},
    {FEAT_FPS, "60 FPS / Unlocked FPS (frame-rate independent lerps)",
     GAME_FN_FRAME_UPDATE2, W, {}, h_lerp_steps, NO_VALUE,
     "per frame: the two 1/60 lerp step constants follow the clamped frame time"},
    {FEAT_MENUS60, "60 FPS Menus",
     GAME_FN_RENDER_LOCK_READ, W, {GAME_SITE_MENUS}, h_menus60, NO_VALUE, "menus: a render lock of 2 read per frame becomes the menus lock"},
    {FEAT_CUTSCENES60, "60 FPS Cutscenes (experimental)",
     GAME_FN_GAME_LOCK_READ, W, {GAME_SITE_CUTSCENES}, h_cutscenes60, NO_VALUE, "cutscenes: a game lock of 2 becomes 0"},
    {FEAT_HOR_PLUS, "Ultrawide 21:9 (2560x1080) / 21:9 (3440x1440) / Super Ultrawide 32:9 / Triple Monitor 48:9", GAME_FN_VIEWPORT_ASPECT, W, {}, h_viewport, NO_VALUE,
     "viewport aspect f1 times k (picture-in-picture viewports kept stock)"},
    {FEAT_HOR_PLUS, "Ultrawide (all variants)",
     GAME_FN_TANGENT, W, {GAME_SITE_TAN_A, GAME_SITE_TAN_B, GAME_SITE_TAN_C, GAME_SITE_TAN_D}, h_tangent, NO_VALUE,
     "projection builders: tan(hfov/2) times k"},
    {FEAT_HUD169, "16:9 HUD for <aspect> (HUD_TEXT)", GAME_FN_DRAW_UP, W, {GAME_SITE_HUD_TEXT},
     h_hud_text, NO_VALUE, "HUD text batches squeezed toward the centre by k"},
    {FEAT_HUD169, "16:9 HUD for <aspect> (HUD_SPRITE)", GAME_FN_DRAW_UP, W,
     {GAME_SITE_SPRITE_A, GAME_SITE_SPRITE_B}, h_hud_sprite, NO_VALUE, "HUD sprite batches squeezed unless they span the full width"},
    {FEAT_HUD169, "16:9 HUD for <aspect> (POS3D)", GAME_FN_POS3D, W, {GAME_SITE_POS3D},
     h_pos3d, NO_VALUE, "3D-anchored marker x spread by k around 320"},
    {FEAT_PILLARBOX, "(native) Pillarbox Bink movies", GAME_FN_BINK_QUAD, W, {}, h_bink_quad, NO_VALUE,
     "movie quad narrowed to 16:9 in the middle"},
    {FEAT_PILLARBOX, "(native) Pillarbox the loading screen", GAME_FN_LOADING_DRAW, W, {},
     h_loading_depth, NO_VALUE, "marks the loading-screen draw for the squeeze hooks"},
    {FEAT_PILLARBOX, "(native) Pillarbox the loading screen (meshes)", GAME_FN_DRAW_ARRAY, W,
     {GAME_SITE_MESH}, h_loading_mesh, NO_VALUE, "loading-screen meshes squeezed, game x remembered per vertex"},
    {FEAT_PILLARBOX, "(native) Pillarbox the loading screen (wheel spin)", GAME_FN_WHEEL_SPIN,
     W, {GAME_SITE_WHEEL}, h_wheel_spin, NO_VALUE, "wheel meshes get the game's x back before the spin"},
    {FEAT_NO_DOF, "No Depth of Field", GAME_FN_DOF_ACTIVE, R, {}, h_replace_inactive, counts(HIT_NO_DOF),
     "DOF IsActive answers 0"},
    {FEAT_NO_DOF, "No Depth of Field", GAME_FN_POISSON_DOF_ACTIVE, R, {}, h_replace_inactive, counts(HIT_NO_POISSON_DOF),
     "poisson_dof IsActive answers 0"},
    {FEAT_NO_BLUR, "No Screen Blur", GAME_FN_BLUR_ACTIVE, R, {}, h_replace_inactive, counts(HIT_NO_BLUR),
     "Blur IsActive answers 0"},
    {FEAT_NO_RADIAL_BLUR, "No Radial Blur (keep tints)", GAME_FN_BLUR_CLONE, W, {}, h_radial_blur, NO_VALUE,
     "Blur clone: radial and zoom scales zeroed, tints kept"},
    {FEAT_NO_BLOOM, "No Bloom", GAME_FN_BLOOM_ACTIVE, R, {}, h_replace_inactive, counts(HIT_NO_BLOOM),
     "bloom IsActive answers 0"},
    {FEAT_BLOOM_PCT, "Bloom 50% / Bloom 25%", GAME_FN_BLOOM_CLONE, W, {}, h_bloom_pct, NO_VALUE, "bloom clone: the three strength values times bloom/100"},
    {FEAT_GRADING, "Neutral Colour Grading", GAME_FN_BRIGHT_SAT_CLONE, W, {}, h_grading, NO_VALUE,
     "Bright_Sat clone: saturation and contrast 1.0"},
    {FEAT_NO_GRAIN, "No Film Grain", GAME_FN_NOISE_ACTIVE, R, {}, h_replace_inactive, counts(HIT_NO_GRAIN),
     "Noise IsActive answers 0"},
    {FEAT_DRAW_DISTANCE, "Ped/Object Draw Distance x2 / x4 (lod_dist)", GAME_FN_PARAM_LOOKUP, W,
     {GAME_SITE_LOD_DIST}, h_lod_dist, NO_VALUE, "suspend component: the three lod_dist values times draw_distance"},
    {FEAT_DRAW_DISTANCE, "Ped/Object Draw Distance x2 / x4 (SuspendDistance, param)",
     GAME_FN_PARAM_LOOKUP, W, {GAME_SITE_SUSPEND_A, GAME_SITE_SUSPEND_B}, h_suspend_param, NO_VALUE, "found SuspendDistance times draw_distance"},
    {FEAT_DRAW_DISTANCE, "Ped/Object Draw Distance x2 / x4 (SuspendDistance, default)",
     GAME_FN_SUSPEND_DEFAULT, W, {GAME_SITE_SUSPEND_DEF_A, GAME_SITE_SUSPEND_DEF_B}, h_suspend_default, NO_VALUE, "default SuspendDistance f1 times draw_distance"},
    {FEAT_SPLAT_FADE, "Blood splats fade (native)", GAME_FN_FRAME_UPDATE2, W, {},
     h_splat_fade, NO_VALUE, "per frame: the splat manager update runs"},
    {FEAT_HUD_GUARD, "HUD guard (native)", QB_FN_SCRIPT_CALL, W, {}, h_hud_script, NO_VALUE,
     "script call: HUD hide/show and ui state followed"},
    {FEAT_HUD_GUARD, "HUD guard (native)", QB_FN_SCRIPT_START, W, {}, h_hud_script, NO_VALUE,
     "script start: HUD hide/show and ui state followed"},
    {FEAT_HUD_GUARD, "HUD guard (native)", GAME_FN_FRAME_UPDATE2, W, {}, h_hud_check, NO_VALUE,
     "per frame: a HUD hidden with no hiding context is shown again"},
    {FEAT_RENDER_GUARD, "Render list guard (native)", GAME_FN_RENDER_WALK, W, {}, h_render_guard, NO_VALUE, "full render buckets closed at their last slot during the walk"},
    {FEAT_SHADOW_DISTANCE, "Shadow Distance x2 (experimental)", GAME_FN_PARAM_LOOKUP, W,
     {GAME_SITE_SHADOW}, h_shadow_dist, NO_VALUE, "shadow component: the two lod values times shadow_distance"},
    {FEAT_NOLOD, "No LOD (debug nolod)", GAME_FN_FLAG_LOOKUP, W, {GAME_SITE_NOLOD}, h_nolod, NO_VALUE,
     "suspend component: the nolod flag reads as set"},
    {FEAT_HAZE, "(native) Haze: atmosphere strength", GAME_FN_PARAM_LOOKUP, W,
     {GAME_SITE_ATMOS}, h_haze_atmos, NO_VALUE, "atmosphere strength times haze/100"},
    {FEAT_HAZE, "(native) Haze: Fog screen effect", GAME_FN_FOG_CLONE, W, {},
     h_haze_fog, NO_VALUE, "Fog clone: strength times haze/100"},
    {FEAT_CAMERA_INVERT, "camera_invert_x / camera_invert_y (native only)", GAME_FN_CAMERA_SETUP,
     W, {}, h_camera_setup, NO_VALUE, "camera set-up: look-around invert flags from the configuration"},
    {FEAT_CAMERA_INVERT, "camera_invert_x (native only)", GAME_FN_SET_INVERT_X, W, {}, h_control_setup, selects(0),
     "CONTROL SETUP: invert X written to the user settings"},
    {FEAT_CAMERA_INVERT, "camera_invert_y (native only)", GAME_FN_SET_INVERT_Y, W, {}, h_control_setup, selects(1),
     "CONTROL SETUP: invert Y written to the user settings"},
    {FEAT_INTRO, "intro movies (native only)", GAME_FN_MOVIE_START, W, {},
     h_movie_start, NO_VALUE, "movie start: logos left out, intro replaced or followed"},
    {FEAT_INTRO, "intro movies (native only)", GAME_FN_MOVIE_QUERY, W, {}, h_movie_query, NO_VALUE, "movie query: a new press (or a complete cache) cuts the movie"},
    {FEAT_INTRO, "intro movies (native only)", GAME_FN_BOOT_SPLASH, W, {}, h_boot_splash, NO_VALUE,
     "loadscrn splash: arms the 1 s wait"},
    {FEAT_INTRO, "intro movies (native only)", GAME_FN_PARAM_LOOKUP, W,
     {GAME_SITE_BOOT_WAIT}, h_boot_wait, NO_VALUE, "armed wait: 1.0 s splash, 0.0 s PRESS START"},
    {FEAT_FIRST_LAUNCH, "first_launch_screen (native only)", GAME_FN_CACHE_QUEUE, W, {},
     h_cache_queue, NO_VALUE, "file queued for caching: key and disc size counted"},
    {FEAT_FIRST_LAUNCH, "first_launch_screen (native only)", GAME_FN_CACHE_FINISHED, W, {},
     h_cache_finished, NO_VALUE, "cache finished: the first-launch run completes"},
    {FEAT_CAS_PREVIEW, "cas_preview_on_focus (native only)", QB_FN_INSERT, W, {}, h_preview_insert, NO_VALUE,
     "QB insert: our scripts defined, four character editor scripts wrapped"},
    {FEAT_CAS_PREVIEW, "cas_preview_on_focus: rebuild timing (diagnostics)", GAME_FN_REFRESH_SKATER_MODEL, W, {}, h_preview_refresh, selects(0),
     "rebuild timing"},
    {FEAT_CAS_PREVIEW, "cas_preview_on_focus: rebuild timing (diagnostics)", GAME_FN_REFRESH_SKATER_BOARD, W, {}, h_preview_refresh, selects(1),
     "rebuild timing"},
    {FEAT_CAS_PLUS, "cas_plus (native only)", QB_FN_INSERT, W, {}, h_cas_insert, NO_VALUE,
     "QB insert: our file registered first, then game symbols wrapped, replaced, extended"},
    {FEAT_CAS_PLUS, "cas_plus (native only)", QB_FN_UNLOAD_FILE, W, {}, h_cas_unload, NO_VALUE,
     "QB file unload: the words changed inside it put back"},
    {FEAT_CAS_PLUS, "cas_plus (native only)", GAME_FN_PART_COLOUR, W, {}, h_cas_part_colour, NO_VALUE,
     "part colour: heads painted only with the skin tone"},
    {FEAT_CAS_PLUS, "cas_plus (native only)", GAME_FN_PART_TINT, W, {}, h_cas_part_tint, NO_VALUE,
     "material tint: head tints outside the skin-tone pass dropped"},
    {FEAT_CAS_PLUS, "cas_plus (native only)", GAME_FN_PRINT_STRUCT, W, {}, h_cas_print_struct, NO_VALUE,
     "PrintStruct: saved looks and eye colours"},
};

// Position equals id, which the assertion below enforces, so an id can index this table directly.
// Five of these ids are also given to counts() in the hook table, one for each IsActive
// replacement; the rest appear in no hook row. A new id needs its row at the matching position,
// not just at the end.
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
    // N is deduced from the array itself, so the loop cannot disagree with the table's length.
    // Swapping the rows with ids 3 and 4 makes position 3 hold id 4, and the answer is false at
    // that point. The cast gives both sides one unsigned type; a negative id would become a huge
    // number and fail as well.
    for (size_t i = 0; i < N; i++)
        if ((size_t)rows[i].id != i) return false;
    // Getting here also rules out duplicates, since each row's id equals its own position. It does
    // not prove that the table is complete: rows left off the end go unnoticed, which is why the
    // callers compare the size too.
    return true;
}
// Both halves are needed. A row missing from the middle shifts the later ones and breaks the
// order, while a row missing from the end leaves the order right and only the count wrong.
// Together they prove that every id from 0 to FEATURE_COUNT - 1 can be used as an index.
static_assert(std::size(qvplus_features) == FEATURE_COUNT && rows_in_order(qvplus_features), "feature rows");
// For example, dropping the HIT_RENDER_BUCKET row would leave every remaining row in its place but
// the table one short of HIT_COUNT, and the build would stop here.
static_assert(std::size(qvplus_hit_names) == HIT_COUNT && rows_in_order(qvplus_hit_names), "hit rows");
// Kept as a signed int because first_unsound_hook() counts with an int and needs -1 as an answer
// outside the range of positions.
constexpr int qvplus_hook_count = (int)std::size(qvplus_hooks);

// A row counts a hit or selects, never both; the IsActive replacement always counts one. The
// position of the first row that does not, or -1.
constexpr int first_unsound_hook() {
    // Runs in the compiler, which is possible because qvplus_hooks is constexpr and comparing
    // handler addresses for equality is allowed in a constant expression. It stops at the first
    // bad row, so with two bad rows the second is named only after the first has been corrected.
    for (int i = 0; i < qvplus_hook_count; i++) {
        const hook_value& v = qvplus_hooks[i].value;
        // Select 0 is a real choice and -1 means none, hence the tests >= 0 and < -1. HIT_NONE has
        // to stay above every real hit id, because a hit greater than it is rejected as out of
        // range. A row with neither a hit nor a select passes, as the many NO_VALUE rows do.
        if ((v.hit != HIT_NONE && v.select >= 0) || v.hit > HIT_NONE || v.select < -1) return i;
        // The handler is shared by five rows that differ in the function replaced and the counter
        // given. Without a counter of its own, a row's replaced calls could not be told from the
        // others in the reports.
        if (qvplus_hooks[i].handler == h_replace_inactive && v.hit == HIT_NONE) return i;
    }
    // No position is negative, so -1 cannot be mistaken for a row; hook_row_check relies on
    // exactly that.
    return -1;
}
// A failure names the row: "hook_row_check<N>" is the row at position N (from 0).
template <int row>
struct hook_row_check {
    // The condition depends on the template parameter, so it is judged only when the struct is
    // instantiated. For -1 it holds; for a bad row at position 12 it becomes 12 < 0, and the
    // compiler's message carries hook_row_check<12>.
    static_assert(row < 0, "a hook row both counts a hit and selects, or an IsActive replacement counts none");
};
// The explicit instantiation is what makes the check happen, because defining the template alone
// would never evaluate the assertion for a real row. Using the result as a template argument also
// forces first_unsound_hook() to be computed at compile time, so the check costs nothing at run
// time.
template struct hook_row_check<first_unsound_hook()>;
