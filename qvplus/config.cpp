// config.cpp - the option table: one row per ini key with its state field, spellings, range,
// renderer variable and summary place; the readers of each kind of row, the cross-checks, the
// summary and the renderer environment variables, all walked from the rows.
#include "qvplus.h"
#include "platform/platform.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

// ---- rows ----------------------------------------------------------------------------------

struct word_value {
    const char* word;  // "" matches the empty text
    int value;
};

enum option_kind {
    OPT_FLAG,            // a flag; turns_on: a flag set along with it
    OPT_INT,             // an integer in lo..hi: clamped, or (with after) the default
    OPT_REAL,            // a real in lo..hi: clamped
    OPT_WORDS,           // one of the spellings
    OPT_RATE,            // a spelling, or a frame rate in lo..hi Hz (the rate in real)
    OPT_RATIO,           // a spelling, or an aspect ratio "A:B", "AxB" or "A" (the ratio in real)
    OPT_STEPS,           // an integer, snapped to the nearest of steps (ties upward)
    OPT_RENDER_WORDS,    // renderer text: one of the spellings
    OPT_RENDER_SCALE,    // renderer text: a spelling, "WxH" or a factor in lo..hi
    OPT_RENDER_STEPS,    // renderer text: a spelling, or an integer ("x" may follow) snapped down to steps
    OPT_RENDER_COUNT,    // renderer text: a spelling, or a count: 1..lo-1 raised to lo, above hi lowered to hi
    OPT_RENDER_FACTOR,   // renderer text: a spelling, or a factor ("x" may follow) in lo..hi
    OPT_RENDER_PERCENT,  // renderer text: a spelling, or an integer ("%" may follow) in lo..hi
    OPT_RETIRED,         // no longer read: a note when set
    OPT_KIND_COUNT
};

// The summary notes, in the order they are logged.
enum summary_line {
    // Keys with SUM_NONE are read but not shown, as config_log_summary starts at SUM_DISPLAY.
    // SUM_LINES is the count and sizes that function's tail table, so a new line goes before it
    // and needs a tail at the same index.
    SUM_NONE,
    SUM_DISPLAY,
    SUM_EFFECTS,
    SUM_SHADOWS,
    SUM_RENDERER,
    SUM_CONTROLS,
    SUM_CAS_PREVIEW,
    SUM_CAS,
    SUM_LINES
};

// One ini key. Renderer rows with a text result write a spelled value as its number, except 0,
// which is written as its name ("auto").
struct option_row {
    const char* key;
    option_kind kind;
    int* field = nullptr;    // the value (flags, integers, enumerations)
    double* real = nullptr;  // OPT_REAL; the rate or ratio of OPT_RATE / OPT_RATIO
    char* text = nullptr;    // renderer text results ("" = not set)
    unsigned text_size = 0;
    int def = 0;                        // default of flags and integers
    double rdef = 0;                    // default of reals
    const char* text_def = "";          // default of words, rates and ratios
    double lo = 0, hi = 0;              // the accepted range
    const word_value* words = nullptr;  // spellings; a value's first non-empty spelling is its name
    bool exact = false;                 // spellings compared as written (case and spaces matter)
    const int* steps = nullptr;         // accepted numbers, ascending, ending at 0
    const char* accepted = nullptr;     // what a not-understood warning lists
    const char* after = nullptr;        // OPT_INT: what an out-of-range value becomes (the default)
    int* turns_on = nullptr;            // OPT_FLAG: set to 1 too when the flag is on
    const char* note = nullptr;         // OPT_RETIRED: the note when the key is set
    const char* env = nullptr;          // the renderer variable given the value when it is not stock
    summary_line line = SUM_NONE;
    const char* unit = "";  // after the value in the summary
};

// clang-format off
// Spellings. The renderer's off-words come first in the rows that take them.
#define OFF_WORDS(v) {"off", v}, {"stock", v}, {"none", v}, {"0", v}, {"false", v}, {"no", v}

constexpr word_value fps_words[] = {
    {"", FPS_60}, {"60", FPS_60}, {"on", FPS_60},
    {"unlocked", FPS_UNLOCKED}, {"uncapped", FPS_UNLOCKED}, {"vrr", FPS_UNLOCKED},
    {"monitor", FPS_MONITOR}, {"display", FPS_MONITOR}, {"refresh", FPS_MONITOR}, {"native", FPS_MONITOR},
    {"30", FPS_STOCK}, {"stock", FPS_STOCK}, {"vanilla", FPS_STOCK}, {"off", FPS_STOCK}, {nullptr, 0}};
constexpr word_value vsync_words[] = {
    {"", -1}, {"default", -1}, {"auto", -1}, {"on", 1}, {"1", 1}, {"true", 1}, {"yes", 1},
    {"off", 0}, {"0", 0}, {"false", 0}, {"no", 0}, {"tearing", 0}, {nullptr, 0}};
constexpr word_value method_words[] = {
    {"vblank", FPS_METHOD_VBLANK}, {"flip", FPS_METHOD_FLIP}, {"", FPS_METHOD_FLIP}, {nullptr, 0}};
constexpr word_value hor_words[] = {
    {"", HOR_AUTO}, {"auto", HOR_AUTO}, {"on", HOR_AUTO}, {"1", HOR_AUTO}, {"true", HOR_AUTO},
    {"off", HOR_OFF}, {"0", HOR_OFF}, {"false", HOR_OFF}, {"no", HOR_OFF}, {"16:9", HOR_OFF}, {nullptr, 0}};
constexpr word_value blur_words[] = {
    {"", BLUR_ON}, {"on", BLUR_ON}, {"stock", BLUR_ON}, {"1", BLUR_ON}, {"true", BLUR_ON},
    {"off", BLUR_OFF}, {"0", BLUR_OFF}, {"false", BLUR_OFF}, {"none", BLUR_OFF},
    {"tints", BLUR_TINTS}, {"no_radial", BLUR_TINTS}, {"noradial", BLUR_TINTS}, {nullptr, 0}};
constexpr word_value filter_words[] = {
    {"", SHADOW_HW}, {"hw", SHADOW_HW}, {"stock", SHADOW_HW}, {"off", SHADOW_HW}, {"preset", SHADOW_HW},
    {"pcf", SHADOW_PCF}, {"soft", SHADOW_PCF}, {"pcss", SHADOW_PCSS}, {"contact", SHADOW_PCSS}, {nullptr, 0}};
constexpr word_value preset_words[] = {
    {"vanilla", PRESET_VANILLA}, {"stock", PRESET_VANILLA}, {"off", PRESET_VANILLA},
    {"high", PRESET_HIGH}, {"ultra", PRESET_ULTRA}, {nullptr, 0}};
constexpr word_value scale_words[] = {{"auto", 0}, {"off", 1}, {"stock", 1}, {nullptr, 0}};
constexpr word_value aa_words[] = {
    OFF_WORDS(AA_OFF), {"fxaa", AA_FXAA}, {"on", AA_FXAA}, {"1", AA_FXAA}, {"true", AA_FXAA}, {"yes", AA_FXAA},
    {"fxaa_all", AA_FXAA_ALL}, {"all", AA_FXAA_ALL}, {"2", AA_FXAA_ALL}, {nullptr, 0}};
constexpr word_value aniso_words[] = {OFF_WORDS(1), {nullptr, 0}};
constexpr word_value kick_words[] = {OFF_WORDS(0), {"on", 128}, {"yes", 128}, {"true", 128}, {nullptr, 0}};
constexpr word_value supersample_words[] = {OFF_WORDS(1), {nullptr, 0}};
constexpr word_value sharpen_words[] = {OFF_WORDS(0), {nullptr, 0}};
constexpr word_value prompt_words[] = {
    {"", PROMPTS_AUTO}, {"auto", PROMPTS_AUTO}, {"ps3", PROMPTS_PS3}, {"playstation", PROMPTS_PS3},
    {"stock", PROMPTS_PS3}, {"off", PROMPTS_PS3}, {"xbox", PROMPTS_XBOX}, {"xinput", PROMPTS_XBOX},
    {"on", PROMPTS_XBOX}, {"keyboard", PROMPTS_KEYBOARD}, {"pc", PROMPTS_KEYBOARD}, {"kb", PROMPTS_KEYBOARD},
    {nullptr, 0}};
constexpr word_value cas_items_words[] = {{"all", 0}, {"stock", 1}, {nullptr, 0}};
constexpr int shadow_steps[] = {1, 2, 4, 0};
constexpr int aniso_steps[] = {1, 2, 4, 8, 16, 0};

#define CFG(f) &qv.cfg.f
#define TEXT(f) qv.cfg.f, .text_size = sizeof qv.cfg.f

// Every key in reading order.
constexpr option_row options[] = {
    {.key = "fps", .kind = OPT_RATE, .field = CFG(fps_mode), .real = CFG(fps_hz), .text_def = "60", .lo = 60, .hi = 360,
     .words = fps_words, .accepted = "30 | 60 | 120 | 144 | 61..360 | monitor | unlocked", .line = SUM_DISPLAY},
    {.key = "vsync", .kind = OPT_WORDS, .field = CFG(vsync), .text_def = "on", .words = vsync_words, .accepted = "on | off"},
    {.key = "frame_latency", .kind = OPT_INT, .field = CFG(frame_latency), .def = 0, .lo = 0, .hi = 3,
     .after = "0 (port default)"},
    {.key = "fps_method", .kind = OPT_WORDS, .field = CFG(fps_method), .text_def = "flip", .words = method_words,
     .accepted = "flip | vblank"},
    {.key = "menus60", .kind = OPT_FLAG, .field = CFG(menus60), .def = 1, .line = SUM_DISPLAY},
    {.key = "cutscenes60", .kind = OPT_FLAG, .field = CFG(cutscenes60), .def = 0, .line = SUM_DISPLAY},
    {.key = "hor_plus", .kind = OPT_RATIO, .field = CFG(hor_plus), .real = CFG(hor_ratio), .text_def = "auto",
     .words = hor_words, .accepted = "auto | off | 21:9 | 3440x1440 | 2.37", .line = SUM_DISPLAY},
    {.key = "hud169", .kind = OPT_FLAG, .field = CFG(hud169), .def = 1, .line = SUM_DISPLAY},
    {.key = "pillarbox", .kind = OPT_FLAG, .field = CFG(pillarbox), .def = 1, .line = SUM_DISPLAY},
    {.key = "hor_plus_pip", .kind = OPT_FLAG, .field = CFG(hor_plus_pip), .def = 0},
    {.key = "bloom", .kind = OPT_INT, .field = CFG(bloom), .def = 50, .lo = 0, .hi = BLOOM_MAX, .line = SUM_EFFECTS,
     .unit = "%"},
    {.key = "neutral_grading", .kind = OPT_FLAG, .field = CFG(neutral_grading), .def = 1, .line = SUM_EFFECTS},
    {.key = "dof", .kind = OPT_FLAG, .field = CFG(dof), .def = 1, .line = SUM_EFFECTS},
    {.key = "screen_blur", .kind = OPT_WORDS, .field = CFG(screen_blur), .text_def = "on", .words = blur_words,
     .accepted = "on | off | tints", .line = SUM_EFFECTS},
    {.key = "film_grain", .kind = OPT_FLAG, .field = CFG(film_grain), .def = 1, .line = SUM_EFFECTS},
    {.key = "draw_distance", .kind = OPT_REAL, .real = CFG(draw_distance), .rdef = 2.0, .lo = 1, .hi = 8,
     .line = SUM_EFFECTS},
    {.key = "shadow_distance", .kind = OPT_REAL, .real = CFG(shadow_distance), .rdef = 1.0, .lo = 1, .hi = 4,
     .line = SUM_EFFECTS},
    {.key = "nolod", .kind = OPT_FLAG, .field = CFG(nolod), .def = 0, .line = SUM_EFFECTS},
    {.key = "haze", .kind = OPT_INT, .field = CFG(haze), .def = HAZE_STOCK, .lo = 0, .hi = HAZE_MAX,
     .line = SUM_EFFECTS, .unit = "%"},
    {.key = "shadow_resolution", .kind = OPT_STEPS, .field = CFG(shadow_resolution), .def = 1, .steps = shadow_steps,
     .env = "PS3_GFX_SHADOW_SCALE", .line = SUM_SHADOWS, .unit = "x"},
    {.key = "shadow_filter", .kind = OPT_WORDS, .field = CFG(shadow_filter), .text_def = "hw", .words = filter_words,
     .accepted = "hw | pcf | pcss", .env = "PS3_GFX_SHADOW_FILTER", .line = SUM_SHADOWS},
    {.key = "graphics_preset", .kind = OPT_RENDER_WORDS, .field = CFG(graphics_preset), .words = preset_words,
     .accepted = "vanilla | high | ultra", .env = "PS3_GFX_PRESET", .line = SUM_RENDERER},
    {.key = "render_scale", .kind = OPT_RENDER_SCALE, .text = TEXT(render_scale), .lo = 1, .hi = 6,
     .words = scale_words, .accepted = "1 | 2 | 3 | auto | 3840x2160", .env = "PS3_GFX_SCALE", .line = SUM_RENDERER},
    {.key = "aa", .kind = OPT_RENDER_WORDS, .field = CFG(aa), .words = aa_words, .accepted = "off | fxaa | fxaa_all",
     .env = "PS3_GFX_AA", .line = SUM_RENDERER},
    {.key = "aniso", .kind = OPT_RENDER_STEPS, .field = CFG(aniso), .words = aniso_words, .steps = aniso_steps,
     .env = "PS3_GFX_ANISO", .line = SUM_RENDERER},
    {.key = "kick", .kind = OPT_RENDER_COUNT, .field = CFG(kick), .lo = 16, .hi = 100000, .words = kick_words,
     .accepted = "0 = off, or a draw count such as 128", .env = "PS3_GFX_KICK", .line = SUM_RENDERER},
    {.key = "supersample", .kind = OPT_RENDER_FACTOR, .text = TEXT(supersample), .lo = 1, .hi = 2,
     .words = supersample_words, .accepted = "off | 1.5 | 2", .env = "PS3_GFX_SSAA", .line = SUM_RENDERER},
    {.key = "sharpen", .kind = OPT_RENDER_PERCENT, .field = CFG(sharpen), .lo = 0, .hi = 100, .words = sharpen_words,
     .accepted = "0..100", .env = "PS3_GFX_SHARPEN", .line = SUM_RENDERER},
    {.key = "button_prompts", .kind = OPT_WORDS, .field = CFG(button_prompts), .text_def = "auto",
     .words = prompt_words, .accepted = "auto | keyboard | xbox | ps3", .line = SUM_CONTROLS},
    {.key = "camera_invert_x", .kind = OPT_FLAG, .field = CFG(camera_invert_x), .def = 0, .line = SUM_CONTROLS},
    {.key = "camera_invert_y", .kind = OPT_FLAG, .field = CFG(camera_invert_y), .def = 0, .line = SUM_CONTROLS},
    {.key = "center_button_glyphs", .kind = OPT_FLAG, .field = CFG(center_button_glyphs), .def = 1,
     .line = SUM_CONTROLS},
    {.key = "straight_to_menu", .kind = OPT_FLAG, .field = CFG(straight_to_menu), .def = 0, .line = SUM_CONTROLS},
    {.key = "skip_intro", .kind = OPT_RETIRED,
     .note = "config: skip_intro is no longer read (now: straight_to_menu, default off = the boot movies play, a "
             "press skips them)"},
    {.key = "first_launch_screen", .kind = OPT_FLAG, .field = CFG(first_launch_screen), .def = 1,
     .line = SUM_CONTROLS},
    {.key = "cas_preview_on_focus", .kind = OPT_FLAG, .field = CFG(cas_preview_on_focus), .def = 1,
     .line = SUM_CAS_PREVIEW},
    {.key = "cas_preview_delay_ms", .kind = OPT_INT, .field = CFG(cas_preview_delay_ms), .def = 150, .lo = 0,
     .hi = 1000, .line = SUM_CAS_PREVIEW},
    {.key = "cas_plus", .kind = OPT_FLAG, .field = CFG(cas_plus), .def = 1, .line = SUM_CAS},
    {.key = "render_list_guard", .kind = OPT_FLAG, .field = CFG(render_list_guard), .def = 1},
    {.key = "splat_fade", .kind = OPT_FLAG, .field = CFG(splat_fade), .def = 1},
    {.key = "hud_guard", .kind = OPT_FLAG, .field = CFG(hud_guard), .def = 1},
    {.key = "cas_items", .kind = OPT_WORDS, .field = CFG(cas_items_stock), .text_def = "all", .words = cas_items_words,
     .exact = true, .accepted = "all | stock", .line = SUM_CAS},
    {.key = "cas_color_all", .kind = OPT_FLAG, .field = CFG(cas_color_all), .def = 1, .line = SUM_CAS},
    {.key = "verbose", .kind = OPT_FLAG, .field = CFG(verbose), .def = 0},
    {.key = "count_calls", .kind = OPT_FLAG, .field = CFG(count_calls), .def = 0, .turns_on = CFG(verbose)},
};
// clang-format on

#undef CFG
#undef TEXT
#undef OFF_WORDS

constexpr char user_data_dir_key[] = "user_data_dir";  // read before the user settings, outside the rows

// ---- what the build checks in the rows --------------------------------------------------------

constexpr bool renderer_kind(option_kind k) { return k >= OPT_RENDER_WORDS && k <= OPT_RENDER_PERCENT; }

// A row holds what its kind reads, writes and says.
constexpr bool row_sound(const option_row& r) {
    const option_kind k = r.kind;
    const bool spelled = k == OPT_WORDS || k == OPT_RATE || k == OPT_RATIO || renderer_kind(k);
    const bool stepped = k == OPT_STEPS || k == OPT_RENDER_STEPS;
    const bool ranged = k == OPT_INT || k == OPT_REAL || k == OPT_RATE || k == OPT_RENDER_SCALE ||
                        k == OPT_RENDER_COUNT || k == OPT_RENDER_FACTOR || k == OPT_RENDER_PERCENT;
    const bool texts = k == OPT_RENDER_SCALE || k == OPT_RENDER_FACTOR;
    const bool reals = k == OPT_REAL || k == OPT_RATE || k == OPT_RATIO;
    if (!r.key || !r.key[0] || k < 0 || k >= OPT_KIND_COUNT) return false;
    if (spelled != (r.words != nullptr) || stepped != (r.steps != nullptr)) return false;
    if (ranged && !(r.lo < r.hi)) return false;
    if (texts != (r.text != nullptr) || reals != (r.real != nullptr)) return false;
    if ((k == OPT_RETIRED) != (r.note != nullptr) || (k == OPT_RETIRED) == (r.field || r.real || r.text)) return false;
    if (k != OPT_REAL && k != OPT_RETIRED && !texts && !r.field) return false;
    if ((spelled && !stepped) != (r.accepted != nullptr)) return false;
    if (r.turns_on && k != OPT_FLAG) return false;
    if (r.exact && k != OPT_WORDS) return false;
    if (r.after && k != OPT_INT) return false;
    if (r.env && !(renderer_kind(k) || k == OPT_WORDS || k == OPT_STEPS)) return false;
    if (k == OPT_RETIRED && r.line != SUM_NONE) return false;
    if (stepped) {
        int n = 0;
        for (const int* s = r.steps; *s; s++, n++)
            if (s[1] && s[1] <= s[0]) return false;
        if (n < 2) return false;
    }
    if (k == OPT_WORDS || k == OPT_RATE || k == OPT_RATIO) {  // the default is a spelling
        bool found = false;
        for (const word_value* w = r.words; w->word; w++) found = found || str_ieq(w->word, r.text_def);
        if (!found) return false;
    }
    return true;
}

// The position of the first row that lacks a column its kind needs or repeats a key; -1 when none.
constexpr int first_unsound_row() {
    for (size_t i = 0; i < std::size(options); i++) {
        if (!row_sound(options[i]) || str_ieq(options[i].key, user_data_dir_key)) return (int)i;
        for (size_t j = 0; j < i; j++)
            if (str_ieq(options[i].key, options[j].key)) return (int)i;
    }
    return -1;
}
// A failure names the row: "option_row_check<N>" is the row at position N (from 0).
template <int row>
struct option_row_check {
    static_assert(row < 0, "an option row lacks a column its kind needs, or repeats a key");
};
template struct option_row_check<first_unsound_row()>;

// ---- spellings, names and warnings --------------------------------------------------------------

// True when the text is one of the row's spellings; *out gets its value.
static bool match_word(const option_row& r, const char* text, int* out) {
    const char* s = r.exact ? text : skip_blanks(text);
    for (const word_value* w = r.words; w->word; w++)
        if (r.exact ? strcmp(s, w->word) == 0 : str_ieq(s, w->word)) {
            *out = w->value;
            return true;
        }
    return false;
}

// The name of a value: its first non-empty spelling ("" when it has none).
static const char* value_name(const option_row& r, int v) {
    for (const word_value* w = r.words; w && w->word; w++)
        if (w->value == v && w->word[0]) return w->word;
    return "";
}

static int default_value(const option_row& r) {
    int v = 0;
    match_word(r, r.text_def, &v);
    return v;
}

// "1, 2 or 4" (join " or ") and "1 | 2 | 4" (join " | ") of the steps.
static std::string steps_text(const option_row& r, bool listing) {
    std::string out;
    for (const int* s = r.steps; *s; s++) {
        if (s != r.steps) out += listing ? " | " : s[1] ? ", " : " or ";
        out += std::to_string(*s);
    }
    return out;
}

enum { QUOTE_MAX = 80 };

// A value as a warning quotes it: whole up to 80 characters, else its start and its length.
static std::string quoted(const std::string& text) {
    if (text.size() <= QUOTE_MAX) return "'" + text + "'";
    size_t cut = QUOTE_MAX;
    while (cut > 0 && ((unsigned char)text[cut] & 0xC0) == 0x80) cut--;  // not inside a UTF-8 sequence
    return "'" + text.substr(0, cut) + "...' (" + std::to_string(text.size()) + " characters)";
}

// "key = 'text' not understood (accepted): using <default>" or ": ignored" for renderer keys.
static void warn_not_understood(const option_row& r, const std::string& text) {
    std::string accepted = r.accepted ? r.accepted : steps_text(r, true);
    std::string after = renderer_kind(r.kind) ? "ignored" : std::string("using ") + value_name(r, default_value(r));
    qv_log(1, "%s = %s not understood (%s): %s", r.key, quoted(text).c_str(), accepted.c_str(), after.c_str());
}

// "key = value out of range lo..hi: clamped" (or the row's after text).
static void warn_out_of_range(const option_row& r, const char* value) {
    qv_log(1, "%s = %s out of range %g..%g: %s", r.key, value, r.lo, r.hi, r.after ? r.after : "clamped");
}

// "key = value: use 1, 2 or 4 (using used)": a number between the accepted ones.
static void warn_snapped(const option_row& r, long long value, int used) {
    qv_log(1, "%s = %lld: use %s (using %d)", r.key, value, steps_text(r, false).c_str(), used);
}

static long long clamp_int(long long v) {
    if (v > 2147483647LL) return 2147483647LL;
    if (v < -2147483647LL) return -2147483647LL;
    return v;
}

// A whole-text integer with an optional one-character suffix from `suffixes`.
static bool parse_int_suffix(const char* s, const char* suffixes, long long* out) {
    char* end = nullptr;
    if (!((*s >= '0' && *s <= '9') || ((*s == '-' || *s == '+') && s[1] >= '0' && s[1] <= '9'))) return false;
    long long v = strtoll(s, &end, 10);
    if (*end && strchr(suffixes, *end)) end++;
    if (*end) return false;
    *out = v;
    return true;
}

// The end of a number's text: trailing white space skipped.
static bool only_blanks(const char* s) {
    while (is_space(*s)) s++;
    return !*s;
}

// ---- readers of the kinds ----------------------------------------------------------------------

static void read_flag(const option_row& r) {
    *r.field = config_flag(r.key, r.def);
    if (*r.field && r.turns_on) *r.turns_on = 1;
}

static void read_int(const option_row& r) {
    int64_t v = config_integer(r.key, r.def);
    if (v < (int64_t)r.lo || v > (int64_t)r.hi) {
        warn_out_of_range(r, std::to_string((long long)v).c_str());
        v = r.after ? r.def : v < (int64_t)r.lo ? (int64_t)r.lo : (int64_t)r.hi;
    }
    *r.field = (int)v;
}

static void read_real(const option_row& r) {
    double v = config_real(r.key, r.rdef);
    if (!(v >= r.lo && v <= r.hi)) {
        char text[512];
        snprintf(text, sizeof text, "%.3f", v);
        warn_out_of_range(r, text);
        v = v > r.hi ? r.hi : r.lo;
    }
    *r.real = v;
}

static void read_words(const option_row& r) {
    std::string t = config_text(r.key, r.text_def);
    if (match_word(r, t.c_str(), r.field)) return;
    warn_not_understood(r, t);
    *r.field = default_value(r);
}

// A rate from lo to hi Hz: 60 below 61, else that many Hz (trailing characters ignored).
static void read_rate(const option_row& r) {
    std::string t = config_text(r.key, r.text_def);
    *r.real = 0;
    if (match_word(r, t.c_str(), r.field)) return;
    double hz;
    if (parse_decimal(skip_blanks(t.c_str()), &hz, nullptr) && hz >= r.lo && hz <= r.hi) {
        *r.field = hz < 61 ? FPS_60 : FPS_HZ;
        if (*r.field == FPS_HZ) *r.real = hz;
        return;
    }
    warn_not_understood(r, t);
    *r.field = default_value(r);
}

// Two positive numbers joined by ':', 'x' or 'X' (their quotient), or one positive number. Text
// after the number is ignored with a warning.
static void read_ratio(const option_row& r) {
    std::string t = config_text(r.key, r.text_def);
    *r.real = 16.0 / 9.0;
    if (match_word(r, t.c_str(), r.field)) return;
    double a, b;
    const char* end;
    if (parse_decimal(skip_blanks(t.c_str()), &a, &end) && a > 0 && std::isfinite(a)) {
        bool joined = *end == ':' || *end == 'x' || *end == 'X';
        if (!joined || (parse_decimal(end + 1, &b, &end) && b > 0 && std::isfinite(b))) {
            *r.field = HOR_FIXED;
            *r.real = joined ? a / b : a;
            if (!only_blanks(end))
                qv_log(1, "%s = %s: text after the number ignored (%s): using %.4f", r.key, quoted(t).c_str(),
                       r.accepted, *r.real);
            return;
        }
    }
    warn_not_understood(r, t);
    *r.field = default_value(r);
}

// The nearest step, ties to the larger one.
static void read_steps(const option_row& r) {
    int64_t v = config_integer(r.key, r.def);
    long long near = clamp_int(v);
    int use = r.steps[0];
    for (const int* s = r.steps; *s; s++)
        if (std::llabs(near - *s) <= std::llabs(near - use)) use = *s;
    if (use != v) warn_snapped(r, (long long)v, use);
    *r.field = use;
}

static void read_retired(const option_row& r) {
    if (!config_text(r.key, "").empty()) qv_log(2, "%s", r.note);
}

// ---- renderer kinds: the text trimmed and cut to 63 characters; "" and "preset" leave it not set,
// a spelling gives its value, else the kind reads a number (false: not understood).

static void render_text_store(const option_row& r, const char* s) { snprintf(r.text, r.text_size, "%s", s); }

static void render_store(const option_row& r, int v) {
    if (r.field) *r.field = v;
    else if (v) render_text_store(r, std::to_string(v).c_str());
    else render_text_store(r, value_name(r, v));
}

// A factor in lo..hi (clamped with a warning) as "%g".
static void render_factor_store(const option_row& r, double a, const char* t) {
    if (a < r.lo || a > r.hi) {
        warn_out_of_range(r, t);
        a = a < r.lo ? r.lo : r.hi;
    }
    char num[32];
    snprintf(num, sizeof num, "%g", a);
    render_text_store(r, num);
}

constexpr double RENDER_PIXELS_MIN = 64, RENDER_PIXELS_MAX = 16384;

static bool parse_render_scale(const option_row& r, const char* t) {
    double a, b;
    const char* end;
    if (!parse_decimal(t, &a, &end)) return false;
    if ((*end == 'x' || *end == 'X') && parse_decimal(end + 1, &b, &end) && !*end) {
        if (!(a >= RENDER_PIXELS_MIN && a <= RENDER_PIXELS_MAX && b >= RENDER_PIXELS_MIN && b <= RENDER_PIXELS_MAX))
            return false;
        char size[32];
        snprintf(size, sizeof size, "%dx%d", (int)lround(a), (int)lround(b));
        render_text_store(r, size);
        return true;
    }
    if (*end || !(a > 0) || !std::isfinite(a)) return false;
    render_factor_store(r, a, t);
    return true;
}

// The largest step not above the number (the first step below it).
static bool parse_render_steps(const option_row& r, const char* t) {
    long long n;
    if (!parse_int_suffix(t, "xX", &n)) return false;
    int use = r.steps[0];
    for (const int* s = r.steps; *s; s++)
        if (n >= *s) use = *s;
    if (use != n) warn_snapped(r, clamp_int(n), use);
    *r.field = use;
    return true;
}

static bool parse_render_count(const option_row& r, const char* t) {
    long long n;
    if (!(t[0] >= '0' && t[0] <= '9') || !parse_int_suffix(t, "", &n)) return false;
    long long v = clamp_int(n), lo = (long long)r.lo, hi = (long long)r.hi;
    if (v >= 1 && v < lo) {
        qv_log(1, "%s = %lld below the minimum: using %lld", r.key, v, lo);
        v = lo;
    } else if (v > hi) {
        qv_log(1, "%s = %lld above the maximum: using %lld", r.key, v, hi);
        v = hi;
    }
    *r.field = (int)v;
    return true;
}

static bool parse_render_factor(const option_row& r, const char* t) {
    double a;
    const char* end;
    if (!parse_decimal(t, &a, &end) || !(a > 0) || !std::isfinite(a)) return false;
    if (*end == 'x' || *end == 'X') end++;
    if (*end) return false;
    render_factor_store(r, a, t);
    return true;
}

static bool parse_render_percent(const option_row& r, const char* t) {
    long long n;
    if (!parse_int_suffix(t, "%", &n)) return false;
    if (n < (long long)r.lo || n > (long long)r.hi) {
        warn_out_of_range(r, std::to_string(clamp_int(n)).c_str());
        n = n < (long long)r.lo ? (long long)r.lo : (long long)r.hi;
    }
    *r.field = (int)n;
    return true;
}

static void read_renderer(const option_row& r, bool (*parse)(const option_row&, const char*)) {
    if (r.field) *r.field = -1;
    else r.text[0] = 0;
    std::string t = skip_blanks(config_text(r.key, "").c_str());
    while (!t.empty() && is_space(t.back())) t.pop_back();
    if (t.size() > 63) t.resize(63);
    if (t.empty() || str_ieq(t.c_str(), "preset")) return;
    int v;
    if (match_word(r, t.c_str(), &v)) render_store(r, v);
    else if (!parse || !parse(r, t.c_str())) warn_not_understood(r, t);
}

static void read_render_words(const option_row& r) { read_renderer(r, nullptr); }
static void read_render_scale(const option_row& r) { read_renderer(r, parse_render_scale); }
static void read_render_steps(const option_row& r) { read_renderer(r, parse_render_steps); }
static void read_render_count(const option_row& r) { read_renderer(r, parse_render_count); }
static void read_render_factor(const option_row& r) { read_renderer(r, parse_render_factor); }
static void read_render_percent(const option_row& r) { read_renderer(r, parse_render_percent); }

// ---- summary values of the kinds ----------------------------------------------------------------

static std::string show_number(const option_row& r) {
    char buf[32];
    if (r.real) {
        snprintf(buf, sizeof buf, "%.2f", *r.real);
        return buf;
    }
    if (r.text) return r.text[0] ? r.text : "-";
    if (renderer_kind(r.kind) && *r.field < 0) return "-";
    return std::to_string(*r.field);
}

static std::string show_name(const option_row& r) { return *r.field < 0 ? "-" : value_name(r, *r.field); }

static std::string show_rate(const option_row&) {
    char buf[48];
    return fps_text(buf, sizeof buf);
}

static std::string show_ratio(const option_row& r) {
    if (*r.field != HOR_FIXED) return value_name(r, *r.field);
    char buf[48];
    snprintf(buf, sizeof buf, "fixed %.4f", *r.real);
    return buf;
}

static std::string show_none(const option_row&) { return ""; }

// Each kind with its reader and the summary text of its value.
struct kind_row {
    option_kind kind;  // its position, checked at compile time
    void (*read)(const option_row&);
    std::string (*show)(const option_row&);
};

// clang-format off
constexpr kind_row kinds[] = {
    {OPT_FLAG, read_flag, show_number},
    {OPT_INT, read_int, show_number},
    {OPT_REAL, read_real, show_number},
    {OPT_WORDS, read_words, show_name},
    {OPT_RATE, read_rate, show_rate},
    {OPT_RATIO, read_ratio, show_ratio},
    {OPT_STEPS, read_steps, show_number},
    {OPT_RENDER_WORDS, read_render_words, show_name},
    {OPT_RENDER_SCALE, read_render_scale, show_number},
    {OPT_RENDER_STEPS, read_render_steps, show_number},
    {OPT_RENDER_COUNT, read_render_count, show_number},
    {OPT_RENDER_FACTOR, read_render_factor, show_number},
    {OPT_RENDER_PERCENT, read_render_percent, show_number},
    {OPT_RETIRED, read_retired, show_none},
};
// clang-format on

constexpr bool kinds_in_order() {
    for (size_t i = 0; i < std::size(kinds); i++)
        if ((size_t)kinds[i].kind != i) return false;
    return std::size(kinds) == OPT_KIND_COUNT;
}
static_assert(kinds_in_order(), "kind rows");

// ---- reading -------------------------------------------------------------------------------------

int config_key_count() { return (int)std::size(options) + 1; }

const char* config_key_name(int i) {
    if (i == 0) return user_data_dir_key;
    return i > 0 && i <= (int)std::size(options) ? options[i - 1].key : nullptr;
}

bool hud169_on() { return qv.cfg.hud169 && qv.cfg.hor_plus != HOR_OFF; }

static void read_user_data_dir() {
    const char* v = qv.host->config_string(qv.host, user_data_dir_key, "");
    if (!v) v = "";
    v = skip_blanks(v);
    size_t len = strlen(v);
    while (len > 1 && (is_blank(v[len - 1]) || v[len - 1] == '\r' || v[len - 1] == '\n' || v[len - 1] == '/' ||
                       v[len - 1] == '\\'))
        len--;
    if (len == 1 && (is_blank(v[0]) || v[0] == '\r' || v[0] == '\n')) len = 0;
    copy_cut(qv.cfg.user_data_dir, sizeof qv.cfg.user_data_dir, v, len);
    if (qv.cfg.user_data_dir[0])
        qv_log(2, "user data: %s (saved looks, eye textures, user settings)", qv.cfg.user_data_dir);
}

static void cross_check() {
    qvplus_config& c = qv.cfg;
    if (c.menus60 && c.fps_mode == FPS_STOCK) {
        qv_log(2, "menus60 needs fps = 60 or unlocked: off");
        c.menus60 = 0;
    }
    if (c.cutscenes60 && (c.fps_mode == FPS_STOCK || !c.menus60)) {
        qv_log(2, "cutscenes60 needs fps = 60/unlocked and menus60 = on: off");
        c.cutscenes60 = 0;
    }
    if (c.nolod && c.draw_distance != 1.0) {
        qv_log(1, "nolod (debug) and draw_distance do not combine (yml note): draw_distance = 1");
        c.draw_distance = 1.0;
    } else if (c.draw_distance != 1.0 && c.draw_distance != 2.0 && c.draw_distance != 4.0) {
        qv_log(2, "draw_distance = %.3f: only the factors 2 and 4 have been tried", c.draw_distance);
    }
    if (c.bloom > BLOOM_STOCK) qv_log(2, "bloom = %d%%: above stock strength (untested)", c.bloom);
    if (c.hud169 && !hud169_on()) qv_log(2, "hud169 has no effect with hor_plus = off");
}

void config_read() {
    memset(&qv.cfg, 0, sizeof qv.cfg);
    read_user_data_dir();
    user_settings_load();
    for (const option_row& r : options) kinds[r.kind].read(r);
    cross_check();
}

// ---- summary and renderer settings ------------------------------------------------------

const char* fps_text(char* buf, unsigned size) {
    // Added only for the monitor and fixed-rate modes; the other modes show no method.
    const char* via = qv.cfg.fps_method == FPS_METHOD_VBLANK ? " via vblank" : "";
    switch (qv.cfg.fps_mode) {
    case FPS_STOCK: snprintf(buf, size, "30 (stock)"); break;
    case FPS_60: snprintf(buf, size, "60"); break;
    case FPS_UNLOCKED: snprintf(buf, size, "unlocked"); break;
    case FPS_MONITOR: snprintf(buf, size, "monitor%s", via); break;
    // Shown without decimals, so 119.88 reads as 120 although fps_hz keeps the exact rate.
    default: snprintf(buf, size, "%.0f%s", qv.cfg.fps_hz, via); break;
    }
    return buf;
}

// What each summary note ends with.
constexpr struct {
    summary_line line;  // its position, checked at compile time
    const char* tail;
} summary_tails[] = {
    {SUM_NONE, ""},
    {SUM_DISPLAY, ""},
    {SUM_EFFECTS, ""},
    {SUM_SHADOWS, " (host renderer)"},
    {SUM_RENDERER, " (host renderer; - = not set)"},
    {SUM_CONTROLS, ""},
    {SUM_CAS_PREVIEW, ""},
    {SUM_CAS, ""},
};
constexpr bool tails_in_order() {
    for (size_t i = 0; i < std::size(summary_tails); i++)
        if ((size_t)summary_tails[i].line != i) return false;
    return std::size(summary_tails) == SUM_LINES;
}
static_assert(tails_in_order(), "summary tails");

// One note per summary line: "config: key=value ..." in reading order, with the line's tail.
void config_log_summary() {
    for (int line = SUM_DISPLAY; line < SUM_LINES; line++) {
        std::string text;
        for (const option_row& r : options) {
            if (r.line != line) continue;
            text += text.empty() ? "" : " ";
            text += r.key;
            text += '=';
            text += kinds[r.kind].show(r);
            text += r.unit;
        }
        qv_log(2, "config: %s%s", text.c_str(), summary_tails[line].tail);
    }
}

// The value a renderer row hands over unless it is at its stock value.
static bool renderer_value(const option_row& r, std::string* out) {
    if (r.text) {
        *out = r.text;
        return r.text[0] != 0;
    }
    int stock = renderer_kind(r.kind) ? -1 : r.kind == OPT_WORDS ? default_value(r) : r.def;
    if (*r.field == stock) return false;
    *out = r.kind == OPT_WORDS || r.kind == OPT_RENDER_WORDS ? value_name(r, *r.field) : std::to_string(*r.field);
    return true;
}

void config_pass_renderer() {
    for (const option_row& r : options) {
        std::string value, cur;
        if (!r.env || !renderer_value(r, &value)) continue;
        if (plat_getenv(r.env, &cur) && !cur.empty() && cur.size() <= 63) {
            qv_log(2, "%s=%s already set in the environment: kept (QvPlus wanted %s)", r.env, cur.c_str(),
                   value.c_str());
            continue;
        }
        plat_setenv(r.env, value.c_str());
        qv_log(2, "host renderer: %s=%s", r.env, value.c_str());
    }
}
