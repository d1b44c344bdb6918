// first_launch.cpp - the first start's data cache: queued files and their disc sizes, the
// cache index, progress, the PREPARING THE GAME screen thread, the preparation run
// (hidden window, progress file, closes the game) and probe mode.
#include "fl_screen.h"
#include "platform/plat_text.h"
#include "qb.h"
#include "qvplus.h"
#include "byte_order.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Follows the game's data cache build on a first start and reports it as an overlay screen or a
// progress file. first_launch_setup has to run first, since it picks the mode and fills the
// folders and key the rest relies on. The hooks on the game's queue and finish calls then feed
// totals and a completion flag into qv.fl, and first_launch_begin decides at the intro whether to
// start the thread. That thread polls the cache index, draws or writes progress, and cleans up
// after its loop. Totals are guarded by fl.lock, while started, complete and thread_running are
// atomics.
static const char* const null_window_class = GAME_WINDOW_CLASS;

// Font files in qvplus_ui and the faces they give, with the fallbacks for a missing file.
static const struct {
    // Row order is the font index the drawing code passes: 0 is the large title, 1 the name and
    // percentage, 2 the panel heading, 3 the body text.
    const char* file;
    fl_font face, fallback;
} font_rows[FL_FONTS] = {
    {"BarlowCondensed-ExtraBold.ttf", {"Barlow Condensed ExtraBold", 400}, {"Bahnschrift Condensed", 700}},
    {"BarlowCondensed-Bold.ttf", {"Barlow Condensed", 700}, {"Bahnschrift Condensed", 700}},
    {"Inter-SemiBold.ttf", {"Inter SemiBold", 400}, {"Segoe UI Semibold", 400}},
    {"Inter-Regular.ttf", {"Inter", 400}, {"Segoe UI", 400}},
};
static fl_font g_fonts[FL_FONTS];

// Gives "" for an unset or empty variable, without adding tail, so callers can test for an unknown
// folder with empty().
static std::string env_folder(const char* name, const char* tail) {
    std::string v;
    if (!plat_getenv(name, &v) || v.empty()) return "";
    for (char& c : v)
        if (c == '\\') c = '/';
    return v + tail;
}

// A font file of qvplus_ui: the named file, or the same name as OpenType (".otf").
static bool add_font(const std::string& dir, const char* file) {
    std::string path = plat_join(dir, file);
    if (plat_font_add(path.c_str()) == 0) return true;
    // Relies on a four-character extension, which each name in font_rows has: "Inter-Regular.ttf"
    // becomes "Inter-Regular.otf".
    path.replace(path.size() - 4, 4, ".otf");
    return plat_font_add(path.c_str()) == 0;
}

int fl_fonts_load(const std::string& dir, fl_font* fonts) {
    int loaded = 0;
    for (int i = 0; i < FL_FONTS; i++) {
        bool ok = add_font(dir, font_rows[i].file);
        // Each slot gets a face even when the folder is absent, so rendering needs no check of its
        // own; the count just selects the log text.
        fonts[i] = ok ? font_rows[i].face : font_rows[i].fallback;
        loaded += ok;
    }
    return loaded;
}

static void load_fonts() {
    std::string self = qv.host->plugin_path ? qv.host->plugin_path : "";
    qv.fl.font_dir = plat_join(plat_dirname(self), "qvplus_ui");
    int loaded = fl_fonts_load(qv.fl.font_dir, g_fonts);
    if (loaded == FL_FONTS) qv_log(2, "first launch screen: QvPlus fonts (qvplus_ui)");
    else if (loaded)
        qv_log(2, "first launch screen: some QvPlus fonts missing (qvplus_ui): %s for those", plat_font_fallbacks.some);
    else qv_log(2, "first launch screen: no qvplus_ui fonts next to the plugin: %s", plat_font_fallbacks.all);
}

static void on_display_ready(const ps3mod_event*) { plat_hide_windows(null_window_class); }

static void screen_thread(void*);

// Both first_launch_setup (probe mode) and first_launch_begin call this, and the compare-exchange
// lets one of them through. A thread already running for the probe notices fl.started by itself.
// If the thread can't be created the flag goes back, so a later call may try again.
static void start_thread() {
    bool was = false;
    if (!qv.fl.thread_running.compare_exchange_strong(was, true)) return;
    qv.fl.thread = plat_thread_start("qvplus first launch", screen_thread, nullptr, PLAT_PRIO_NORMAL);
    if (!qv.fl.thread) qv.fl.thread_running = false;
}

bool first_launch_setup() {
    first_launch_state& fl = qv.fl;
    fl.screen_on = qv.cfg.first_launch_screen != 0;
    std::string v;
    // A path over 1023 characters leaves prepare empty, which makes this an ordinary start.
    if (plat_getenv("QVPLUS_PREPARE", &v) && v.size() <= 1023) fl.prepare = v;
    // Only the first character decides: "1" turns the probe on, "0" or an empty value leaves it
    // off.
    fl.probe = plat_getenv("QVPLUS_FL_PROBE", &v) && !v.empty() && v.size() <= 1023 && v[0] != '0';
    fl.cache_dir = env_folder("PS3_HDD0_ROOT", "/game/BLXQ41207/USRDIR/DATA");
    fl.disc_dir = env_folder("PS3_VFS_ROOT", "/PS3_GAME/USRDIR/DATA");
    fl.file_key = qb_key("file");
    // The size test comes first so that the debug_lines slot is read only from a host structure
    // large enough to hold it. The query call passes no vertices and must answer 1.
    if (fl.screen_on && !(qv.host->size >= 392 && PS3MOD_HAS(qv.host, debug_lines) &&
                          qv.host->debug_lines(qv.host, nullptr, 0, PS3MOD_LINES_QUERY) == 1)) {
        qv_log(1,
               "first_launch_screen: this port cannot draw triangles over the frame (plugin ABI 1.2 debug_lines TRIS): "
               "the first start shows the intro while the data cache is built");
        fl.screen_on = false;
    }
    // A prepare run draws nothing, so it skips the fonts.
    if (fl.screen_on && fl.prepare.empty()) load_fonts();
    if (!fl.prepare.empty()) {
        plat_set_unthrottled();
        if (!PS3MOD_HAS(qv.host, event_subscribe) ||
            qv.host->event_subscribe(qv.host, PS3MOD_EVENT_READY, on_display_ready, 0) != 0)
            qv_log(1, "first launch: prepare run: display event unavailable: the window stays visible");
        qv_log(2, "first launch: prepare run: builds the data cache in a hidden window, progress -> %s",
               fl.prepare.c_str());
    }
    if (fl.probe) {
        // Set before the thread starts, because the thread measures its 120 second limit from it.
        fl.probe_start = boot_now_ms();
        start_thread();
    }
    return fl.screen_on || !fl.prepare.empty() || fl.probe;
}

// ---- queued files -----------------------------------------------------------------------

static std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = (char)(c - 32);
    return s;
}

// Disc size of a queued path (false when no disc file was found); *disc gets the file tried last.
static bool disc_size(const std::string& path, uint64_t* size, std::string* disc) {
    // For "data/sub/name.ext" the folder is "DATA" and the name "name.ext"; anything between the
    // first and last separator is dropped. queue_path has already turned away paths without a
    // separator.
    size_t first = path.find_first_of("/\\"), last = path.find_last_of("/\\");
    std::string folder = upper(path.substr(0, first)), name = path.substr(last + 1);
    char buf[32];
    // The disc name is the hash of the file name as eight hex digits, tried first for the bare
    // name and then with ".ps3" added.
    for (int k = 0; k < 2; k++) {
        snprintf(buf, sizeof buf, "%08X.CHK", qb_key(k ? (name + ".ps3").c_str() : name.c_str()));
        *disc = qv.fl.disc_dir + "/" + folder + "/" + buf;
        plat_dir_entry e;
        if (plat_file_info(disc->c_str(), &e) == 0 && !e.is_dir) {
            *size = (e.size + 2047) / 2048 * 2048;
            return true;
        }
    }
    return false;
}

// Reads the file parameter (through the string look-up) and counts the path once.
static void queue_path(const std::string& path) {
    first_launch_state& fl = qv.fl;
    size_t last = path.find_last_of("/\\");
    // last + 1 is the length of the folder part with its separator, accepted from 2 to 64: "a/b"
    // passes with 2, "/b" fails with 1.
    if (path.empty() || last == std::string::npos || last + 1 < 2 || last + 1 > 64) return;
    uint32_t key = qb_key(path.c_str());
    // The duplicate search and the insert share one lock, so two threads queueing the same path
    // can't both count it. A full list makes fresh false, and further paths are ignored.
    plat_spin_lock(&fl.lock);
    bool fresh = fl.queued_count < FL_QUEUE_MAX;
    for (uint32_t i = 0; fresh && i < fl.queued_count; i++) fresh = fl.queued[i] != key;
    if (fresh) fl.queued[fl.queued_count++] = key;
    plat_spin_unlock(&fl.lock);
    // The lock is released before the disc look-up so that no thread spins during file access.
    // Without a disc folder the path still counts as a file but adds no bytes.
    if (!fresh || fl.disc_dir.empty()) return;
    uint64_t size = 0;
    std::string disc;
    bool found = disc_size(path, &size, &disc);
    // Between the two locked parts the file is already counted while its size is not, so a reader
    // may briefly see a byte total that lags the file total.
    plat_spin_lock(&fl.lock);
    if (found) fl.queued_bytes += size;
    else fl.missing++;
    uint32_t queued = fl.queued_count, missing = fl.missing;
    plat_spin_unlock(&fl.lock);
    // Keeps the log short: the first two paths and the first two misses, in probe mode only.
    if (fl.probe && (queued <= 2 || (!found && missing < 3)))
        qv_log(2, "first launch: queued \"%s\" -> %s", path.c_str(), found ? disc.c_str() : "(no disc file found)");
}

// The file parameter of the queue call, through the game's string parameter look-up.
static std::string file_param(ps3mod_ctx* ctx, uint32_t params) {
    uint32_t s = qv.intro.scratch;
    std::string out;
    if (!s || !params) return out;
    // The look-up stores a string pointer here; clearing it first means a pointer left from an
    // earlier call can't be taken for this result.
    wr32(s, 0);
    const uint64_t a[4] = {params, qv.fl.file_key, s, 0};
    uint64_t r3 = 0;
    ps3mod_ctx scratch_ctx = *ctx;  // the hooked call's registers stay as they came
    if (!game_call(&scratch_ctx, GAME_FN_PARAM_STRING, 4, a, &r3) || !(uint32_t)r3) return out;
    // Stops at a null pointer, at the terminator or after 255 characters, so an unterminated
    // string can't run on.
    for (uint32_t p = rd32(s), i = 0; p && i < 255; i++) {
        char c = (char)qv.host->read_u8(p + i);
        if (!c) break;
        out += c;
    }
    return out;
}

void h_cache_queue(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    // The parameter has to be read before call_through, while r3 still holds the call's argument.
    // When no mode is active the look-up is skipped.
    if (qv.fl.screen_on || !qv.fl.prepare.empty() || qv.fl.probe) queue_path(file_param(ctx, reg32(ctx, 3)));
    qv.host->call_through(ctx, hv);
}

void h_cache_finished(ps3mod_ctx* ctx, uint64_t hv, uint64_t, uint32_t) {
    // Here the call goes first, since r3 holds the result only afterwards. A nonzero result counts
    // once the run has started; the state before that arrives as cache_complete.
    qv.host->call_through(ctx, hv);
    if (reg32(ctx, 3) && qv.fl.started.load()) qv.fl.complete.store(true);
}

// ---- the decision at the intro and progress ----------------------------------------------

int first_launch_begin(bool cache_complete) {
    first_launch_state& fl = qv.fl;
    // Returns 1 when a run is under way, also on a repeated call, which then restarts nothing. It
    // returns 0 when neither the screen nor a prepare run is wanted.
    if ((!fl.screen_on && fl.prepare.empty()) || fl.started.load()) return fl.started.load() ? 1 : 0;
    // A prepare run goes on even with a complete cache, because it still has to write its "done"
    // report and close the game.
    if (fl.prepare.empty() && cache_complete) return 0;
    fl.complete = cache_complete;
    fl.start_ms = boot_now_ms();
    if (cache_complete) fl.done_ms = fl.start_ms;
    // Set last: a probe thread may already be looping and reads start_ms and done_ms once it sees
    // this flag. h_cache_finished also ignores completions until now, so the store to complete
    // above can't overwrite one.
    fl.started = true;
    plat_spin_lock(&fl.lock);
    uint32_t n = fl.queued_count;
    uint64_t bytes = fl.queued_bytes;
    plat_spin_unlock(&fl.lock);
    qv_log(2, "first launch: %s (%u files, %.0f MB queued): %s",
           cache_complete ? "the data cache is complete" : "the data cache is being built", n, bytes / 1048576.0,
           fl.prepare.empty() ? "Preparing screen instead of the intro" : "prepare run (hidden window)");
    start_thread();
    return 1;
}

void cache_progress_read(cache_progress* out) {
    first_launch_state& fl = qv.fl;
    cache_progress p = fl.last;
    std::string idx;
    if (!fl.cache_dir.empty() && plat_read_file((fl.cache_dir + "/D1848E4C.CHK").c_str(), &idx) == 0 &&
        idx.size() >= 12) {
        uint32_t n = get_be32((const uint8_t*)idx.data() + 8);
        if (n <= FL_QUEUE_MAX && idx.size() >= 12 + (size_t)n * 256) {
            uint64_t sum = 0;
            for (uint32_t i = 0; i < n; i++) sum += get_be32((const uint8_t*)idx.data() + 12 + (size_t)i * 256 + 252);
            p.files_done = (int32_t)n;
            p.bytes_done = sum;
        }
    }
    plat_spin_lock(&fl.lock);
    p.files_total = (int32_t)fl.queued_count;
    p.bytes_total = fl.queued_bytes;
    if (fl.missing && fl.missing < fl.queued_count)
        p.bytes_total = fl.queued_bytes * fl.queued_count / (fl.queued_count - fl.missing);
    plat_spin_unlock(&fl.lock);
    if (p.files_total < p.files_done) p.files_total = p.files_done;
    if (p.bytes_total < p.bytes_done) p.bytes_total = p.bytes_done;
    double ff = p.files_total ? (double)p.files_done / p.files_total : 0;
    double bf = p.bytes_total ? (double)p.bytes_done / (double)p.bytes_total : ff;
    p.fraction = fl.complete.load() ? 1.0 : std::min(0.99, ff / 2 + bf / 2);
    fl.last = p;
    *out = p;
}

// ---- the screen thread -------------------------------------------------------------------

static void write_progress(const cache_progress& p, bool done) {
    char buf[256];
    double elapsed = (double)(boot_now_ms() - qv.fl.start_ms) / 1000.0;
    int n = snprintf(buf, sizeof buf, "state=%s\nfiles=%d/%d\nbytes=%llu/%llu\npct=%.1f\nelapsed=%.1f\n",
                     done ? "done" : "building", p.files_done, p.files_total, (unsigned long long)p.bytes_done,
                     (unsigned long long)p.bytes_total, p.fraction * 100.0, elapsed);
    // Atomic replacement keeps a program polling the file from reading half a report.
    plat_write_file_atomic(qv.fl.prepare.c_str(), buf, (size_t)n);
}

// Timings of the screen thread, in milliseconds.
constexpr uint64_t FL_PASS_MS = 33;             // one pass of the loop
constexpr uint64_t FL_FULL_UPDATE_MS = 200;     // a full update at most this often; passes between redraw the spinner
constexpr uint64_t FL_FADE_MS = 300;            // the fade-out once the cache is complete
constexpr uint64_t FL_PROBE_EVERY_MS = 1000;    // probe lines at most this often
constexpr uint64_t FL_PROBE_ALONE_MS = 120000;  // a probe without a first-launch run ends after this
constexpr uint64_t FL_CLOSE_DELAY_MS = 500;     // a preparation run: from writing "done" to closing the game
constexpr int FL_INDEX_SETTLE_TRIES = 30;       // passes the finish waits for the index to hold every file

// What the screen thread keeps between its passes.
struct fl_screen_run {
    fl_text_cache texts;
    fl_vertex_list tris, lines;
    bool prepare = false;
    bool up = false;             // the screen is drawn over the frame
    bool noted_start = false;    // the note at the intro point was given
    double first_fraction = -1;  // the fraction at the first update (for the time left)
    uint64_t last_full = 0, last_probe = 0, prev_presents = 0, prev_vblanks = 0;
    int probe_count = 0;
    fl_screen_input in{};
};

// Probe: presents and vblanks per second and the listing, at most once a second.
static void probe_step(fl_screen_run& r, uint64_t now, const cache_progress& p) {
    const first_launch_state& fl = qv.fl;
    if (!fl.probe || now - r.last_probe < FL_PROBE_EVERY_MS || !PS3MOD_HAS(qv.host, display_info)) return;
    ps3mod_display_info d{};
    d.size = sizeof d;
    if (qv.host->display_info(&d) == 0) {
        double dt = r.last_probe ? (now - r.last_probe) / 1000.0 : 1;
        if (r.probe_count++ > 0)
            qv_log(2, "fl-probe: t=%.1f s presents/s=%.0f vblanks/s=%.0f listing=%d/%d files %.1f/%.1f MB",
                   (now - fl.probe_start) / 1000.0, (d.frames_presented - r.prev_presents) / dt,
                   (d.vblanks - r.prev_vblanks) / dt, p.files_done, p.files_total, p.bytes_done / 1048576.0,
                   p.bytes_total / 1048576.0);
        r.prev_presents = d.frames_presented;
        r.prev_vblanks = d.vblanks;
    }
    r.last_probe = now;
}

// The screen built for the presented frame and handed to the host; a refusal turns it off.
static void draw_step(fl_screen_run& r, uint64_t now, const cache_progress& p, float fade) {
    first_launch_state& fl = qv.fl;
    if (r.first_fraction < 0) r.first_fraction = p.fraction;
    r.in.progress = p;
    r.in.complete = fl.complete.load();
    r.in.elapsed_s = (now - fl.start_ms) / 1000.0;
    r.in.first_fraction = r.first_fraction;
    r.in.fade = fade;
    ps3mod_display_info d{};
    d.size = sizeof d;
    if (qv.host->display_info(&d) != 0) return;
    r.in.width = d.frame_width;
    r.in.height = d.frame_height;
    if (fl_build_screen(r.in, g_fonts, &r.texts, &r.tris) != 0) return;
    if (qv.host->debug_lines(qv.host, r.tris.items, r.tris.count, PS3MOD_TRIS_PIXELS) != 0) {
        qv_log(1, "first launch screen: the host refused %u triangle vertices: screen off", r.tris.count);
        fl.screen_on = false;
        r.up = false;
    } else if (!r.up) {
        r.up = true;
        qv_log(2, "first launch screen: up (%ux%u, %u triangle vertices)", d.frame_width, d.frame_height, r.tris.count);
    }
}

// A full update: progress, probe, the note at the intro point, the progress file and the screen.
// False when the loop ends (the cache completed without a run or a probe).
static bool full_update(fl_screen_run& r, uint64_t now, float fade) {
    first_launch_state& fl = qv.fl;
    r.last_full = now;
    cache_progress p;
    cache_progress_read(&p);
    probe_step(r, now, p);
    if (!fl.started) return !(fl.complete && !fl.probe);
    if (!r.noted_start) {
        r.noted_start = true;
        qv_log(2, "first launch: data cache build: %d of %d files (%.0f of %.0f MB) already done at the intro point",
               p.files_done, p.files_total, p.bytes_done / 1048576.0, p.bytes_total / 1048576.0);
    }
    if (r.prepare) write_progress(p, fl.complete.load());
    if (fl.screen_on && !r.prepare) draw_step(r, now, p, fade);
    return true;
}

// One pass; false when the loop ends.
static bool screen_pass(fl_screen_run& r) {
    first_launch_state& fl = qv.fl;
    uint64_t now = boot_now_ms();
    if (fl.started && fl.complete && !fl.done_ms) fl.done_ms = now ? now : 1;
    float fade = 1;
    bool full = true;
    if (fl.done_ms) {
        fade = 1.0f - (float)(now - fl.done_ms) / FL_FADE_MS;
        if (fade <= 0 || r.prepare || !r.up) return false;
    } else if (r.last_full && now - r.last_full < FL_FULL_UPDATE_MS) {
        full = false;
    }
    if (full && !full_update(r, now, fade)) return false;
    if (r.up) {
        r.in.spinner_s = (now - fl.start_ms) / 1000.0;
        r.in.fade = fade;
        fl_build_spinner(r.in, &r.lines);
        qv.host->debug_lines(qv.host, r.lines.items, r.lines.count, PS3MOD_LINES_PIXELS);
    }
    return fl.started || now - fl.probe_start < FL_PROBE_ALONE_MS;
}

// After the loop: the lists cleared, the finished note, and a preparation run closes the game.
static void finish_step(fl_screen_run& r) {
    first_launch_state& fl = qv.fl;
    if (r.up) {
        qv.host->debug_lines(qv.host, nullptr, 0, PS3MOD_TRIS_PIXELS);
        qv.host->debug_lines(qv.host, nullptr, 0, PS3MOD_LINES_PIXELS);
    }
    if (fl.started) {
        cache_progress p;
        cache_progress_read(&p);
        bool built = fl.complete.load();
        // the index may still be a write behind the game's word that the cache is finished
        for (int i = 0; built && p.files_done < p.files_total && i < FL_INDEX_SETTLE_TRIES; i++) {
            plat_sleep_ms(FL_PASS_MS);
            cache_progress_read(&p);
        }
        if (built)
            qv_log(2, "first launch: data cache finished: %d files, %.0f MB, %.1f s after the intro point",
                   p.files_done, p.bytes_done / 1048576.0, fl.done_ms ? (fl.done_ms - fl.start_ms) / 1000.0 : 0.0);
        else  // the game stops before its cache is built: the next start resumes it
            qv_log(2,
                   "first launch: data cache build stopped after %d of %d files (%.0f of %.0f MB), %.1f s after the "
                   "intro point",
                   p.files_done, p.files_total, p.bytes_done / 1048576.0, p.bytes_total / 1048576.0,
                   (boot_now_ms() - fl.start_ms) / 1000.0);
        if (r.prepare && built && !qv.stop.load()) {
            write_progress(p, true);
            plat_sleep_ms(FL_CLOSE_DELAY_MS);
            qv_log(2, "first launch: prepare run done: closing the game");
            plat_close_windows(null_window_class);
        }
    }
    fl_list_free(&r.tris);
    fl_list_free(&r.lines);
}

static void screen_thread(void*) {
    fl_screen_run r;
    r.prepare = !qv.fl.prepare.empty();
    while (!qv.stop.load() && screen_pass(r)) plat_sleep_ms(FL_PASS_MS);
    finish_step(r);
}

// Waits for the thread, so qv.stop should be set beforehand; otherwise the join lasts until the
// build or the probe ends. A null handle means no thread was started, and clearing it makes a
// second call do nothing.
void first_launch_stop() {
    if (qv.fl.thread) plat_thread_join(qv.fl.thread);
    qv.fl.thread = nullptr;
}
