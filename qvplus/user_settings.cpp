// user_settings.cpp - the layered getters of the configuration (the user settings file, then
// the host with its environment override), the user settings file itself and the text helpers
// the option readers share.
#include "qvplus.h"
#include "platform/platform.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

// ---- user settings -------------------------------------------------------------

static const char user_file_name[] = "zqvg_mod_qvplus.user.ini";
static const char env_prefix[] = "PS3MOD_ZQVG_MOD_QVPLUS_";
static const char utf8_bom[] = "\xEF\xBB\xBF";

// Copies at most size - 1 bytes and terminates the result, so src needs no terminator of its own.
// size must be at least 1, since size - 1 would wrap at 0.
void copy_cut(char* dst, size_t size, const char* src, size_t len) {
    if (len >= size) len = size - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Stops at a line end as well as at the terminator, because is_blank accepts just space and tab.
const char* skip_blanks(const char* s) {
    while (is_blank(*s)) s++;
    return s;
}

int user_settings_count() { return qv.user.count; }

// Tells whether the environment holds a variable for this key; its value is dropped. The name is
// the prefix plus the key in upper case, with other characters turned into underscores:
// "cam.invert-x" looks up PS3MOD_ZQVG_MOD_QVPLUS_CAM_INVERT_X. The prefix takes 23 of the 72
// usable characters, so a key counts up to its 49th.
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

// Null sends the getters on to the host. That also happens when an environment override exists,
// even if the user file has the key, so the override outranks the file. The result points into the
// table, so its text changes when that entry is rewritten.
const char* user_setting_find(const char* key) {
    if (!key || qv.user.count == 0) return nullptr;
    if (override_set(key)) return nullptr;
    for (int i = 0; i < qv.user.count; i++)
        if (str_ieq(qv.user.entries[i].key, key)) return qv.user.entries[i].value;
    return nullptr;
}

// Parse one settings line into key and value; false for lines that hold none.
static bool parse_user_line(char* line, char** key_out, char** value_out) {
    char* s = (char*)skip_blanks(line);
    size_t len = strlen(s);
    while (len && is_space(s[len - 1])) s[--len] = 0;
    // Section headers are skipped like comments, so a key means the same under any section.
    if (!*s || *s == '#' || *s == ';' || *s == '[') return false;
    // Splits at the first equals sign; later ones belong to the value.
    char* eq = strchr(s, '=');
    if (!eq) return false;
    *eq = 0;
    char* key = s;
    size_t klen = strlen(key);
    while (klen && is_space(key[klen - 1])) key[--klen] = 0;
    char* v = (char*)skip_blanks(eq + 1);
    // A quoted value ends at the next quote and whatever follows is dropped, so it can hold
    // comment marks and outer blanks. There are no escapes, and without a closing quote the rest
    // of the line is taken.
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
        // Removes the blank left in front of a cut comment: "a b # note" becomes "a b". In "a#b"
        // no blank precedes the mark, so the value stays whole.
        size_t vlen = strlen(v);
        while (vlen && is_space(v[vlen - 1])) v[--vlen] = 0;
    }
    *key_out = key;
    *value_out = v;
    return true;
}

void user_settings_load() {
    auto& us = qv.user;
    us.count = 0;
    us.path.clear();
    if (!qv.cfg.user_data_dir[0]) return;
    plat_make_dirs(qv.cfg.user_data_dir);
    // The path is set before the file is read, so a first run without a file can still save
    // through user_setting_write. With no data directory it stays empty and writing is refused.
    us.path = plat_join(qv.cfg.user_data_dir, user_file_name);
    std::string text;
    if (plat_read_file(us.path.c_str(), &text) != 0) return;
    size_t pos = text.rfind(utf8_bom, 0) == 0 ? sizeof utf8_bom - 1 : 0;  // an editor's byte-order mark
    while (pos < text.size() && us.count < USER_MAX) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        char line[512];
        // parse_user_line puts terminators into the line, so it works on a copy. Lines over 511
        // bytes are cut.
        copy_cut(line, sizeof line, text.data() + pos, end - pos);
        pos = end + 1;
        char *key, *value;
        if (!parse_user_line(line, &key, &value)) continue;
        size_t klen = strlen(key);
        // An overlong key is dropped, not cut, as a shortened one could match another setting.
        // user_data_dir is ignored because this file was itself found through it.
        if (klen == 0 || klen >= USER_KEY_MAX || str_ieq(key, "user_data_dir")) continue;
        // A repeated key gets a second entry, but lookups stop at the first match, so the earlier
        // line wins.
        user_entry& e = us.entries[us.count++];
        copy_cut(e.key, sizeof e.key, key, klen);
        copy_cut(e.value, sizeof e.value, value, strlen(value));
    }
    if (us.count > 0)
        qv_log(2, "user settings: %d from %s (they win over the plugin's ini)", us.count, us.path.c_str());
}

// Returns 1 once the file is written, 0 otherwise. The table changes first, so a failed file write
// still leaves the new value active for this run.
int user_setting_write(const char* key, const char* value) {
    auto& us = qv.user;
    if (us.path.empty() || !key || !*key || strlen(key) >= USER_KEY_MAX) return 0;
    if (!value) value = "";
    plat_spin_lock(&us.lock);
    int i = 0;
    while (i < us.count && !str_ieq(us.entries[i].key, key)) i++;
    if (i == us.count) {
        if (us.count >= USER_MAX) {
            plat_spin_unlock(&us.lock);
            return 0;
        }
        copy_cut(us.entries[i].key, USER_KEY_MAX, key, strlen(key));
        us.count++;
    }
    copy_cut(us.entries[i].value, USER_VALUE_MAX, value, strlen(value));
    // The whole file is rebuilt from the table, so comments and lines that the loader skipped do
    // not survive a save.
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
    // Path and text are copied under the lock so that the slow file write can run after it is
    // released.
    std::string path = us.path;
    plat_spin_unlock(&us.lock);
    return plat_write_file_atomic(path.c_str(), text.data(), text.size()) == 0 ? 1 : 0;
}

// ---- getters -----------------------------------------------------------------------

bool parse_decimal(const char* s, double* out, const char** end) {
    const char* p = s;
    bool neg = false;
    // The sign is taken here because from_chars does not accept a leading plus.
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (!((*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9'))) return false;
    const char* q = p;
    while (*q >= '0' && *q <= '9') q++;
    if (*q == '.') {
        q++;
        while (*q >= '0' && *q <= '9') q++;
    }
    // An exponent counts when a digit follows it: "2e3" is 2000, while "2em" gives 2 and leaves
    // end at "em".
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
        v = std::strtod(text.c_str(), nullptr);
    } else if (r.ec != std::errc()) return false;
    *out = neg ? -v : v;
    if (end) *end = q;
    return true;
}

std::string config_text(const char* key, const char* def) {
    const char* v = user_setting_find(key);
    // An empty value in the user file is still a find and wins over the host's text.
    if (!v) v = qv.host->config_string(qv.host, key, def);
    if (!v) v = def ? def : "";
    return v;
}

int64_t config_integer(const char* key, int64_t def) {
    const char* v = user_setting_find(key);
    if (!v) return qv.host->config_int(qv.host, key, def);
    const char* s = skip_blanks(v);
    // Once the user file has the key, a blank or unreadable value gives def; the host is not
    // asked.
    if (!*s) return def;
    static const char* const yes[] = {"true", "yes", "on"};
    static const char* const no[] = {"false", "no", "off"};
    for (const char* w : yes)
        if (str_ieq(s, w)) return 1;
    for (const char* w : no)
        if (str_ieq(s, w)) return 0;
    char* end = nullptr;
    // Base 0 reads "0x10" as 16 and "010" as 8. Text after the digits is ignored, so "12px" gives
    // 12.
    long long n = strtoll(s, &end, 0);
    return end == s ? def : (int64_t)n;
}

double config_real(const char* key, double def) {
    const char* v = user_setting_find(key);
    if (!v) return qv.host->config_float(qv.host, key, def);
    double d;
    return parse_decimal(skip_blanks(v), &d, nullptr) ? d : def;
}

// The whole value must match a listed word, so "2" gives def here although config_integer would
// return 2. The host's answer is reduced to 0 or 1, while def is passed back unchanged.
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
