/* game_build.h - the guest functions, call sites and data words of the one game
 * build the plug-ins are made for. Every plug-in, the simulated game and the tests
 * name these; no guest address of the game is written anywhere else.
 *
 *   GAME_FN_*    function entries (hooked or called)
 *   GAME_DESC_*  function descriptors (entry word, TOC word)
 *   GAME_SITE_*  call sites: return addresses a hook tells its callers apart by
 *   GAME_WORD_*  data words
 *
 * The game's TOC value is PS3MOD_GAME_TOC (ps3mod.h). */
#ifndef GAME_BUILD_H
#define GAME_BUILD_H

/* ---- QB machine -------------------------------------------------------------- */

#define QB_SYMBOL_TABLE_WORD 0x10134948u /* word holding the symbol hash table address, 0 before */
#define QB_STRUCT_HEADER 0x00000100u     /* first word of a QB structure (then its first member) */
#define QB_FN_INSERT 0x004456B4u         /* (entry, file key): insert in front of the key's chain */
#define QB_DESC_INSERT 0x00C44D18u
#define QB_DESC_LOAD_FILE 0x00C440B8u       /* (image, image, insert descriptor, file key, 0) */
#define QB_FN_UNLOAD_FILE 0x0041D5B8u       /* (image) */
#define QB_FN_SPAWN_NOW 0x00375790u         /* (params, calling script, 1) */
#define QB_FN_SCRIPT_CALL 0x0043DE70u       /* (instance, key, script record, params, object) */
#define QB_FN_SCRIPT_START 0x0043DC9Cu      /* (new instance, key, script record, params, object) */
#define QB_FN_STRUCT_ALLOC 0x000449C0u      /* (8, 1) -> object or 0 */
#define QB_FN_STRUCT_CONSTRUCT 0x00444B9Cu  /* (object) */
#define QB_FN_STRUCT_DESTROY 0x0044A39Cu    /* (structure) */
#define QB_FN_STRUCT_FREE 0x00044B30u       /* (object) */
#define QB_FN_STRUCT_ADD_INT 0x0044CB14u    /* (struct, name, int) */
#define QB_FN_STRUCT_ADD_NAME 0x0044C9B4u   /* (struct, name, key) */
#define QB_FN_STRUCT_ADD_FLOAT 0x0044CA64u  /* (struct, name; f1) */
#define QB_FN_STRUCT_ADD_STRING 0x0044CD3Cu /* (struct, name, guest text) */
#define QB_FN_STRUCT_ADD_STRUCT 0x0044C854u /* (struct, name, guest struct) */
#define QB_FN_LOCAL_SKATER 0x0038BEF4u      /* (word at QB_SKATER_ARG_WORD) -> skater object or 0 */
#define QB_SKATER_ARG_WORD 0x100E82C4u      /* the skater manager; 0 outside a level */
#define GAME_WORD_SKATER_CLASS 0x100608B8u  /* +0 of a skater object */
#define GAME_WORD_CORE_CLASS 0x1005F850u    /* +0 of a skater's core component */
#define GAME_KEY_SKATER_TYPE 0xBAF9B341u    /* +28 of a skater object (a QB key) */

/* ---- frame ----------------------------------------------------------------------- */

#define GAME_FN_GAME_FRAME 0x005C1930u    /* each frame, from the main loop */
#define GAME_FN_FRAME_UPDATE 0x005C1E18u  /* each frame, after the game frame */
#define GAME_FN_FRAME_UPDATE2 0x00613A5Cu /* each frame, last */

/* ---- script-mod host ---------------------------------------------------------- */

#define GAME_FN_CFUNC_TRAMPOLINE 0x0042CEBCu /* CFunction entry the plug-in's trampoline hooks */
#define GAME_WORD_GAME_DELTA 0x1005D58Cu     /* f32 game frame delta in seconds */

/* ---- script-mod host: gameplay events --------------------------------------------- */

#define GAME_FN_EVENT_LAUNCH 0x003C41DCu  /* event funnel: (manager, type, target, source, data, broadcast) */
#define GAME_FN_TRICK_DISPLAY 0x007DA0CCu /* (trick display component) */
#define GAME_FN_COMBO_LANDED 0x007D6474u  /* (score panel component): the combo's score is banked */
#define GAME_FN_COMBO_BAILED 0x007D743Cu  /* (score panel component): the combo's pot is lost */
#define GAME_FN_GAP 0x00799A7Cu           /* (component, gap parameter structure) */
#define GAME_FN_PAUSE 0x00817884u         /* pause / unpause */

/* Guest layouts the game events read (byte offsets). */
#define GAME_COMP_OWNER 12u           /* trick / score panel component: owner object */
#define GAME_COMP_SCORE 28u           /* panel component: score object */
#define GAME_TRICK_NAME 5042u         /* trick display: 16-bit units, 0-terminated */
#define GAME_TRICK_POINTS 5144u       /* trick display: u32 points */
#define GAME_OBJ_LOCAL 224u           /* owner object: u8 non-zero for the local player */
#define GAME_SCORE_TOTAL 12u          /* score object: u32 total */
#define GAME_SCORE_POT 20u            /*   u32 combo base points */
#define GAME_SCORE_LAST 32u           /*   u32 last score */
#define GAME_SCORE_MULT 96u           /*   f32 multiplier */
#define GAME_SCORE_SPECIAL 112u       /*   f32 special meter */
#define GAME_SKATER_ID 40u            /* skater object: u32 id key */
#define GAME_SKATER_POS 112u          /*   3 f32 position */
#define GAME_SKATER_VEL 208u          /*   3 f32 velocity */
#define GAME_SKATER_SCORE_HOLDER 708u /*   holder; its word at 24 is the score object */
#define GAME_HOLDER_SCORE 24u
#define GAME_OBJ_COMPONENTS 96u /* object: sorted (key, component) pairs, count at +100 */
#define GAME_OBJ_COMPONENT_COUNT 100u
#define GAME_OBJ_COMPONENT_LIST 304u         /*   list used when the table is 0: key +4, next +16 */
#define GAME_KEY_STATE_COMPONENT 0x43686585u /* state: +24 code, +28 walking, +264 u8 doing trick */
#define GAME_KEY_TRICK_COMPONENT 0x270F56E1u
#define GAME_STATE_CODE 24u
#define GAME_STATE_WALKING 28u
#define GAME_STATE_DOING_TRICK 264u

/* ---- enhancement plug-in: frame rate --------------------------------------------- */

#define GAME_SITE_ENGINE_INIT 0x0069A718u    /* engine init's add-int of render_lock_framerate */
#define GAME_FN_RENDER_LOCK_READ 0x00443A78u /* per-frame render lock read */
#define GAME_SITE_MENUS 0x005683F4u          /*   its call in the menus' frame */
#define GAME_FN_GAME_LOCK_READ 0x004492C0u   /* game_lock_framerate read */
#define GAME_SITE_CUTSCENES 0x005C1964u      /*   its call in the cutscene frame */
#define GAME_WORD_FRAME_TIME 0x103A2408u     /* f32 unscaled frame time */
#define GAME_WORD_LERP_STEP_A 0x1002A4C4u    /* f32 fixed 1/60 lerp steps */
#define GAME_WORD_LERP_STEP_B 0x00C7B634u
#define GAME_WORD_DISPLAY_RATE 0x1005D5E8u /* u32 display-rate constant */

/* ---- enhancement plug-in: Hor+ and the 16:9 HUD ---------------------------------- */

#define GAME_FN_VIEWPORT_ASPECT 0x00500E14u /* f1 = the viewport's aspect */
#define GAME_FN_TANGENT 0x00A03C60u         /* tan(hfov/2) in the projection builders */
#define GAME_SITE_TAN_A 0x005EA9E4u         /*   aspect in f27 */
#define GAME_SITE_TAN_B 0x005EB908u         /*   aspect in f30 */
#define GAME_SITE_TAN_C 0x005EE294u         /*   aspect in f29 */
#define GAME_SITE_TAN_D 0x0048700Cu         /*   viewport in r29 */
#define GAME_FN_DRAW_UP 0x005CA1B0u         /* DrawPrimitiveUP */
#define GAME_SITE_HUD_TEXT 0x005AADD8u      /*   HUD text batches */
#define GAME_SITE_SPRITE_A 0x0060E8F0u      /*   HUD sprite batches */
#define GAME_SITE_SPRITE_B 0x005F6408u
#define GAME_FN_POS3D 0x00500E2Cu /* 3D-anchored marker: r5 = where x goes; f1 = x */
#define GAME_SITE_POS3D 0x005170CCu
#define GAME_WORD_SCREEN_W 0x1038F7F4u /* s32 HUD screen width */

/* ---- enhancement plug-in: pillarbox ----------------------------------------------- */

#define GAME_FN_BINK_QUAD 0x0038C300u      /* movie quad drawer */
#define GAME_FN_LOADING_DRAW 0x0056A0F4u   /* loading-screen draw */
#define GAME_FN_DRAW_ARRAY 0x005CA61Cu     /* DrawPrimitive (array) */
#define GAME_SITE_MESH 0x00573C30u         /*   the loading screen's mesh draws */
#define GAME_FN_WHEEL_SPIN 0x00567810u     /* rotates a wheel's vertices */
#define GAME_SITE_WHEEL 0x0056A240u        /*   its call in the loading-screen draw */
#define GAME_WORD_SCREEN_W2 0x10391CD4u    /* s32 screen width of the loading screen and movies */
#define GAME_WORD_SQUEEZE_STOP 0x1029CD90u /* u32: 1 stops the mesh squeeze */
#define GAME_WORD_WHEEL_LIST 0x1029CD7Cu   /* u32 head of the wheel mesh list */

/* ---- enhancement plug-in: post effects and distances ------------------------------ */

#define GAME_FN_DOF_ACTIVE 0x004DB8F8u /* IsActive of each screen effect */
#define GAME_FN_POISSON_DOF_ACTIVE 0x004DBA00u
#define GAME_FN_BLUR_ACTIVE 0x004DBAB8u
#define GAME_FN_BLOOM_ACTIVE 0x004DB844u
#define GAME_FN_NOISE_ACTIVE 0x004DB9A8u
#define GAME_FN_BLUR_CLONE 0x00589FACu /* screen effect clones */
#define GAME_FN_BLOOM_CLONE 0x0058A088u
#define GAME_FN_BRIGHT_SAT_CLONE 0x00589ECCu
#define GAME_FN_FOG_CLONE 0x00589D88u
#define GAME_FN_PARAM_LOOKUP 0x00442E6Cu /* (structure, key, out): float parameter lookup */
#define GAME_SITE_LOD_DIST 0x0068F5B0u   /*   lod_dist1/2/3 */
#define GAME_SITE_SUSPEND_A 0x0068F46Cu  /*   SuspendDistance */
#define GAME_SITE_SUSPEND_B 0x0068F608u
#define GAME_SITE_SHADOW 0x0030557Cu        /*   shadow lod values */
#define GAME_SITE_ATMOS 0x00348E30u         /*   atmosphere strength */
#define GAME_SITE_BOOT_WAIT 0x00367A3Cu     /*   the waiting script command */
#define GAME_FN_SUSPEND_DEFAULT 0x00446148u /* default SuspendDistance in f1 */
#define GAME_SITE_SUSPEND_DEF_A 0x0068F648u
#define GAME_SITE_SUSPEND_DEF_B 0x006907F8u
#define GAME_FN_FLAG_LOOKUP 0x0044909Cu /* flag parameter lookup */
#define GAME_SITE_NOLOD 0x0068F4A8u     /*   the nolod flag */

/* ---- enhancement plug-in: guards ---------------------------------------------------- */

#define GAME_FN_RENDER_WALK 0x005C3AD0u    /* render list walk */
#define GAME_DESC_SPLAT_UPDATE 0x00C492E0u /* splat manager update */
#define GAME_WORD_PAUSED 0x10141605u       /* u8 game paused */

/* ---- enhancement plug-in: controls, boot, first launch, character editor ----------- */

#define GAME_FN_CAMERA_SETUP 0x006E7A40u /* skater camera component set-up */
#define GAME_FN_SET_INVERT_X 0x006E94D4u /* look-around set invert X (CONTROL SETUP) */
#define GAME_FN_SET_INVERT_Y 0x006EBBF8u /* look-around set invert Y (CONTROL SETUP) */
#define GAME_OFF_CAMERA_INVERT_X 0x41u   /* u8 in the camera component: look-around invert X */
#define GAME_OFF_CAMERA_INVERT_Y 0x42u   /* u8 in the camera component: look-around invert Y */
#define GAME_FN_MOVIE_START 0x00346554u  /* r3 = its parameter structure */
#define GAME_FN_MOVIE_QUERY 0x0034657Cu  /* is a movie playing */
#define GAME_FN_MOVIE_STOP 0x00348B10u   /* (r3, r4 of the movie query): stops the playing movie */
#define GAME_FN_PARAM_STRING 0x00443000u /* (structure, key, out, 0): string parameter lookup; key 0 = first unnamed */
#define GAME_FN_CACHE_COMPLETE 0x00623F90u       /* (): r3 non-zero when the file cache is complete */
#define GAME_KEY_MOVIE_NAME 0xE2A10D90u          /* "movie": the movie start's movie name */
#define GAME_FN_BOOT_SPLASH 0x0090D860u          /* CFunction that shows a loading screen */
#define GAME_FN_CACHE_QUEUE 0x0035E210u          /* CFunction that queues a file for caching */
#define GAME_FN_CACHE_FINISHED 0x0035C988u       /* CFunction: is the file cache finished */
#define GAME_FN_REFRESH_SKATER_MODEL 0x0092C970u /* CFunction RefreshSkaterModel */
#define GAME_FN_REFRESH_SKATER_BOARD 0x0092C5B0u /* CFunction RefreshSkaterBoard */
#define GAME_FN_PART_COLOUR 0x004D2064u          /* set a part's colour */
#define GAME_FN_PART_TINT 0x004D1E24u            /* tint one material of a part */
#define GAME_FN_PRINT_STRUCT 0x0035CA40u         /* CFunction PrintStruct (a retail no-op) */
#define GAME_DESC_PART_TINT 0x00C484E0u          /* descriptor of GAME_FN_PART_TINT: (model, part, material; f1..f3) */
#define GAME_SITE_SKIN_TONE 0x004A434Cu          /* GAME_FN_PART_COLOUR called for the skin tone */
#define GAME_FILE_KEY_CAS 0xA11C8D25u            /* file key of the character editor's script file */

/* ---- live link ------------------------------------------------------------------------ */

#define GAME_FN_RENDER_FRAME 0x00568294u /* render frame */
#define GAME_FN_CAMERA_COPY 0x002885ACu  /* copies the camera into the view */
#define GAME_FN_DEBUG_LINE 0x004682D8u   /* debug line drawers */
#define GAME_FN_DEBUG_LINE2 0x004682E4u
#define GAME_FN_DEBUG_STAR 0x004682F4u
#define GAME_DESC_SKATER_RESET 0x00C5A7D8u
#define GAME_DESC_SKATER_MOVED 0x00C41788u
#define GAME_DESC_FIND_OBJECT 0x00C41868u
#define GAME_DESC_COMPONENT 0x00C41528u
#define GAME_DESC_CAMERA_SET 0x00C41658u
#define GAME_DESC_PAUSE 0x00C57990u
#define GAME_WORD_CAMERA_OWNER 0x1014303Cu
#define GAME_WORD_PAUSE_OWNER 0x103CA1A4u
#define GAME_WORD_OBJECT_MANAGER 0x10114DF4u
#define GAME_WORD_RAILS_OBJECT 0x103CA610u
#define GAME_WORD_COLLISION_FLAG 0x100DF728u

/* ---- texture files the game's loader reads: DDS header words ------------------------ */

#define GAME_DDS_FLAGS 0x00081007u      /* caps, height, width, pixel format, linear size */
#define GAME_DDS_FLAGS_MIPS 0x000A1007u /* the same and a mip count */
#define GAME_DDS_CAPS 0x00001000u       /* texture */
#define GAME_DDS_CAPS_MIPS 0x00401008u  /* texture, complex, mip map */

/* ---- the port ------------------------------------------------------------------------ */

#define GAME_WINDOW_CLASS "ps3kiln_null" /* class of the game's top-level window */

#endif
