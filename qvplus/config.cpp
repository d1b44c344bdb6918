// config.cpp - the plug-in's configuration: layered getters (user settings,
// then the host with its environment override), the key table, cross-checks,
// the user settings file, the summary and the renderer environment variables.
#include "qvplus.h"
#include "platform/platform.h"

#include <charconv>
#include <string>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- user settings -------------------------------------------------------------

static const char user_file_name[] = "zqvg_mod_qvplus.user.ini";
// Put before the upper-cased key by override_set. It takes 23 of the 72 characters that fit there,
// which leaves 49 for the key.
static const char env_prefix[] = "PS3MOD_ZQVG_MOD_QVPLUS_";

// Folds only A to Z by hand, so the result does not depend on the locale. Both texts must end
// together to be equal, so "on" does not match "one". Neither pointer may be null.
bool str_ieq(const char* a, const char* b) {
    for (;; a++, b++) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y) return false;
        if (!x) return true;
    }
}

// Copies at most size - 1 bytes and always terminates, so 600 bytes into a 512-byte buffer leave
// 511. The source needs no terminator, which lets user_settings_load pass a slice of the file.
// Size must be at least 1, or size - 1 wraps, and the two areas must not overlap because of
// memcpy.
static void copy_cut(char* dst, size_t size, const char* src, size_t len) {
    if (len >= size) len = size - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

// Blanks are what may stand inside a line; is_space below adds the line-end characters, so
// trimming with it also removes the '\r' of a file with Windows line ends.
static bool is_blank(char c) { return c == ' ' || c == '\t'; }
static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

static const char* skip_blanks(const char* s) {
    while (is_blank(*s)) s++;
    return s;
}

int user_settings_count() { return qv.user.count; }

// Tells whether the environment overrides a key. The key is upper-cased and other characters
// become '_', so "menus60" is looked up as PS3MOD_ZQVG_MOD_QVPLUS_MENUS60. The value read into v
// is dropped, since the host getters deliver it.
static bool override_set(const char* key) {
    char name[73];
    size_t n = sizeof env_prefix - 1;
    memcpy(name, env_prefix, n);
    for (const char* p = key; *p && n < sizeof name - 1; p++) {
        char c = *p;
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
        name[n++] = c;
    }
    name[n] = 0;
    std::string v;
    return plat_getenv(name, &v);
}

// Looks a key up in the loaded user settings. Null sends the getters on to the host. The first
// matching entry wins, so with "fps = 30" above "fps = 120" the result is 30. The pointer leads
// into the entry table, and a later user_setting_write of that key changes the text behind it.
const char* user_setting_find(const char* key) {
    if (!key || qv.user.count == 0) return nullptr;
    // An environment override must beat the user file, so the file's entry is hidden here and the
    // getter asks the host instead.
    if (override_set(key)) return nullptr;
    for (int i = 0; i < qv.user.count; i++)
        if (str_ieq(qv.user.entries[i].key, key)) return qv.user.entries[i].value;
    return nullptr;
}

// Parse one settings line into key and value; false for lines that hold none.
static bool parse_user_line(char* line, char** key_out, char** value_out) {
    // Works in place: terminators are written into the line, and key and value point into it, so
    // they last only as long as the caller's buffer. The line '  Fps = "120" ; note' gives the key
    // 'Fps' and the value '120'.
    char* s = (char*)skip_blanks(line);
    size_t len = strlen(s);
    while (len && is_space(s[len - 1])) s[--len] = 0;
    // Section headers are skipped like comments, so a key counts the same under any section or
    // none.
    if (!*s || *s == '#' || *s == ';' || *s == '[') return false;
    // Splits at the first '=', so a value may hold further ones: "a = b=c" gives "b=c".
    char* eq = strchr(s, '=');
    if (!eq) return false;
    *eq = 0;
    char* key = s;
    size_t klen = strlen(key);
    while (klen && is_space(key[klen - 1])) key[--klen] = 0;
    char* v = (char*)skip_blanks(eq + 1);
    // Quotes keep '#', ';' and outer blanks as part of the value. What follows the closing quote
    // is dropped; without a closing quote the rest of the line is the value.
    if (*v == '"') {
        v++;
        char* q = strchr(v, '"');
        if (q) *q = 0;
    } else if (*v == '#' || *v == ';') {
        *v = 0;
    } else {
        for (char* p = v + 1; *p; p++)
            if ((*p == '#' || *p == ';') && is_blank(p[-1])) {
                *p = 0;
                break;
            }
        size_t vlen = strlen(v);
        while (vlen && is_space(v[vlen - 1])) v[--vlen] = 0;
    }
    *key_out = key;
    *value_out = v;
    return true;
}

// Fills the user entry table from the settings file. It needs qv.cfg.user_data_dir, so
// read_user_data_dir must run first. Count and path are reset before anything can fail; with no
// directory the path stays empty, and user_setting_write then refuses to write.
static void user_settings_load() {
    auto& us = qv.user;
    us.count = 0;
    us.path.clear();
    if (!qv.cfg.user_data_dir[0]) return;
    plat_make_dirs(qv.cfg.user_data_dir);
    // The path is stored before the read, so a file that does not exist yet can still be created
    // by the first user_setting_write.
    us.path = plat_join(qv.cfg.user_data_dir, user_file_name);
    std::string text;
    if (plat_read_file(us.path.c_str(), &text) != 0) return;
    size_t pos = 0;
    // Stops quietly once the table holds USER_MAX entries; later lines of the file are not read.
    while (pos < text.size() && us.count < USER_MAX) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline runs to the end of the text; pos then lands past the size
        // and ends the loop.
        size_t end = nl == std::string::npos ? text.size() : nl;
        char line[512];
        // A line longer than 511 characters loses its tail. The next position comes from the real
        // line end, so the tail is not taken for a line of its own.
        copy_cut(line, sizeof line, text.data() + pos, end - pos);
        pos = end + 1;
        char *key, *value;
        if (!parse_user_line(line, &key, &value)) continue;
        size_t klen = strlen(key);
        // An overlong key is skipped rather than cut, as a cut key could match another name.
        // user_data_dir is refused because this file is itself found through it.
        if (klen == 0 || klen >= USER_KEY_MAX || str_ieq(key, "user_data_dir")) continue;
        user_entry& e = us.entries[us.count++];
        copy_cut(e.key, sizeof e.key, key, klen);
        copy_cut(e.value, sizeof e.value, value, strlen(value));
    }
    if (us.count > 0)
        qv_log(2, "user settings: %d from %s (they win over the plugin's ini)", us.count, us.path.c_str());
}

// Changes one setting in memory and rewrites the file, giving 1 when the file was written and 0
// otherwise. The memory entry changes first and stays changed if the disk write fails. qv.cfg is
// not touched, so a caller that wants the new value live must set it there too.
int user_setting_write(const char* key, const char* value) {
    auto& us = qv.user;
    if (us.path.empty() || !key || !*key || strlen(key) >= USER_KEY_MAX) return 0;
    if (!value) value = "";
    // The lock covers the search, the append and the building of the text, so two writers cannot
    // take the same free slot or save a half-changed table.
    plat_spin_lock(&us.lock);
    int i = 0;
    while (i < us.count && !str_ieq(us.entries[i].key, key)) i++;
    // Reaching count means the key is new and i is the next free slot. With a full table nothing
    // changes, and the lock must be released before returning.
    if (i == us.count) {
        if (us.count >= USER_MAX) {
            plat_spin_unlock(&us.lock);
            return 0;
        }
        copy_cut(us.entries[i].key, USER_KEY_MAX, key, strlen(key));
        us.count++;
    }
    copy_cut(us.entries[i].value, USER_VALUE_MAX, value, strlen(value));
    // The file is rebuilt from the table alone, so comments and section names added by hand do not
    // survive a write.
    std::string text =
        "; Quorvan Plus -- settings changed in the game (e.g. CONTROL SETUP's camera invert).\n"
        "; Read after zqvg_mod_qvplus.ini: these keys win. Delete a line to go back to the ini's value.\n"
        "[user]\n";
    for (int j = 0; j < us.count; j++) {
        text += us.entries[j].key;
        text += " = ";
        text += us.entries[j].value;
        text += '\n';
    }
    // Takes a copy of the path so that the slow disk write can run after the lock is released,
    // using only local data.
    std::string path = us.path;
    plat_spin_unlock(&us.lock);
    return plat_write_file_atomic(path.c_str(), text.data(), text.size()) == 0 ? 1 : 0;
}

// ---- getters -----------------------------------------------------------------------

bool parse_decimal(const char* s, double* out, const char** end) {
    // Finds where the number ends by hand, then converts just that span. Text after it is left to
    // the caller through end: "21:9" gives 21 with end at the ':'. Words such as "inf" and "nan"
    // are refused, and on failure neither out nor end is written.
    const char* p = s;
    bool neg = false;
    // The sign is consumed here because std::from_chars does not accept a leading '+'; a minus is
    // put back on the result at the end.
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (!((*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9'))) return false;
    const char* q = p;
    while (*q >= '0' && *q <= '9') q++;
    if (*q == '.') {
        q++;
        while (*q >= '0' && *q <= '9') q++;
    }
    // The exponent belongs to the number only if digits follow, so "2e3" is 2000 while "2em" is 2
    // with end at the 'e'.
    if (*q == 'e' || *q == 'E') {
        const char* e = q + 1;
        if (*e == '+' || *e == '-') e++;
        if (*e >= '0' && *e <= '9') {
            while (*e >= '0' && *e <= '9') e++;
            q = e;
        }
    }
    double v = 0;
    auto r = std::from_chars(p, q, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the nearest value strtod gives (HUGE_VAL or 0).
        std::string text(p, q);
        // strtod needs terminated text, hence the copy of the span. The result can be infinite, as
        // for "1e999", so callers without an upper limit must test std::isfinite.
        v = std::strtod(text.c_str(), nullptr);
    } else if (r.ec != std::errc()) return false;
    *out = neg ? -v : v;
    if (end) *end = q;
    return true;
}

// Asks the user settings, then the host, then falls back to def and at last to "". An entry that
// is present but empty counts as set and gives "", not def. The text is copied into buf, cut to
// size - 1, and buf is returned.
const char* config_text(const char* key, const char* def, char* buf, unsigned size) {
    const char* v = user_setting_find(key);
    if (!v) v = qv.host->config_string(qv.host, key, def);
    if (!v) v = def ? def : "";
    copy_cut(buf, size, v, strlen(v));
    return buf;
}

// Reads an integer, from the user settings first. Words for yes and no give 1 and 0; empty text or
// text without a number gives def without a warning. Range checks are left to the key readers.
int64_t config_integer(const char* key, int64_t def) {
    const char* v = user_setting_find(key);
    if (!v) return qv.host->config_int(qv.host, key, def);
    const char* s = skip_blanks(v);
    if (!*s) return def;
    static const char* const yes[] = {"true", "yes", "on"};
    static const char* const no[] = {"false", "no", "off"};
    for (const char* w : yes)
        if (str_ieq(s, w)) return 1;
    for (const char* w : no)
        if (str_ieq(s, w)) return 0;
    char* end = nullptr;
    // Base 0 accepts prefixes: "0x10" is 16 and "010" is octal 8. Text after the number is
    // ignored, so "50%" is 50, and a number too large for the type stops at its limit.
    long long n = strtoll(s, &end, 0);
    return end == s ? def : (int64_t)n;
}

// Text after the number is ignored here too, so "2x" reads as 2. Text that does not start with a
// number gives def without a warning.
double config_real(const char* key, double def) {
    const char* v = user_setting_find(key);
    if (!v) return qv.host->config_float(qv.host, key, def);
    double d;
    return parse_decimal(skip_blanks(v), &d, nullptr) ? d : def;
}

// Gives 0 or 1 for known words and for the host's answer. A user text must match a whole word,
// without surrounding blanks; another one, such as "2", gives def as it stands.
int config_flag(const char* key, int def) {
    const char* v = user_setting_find(key);
    if (!v) return qv.host->config_bool(qv.host, key, def) ? 1 : 0;
    static const char* const yes[] = {"1", "true", "yes", "on"};
    static const char* const no[] = {"0", "false", "no", "off"};
    for (const char* w : yes)
        if (str_ieq(v, w)) return 1;
    for (const char* w : no)
        if (str_ieq(v, w)) return 0;
    return def;
}

// ---- key readers ---------------------------------------------------------------------

struct word_value {
    const char* word;  // "" matches nothing (the empty text)
    int value;
};

// Match the text (leading blanks skipped) against a word list; -1 when none matches.
static bool match_word(const char* text, const word_value* words, int* out) {
    // Returns false and leaves *out untouched when no word fits, so each caller sets its own
    // fallback. The list must end with a null word. Trailing blanks are not skipped: "on " does
    // not match "on".
    const char* s = skip_blanks(text);
    for (const word_value* w = words; w->word; w++)
        if (str_ieq(s, w->word)) {
            *out = w->value;
            return true;
        }
    return false;
}

// Skips no blanks, so the text must already be trimmed, as renderer_text leaves it. The list must
// end with a null pointer.
static bool word_in(const char* s, const char* const* list) {
    for (; *list; list++)
        if (str_ieq(s, *list)) return true;
    return false;
}

// Declared ahead because the reader type below takes a row, while the row itself holds a reader.
struct config_key;
typedef void (*key_reader)(const config_key* k);
typedef void (*key_shower)(char* buf, size_t size);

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

// One row per key: what it reads, where it goes, what it accepts, what a bad value becomes,
// and how the summary shows it. The warnings and the summary are made from these columns.
struct config_key {
    // The five row macros below fill these members by position, so a member that is added or moved
    // must be matched in all of them.
    const char* name;
    // Called once per row by config_read, without a null test, so a row must have one.
    key_reader read;
    // Null when the reader writes qv.cfg itself. Such a row needs show or real if it has a summary
    // line, because summary_value would otherwise read through this pointer.
    int* field;                // integer field
    double* real;              // real field
    int def;                   // default (flags, integers)
    double rdef;               // default (reals)
    // Held as doubles so that integer and real rows share the columns; the integer readers cast
    // them back.
    double lo, hi;             // accepted range
    const char* text_def;      // default text
    const word_value* words;   // spellings
    int fallback;              // value after a bad text
    const char* accepted;      // the accepted values, as a bad text's warning lists them
    const char* after_bad;     // what a bad text becomes
    const char* after_range;   // what a number out of lo..hi becomes (NULL: "clamped")
    const char* nearest;       // the accepted numbers, for a number between them
    summary_line line;         // the summary note that shows the key
    const char* unit;          // after the value there ("" for none)
    const char* const* names;  // value names for the summary (a negative value shows "-")
    key_shower show;           // the summary value when the field alone cannot tell it
};

// "key = 'text' not understood (accepted): after_bad"
static void warn_not_understood(const config_key* k, const char* text) {
    qv_log(1, "%s = '%s' not understood (%s): %s", k->name, text, k->accepted, k->after_bad);
}

// "key = value out of range lo..hi: after_bad"
static void warn_out_of_range(const config_key* k, const char* value) {
    // The value arrives as text, so integer and real readers can share the message. For bloom =
    // 250 it reads "bloom = 250 out of range 0..200: clamped".
    qv_log(1, "%s = %s out of range %g..%g: %s", k->name, value, k->lo, k->hi,
           k->after_range ? k->after_range : "clamped");
}

// "key = value: use nearest (using used)": a number between the accepted ones.
static void warn_snapped(const config_key* k, const char* value, const char* used) {
    // For shadow_resolution = 3 this reads "shadow_resolution = 3: use 1, 2 or 4 (using 4)".
    qv_log(1, "%s = %s: use %s (using %s)", k->name, value, k->nearest, used);
}

static void read_flag(const config_key* k) { *k->field = config_flag(k->name, k->def); }

// Integer outside lo..hi: clamped, or set to fallback when fallback >= 0.
static void read_int_range(const config_key* k) {
    // The value stays 64 bits wide until it is in range; narrowed earlier, a huge number could
    // wrap into an accepted one.
    int64_t v = config_integer(k->name, k->def);
    if (v < (int64_t)k->lo || v > (int64_t)k->hi) {
        char text[24];
        snprintf(text, sizeof text, "%lld", (long long)v);
        warn_out_of_range(k, text);
        // With frame_latency = 7 the fallback 0 is used, not the upper limit 3. bloom has the
        // fallback -1, so 250 becomes 200 and -5 becomes 0.
        v = k->fallback >= 0 ? k->fallback : (v < (int64_t)k->lo ? (int64_t)k->lo : (int64_t)k->hi);
    }
    *k->field = (int)v;
}

static void read_real_range(const config_key* k) {
    double v = config_real(k->name, k->rdef);
    // Written as a negated test so that a NaN from the host fails it as well; the comparison
    // further down then sends NaN to lo.
    if (!(v >= k->lo && v <= k->hi)) {
        // "%.3f" writes out every digit before the point, more than 300 of them for the largest
        // doubles, hence the large buffer.
        char text[512];
        snprintf(text, sizeof text, "%.3f", v);
        warn_out_of_range(k, text);
        v = v > k->hi ? k->hi : k->lo;
    }
    *k->real = v;
}

static void read_words(const config_key* k) {
    char buf[256];
    config_text(k->name, k->text_def, buf, sizeof buf);
    int v;
    // An empty setting matches the "" entry of the list, so it picks a value without a warning.
    if (match_word(buf, k->words, &v)) {
        *k->field = v;
        return;
    }
    warn_not_understood(k, buf);
    *k->field = k->fallback;
}

// "30" has to be a word because read_fps takes numbers only from 60 up. The "" entry serves an
// unset key, as the fps row has no default text.
static const word_value fps_words[] = {{"", FPS_60},
                                       {"60", FPS_60},
                                       {"on", FPS_60},
                                       {"unlocked", FPS_UNLOCKED},
                                       {"uncapped", FPS_UNLOCKED},
                                       {"vrr", FPS_UNLOCKED},
                                       {"monitor", FPS_MONITOR},
                                       {"display", FPS_MONITOR},
                                       {"refresh", FPS_MONITOR},
                                       {"native", FPS_MONITOR},
                                       {"30", FPS_STOCK},
                                       {"stock", FPS_STOCK},
                                       {"vanilla", FPS_STOCK},
                                       {"off", FPS_STOCK},
                                       {nullptr, 0}};

static void read_fps(const config_key* k) {
    char buf[256];
    config_text(k->name, k->text_def, buf, sizeof buf);
    int mode;
    // Cleared first, so a rate stands here only together with FPS_HZ.
    qv.cfg.fps_hz = 0;
    if (match_word(buf, fps_words, &mode)) {
        qv.cfg.fps_mode = mode;
        return;
    }
    double hz;
    // Text after the number is ignored, so "144 Hz" works. A number outside 60..360, such as 45,
    // is warned about and becomes 60, not the nearest limit.
    if (parse_decimal(skip_blanks(buf), &hz, nullptr) && hz >= 60 && hz <= 360) {
        // Rates from 60 up to just under 61 use the plain 60 mode: 60.5 gives FPS_60, while 61
        // gives FPS_HZ with fps_hz = 61.
        if (hz < 61) {
            qv.cfg.fps_mode = FPS_60;
        } else {
            qv.cfg.fps_mode = FPS_HZ;
            qv.cfg.fps_hz = hz;
        }
        return;
    }
    warn_not_understood(k, buf);
    qv.cfg.fps_mode = FPS_60;
}

// -1 is a third state beside on and off. The row's default text is "on", so -1 comes from an empty
// value, "default" or "auto".
static const word_value vsync_words[] = {{"", -1},    {"default", -1}, {"auto", -1}, {"on", 1}, {"1", 1},
                                         {"true", 1}, {"yes", 1},      {"off", 0},   {"0", 0},  {"false", 0},
                                         {"no", 0},   {"tearing", 0},  {nullptr, 0}};

static const word_value method_words[] = {
    {"vblank", FPS_METHOD_VBLANK}, {"flip", FPS_METHOD_FLIP}, {"", FPS_METHOD_FLIP}, {nullptr, 0}};

// Matched before any number is parsed, so "1" and "0" are switches rather than ratios, and "16:9"
// turns the feature off instead of fixing that ratio.
static const word_value hor_words[] = {{"", HOR_AUTO},     {"auto", HOR_AUTO}, {"on", HOR_AUTO}, {"1", HOR_AUTO},
                                       {"true", HOR_AUTO}, {"off", HOR_OFF},   {"0", HOR_OFF},   {"false", HOR_OFF},
                                       {"no", HOR_OFF},    {"16:9", HOR_OFF},  {nullptr, 0}};

static void read_hor_plus(const config_key* k) {
    char buf[256];
    config_text(k->name, k->text_def, buf, sizeof buf);
    int mode;
    // Stays in force for auto, off and text that is not understood; only a fixed ratio replaces
    // it.
    qv.cfg.hor_ratio = 16.0 / 9.0;
    if (match_word(buf, hor_words, &mode)) {
        qv.cfg.hor_plus = mode;
        return;
    }
    double a, b;
    const char* end;
    // Takes either a pair or a plain ratio: "21:9" gives 21 / 9 = 2.3333, "3440x1440" gives 2.3889
    // and "2.37" is used as it is. Zero, negative and infinite parts are refused. A separator
    // without a valid second number, as in "21:", leads to the warning and auto.
    if (parse_decimal(skip_blanks(buf), &a, &end) && a > 0 && std::isfinite(a)) {
        if (*end == ':' || *end == 'x' || *end == 'X') {
            if (parse_decimal(end + 1, &b, nullptr) && b > 0 && std::isfinite(b)) {
                qv.cfg.hor_plus = HOR_FIXED;
                qv.cfg.hor_ratio = a / b;
                return;
            }
        } else {
            qv.cfg.hor_plus = HOR_FIXED;
            qv.cfg.hor_ratio = a;
            return;
        }
    }
    warn_not_understood(k, buf);
    qv.cfg.hor_plus = HOR_AUTO;
}

static const word_value blur_words[] = {{"", BLUR_ON},         {"on", BLUR_ON},           {"stock", BLUR_ON},
                                        {"1", BLUR_ON},        {"true", BLUR_ON},         {"off", BLUR_OFF},
                                        {"0", BLUR_OFF},       {"false", BLUR_OFF},       {"none", BLUR_OFF},
                                        {"tints", BLUR_TINTS}, {"no_radial", BLUR_TINTS}, {"noradial", BLUR_TINTS},
                                        {nullptr, 0}};

static void read_shadow_resolution(const config_key* k) {
    // The default 1 is given here because a CUSTOM row carries none.
    int64_t v = config_integer(k->name, 1);
    if (v == 1 || v == 2 || v == 4) {
        qv.cfg.shadow_resolution = (int)v;
        return;
    }
    // 2 has already returned above, so anything below 3 becomes 1, and 3 or more becomes 4.
    int use = v < 3 ? 1 : 4;
    char text[24], used[8];
    snprintf(text, sizeof text, "%lld", (long long)v);
    snprintf(used, sizeof used, "%d", use);
    warn_snapped(k, text, used);
    qv.cfg.shadow_resolution = use;
}

static const word_value filter_words[] = {
    {"", SHADOW_HW},     {"hw", SHADOW_HW},    {"stock", SHADOW_HW},  {"off", SHADOW_HW},       {"preset", SHADOW_HW},
    {"pcf", SHADOW_PCF}, {"soft", SHADOW_PCF}, {"pcss", SHADOW_PCSS}, {"contact", SHADOW_PCSS}, {nullptr, 0}};

// Renderer keys: trimmed, cut to 63 characters; false when not set ("" or "preset").
static bool renderer_text(const char* key, char* out) {
    // The caller's buffer must hold 64 bytes. Trimming both ends here lets the readers compare
    // whole words. On false they keep the "not set" value they stored beforehand, and
    // config_pass_renderer then sets no variable for that key.
    char buf[256];
    config_text(key, "", buf, sizeof buf);
    const char* s = skip_blanks(buf);
    size_t len = strlen(s);
    while (len && is_space(s[len - 1])) len--;
    copy_cut(out, 64, s, len);
    return out[0] && !str_ieq(out, "preset");
}

// Each reader gives these words its own meaning: 1 for aniso, "1" for supersample, AA_OFF for aa,
// 0 for kick and sharpen.
static const char* const off_words[] = {"off", "stock", "none", "0", "false", "no", nullptr};

// A whole-text integer with an optional one-character suffix from `suffixes`.
static bool parse_int_suffix(const char* s, const char* suffixes, long long* out) {
    char* end = nullptr;
    // Checked up front because strtoll itself would also skip leading white space.
    if (!((*s >= '0' && *s <= '9') || ((*s == '-' || *s == '+') && s[1] >= '0' && s[1] <= '9'))) return false;
    long long v = strtoll(s, &end, 10);
    // strchr also finds the terminator of suffixes, so *end is tested too, or end could step past
    // the text. With "xX", "16x" passes and "16xx" fails; with no suffixes, "128x" fails.
    if (*end && strchr(suffixes, *end) && *end) end++;
    if (*end) return false;
    *out = v;
    return true;
}

// Limits the value to what a 32-bit long can hold, the width of long on Windows.
static long clamp_long(long long v) {
    if (v > 2147483647LL) return 2147483647L;
    if (v < -2147483647LL) return -2147483647L;
    return (long)v;
}

static void read_preset(const config_key* k) {
    char t[64];
    // Set before parsing, so both a missing key and a word that is not understood leave the preset
    // unset.
    qv.cfg.graphics_preset = PRESET_UNSET;
    if (!renderer_text(k->name, t)) return;
    int v;
    if (match_word(t, k->words, &v)) qv.cfg.graphics_preset = v;
    else warn_not_understood(k, t);
}

static void read_render_scale(const config_key* k) {
    char t[64];
    // Kept as text because the setting can be "auto", a factor or a size, and is handed to the
    // renderer in that form. Empty means not set.
    char* out = qv.cfg.render_scale;
    out[0] = 0;
    if (!renderer_text(k->name, t)) return;
    if (str_ieq(t, "auto")) {
        strcpy(out, "auto");
        return;
    }
    if (str_ieq(t, "off") || str_ieq(t, "stock")) {
        strcpy(out, "1");
        return;
    }
    double a, b;
    const char* end;
    if (parse_decimal(t, &a, &end)) {
        // A pair must use up the whole text. When the second number fails, as in "2x", end still
        // points at the 'x', the factor branch is refused as well, and the warning follows.
        if ((*end == 'x' || *end == 'X') && parse_decimal(end + 1, &b, &end) && !*end) {
            // Each side must lie in 64..16384. A size outside is not clamped but reported as not
            // understood, and the setting stays unset.
            if (a >= 64 && a <= 16384 && b >= 64 && b <= 16384) {
                snprintf(out, sizeof qv.cfg.render_scale, "%dx%d", (int)lround(a), (int)lround(b));
                return;
            }
        } else if (!*end && a > 0 && std::isfinite(a)) {
            // A factor is clamped to the row's 1..6, so 8 becomes 6 and 0.5 becomes 1. Zero and
            // negative numbers do not get here.
            if (a < k->lo || a > k->hi) {
                warn_out_of_range(k, t);
                a = a < k->lo ? k->lo : k->hi;
            }
            snprintf(out, sizeof qv.cfg.render_scale, "%g", a);
            return;
        }
    }
    warn_not_understood(k, t);
}

static void read_aa(const config_key* k) {
    char t[64];
    qv.cfg.aa = AA_UNSET;
    if (!renderer_text(k->name, t)) return;
    static const char* const fxaa[] = {"fxaa", "on", "1", "true", "yes", nullptr};
    static const char* const all[] = {"fxaa_all", "all", "2", nullptr};
    if (word_in(t, off_words)) qv.cfg.aa = AA_OFF;
    else if (word_in(t, fxaa)) qv.cfg.aa = AA_FXAA;
    else if (word_in(t, all)) qv.cfg.aa = AA_FXAA_ALL;
    else warn_not_understood(k, t);
}

static void read_aniso(const config_key* k) {
    char t[64];
    // -1 means not set, so that 1 can stand for an explicit "off".
    qv.cfg.aniso = -1;
    if (!renderer_text(k->name, t)) return;
    if (word_in(t, off_words)) {
        qv.cfg.aniso = 1;
        return;
    }
    long long n;
    if (!parse_int_suffix(t, "xX", &n)) {
        warn_not_understood(k, t);
        return;
    }
    // Rounds down to a supported step: 6 gives 4, 32 gives 16, and zero or less gives 1. The
    // warning is logged only when the number changed.
    long use = 1;
    for (long p : {2L, 4L, 8L, 16L})
        if (n >= p) use = p;
    if (use != n) {
        char text[24], used[24];
        snprintf(text, sizeof text, "%ld", clamp_long(n));
        snprintf(used, sizeof used, "%ld", use);
        warn_snapped(k, text, used);
    }
    qv.cfg.aniso = use;
}

static void read_kick(const config_key* k) {
    char t[64];
    qv.cfg.kick = -1;
    if (!renderer_text(k->name, t)) return;
    if (word_in(t, off_words)) {
        qv.cfg.kick = 0;
        return;
    }
    static const char* const on[] = {"on", "yes", "true", nullptr};
    if (word_in(t, on)) {
        // Plain "on" picks a count of 128. "1" is not in the list above, so it is read as a number
        // and raised to the minimum.
        qv.cfg.kick = 128;
        return;
    }
    long long n;
    // The digit test refuses signs, which parse_int_suffix alone would accept, so "-5" and "+128"
    // are not understood.
    if (!(t[0] >= '0' && t[0] <= '9') || !parse_int_suffix(t, "", &n)) {
        warn_not_understood(k, t);
        return;
    }
    long v = clamp_long(n);
    long lo = (long)k->lo, hi = (long)k->hi;
    // Starts at 1 so that a zero spelled as a number, such as "00", stays off; 1 to 15 become 16.
    if (v >= 1 && v < lo) {
        qv_log(1, "%s = %ld below the minimum: using %ld", k->name, v, lo);
        v = lo;
    } else if (v > hi) {
        qv_log(1, "%s = %ld above the maximum: using %ld", k->name, v, hi);
        v = hi;
    }
    qv.cfg.kick = v;
}

static void read_supersample(const config_key* k) {
    char t[64];
    char* out = qv.cfg.supersample;
    out[0] = 0;
    if (!renderer_text(k->name, t)) return;
    if (word_in(t, off_words)) {
        strcpy(out, "1");
        return;
    }
    double a;
    const char* end;
    if (parse_decimal(t, &a, &end) && a > 0 && std::isfinite(a)) {
        // One trailing 'x' is allowed, so "1.5x" equals "1.5"; anything further makes the text not
        // understood. Numbers are then clamped to 1..2, so 4 becomes 2.
        if (*end == 'x' || *end == 'X') end++;
        if (!*end) {
            if (a < k->lo || a > k->hi) {
                warn_out_of_range(k, t);
                a = a < k->lo ? k->lo : k->hi;
            }
            char num[32];
            snprintf(num, sizeof num, "%g", a);
            copy_cut(out, sizeof qv.cfg.supersample, num, strlen(num));
            return;
        }
    }
    warn_not_understood(k, t);
}

static void read_sharpen(const config_key* k) {
    char t[64];
    qv.cfg.sharpen = -1;
    if (!renderer_text(k->name, t)) return;
    if (word_in(t, off_words)) {
        qv.cfg.sharpen = 0;
        return;
    }
    long long n;
    if (!parse_int_suffix(t, "%", &n)) {
        warn_not_understood(k, t);
        return;
    }
    // Compared before narrowing to long. A sign is accepted by the parser, so "-5" arrives here
    // and becomes 0 with a warning, as "130%" becomes 100.
    if (n < (long long)k->lo || n > (long long)k->hi) {
        char text[24];
        snprintf(text, sizeof text, "%ld", clamp_long(n));
        warn_out_of_range(k, text);
        n = n < (long long)k->lo ? (long long)k->lo : (long long)k->hi;
    }
    qv.cfg.sharpen = (long)n;
}

static const word_value prompt_words[] = {{"", PROMPTS_AUTO},
                                          {"auto", PROMPTS_AUTO},
                                          {"ps3", PROMPTS_PS3},
                                          {"playstation", PROMPTS_PS3},
                                          {"stock", PROMPTS_PS3},
                                          {"off", PROMPTS_PS3},
                                          {"xbox", PROMPTS_XBOX},
                                          {"xinput", PROMPTS_XBOX},
                                          {"on", PROMPTS_XBOX},
                                          {"keyboard", PROMPTS_KEYBOARD},
                                          {"pc", PROMPTS_KEYBOARD},
                                          {"kb", PROMPTS_KEYBOARD},
                                          {nullptr, 0}};

// Stores nothing; a value that is not empty just logs the note.
static void read_skip_intro(const config_key* k) {
    char buf[256];
    config_text(k->name, "", buf, sizeof buf);
    if (buf[0])
        qv_log(2, "config: skip_intro is no longer read (now: straight_to_menu, default off = the boot movies "
                  "play, a press skips them)");
}

static void read_cas_items(const config_key* k) {
    char buf[256];
    config_text(k->name, "all", buf, sizeof buf);
    qv.cfg.cas_items_stock = 0;
    // Compared exactly, unlike the word lists: "Stock" is not understood and leaves the full item
    // set on.
    if (strcmp(buf, "stock") == 0) qv.cfg.cas_items_stock = 1;
    else if (strcmp(buf, "all") != 0) warn_not_understood(k, buf);
}

// Turns verbose on as well, so its row must come after the verbose row; in the other order
// read_flag would overwrite the change.
static void read_count_calls(const config_key* k) {
    qv.cfg.count_calls = config_flag(k->name, 0);
    if (qv.cfg.count_calls) qv.cfg.verbose = 1;
}

static const word_value preset_words[] = {{"vanilla", PRESET_VANILLA}, {"stock", PRESET_VANILLA},
                                          {"off", PRESET_VANILLA},     {"high", PRESET_HIGH},
                                          {"ultra", PRESET_ULTRA},     {nullptr, 0}};

// Summary names of the word-valued fields, by value.
static const char* const blur_names[] = {"on", "off", "tints"};
// The name arrays are indexed by the field's value, so their order must follow the enum, and a new
// value needs a name at its index.
static const char* const filter_names[] = {"hw", "pcf", "pcss"};
// This array and aa_names also supply the text config_pass_renderer puts in the environment, so a
// changed word here changes what the renderer receives.
static const char* const preset_names[] = {"vanilla", "high", "ultra"};
static const char* const aa_names[] = {"off", "fxaa", "fxaa_all"};
static const char* const prompt_names[] = {"auto", "ps3", "xbox", "keyboard"};

// The fields shown this way use negative numbers for "not set".
static void num_or_dash(char* buf, size_t size, long v) {
    if (v < 0) snprintf(buf, size, "-");
    else snprintf(buf, size, "%ld", v);
}
static void text_or_dash(char* buf, size_t size, const char* v) { snprintf(buf, size, "%s", v[0] ? v : "-"); }

static void show_fps(char* buf, size_t size) { fps_text(buf, (unsigned)size); }
static void show_hor_plus(char* buf, size_t size) {
    // A setting of "21:9" shows as "fixed 2.3333".
    if (qv.cfg.hor_plus == HOR_FIXED) snprintf(buf, size, "fixed %.4f", qv.cfg.hor_ratio);
    else snprintf(buf, size, "%s", qv.cfg.hor_plus == HOR_AUTO ? "auto" : "off");
}
static void show_render_scale(char* buf, size_t size) { text_or_dash(buf, size, qv.cfg.render_scale); }
static void show_aniso(char* buf, size_t size) { num_or_dash(buf, size, qv.cfg.aniso); }
static void show_kick(char* buf, size_t size) { num_or_dash(buf, size, qv.cfg.kick); }
static void show_supersample(char* buf, size_t size) { text_or_dash(buf, size, qv.cfg.supersample); }
static void show_sharpen(char* buf, size_t size) { num_or_dash(buf, size, qv.cfg.sharpen); }
static void show_cas_items(char* buf, size_t size) {
    snprintf(buf, size, "%s", qv.cfg.cas_items_stock ? "stock" : "all");
}

// The key is used both as the text looked up and as the member of qv.cfg, so the two share one
// spelling and the member must be an int.
#define FLAG(key, d, line)                                                                                             \
    {                                                                                                                  \
#key, read_flag, &qv.cfg.key, nullptr, d, 0, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr,    \
            line, "", nullptr, nullptr                                                                                 \
    }
// Pass fb = -1 to clamp a bad number to the nearer limit, or a value of 0 or more to use that
// instead.
#define INTR(key, d, lo, hi, fb, after_range, line, unit)                                                              \
    {                                                                                                                  \
#key, read_int_range, &qv.cfg.key, nullptr, d, 0, lo, hi, nullptr, nullptr, fb, nullptr, nullptr, after_range, \
            nullptr, line, unit, nullptr, nullptr                                                                      \
    }
// Leaves field null and sets real, which makes the summary print two decimals.
#define REALR(key, d, lo, hi, line)                                                                                    \
    {                                                                                                                  \
#key, read_real_range, nullptr, &qv.cfg.key, 0, d, lo, hi, nullptr, nullptr, 0, nullptr, nullptr, nullptr,     \
            nullptr, line, "", nullptr, nullptr                                                                        \
    }
#define WORDS(key, d, words, fb, accepted, after, line, names)                                                         \
    {                                                                                                                  \
#key, read_words, &qv.cfg.key, nullptr, 0, 0, 0, 0, d, words, fb, accepted, after, nullptr, nullptr, line, "", \
            names, nullptr                                                                                             \
    }
// Leaves the default columns empty, so the reader function must supply the default itself, as
// read_shadow_resolution and read_cas_items do.
#define CUSTOM(key, fn, field, lo, hi, words, accepted, after, nearest, line, unit, names, show)                       \
    {                                                                                                                  \
#key, fn, field, nullptr, 0, 0, lo, hi, nullptr, words, 0, accepted, after, nullptr, nearest, line, unit,      \
            names, show                                                                                                \
    }

// Every key in reading order.
static const config_key config_keys[] = {
    CUSTOM(fps, read_fps, nullptr, 0, 0, nullptr, "30 | 60 | 120 | 144 | 61..360 | monitor | unlocked", "using 60",
           nullptr, SUM_DISPLAY, "", nullptr, show_fps),
    WORDS(vsync, "on", vsync_words, 1, "on | off", "using on", SUM_NONE, nullptr),
    INTR(frame_latency, 0, 0, 3, 0, "0 (port default)", SUM_NONE, ""),
    WORDS(fps_method, "flip", method_words, FPS_METHOD_FLIP, "flip | vblank", "using flip", SUM_NONE, nullptr),
    FLAG(menus60, 1, SUM_DISPLAY),
    FLAG(cutscenes60, 0, SUM_DISPLAY),
    CUSTOM(hor_plus, read_hor_plus, nullptr, 0, 0, nullptr, "auto | off | 21:9 | 3440x1440 | 2.37", "using auto",
           nullptr, SUM_DISPLAY, "", nullptr, show_hor_plus),
    FLAG(hud169, 1, SUM_DISPLAY),
    FLAG(pillarbox, 1, SUM_DISPLAY),
    FLAG(hor_plus_pip, 0, SUM_NONE),
    INTR(bloom, 50, 0, 200, -1, nullptr, SUM_EFFECTS, "%"),
    FLAG(neutral_grading, 1, SUM_EFFECTS),
    FLAG(dof, 1, SUM_EFFECTS),
    WORDS(screen_blur, "on", blur_words, BLUR_ON, "on | off | tints", "using on", SUM_EFFECTS, blur_names),
    FLAG(film_grain, 1, SUM_EFFECTS),
    REALR(draw_distance, 2.0, 1, 8, SUM_EFFECTS),
    REALR(shadow_distance, 1.0, 1, 4, SUM_EFFECTS),
    FLAG(nolod, 0, SUM_EFFECTS),
    INTR(haze, 100, 0, 200, -1, nullptr, SUM_EFFECTS, "%"),
    CUSTOM(shadow_resolution, read_shadow_resolution, &qv.cfg.shadow_resolution, 0, 0, nullptr, nullptr, nullptr,
           "1, 2 or 4", SUM_SHADOWS, "x", nullptr, nullptr),
    WORDS(shadow_filter, "hw", filter_words, SHADOW_HW, "hw | pcf | pcss", "using hw", SUM_SHADOWS, filter_names),
    CUSTOM(graphics_preset, read_preset, &qv.cfg.graphics_preset, 0, 0, preset_words, "vanilla | high | ultra",
           "ignored", nullptr, SUM_RENDERER, "", preset_names, nullptr),
    CUSTOM(render_scale, read_render_scale, nullptr, 1, 6, nullptr, "1 | 2 | 3 | auto | 3840x2160", "ignored", nullptr,
           SUM_RENDERER, "", nullptr, show_render_scale),
    CUSTOM(aa, read_aa, &qv.cfg.aa, 0, 0, nullptr, "off | fxaa | fxaa_all", "ignored", nullptr, SUM_RENDERER, "",
           aa_names, nullptr),
    CUSTOM(aniso, read_aniso, nullptr, 0, 0, nullptr, "1 | 2 | 4 | 8 | 16", "ignored", "1, 2, 4, 8 or 16", SUM_RENDERER,
           "", nullptr, show_aniso),
    CUSTOM(kick, read_kick, nullptr, 16, 100000, nullptr, "0 = off, or a draw count such as 128", "ignored", nullptr,
           SUM_RENDERER, "", nullptr, show_kick),
    CUSTOM(supersample, read_supersample, nullptr, 1, 2, nullptr, "off | 1.5 | 2", "ignored", nullptr, SUM_RENDERER, "",
           nullptr, show_supersample),
    CUSTOM(sharpen, read_sharpen, nullptr, 0, 100, nullptr, "0..100", "ignored", nullptr, SUM_RENDERER, "", nullptr,
           show_sharpen),
    WORDS(button_prompts, "auto", prompt_words, PROMPTS_AUTO, "auto | keyboard | xbox | ps3", "using auto",
          SUM_CONTROLS, prompt_names),
    FLAG(camera_invert_x, 0, SUM_CONTROLS),
    FLAG(camera_invert_y, 0, SUM_CONTROLS),
    FLAG(center_button_glyphs, 1, SUM_CONTROLS),
    FLAG(straight_to_menu, 0, SUM_CONTROLS),
    CUSTOM(skip_intro, read_skip_intro, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, SUM_NONE, "", nullptr,
           nullptr),
    FLAG(first_launch_screen, 1, SUM_CONTROLS),
    FLAG(cas_preview_on_focus, 1, SUM_CAS_PREVIEW),
    INTR(cas_preview_delay_ms, 150, 0, 1000, -1, nullptr, SUM_CAS_PREVIEW, ""),
    FLAG(cas_plus, 1, SUM_CAS),
    FLAG(render_list_guard, 1, SUM_NONE),
    FLAG(splat_fade, 1, SUM_NONE),
    FLAG(hud_guard, 1, SUM_NONE),
    CUSTOM(cas_items, read_cas_items, nullptr, 0, 0, nullptr, "all | stock", "using all", nullptr, SUM_CAS, "", nullptr,
           show_cas_items),
    FLAG(cas_color_all, 1, SUM_CAS),
    FLAG(verbose, 0, SUM_NONE),
    CUSTOM(count_calls, read_count_calls, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, SUM_NONE, "", nullptr,
           nullptr),
};

// Asks the host directly, since the user settings can only be loaded once this directory is known.
static void read_user_data_dir() {
    const char* v = qv.host->config_string(qv.host, "user_data_dir", "");
    if (!v) v = "";
    v = skip_blanks(v);
    size_t len = strlen(v);
    // Trailing slashes and white space go, but the last character stays, so "/data//" becomes
    // "/data" while the root "/" is kept.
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
    // Must come before the cutscenes60 test, which looks at the corrected value: with fps = 30 and
    // both switches on, this one goes off first and cutscenes60 follows.
    if (c.menus60 && c.fps_mode == FPS_STOCK) {
        qv_log(2, "menus60 needs fps = 60 or unlocked: off");
        c.menus60 = 0;
    }
    if (c.cutscenes60 && (c.fps_mode == FPS_STOCK || !c.menus60)) {
        qv_log(2, "cutscenes60 needs fps = 60/unlocked and menus60 = on: off");
        c.cutscenes60 = 0;
    }
    // nolod wins, and draw_distance is put back to 1 whatever was asked. The else branch below
    // then logs nothing more about the distance.
    if (c.nolod && c.draw_distance != 1.0) {
        qv_log(1, "nolod (debug) and draw_distance do not combine (yml note): draw_distance = 1");
        c.draw_distance = 1.0;
    } else if (c.draw_distance != 1.0 && c.draw_distance != 2.0 && c.draw_distance != 4.0) {
        qv_log(2, "draw_distance = %.3f: only the factors 2 and 4 have been tried", c.draw_distance);
    }
    if (c.bloom > 100) qv_log(2, "bloom = %d%%: above stock strength (untested)", c.bloom);
    if (c.hud169 && c.hor_plus == HOR_OFF) qv_log(2, "hud169 has no effect with hor_plus = off");
}

// Rebuilds the whole configuration in a fixed order: the directory, the user settings found in it,
// each key of the table, then the checks between keys. A second call starts afresh and reads the
// user file again.
void config_read() {
    // Must come first, since the directory read next is kept in qv.cfg too. It also means that
    // qvplus_config may hold only plain data; a std::string member would be broken by it.
    memset(&qv.cfg, 0, sizeof qv.cfg);
    read_user_data_dir();
    user_settings_load();
    for (const config_key& k : config_keys) k.read(&k);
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

// The text after "key=" in the summary.
static void summary_value(const config_key& k, char* buf, size_t size) {
    // The first column that is set decides: show, then real, then names, then the bare integer.
    // Names are indexed without an upper check, so the readers must store only values that have a
    // name.
    if (k.show) k.show(buf, size);
    else if (k.real) snprintf(buf, size, "%.2f", *k.real);
    else if (k.names && *k.field < 0) snprintf(buf, size, "-");
    else if (k.names) snprintf(buf, size, "%s", k.names[*k.field]);
    else snprintf(buf, size, "%d", *k.field);
}

// One note per summary line: "config: key=value ..." in reading order, with the line's tail.
void config_log_summary() {
    // Indexed by summary_line, so the entries must keep the order of that enum.
    static const char* const tail[SUM_LINES] = {"", "", "", " (host renderer)", " (host renderer; - = not set)",
                                                "", "", ""};
    // Goes through the whole table once per line. With a doubled shadow resolution and the pcf
    // filter the shadow line reads "config: shadow_resolution=2x shadow_filter=pcf (host
    // renderer)".
    for (int line = SUM_DISPLAY; line < SUM_LINES; line++) {
        std::string text;
        for (const config_key& k : config_keys) {
            if (k.line != line) continue;
            char value[96];
            summary_value(k, value, sizeof value);
            text += text.empty() ? "" : " ";
            text += k.name;
            text += '=';
            text += value;
            text += k.unit;
        }
        qv_log(2, "config: %s%s", text.c_str(), tail[line]);
    }
}

static void pass_env(const char* name, const char* value) {
    std::string cur;
    // A variable that is already set wins over the configuration. An empty one, or one longer than
    // 63 characters, counts as not set and is replaced.
    if (plat_getenv(name, &cur) && !cur.empty() && cur.size() <= 63) {
        qv_log(2, "%s=%s already set in the environment: kept (QvPlus wanted %s)", name, cur.c_str(), value);
        return;
    }
    plat_setenv(name, value);
    qv_log(2, "host renderer: %s=%s", name, value);
}

void config_pass_renderer() {
    // Hands the renderer keys over as environment variables. It must run after config_read, and
    // before the renderer reads its environment. Keys left at "not set" produce no variable, so
    // the renderer keeps its own choice for them.
    const qvplus_config& c = qv.cfg;
    char num[24];
    // 1 is the default and passes nothing, as does the hw filter below; an explicit 1 cannot be
    // told from an unset key.
    if (c.shadow_resolution != 1) {
        snprintf(num, sizeof num, "%d", c.shadow_resolution);
        pass_env("PS3_GFX_SHADOW_SCALE", num);
    }
    if (c.shadow_filter != SHADOW_HW) pass_env("PS3_GFX_SHADOW_FILTER", c.shadow_filter == SHADOW_PCF ? "pcf" : "pcss");
    if (c.graphics_preset >= 0) pass_env("PS3_GFX_PRESET", preset_names[c.graphics_preset]);
    if (c.render_scale[0]) pass_env("PS3_GFX_SCALE", c.render_scale);
    if (c.aa >= 0) pass_env("PS3_GFX_AA", aa_names[c.aa]);
    // An explicit "off" arrives here as 1 and is passed on, while -1 is skipped. Kick and sharpen
    // work the same way with 0 as their off value.
    if (c.aniso >= 0) {
        snprintf(num, sizeof num, "%ld", c.aniso);
        pass_env("PS3_GFX_ANISO", num);
    }
    if (c.kick >= 0) {
        snprintf(num, sizeof num, "%ld", c.kick);
        pass_env("PS3_GFX_KICK", num);
    }
    if (c.supersample[0]) pass_env("PS3_GFX_SSAA", c.supersample);
    if (c.sharpen >= 0) {
        snprintf(num, sizeof num, "%ld", c.sharpen);
        pass_env("PS3_GFX_SHARPEN", num);
    }
}
