// controls.cpp - keyboard bindings handed to the port, camera invert with the
// CONTROL SETUP write-back, and the button prompts (PS3 / Xbox / keyboard)
// with live switching, the older port's texture-pack path and the wait for a
// controller.
#include "qvplus.h"
#include "platform/plat_input.h"

#include <cstdio>
#include <cstring>

// Turns ini settings into environment strings, bytes in game memory and glyph texture choices. The
// key_* entries become one PS3_KEYS list. Both camera hooks let the original code run first;
// h_camera_setup then writes the configured invert bytes, while h_control_setup reads a byte back,
// compares it with qv.cam.invert and saves a change. prompts_setup picks a path by what the host
// offers. Both paths keep their state in qv.prompts, and in auto mode they can leave a vblank
// callback that works while the live or waiting flag is set. prompts_undo puts the pack variable
// and redirects back, and prompts_shutdown joins the rescan thread.
static const char* const button_names[PS3MOD_INPUT_BINDINGS] = {
    "cross", "circle",  "square",  "triangle", "l1",    "r1",      "l2",      "r2",
    "l3",    "r3",      "start",   "select",   "up",    "down",    "left",    "right",
    "ls_up", "ls_down", "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right",
};

// Indexed by variant number in the log lines, so the order must match the PROMPT_ constants.
static const char* const variant_names[PROMPT_VARIANTS] = {"PS3", "Xbox", "keyboard"};
static const char* const mode_names[] = {"auto", "ps3", "xbox", "keyboard"};
// Index i pairs with paths[v][i] for the redirect, and the key printed as 16 hex digits is also
// the texture's file name in the Xbox pack.
static const uint64_t game_glyph_keys[PROMPT_TEXTURES] = {0xC93262A873125E31ull, 0xB77EEFA1FC3F581Bull,
                                                          0xDCB287186C4F1B37ull};
static const char xbox_pack[] = "_xbox_prompts";
static const char packs_var[] = "PS3_TEXREPL_EXTRA_PACKS";

// WAIT_EVERY and TEST_PAD_LATER count vblanks. 600 is a multiple of 60, so the simulated late pad
// is noticed exactly at vblank 600.
enum { KEYS_LIST_MAX = 4072, ENV_MAX = 4096, WAIT_EVERY = 60, TEST_PAD_LATER = 600 };

static const char* on_off(bool v) { return v ? "on" : "off"; }

// ---- keyboard bindings ---------------------------------------------------------------

void keyboard_bindings_setup() {
    std::string list;
    int found = 0;
    for (const char* name : button_names) {
        char key[32];
        snprintf(key, sizeof key, "key_%s", name);
        // Used as the default, this marker tells a missing key, which is skipped, from a key with
        // an empty value, which becomes "none".
        static const char absent[] = "\x01";  // no ini value is this
        std::string text = config_text(key, absent);
        // The cap keeps the pair below whole: a separator, the longest name (8), the equals sign
        // and 255 characters make 265, which fits in 300 bytes.
        if (text.size() > 255) text.resize(255);
        const char* v = text.c_str();
        if (strcmp(v, absent) == 0) continue;
        while (*v == ' ' || *v == '\t') v++;
        if (!*v) v = "none";
        char pair[300];
        snprintf(pair, sizeof pair, "%s%s=%s", list.empty() ? "" : ";", name, v);
        found++;
        // The list stays under KEYS_LIST_MAX. The first pair that would reach it is left out,
        // together with the bindings after it in button_names order.
        if (list.size() + strlen(pair) >= KEYS_LIST_MAX) break;
        list += pair;
    }
    if (!found) return;
    std::string old;
    bool had = plat_getenv("PS3_KEYS", &old);
    if (had && old.size() >= ENV_MAX) {
        qv_log(1, "%s is too long: %s not applied", "PS3_KEYS", "the key_* bindings");
    } else {
        // The ini pairs go in front and what PS3_KEYS already held is kept: list "cross=X" and old
        // value "circle=Y" give "cross=X;circle=Y".
        std::string value = old.empty() ? list : list + ";" + old;
        plat_setenv("PS3_KEYS", value.c_str());
    }
    qv_log(2, "controls: %d keyboard binding%s from the ini handed to the port", found, found == 1 ? "" : "s");
    qv_log(3, "controls: PS3_KEYS %s", list.c_str());
}

// ---- camera invert -------------------------------------------------------------------------

bool controls_setup() {
    // These two flags are the baseline h_control_setup compares with, so a menu visit that leaves
    // the configured value alone causes no write.
    qv.cam.invert[0].store(qv.cfg.camera_invert_x != 0);
    qv.cam.invert[1].store(qv.cfg.camera_invert_y != 0);
    return true;
}

void h_camera_setup(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    // Taken before call_through, because r3 carries the component in and may hold something else
    // once the original has run.
    uint32_t comp = reg32(ctx, 3);
    qv.host->call_through(ctx, hv);
    if (!comp) return;
    // Written after the original body, so the configured values replace whatever that body stored
    // in these two bytes.
    qv.host->write_u8(comp + GAME_OFF_CAMERA_INVERT_X, qv.cfg.camera_invert_x ? 1 : 0);
    qv.host->write_u8(comp + GAME_OFF_CAMERA_INVERT_Y, qv.cfg.camera_invert_y ? 1 : 0);
    if (qv.hits[HIT_CAMERA_INVERT].fetch_add(1) < 4)
        qv_log(2, "camera: look-around invert X %s, Y %s (camera_invert_x/_y; component 0x%08X)",
               on_off(qv.cfg.camera_invert_x), on_off(qv.cfg.camera_invert_y), comp);
}

// Replaces the value on the first line that holds the key, whatever section it is in, and returns
// the new text. With value "on", "camera_invert_x = off ; note" becomes "camera_invert_x = on ;
// note". When no line matches, a new one is inserted.
std::string ini_set_value(const std::string& text, const char* key, const char* value) {
    size_t klen = strlen(key), at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        size_t end = eol == std::string::npos ? text.size() : eol;
        size_t p = at;
        while (p < end && (text[p] == ' ' || text[p] == '\t')) p++;
        // The search can run past this line's end, which is why the match below also requires eq <
        // end; npos fails that test too.
        size_t eq = text.find('=', p);
        // The length test keeps text[p + klen] inside the line, and the character test stops a
        // longer name that merely begins with the key from matching. Lines starting with ; or #
        // fail the compare.
        if (end - p > klen && text.compare(p, klen, key) == 0 &&
            (text[p + klen] == ' ' || text[p + klen] == '\t' || text[p + klen] == '=') && eq < end) {
            size_t v = eq + 1;
            while (v < end && (text[v] == ' ' || text[v] == '\t')) v++;
            // The old value ends at a blank, a carriage return or a comment sign, so trailing
            // comments and CRLF line ends survive the edit.
            size_t old_end = v;
            while (old_end < end && !strchr(" \t\r#;", text[old_end])) old_end++;
            return text.substr(0, v) + value + text.substr(old_end);
        }
        // On a last line without a newline this goes one past the text size, which ends the loop.
        at = end + 1;
    }
    std::string line = std::string(key) + " = " + value + "\n";
    // A missing key goes directly below the [controls] header. Without that header it is appended
    // at the end, after a newline is added if the text lacks one.
    size_t sec = text.find("[controls]");
    if (sec == std::string::npos) {
        std::string out = text;
        if (!out.empty() && out.back() != '\n') out += '\n';
        return out + line;
    }
    size_t nl = text.find('\n', sec);
    // The header is the last line and has no newline, so one is added before the new entry.
    if (nl == std::string::npos) return text + "\n" + line;
    return text.substr(0, nl + 1) + line + text.substr(nl + 1);
}

static void persist_camera(const char* key, bool on) {
    const char* value = on_off(on);
    // With a user data folder configured, the setting goes there and the ini stays untouched, even
    // when that write fails.
    if (qv.cfg.user_data_dir[0]) {
        if (user_setting_write(key, value))
            qv_log(2, "camera: %s = %s written to the user settings (user_data_dir)", key, value);
        return;
    }
    const char* ini = qv.host->ini_path;
    if (!ini || !ini[0]) return;
    std::string text;
    // An unreadable ini ends the save here; going on with empty text would replace the file with a
    // single line.
    if (plat_read_file(ini, &text) != 0) return;
    std::string out = ini_set_value(text, key, value);
    if (plat_write_file_atomic(ini, out.data(), out.size()) == 0)
        qv_log(2, "camera: %s = %s written to %s", key, value, ini);
}

// user: 0 = X, 1 = Y.
void h_control_setup(ps3mod_ctx* ctx, uint64_t hv, uint64_t user, uint32_t) {
    uint32_t comp = reg32(ctx, 3);
    qv.host->call_through(ctx, hv);
    int axis = user ? 1 : 0;
    if (!comp) return;
    bool on = qv.host->read_u8(comp + (axis ? GAME_OFF_CAMERA_INVERT_Y : GAME_OFF_CAMERA_INVERT_X)) != 0;
    // exchange stores the new state and returns the previous one in one step. Equal values mean
    // nothing changed, so there is no log line and no disk write.
    if (qv.cam.invert[axis].exchange(on) == on) return;
    qv_log(2, "camera: CONTROL SETUP set INVERT %c-AXIS %s", axis ? 'Y' : 'X', on_off(on));
    persist_camera(axis ? "camera_invert_y" : "camera_invert_x", on);
}

// ---- button prompts ------------------------------------------------------------------------

static prompts_state& prompts() { return qv.prompts; }

// Tries the host's mods_root, then the folder two levels above the ini, then PS3_MODS_ROOT. False
// means no usable folder was found.
static bool mods_folder(std::string* out) {
    const ps3mod_host* h = qv.host;
    if (h->mods_root && h->mods_root[0]) {
        *out = h->mods_root;
        return true;
    }
    if (h->ini_path && h->ini_path[0]) {
        // For mods/a/b.ini the two steps give mods/a and then mods. An empty result fails at once,
        // without trying the environment variable.
        std::string up = plat_dirname(plat_dirname(h->ini_path));
        if (up.empty()) return false;
        *out = up;
        return true;
    }
    std::string env;
    if (!plat_getenv("PS3_MODS_ROOT", &env) || env.empty() || env.size() > 519) return false;
    *out = env;
    return true;
}

// Does nothing if v is already in use. Otherwise it sets the redirect of each glyph texture; one
// with no file in this variant gets null, the same call prompts_undo makes.
static void apply_variant(int v, const char* reason) {
    prompts_state& p = prompts();
    if (v == p.current) return;
    for (int i = 0; i < PROMPT_TEXTURES; i++)
        qv.host->texture_redirect(qv.host, p.keys[i], p.paths[v][i][0] ? p.paths[v][i] : nullptr);
    // The first switch is logged; later ones appear in verbose mode, so changing devices back and
    // forth doesn't fill the log.
    if (p.applied || qv.cfg.verbose) qv_log(2, "button prompts: %s (%s)", variant_names[v], reason);
    p.applied = true;
    p.current = v;
}

static void test_pad_note(const std::string& v) {
    if (!prompts().test_pad_noted.exchange(true))
        qv_log(2, "button prompts: QVPLUS_TEST_PAD=%s (simulated controller)", v.c_str());
}

// Test switch QVPLUS_TEST_PAD: 's' connected at start-up, 'l' connects later, else 0.
static char test_pad() {
    std::string v;
    if (!plat_getenv("QVPLUS_TEST_PAD", &v) || v.empty() || (v[0] != 's' && v[0] != 'l')) return 0;
    test_pad_note(v);
    return v[0];
}

// Connected controllers, or -1 when XInput is unavailable.
static int count_controllers() {
    char t = test_pad();
    // The test switch replaces the real count: 's' reports one controller and 'l' reports none,
    // which sends auto mode down the waiting path on older ports.
    if (t) return t == 's' ? 1 : 0;
    int n = 0;
    for (int i = 0; i < 4; i++) {
        plat_pad s{};
        int rc = plat_pad_state(i, &s);
        // A negative result from one slot discards the count so far. Callers must keep -1 apart
        // from 0, which means no pad is connected.
        if (rc < 0) return -1;
        if (rc == 0) n++;
    }
    return n;
}

// Triggers and the left stick must pass about half their travel, so a stick resting at 4000
// doesn't count as use while one at 20000 does. The right stick isn't looked at.
bool pad_shows_input(uint16_t buttons, uint8_t left_trigger, uint8_t right_trigger, int16_t lx, int16_t ly) {
    return buttons || left_trigger > 128 || right_trigger > 128 || lx > 16384 || lx < -16384 || ly > 16384 ||
           ly < -16384;
}

static bool enable_pack() {
    prompts_state& p = prompts();
    // The variable already holds the pack; adding it again would also overwrite the saved old
    // value that prompts_undo needs.
    if (p.packs_changed) return true;
    std::string old;
    bool had = plat_getenv(packs_var, &old);
    if (old.size() >= ENV_MAX) {
        qv_log(1, "button prompts: %s is too long to extend: PS3 prompts", packs_var);
        return false;
    }
    // An old value "a;b" becomes "a;b;_xbox_prompts", so packs already listed keep their places in
    // front.
    std::string value = old.empty() ? std::string(xbox_pack) : old + ";" + xbox_pack;
    if (plat_setenv(packs_var, value.c_str()) != 0) {
        qv_log(1, "button prompts: cannot set %s (error %lu): PS3 prompts", packs_var,
               (unsigned long)plat_last_error());
        return false;
    }
    // Whether the variable existed is kept apart from its text, so undo can tell an unset variable
    // from an empty one.
    p.packs_had_value = had;
    p.old_packs = old;
    p.packs_changed = true;
    return true;
}

// Runs on its own thread, so the vblank callback that starts it returns without waiting for the
// texture scan. prompts_shutdown joins it through p.rescan.
static void rescan_thread(void*) {
    ps3mod_rescan r{};
    r.size = sizeof r;
    int32_t rc = qv.host->mods_rescan(qv.host, PS3MOD_RESCAN_TEXTURES, &r);
    qv_log(2,
           "button prompts: Xbox (auto: a controller was connected after start-up; texture rescan rc %d, +%u ~%u, "
           "%.0f ms)",
           rc, r.textures_added, r.textures_changed, r.ms);
}

// Older ports, auto, no controller at start-up: every 60th vblank, look for a used pad.
static void wait_for_controller() {
    prompts_state& p = prompts();
    uint32_t n = ++p.wait_vblanks;
    if (n % WAIT_EVERY != 0) return;
    bool used = false;
    if (p.test_pad == 'l') {
        used = n >= TEST_PAD_LATER;
    } else {
        for (int i = 0; i < 4 && !used; i++) {
            plat_pad s{};
            used =
                plat_pad_state(i, &s) == 0 && pad_shows_input(s.buttons, s.left_trigger, s.right_trigger, s.lx, s.ly);
        }
    }
    // Clearing the flag ends the polling, and the exchange lets a single caller through, so the
    // rescan starts at most once per wait.
    if (!used || !p.waiting.exchange(false)) return;
    // The pack must be in the variable before the rescan thread starts, and if that fails no
    // rescan is started.
    if (enable_pack()) p.rescan = plat_thread_start("qvplus rescan", rescan_thread, nullptr, PLAT_PRIO_NORMAL);
}

static void live_switch() {
    prompts_state& p = prompts();
    ps3mod_input in{};
    in.size = sizeof in;
    // An unchanged serial means the same device is still in use, so most vblanks stop here without
    // touching the redirects.
    if (qv.host->input_state(qv.host, &in) != 0 || in.device_serial == p.last_serial) return;
    p.last_serial = in.device_serial;
    // Without keyboard glyphs a change to the keyboard leaves the current variant in place.
    if (in.device == PS3MOD_DEVICE_KEYBOARD && p.kb_available) apply_variant(PROMPT_KEYBOARD, "keyboard in use");
    else if (in.device == PS3MOD_DEVICE_CONTROLLER)
        apply_variant(p.xbox_present ? PROMPT_XBOX : PROMPT_PS3, "controller in use");
}

// The redirect path sets live and the pack path sets waiting. Once both are cleared the callback
// may still fire but does nothing.
static void on_prompts_vblank(const ps3mod_event*) {
    if (prompts().live.load()) live_switch();
    if (prompts().waiting.load()) wait_for_controller();
}

// Ports with input state and texture redirection (plugin ABI 1.3): the glyph textures are redirected
// to the variant in use, and auto follows the device live.
static int prompts_setup_redirected(const std::string& mods, int mode) {
    prompts_state& p = prompts();
    memset(p.paths, 0, sizeof p.paths);
    memcpy(p.keys, game_glyph_keys, sizeof p.keys);
    if (mode == PROMPTS_KEYBOARD || mode == PROMPTS_AUTO) {
        ps3mod_input in{};
        in.size = sizeof in;
        if (qv.host->input_state(qv.host, &in) != 0 || !in.keyboard_play) {
            qv_log(2, "button prompts: keyboard play is off in the port (PAD_NO_KEYBOARD): no keyboard glyphs");
        } else {
            std::string out[PROMPT_TEXTURES];
            p.kb_available = keyboard_glyphs_build(mods.c_str(), &in, p.keys, out) > 0;
            for (int i = 0; i < PROMPT_TEXTURES; i++)
                snprintf(p.paths[PROMPT_KEYBOARD][i], PROMPT_PATH_MAX, "%s", out[i].c_str());
            // Remembering the serial keeps the first vblank from overriding the start-up choice
            // before the device has changed.
            p.last_serial = in.device_serial;
        }
    }
    std::string pack = plat_join(mods, xbox_pack);
    std::string tex = plat_join(pack, "textures");
    bool third = false;
    for (int i = 0; i < PROMPT_TEXTURES; i++) {
        char name[32];
        // The first key gives c93262a873125e31.dds, in lower case and padded to 16 digits.
        snprintf(name, sizeof name, "%016llx.dds", (unsigned long long)p.keys[i]);
        std::string f = plat_join(tex, name);
        if (!plat_file_exists(f.c_str()) || plat_is_dir(f.c_str())) continue;
        snprintf(p.paths[PROMPT_XBOX][i], PROMPT_PATH_MAX, "%s", f.c_str());
        // One file is enough for the pack to count as present; textures without a file keep an
        // empty path and are redirected to null.
        p.xbox_present = true;
        third = i == PROMPT_TEXTURES - 1;
    }
    if (!third && !p.xbox_present && mode != PROMPTS_KEYBOARD)
        qv_log(2,
               "button prompts: no Xbox prompt pack in %s (qvprompts build %s; qvprompts install %s \"%s\"): a "
               "controller shows the PS3 glyphs",
               pack.c_str(), xbox_pack, xbox_pack, mods.c_str());
    // PS3 is the fallback whenever the wanted glyphs are missing. In auto mode a count of -1 is
    // handled like no controller.
    int v = PROMPT_PS3;
    const char* reason = "button_prompts setting";
    if (mode == PROMPTS_KEYBOARD) v = p.kb_available ? PROMPT_KEYBOARD : PROMPT_PS3;
    else if (mode == PROMPTS_XBOX) v = p.xbox_present ? PROMPT_XBOX : PROMPT_PS3;
    else if (count_controllers() > 0) {
        v = p.xbox_present ? PROMPT_XBOX : PROMPT_PS3;
        reason = "auto: controller connected at start-up";
    } else {
        v = p.kb_available ? PROMPT_KEYBOARD : PROMPT_PS3;
        reason = "auto: no controller at start-up";
    }
    apply_variant(v, reason);
    qv_log(2, "button prompts: %s at start-up%s", variant_names[v],
           mode == PROMPTS_AUTO ? "; auto: follows the device in use (keyboard / controller), live" : "");
    if (mode == PROMPTS_AUTO) {
        // Set before subscribing, so a vblank that arrives straight away is already handled, and
        // taken back if the subscription fails.
        p.live.store(true);
        if (qv.host->event_subscribe(qv.host, PS3MOD_EVENT_VBLANK, on_prompts_vblank, 0) != 0) {
            p.live.store(false);
            qv_log(1, "button prompts: vblank event unavailable: no live switching");
        }
    }
    return 1;
}

// Older ports: the Xbox pack is added to PS3_TEXREPL_EXTRA_PACKS before the textures load.
static int prompts_setup_pack(const std::string& mods, int mode) {
    prompts_state& p = prompts();
    if (mode == PROMPTS_KEYBOARD)
        qv_log(1, "button prompts: keyboard glyphs need a newer port (plugin ABI 1.3): Xbox / PS3 instead");
    std::string tex = plat_join(plat_join(mods, xbox_pack), "textures");
    if (!plat_is_dir(tex.c_str())) {
        qv_log(2,
               "button prompts: PS3 (no Xbox prompt pack in %s; build + install it: qvprompts build %s; qvprompts "
               "install %s \"%s\")",
               mods.c_str(), xbox_pack, xbox_pack, mods.c_str());
        return 0;
    }
    std::string shown = plat_join(mods, xbox_pack);
    // Both fixed modes that get here, xbox and keyboard, end up with the Xbox pack, since this
    // path has no keyboard glyphs.
    if (mode != PROMPTS_AUTO) {
        if (!enable_pack()) return 0;
        qv_log(2, "button prompts: Xbox (button_prompts = %s; port without live switching) -- %s", mode_names[mode],
               shown.c_str());
        return 1;
    }
    int n = count_controllers();
    if (n < 0) {
        qv_log(2, "button prompts: PS3 (auto: XInput unavailable)");
        return 0;
    }
    if (n > 0) {
        if (!enable_pack()) return 0;
        qv_log(2, "button prompts: Xbox (auto: %d XInput controller%s connected at start-up) -- %s", n,
               n == 1 ? "" : "s", shown.c_str());
        return 1;
    }
    // Waiting makes sense just on a host with mods_rescan, because the pack would be enabled after
    // start-up and needs a new texture scan.
    if (PS3MOD_HAS(qv.host, mods_rescan)) {
        p.test_pad = test_pad();
        p.waiting.store(true);
        if (qv.host->event_subscribe(qv.host, PS3MOD_EVENT_VBLANK, on_prompts_vblank, 0) == 0) {
            qv_log(2,
                   "button prompts: PS3 for now (auto: no XInput controller at start-up); Xbox as soon as one is used");
            return 1;
        }
        p.waiting.store(false);
    }
    qv_log(2, "button prompts: PS3 (auto: no XInput controller connected at start-up)");
    return 0;
}

// Returns true when a prompt path is active or waiting for a controller, and false when the PS3
// glyphs simply stay.
bool prompts_setup() {
    int mode = qv.cfg.button_prompts;
    if (mode == PROMPTS_PS3) {
        qv_log(2, "button prompts: PS3 (button_prompts = ps3)");
        return false;
    }
    std::string mods;
    if (!mods_folder(&mods)) {
        qv_log(1, "button prompts: the mods folder is unknown: PS3 prompts");
        return false;
    }
    // Both host functions are needed: input_state to tell which device is in use and
    // texture_redirect to swap the glyphs.
    if (PS3MOD_HAS(qv.host, input_state) && PS3MOD_HAS(qv.host, texture_redirect))
        return prompts_setup_redirected(mods, mode) != 0;
    return prompts_setup_pack(mods, mode) != 0;
}

void prompts_undo() {
    prompts_state& p = prompts();
    p.waiting.store(false);
    if (p.packs_changed) {
        // Null is passed if the variable didn't exist before, otherwise the saved text goes back,
        // even if it was empty.
        plat_setenv(packs_var, p.packs_had_value ? p.old_packs.c_str() : nullptr);
        p.packs_changed = false;
    }
    p.live.store(false);
    // The PS3 variant has no replacement paths, so there are no redirects to clear for it.
    if (p.current > PROMPT_PS3)
        for (int i = 0; i < PROMPT_TEXTURES; i++) qv.host->texture_redirect(qv.host, p.keys[i], nullptr);
    // No variant has this number, so a later apply_variant goes through even for the one used
    // before.
    p.current = -1;
}

void prompts_shutdown() {
    prompts_state& p = prompts();
    // The flags go down before the join, so later vblanks neither switch glyphs nor start a rescan
    // while this waits for a running one.
    p.live.store(false);
    p.waiting.store(false);
    if (p.rescan) plat_thread_join(p.rescan);
    p.rescan = nullptr;
}
