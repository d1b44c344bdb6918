// qvplus.h - internal surface of the enhancement plug-in: process state,
// configuration block, feature and hook tables, and the entry points each
// feature file offers to the frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "glyph_search.h"
#include "game_build.h"
#include "platform/platform.h"
#include "ps3mod.h"

// ---- configuration (config.cpp) --------------------------------------------

enum { FPS_STOCK = 0, FPS_60 = 1, FPS_HZ = 2, FPS_MONITOR = 3, FPS_UNLOCKED = 4 };
enum { FPS_METHOD_FLIP = 0, FPS_METHOD_VBLANK = 1 };
enum { HOR_OFF = 0, HOR_AUTO = 1, HOR_FIXED = 2 };
enum { BLUR_ON = 0, BLUR_OFF = 1, BLUR_TINTS = 2 };
enum { SHADOW_HW = 0, SHADOW_PCF = 1, SHADOW_PCSS = 2 };
enum { PRESET_UNSET = -1, PRESET_VANILLA = 0, PRESET_HIGH = 1, PRESET_ULTRA = 2 };
enum { AA_UNSET = -1, AA_OFF = 0, AA_FXAA = 1, AA_FXAA_ALL = 2 };
enum { PROMPTS_AUTO = 0, PROMPTS_PS3 = 1, PROMPTS_XBOX = 2, PROMPTS_KEYBOARD = 3 };
enum { BLOOM_STOCK = 100, BLOOM_MAX = 200, HAZE_STOCK = 100, HAZE_MAX = 200 };  // percent

struct qvplus_config {
    int fps_mode;       // FPS_*
    double fps_hz;      // FPS_HZ: the rate
    int fps_method;     // FPS_METHOD_*
    int vsync;          // -1 port default, 0 off, 1 on
    int frame_latency;  // 0 port default, else 1..3
    int menus60;        // after the cross-check: off while the frame rate is stock
    int cutscenes60;    // after the cross-check: off without menus60
    int hor_plus;       // HOR_*
    double hor_ratio;   // HOR_FIXED: the aspect ratio
    int hud169;
    int pillarbox;
    int hor_plus_pip;  // picture-in-picture viewports widened too
    int bloom;         // percent, 100 = stock
    int neutral_grading;
    int dof;
    int screen_blur;  // BLUR_*
    int film_grain;
    double draw_distance;    // factor 1..8
    int haze;                // percent 0..200
    double shadow_distance;  // factor 1..4
    int nolod;               // the game's debug nolod flag read as set
    int shadow_resolution;   // 1, 2, 4
    int shadow_filter;       // SHADOW_*
    int graphics_preset;     // PRESET_*
    char render_scale[24];   // "" = not set
    int aa;                  // AA_*
    int aniso;               // -1 = not set
    int kick;                // -1 = not set
    char supersample[8];     // "" = not set
    int sharpen;             // -1 = not set
    int button_prompts;      // PROMPTS_*
    int camera_invert_x;
    int camera_invert_y;
    int center_button_glyphs;
    int straight_to_menu;
    int first_launch_screen;
    int cas_preview_on_focus;
    int cas_preview_delay_ms;  // 0..1000
    int cas_plus;
    int render_list_guard;
    int splat_fade;
    int hud_guard;
    int cas_items_stock;  // 0 = all, 1 = stock
    int cas_color_all;    // every item of the part lists made colourable
    int verbose;
    int count_calls;          // call counters and census (turns verbose on)
    char user_data_dir[260];  // "" = none
};

void config_read();                              // zero qv.cfg, load user settings, read every key, cross-check
void config_log_summary();                       // the seven summary notes
void config_pass_renderer();                     // PS3_GFX_* environment variables
const char* fps_text(char* buf, unsigned size);  // "60", "144 via vblank", ...
bool hud169_on();                                // hud169, and Hor+ on (which it needs)
// The ini keys the plug-in reads, user_data_dir first (NULL past the last).
int config_key_count();
const char* config_key_name(int i);

// ---- user settings and the layered getters (user_settings.cpp) ---------------------------

// Layered getters: user settings first, then the host (whose env override wins over both).
std::string config_text(const char* key, const char* def);
int64_t config_integer(const char* key, int64_t def);
double config_real(const char* key, double def);
int config_flag(const char* key, int def);

void user_settings_load();                                   // the file of the user data folder
const char* user_setting_find(const char* key);              // NULL: no answer
int user_setting_write(const char* key, const char* value);  // 1 written, 0 not
int user_settings_count();

// Text helpers shared by the option readers.
bool parse_decimal(const char* s, double* out, const char** end);
// Equal without regard to ASCII case.
constexpr bool str_ieq(const char* a, const char* b) {
    for (;; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b - 'A' + 'a') : *b;
        if (x != y) return false;
        if (!x) return true;
    }
}
bool is_blank(char c);  // space or tab
bool is_space(char c);  // white space
const char* skip_blanks(const char* s);
void copy_cut(char* dst, size_t size, const char* src, size_t len);  // at most size - 1 characters

// ---- frame (plugin.cpp) ------------------------------------------------------

int32_t qvplus_query(ps3mod_info* info);                    // ps3mod_query
int32_t qvplus_init(ps3mod_host* host, ps3mod_info* info);  // ps3mod_init: 0 loaded, 1 declined, -1 hook failed
void qvplus_shutdown();                                     // ps3mod_shutdown

// ---- feature and hook tables (tables.cpp) -----------------------------------------

enum feature_id {
    FEAT_FPS,
    FEAT_MENUS60,
    FEAT_CUTSCENES60,
    FEAT_HOR_PLUS,
    FEAT_HUD169,
    FEAT_PILLARBOX,
    FEAT_NO_DOF,
    FEAT_NO_BLUR,
    FEAT_NO_RADIAL_BLUR,
    FEAT_NO_BLOOM,
    FEAT_BLOOM_PCT,
    FEAT_GRADING,
    FEAT_NO_GRAIN,
    FEAT_DRAW_DISTANCE,
    FEAT_SHADOW_DISTANCE,
    FEAT_NOLOD,
    FEAT_HAZE,
    FEAT_CAMERA_INVERT,
    FEAT_CAS_PREVIEW,
    FEAT_INTRO,
    FEAT_CAS_PLUS,
    FEAT_RENDER_GUARD,
    FEAT_SPLAT_FADE,
    FEAT_FIRST_LAUNCH,
    FEAT_HUD_GUARD,
    FEATURE_COUNT
};

// Hit counters: the first hit of each is noted once; the counts go into the reports.
enum hit_id {
    HIT_ENGINE_LOCK,
    HIT_MENUS60,
    HIT_CUTSCENES60,
    HIT_LERP_STEPS,
    HIT_VIEWPORT,
    HIT_TANGENT,
    HIT_HUD_TEXT,
    HIT_HUD_SPRITE,
    HIT_HUD_SPRITE_FULL,
    HIT_POS3D,
    HIT_BINK_QUAD,
    HIT_LOADING_SCREEN,
    HIT_NO_DOF,
    HIT_NO_POISSON_DOF,
    HIT_NO_BLUR,
    HIT_NO_RADIAL_BLUR,
    HIT_NO_BLOOM,
    HIT_BLOOM_PCT,
    HIT_GRADING,
    HIT_NO_GRAIN,
    HIT_LOD_DIST,
    HIT_SUSPEND_PARAM,
    HIT_SUSPEND_DEFAULT,
    HIT_SHADOW_DIST,
    HIT_NOLOD,
    HIT_HAZE_ATMOS,
    HIT_HAZE_FOG,
    HIT_CAMERA_INVERT,
    HIT_PIP_KEPT,
    HIT_RENDER_BUCKET,
    HIT_COUNT,
    HIT_NONE = HIT_COUNT  // hook user value of rows that count no hit
};

enum { MAX_HOOKED = 50 };  // the distinct-entry list

struct qvplus_feature {
    feature_id id;  // its position, checked at compile time
    const char* name;
    bool (*enabled)();
};

// What a hook's handler is given as its user value: the hit slot it counts into, or a selector
// of its own (the user value then), or neither (HIT_NONE).
struct hook_value {
    hit_id hit;      // HIT_NONE: the handler counts no slot through its user value
    int32_t select;  // -1: none
};
constexpr hook_value counts(hit_id hit) { return {hit, -1}; }
constexpr hook_value selects(int32_t n) { return {HIT_NONE, n}; }
constexpr hook_value NO_VALUE = {HIT_NONE, -1};

struct qvplus_hook {
    feature_id feature;
    const char* title;
    uint32_t entry;
    uint32_t kind;      // PS3MOD_HOOK_WRAP / PS3MOD_HOOK_REPLACE
    uint32_t sites[4];  // ends at the first 0
    ps3mod_hook_fn handler;
    hook_value value;
    const char* note;
};
// The user value registered with the hook.
constexpr uint64_t hook_user(const qvplus_hook& h) {
    return h.value.select >= 0 ? (uint64_t)h.value.select : (uint64_t)h.value.hit;
}

struct qvplus_hit_name {
    hit_id id;  // its position, checked at compile time
    const char* name;
};

extern const qvplus_feature qvplus_features[FEATURE_COUNT];
extern const qvplus_hook qvplus_hooks[];
extern const int qvplus_hook_count;
extern const qvplus_hit_name qvplus_hit_names[HIT_COUNT];

// ---- process state -------------------------------------------------------------------
// Everything the plug-in keeps lives in `qv`; qvplus_reset() gives it its initial values.
// Only the loading-screen depth is per thread (pillarbox.cpp).

enum { USER_MAX = 48, USER_KEY_MAX = 48, USER_VALUE_MAX = 200 };

struct user_entry {
    char key[USER_KEY_MAX];
    char value[USER_VALUE_MAX];
};

struct user_settings_state {
    user_entry entries[USER_MAX];
    int count = 0;
    plat_spin lock{};  // serialises writers
    std::string path;  // <user data>/zqvg_mod_qvplus.user.ini, "" = none
};

enum { CENSUS_SLOTS = 64 };

// Diagnostics counters (count_calls), one per distinct-entry position.
struct diag_state {
    std::atomic<int64_t> calls[MAX_HOOKED] = {};
    int64_t prev_calls[MAX_HOOKED] = {};
    std::atomic<uint64_t> viewport_cycles{0};         // TSC cycles inside GAME_FN_VIEWPORT_ASPECT
    std::atomic<uint32_t> census[CENSUS_SLOTS] = {};  // return addresses; slot 0 unused
    int32_t prev_hits[HIT_COUNT] = {};
};

struct framerate_state {
    int render_lock = -1;         // -1 leave alone, 0 unlocked, 1 each vblank
    int menus_lock = 1;           // replaces the menus' lock of 2
    int display_rate_target = 0;  // Hz the display-rate constant must hold, 0 = the monitor's
};

struct widescreen_state {
    std::atomic<float> k{1.0f};       // widening factor
    std::atomic<bool> events{false};  // display events keep k current
    std::atomic<uint32_t> polls{0};   // viewport calls, for polling every 64th
    float pip_aspect = 0;             // last picture-in-picture aspect, 0 = none seen
    float widened_aspect = 0;         // last aspect this hook produced
};

enum { MESH_SLOTS = 6, MESH_VERTS = 1024 };

struct pillar_mesh {
    uint32_t array;  // guest vertex array, 0 = free
    uint32_t count;  // vertices when last squeezed, 0 = fresh
    uint32_t stamp;  // use stamp
    uint32_t stride;
    float game_x[MESH_VERTS];      // the game's own x per vertex
    float squeezed_x[MESH_VERTS];  // the x last written
};

struct pillarbox_state {
    pillar_mesh meshes[MESH_SLOTS] = {};
    uint32_t stamp = 0;
};

enum { RENDER_SLOTS = 3475, RENDER_BUCKETS = 5 };

struct render_guard_state {
    uint32_t peak[RENDER_BUCKETS] = {};  // largest fill reported per bucket
    uint32_t closed_capacity = 0;        // largest capacity reported full
    int cap = -1;                        // -1 unread, 0 none, else slots
    int stats = -1;                      // -1 unread, 0 off, 1 on
    uint32_t slots[RENDER_SLOTS] = {};   // copy of the object table slots (game thread only)
};

// HUD guard: the script names it follows and the contexts that may hide the HUD.
enum { HK_HIDE, HK_SHOW_SPRITES, HK_SHOW_ITEMS, HK_UI_CHANGE, HK_STATE, HK_GAMEPLAY, HK_COUNT };
enum { HUD_CONTEXTS = 10 };

struct hud_guard_state {
    uint32_t keys[HK_COUNT] = {};
    uint32_t context_keys[HUD_CONTEXTS][3] = {};  // name, parameter, value
    uint32_t scratch = 0;                         // guest block passed to CFunctions as the calling script
    bool hidden = false;                          // set by the hiding script, cleared by the showing script
    uint64_t hidden_since = 0;                    // clock when the HUD was hidden
    uint32_t hiding_script = 0;                   // key of the script that hid it (0: unknown)
    uint32_t ui_state = 0;                        // last "state" of ui_change_state_internal
    uint64_t next_check = 0;                      // checks are HUD_CHECK_EVERY_MS apart
    uint64_t quiet_until = 0;                     // no action before this time
    int confirm_count = 0;                        // consecutive checks without a hiding context
    bool left_alone_noted = false;                // the left-alone note was given for this hiding
    bool log_only = false;                        // QVPLUS_TEST_HUD_GUARD=log: decide and log, never act
    double note_delay = 10.0;                     // seconds before the left-alone note
};

// Camera invert: the settings as last written (X, Y).
struct camera_state {
    std::atomic<bool> invert[2] = {};
};

// Button prompts: variants PS3 (the game's textures), Xbox and keyboard, three paths each.
enum {
    PROMPT_PS3 = 0,
    PROMPT_XBOX = 1,
    PROMPT_KEYBOARD = 2,
    PROMPT_VARIANTS = 3,
    PROMPT_TEXTURES = 3,
    PROMPT_PATH_MAX = 780
};

struct plat_thread;
struct prompts_state {
    char paths[PROMPT_VARIANTS][PROMPT_TEXTURES][PROMPT_PATH_MAX] = {};  // "" = the game's texture
    uint64_t keys[PROMPT_TEXTURES] = {};                                 // the button-glyph textures' host keys
    int current = -1;                                                    // variant applied, -1 none yet
    bool applied = false;                                                // a variant was applied once
    bool kb_available = false;                                           // keyboard glyphs were made
    bool xbox_present = false;                                           // the Xbox pack has a texture
    std::atomic<bool> live{false};                                       // auto on an ABI 1.3 port: follow the device
    std::atomic<bool> waiting{false};                                    // older port: wait for a controller
    std::atomic<bool> test_pad_noted{false};                             // the QVPLUS_TEST_PAD note was given
    char test_pad = 0;                                                   // QVPLUS_TEST_PAD: 's', 'l' or 0
    uint32_t last_serial = 0;                                            // input record's device-change word last seen
    uint32_t wait_vblanks = 0;                                           // vblanks seen while waiting for a controller
    plat_thread* rescan = nullptr;                                       // texture rescan after a late controller
    bool packs_changed = false;                                          // PS3_TEXREPL_EXTRA_PACKS extended
    bool packs_had_value = false;  // PS3_TEXREPL_EXTRA_PACKS was set before (put back on undo)
    std::string old_packs;         // its value then
};

// Button glyph centring: the font's glyph table as stored and as patched, and where it was found.
enum { GLYPH_BYTES = GLYPH_TABLE_BYTES, GLYPH_ENTRIES = 23, GLYPH_COPIES = GLYPH_MAX_COPIES };
struct glyph_state {
    uint8_t reference[GLYPH_BYTES] = {};  // the table as the font file holds it
    uint8_t patched[GLYPH_BYTES] = {};    // the same with the button glyphs centred
    uint32_t copies[GLYPH_COPIES] = {};   // guest addresses of the copies found
    int count = 0;                        // copies found
    int fruitless = 0;                    // searches that found nothing
    plat_thread* thread = nullptr;
};

// Boot sequence (boot.cpp).
enum { MOVIE_NONE, MOVIE_ZELK, MOVIE_RY_LOGO, MOVIE_MAIN_MENU, MOVIE_INTRO, MOVIE_OTHER };
enum { WAIT_NONE, WAIT_SPLASH, WAIT_PRESS_START };

struct intro_state {
    bool boot_active = true;      // the hooks act until the boot sequence is done
    bool intro_seen = false;      // the intro was started (or replaced)
    uint32_t movie = MOVIE_NONE;  // MOVIE_*
    int32_t armed = WAIT_NONE;    // WAIT_*
    uint32_t scratch = 0;         // 16 bytes of guest heap for string results
    bool pressed_before = false;  // press state at the previous check
    uint64_t first_check = 0;     // clock at the first press check, 0 = not yet
    bool first_checked = false;   // first_check is set
    uint32_t ignored = 0;         // presses ignored while the cache builds
};

// First-launch screen and data cache (first_launch.cpp).
enum { FL_QUEUE_MAX = 1024, FL_FONTS = 4 };

struct cache_progress {
    int32_t files_done, files_total;
    uint64_t bytes_done, bytes_total;
    double fraction;
};

struct fl_vertex_list {  // the screen's triangle (or line) items
    ps3mod_line* items = nullptr;
    uint32_t count = 0, capacity = 0;
};

struct first_launch_state {
    bool screen_on = false;           // first_launch_screen, off when the host cannot draw or refused
    std::string prepare;              // QVPLUS_PREPARE: a preparation run writes its progress there
    bool probe = false;               // QVPLUS_FL_PROBE: throughput lines
    std::string cache_dir, disc_dir;  // the game's cache folder and the disc data folder ("" = unknown)
    uint32_t file_key = 0;            // QB key of "file"
    plat_spin lock{};                 // the queued list and the byte totals
    uint32_t queued[FL_QUEUE_MAX] = {};
    uint32_t queued_count = 0;
    uint64_t queued_bytes = 0;
    uint32_t missing = 0;  // queued files without a disc file (their size is estimated)
    std::atomic<bool> started{false}, complete{false};
    uint64_t start_ms = 0, done_ms = 0, probe_start = 0;
    plat_thread* thread = nullptr;
    std::atomic<bool> thread_running{false};  // the screen thread was started (once)
    cache_progress last{};                    // last progress read (done values kept when the index cannot be read)
    std::string font_dir;                     // qvplus_ui next to the plug-in
};

// Character editor (cas_plus.cpp): the injected QB file, the words it changed in game
// files, mod items, the look list and the eye textures.
struct cas_word {
    uint32_t addr, prev;
};
struct cas_mod_items;
struct cas_look_item;
enum { CAS_EYE_TEXTURES = 2 };

struct cas_plus_state {
    std::atomic<int> state{0};  // 0 not tried, 1 registering, 2 registered, -1 off
    uint32_t image = 0;         // guest copy of our QB file
    plat_spin words_lock{};     // guards the changed-word list
    cas_word* words = nullptr;  // oldest first
    uint32_t word_count = 0, word_cap = 0;
    // Counts for the statistics: game scripts wrapped, replaced and appended to, item tables made
    // colourable and their items, changed words put back at unloads.
    std::atomic<int32_t> wrapped{0}, replaced{0}, appended{0}, tables{0}, items{0}, put_back{0};
    std::atomic<bool> head_noted{false};
    int64_t last_summary = 0;                     // the summary's counter mix when last logged
    cas_mod_items* mods = nullptr;                // read at start-up
    std::vector<cas_look_item>* looks = nullptr;  // the last listing
    plat_spin eye_lock{};
    bool eye_requested = false;  // eye_last holds the last request
    int32_t eye_last[4] = {};    // h, s, v, use_default_hsv
    bool eye_loaded = false;
    bool eye_redirect_noted = false;
    uint8_t* eye_rgba[CAS_EYE_TEXTURES] = {};  // decoded stock textures, NULL when absent
    uint64_t eye_key[CAS_EYE_TEXTURES] = {};   // their texture keys, 0 when absent
    ~cas_plus_state();
};

// Preview of the highlighted item in the character editor.
enum { PREVIEW_MODEL = 0, PREVIEW_BOARD = 1, PREVIEW_CLASS_PREVIEW = 0, PREVIEW_CLASS_OTHER = 1 };
struct preview_rebuilds {
    std::atomic<int32_t> count{0};
    std::atomic<int64_t> total_us{0}, max_us{0};
};
struct preview_state {
    std::atomic<int> state{0};                // 0 not set up, 1 set up, -1 off
    int32_t frames = 0;                       // the delay in game frames
    uint32_t wrappers[4] = {};                // guest script records of our wrappers (cas_preview_wraps order)
    std::atomic<int32_t> loads{0}, wraps{0};  // character editor file loads, wrappers installed
    preview_rebuilds rebuilds[2][2];          // [PREVIEW_MODEL/BOARD][PREVIEW_CLASS_*]
    int64_t last_summary = -1;
};

struct qvplus_state {
    ps3mod_host* host = nullptr;       // set first in ps3mod_init
    bool pacing_applied = false;       // set_pacing succeeded
    bool intro_ok = false;             // intro set-up result
    bool first_launch_ok = false;      // first-launch set-up result
    bool prompts_active = false;       // button prompts set up
    bool controls_ok = false;          // camera/controls set-up result
    std::atomic<bool> stop{false};     // raised at shut-down for worker threads
    uint32_t hooked[MAX_HOOKED] = {};  // distinct staged entries, first-registration order
    uint32_t hooked_count = 0;
    int hooks_registered = 0;
    std::atomic<int32_t> hits[HIT_COUNT] = {};
    qvplus_config cfg{};
    user_settings_state user;
    diag_state diag;
    framerate_state fr;
    widescreen_state ws;
    pillarbox_state pillar;
    render_guard_state rg;
    hud_guard_state hg;
    camera_state cam;
    prompts_state prompts;
    glyph_state glyph;
    intro_state intro;
    first_launch_state fl;
    cas_plus_state cas;
    preview_state preview;
};
extern qvplus_state qv;

// Every field of qv back to its initial value, with the host table given.
void qvplus_reset(ps3mod_host* host);

bool feature_enabled(int n);
bool hit_first(hit_id slot);
int hit_level();  // 2 with verbose, else 3
void qv_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int stage_hooks();                             // hooks registered, or -1
void report_periodic(const ps3mod_event* ev);  // vblank event callback
void fill_info(ps3mod_info* info);

// Guest memory helpers over the host slots.
inline uint32_t rd32(uint32_t a) { return qv.host->read_u32(a); }
inline float rdf(uint32_t a) { return qv.host->read_f32(a); }
inline void wr32(uint32_t a, uint32_t v) { qv.host->write_u32(a, v); }
inline void wrf(uint32_t a, float v) { qv.host->write_f32(a, v); }
inline uint32_t reg32(const ps3mod_ctx* c, int n) { return (uint32_t)c->gpr[n]; }
inline void set_reg(ps3mod_ctx* c, int n, int32_t v) { c->gpr[n] = (uint64_t)(int64_t)v; }

// ---- hook handlers --------------------------------------------------------------

void h_replace_inactive(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_pass_through(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
// frame rate (framerate.cpp)
void h_engine_lock(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_lerp_steps(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_menus60(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_cutscenes60(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
// widescreen (widescreen.cpp)
void h_viewport(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_tangent(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_hud_text(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_hud_sprite(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_pos3d(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
// pillarbox (pillarbox.cpp)
void h_bink_quad(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_loading_depth(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_loading_mesh(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_wheel_spin(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
// effects (effects.cpp)
void h_radial_blur(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_bloom_pct(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_grading(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_lod_dist(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_suspend_param(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_suspend_default(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_shadow_dist(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_nolod(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_haze_atmos(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_haze_fog(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
// guards (guards.cpp)
void h_render_guard(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_splat_fade(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_hud_script(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_hud_check(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);

// boot and first launch (boot.cpp, first_launch.cpp)
void h_movie_start(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_movie_query(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_boot_splash(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_boot_wait(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_cache_queue(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_cache_finished(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);

// ---- feature set-ups ------------------------------------------------------------

int pacing_setup();  // 0, or non-zero to decline the load
void display_tracking_setup();
float hor_k();                                        // current widening factor
void hor_compute_k(const ps3mod_display_info* info);  // NULL: no record
bool in_loading_draw();                               // calling thread inside the loading-screen draw
// hud_squeeze: squeeze x of the draw call's vertex batch (r6, r8, r9) toward the centre by k.
int hud_squeeze(const ps3mod_ctx* ctx, float k, bool full_width_test);
bool hud_guard_setup();
// The HUD guard's clock in milliseconds (NULL: the process clock); tests drive time with it.
void hud_guard_set_clock(uint64_t (*now_ms)());
bool render_stats_on();  // QVPLUS_RENDER_STATS set

// Set-ups of features outside the display set (controls, intro, first launch, character editor).
bool controls_setup();
void keyboard_bindings_setup();
bool intro_setup();
bool first_launch_setup();
int first_launch_begin(bool cache_complete);  // 1: the first-launch run takes the intro's place
void first_launch_stop();                     // joins the screen thread (shut-down)
bool intro_press_check();                     // a press now (controllers, keys, test list)
// The boot clock in milliseconds (NULL: the process clock); tests drive time with it.
void boot_set_clock(uint64_t (*now_ms)());
uint64_t boot_now_ms();
void cache_progress_read(cache_progress* out);
// A game function by entry with the game's TOC; false when the host refused the call.
bool game_call(ps3mod_ctx* ctx, uint32_t entry, uint32_t n, const uint64_t* args, uint64_t* r3);
bool prompts_setup();
// QVPLUS_TEST_ANY_DISC=1 (test switch): a game texture whose key differs from the stock one
// is used under its own key (generated game data).
bool test_any_disc();
void prompts_undo();
bool cas_preview_setup();
bool cas_plus_setup();
void glyph_setup();
void cas_report(bool final_report);
// character editor (cas_plus.cpp)
void h_cas_insert(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_cas_unload(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_cas_part_colour(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_cas_part_tint(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_cas_print_struct(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
// Records the word's current value in the changed-word list, then writes value.
void cas_record_write(uint32_t addr, uint32_t value);
// 16-bit units of a UTF-8 text (at most 79; '?' for 4-byte or broken sequences) in a
// new guest block with a 0 terminator; its address or 0.
uint32_t guest_wide_text(const char* utf8);
// Defines a symbol of the type under the owner key through the game's insert; true when
// the insert took (the key's first entry is the new one).
bool cas_define(ps3mod_ctx* ctx, uint32_t type, uint32_t key, uint32_t owner, uint32_t value);
// preview on focus (cas_preview.cpp)
void h_preview_insert(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_preview_refresh(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void preview_report(bool final_report);

// controls.cpp
void h_camera_setup(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
void h_control_setup(ps3mod_ctx*, uint64_t, uint64_t, uint32_t);
// The ini text with key set to value: the first "key =" line edited in place (its comment kept),
// else a line added under [controls] or at the end.
std::string ini_set_value(const std::string& text, const char* key, const char* value);
// An XInput pad shows input: a button, a trigger above 128 or the left stick beyond +-16384.
bool pad_shows_input(uint16_t buttons, uint8_t left_trigger, uint8_t right_trigger, int16_t lx, int16_t ly);
void prompts_shutdown();

// kb_build.cpp: draws (or finds cached) the keyboard glyph textures for the input record's
// bindings; fills the three texture keys and output paths ("" = not made); textures available.
int keyboard_glyphs_build(const char* mods, const ps3mod_input* in, uint64_t* keys, std::string* paths);

// glyphs.cpp: one pass of the glyph table watch (check the copies, or search); the pause in ms
// before the next pass.
uint32_t glyph_pass();
bool glyph_load();  // reads the font's table and builds the patched one
void glyph_stop();
// A file below the game's DATA folder (PS3_APP_HOME); false without the variable.
bool game_data_path(const char* rel, std::string* out);
