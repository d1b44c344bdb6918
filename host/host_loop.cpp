// host_loop.cpp - the game thread and its frames, the simulated clock and pacing, the event
// thread, display state and screenshots.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host_internal.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include "stb_image_write.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#define DEFAULT_RATE_HZ 60.0

// ---- events -----------------------------------------------------------------------

static bool event_delivered(uint32_t n) {
    // Events outside this list are refused by slot_event_subscribe with code 1, because nothing
    // here sends them.
    return n == PS3MOD_EVENT_FRAME || n == PS3MOD_EVENT_VBLANK || n == PS3MOD_EVENT_RESIZE || n == PS3MOD_EVENT_READY ||
           n == PS3MOD_EVENT_SCREENSHOT;
}

static void run_subscribers(uint32_t number, const ps3mod_event* ev) {
    // The matching subscriptions are copied under the lock and called after it is released. A
    // callback may therefore subscribe, which takes the same non-recursive lock. What it adds is
    // first seen by the next delivery.
    std::vector<host_sub> subs;
    {
        std::lock_guard<std::mutex> g(g_host.events.lock);
        for (const host_sub& s : g_host.events.subs)
            if (s.event == number) subs.push_back(s);
    }
    for (const host_sub& s : subs) s.fn(ev);
}

// Waits up to EVENT_SPIN_US for flag to read want, without blocking: a hand-off the other
// side answers within that time costs no sleep and wake-up. False when it did not. After
// eight misses in a row (one processor, long callbacks, a paced loop's idle time) it spins
// only every 16th time until one succeeds.
#define EVENT_SPIN_US 50

// Back-off state of one waiting side: event_thread has its own and the requesters share another.
// misses stops at 8, and skipped picks the one try in sixteen that still spins.
struct spinner {
    unsigned misses = 0, skipped = 0;
};

static bool spin_until(spinner& sp, const std::atomic<bool>& flag, bool want) {
    static const uint64_t freq = plat_perf_frequency();
    // In the backed-off state, fifteen tries of sixteen are a single look at the flag. Such a look
    // leaves misses alone even when it succeeds, so only a real spin that succeeds ends the
    // back-off.
    if (sp.misses >= 8 && (++sp.skipped & 15)) return flag.load(std::memory_order_acquire) == want;
    // The time limit in counter ticks: at 10,000,000 ticks a second, 50 us are 500 ticks.
    uint64_t end = plat_perf_counter() + freq * EVENT_SPIN_US / 1000000;
    for (unsigned i = 0;; i++) {
        if (flag.load(std::memory_order_acquire) == want) {
            sp.misses = 0;
            return true;
        }
        // The clock is read only on every 64th pass, so the flag is tested at least 64 times
        // before the wait is given up.
        if ((i & 63) == 63 && plat_perf_counter() >= end) {
            if (sp.misses < 8) sp.misses++;
            return false;
        }
        plat_cpu_pause();
    }
}

static void event_thread(void*) {
    auto& e = g_host.events;
    // deliver compares this id with its own thread to recognise a call made from inside a
    // callback.
    e.thread_id = plat_thread_id();
    spinner sp;
    for (;;) {
        // The acquire load that sees pending set also makes job and job_arg visible, as they are
        // written before it. After a miss the thread blocks, and the predicate tested under the
        // lock catches a request or quit that came in between.
        if (!spin_until(sp, e.pending, true)) {
            std::unique_lock<std::mutex> g(e.lock);
            e.cv.wait(g, [&] { return e.pending || e.quit; });
        }
        if (e.quit) return;
        // The job runs without events.lock, because deliver_here takes that lock itself.
        e.job(e.job_arg);
        {
            // pending is cleared under the lock so that a requester between testing its predicate
            // and going to sleep can't miss the notification.
            std::lock_guard<std::mutex> g(e.lock);
            e.pending = false;
        }
        e.cv.notify_all();
    }
}

// Runs job(arg) on the event thread and returns once it finished.
static void hand_to_event_thread(void (*job)(const void*), const void* arg) {
    auto& e = g_host.events;
    // There is a single job slot, so this lock is held for the whole hand-off. Since the call
    // returns only after pending is cleared, arg may point to the caller's stack.
    std::lock_guard<std::mutex> one(e.request_lock);
    {
        std::lock_guard<std::mutex> g(e.lock);
        e.job = job;
        e.job_arg = arg;
        e.pending = true;
    }
    e.cv.notify_all();
    static spinner sp;  // the requesters' (one at a time)
    if (spin_until(sp, e.pending, false)) return;
    std::unique_lock<std::mutex> g(e.lock);
    e.cv.wait(g, [&] { return !e.pending.load(); });
}

static bool event_wanted(uint32_t number) {  // under events.lock
    for (const host_sub& s : g_host.events.subs)
        if (s.event == number) return true;
    return false;
}

// True when nobody subscribed to the event: then only its count moves.
static bool count_unwanted(uint32_t number) {
    // The test and the count share one lock, so no subscription can slip in between them. The mask
    // keeps the index inside the eight counters.
    std::lock_guard<std::mutex> g(g_host.events.lock);
    if (event_wanted(number)) return false;
    ++g_host.events.counts[number & 7];
    return true;
}

static uint32_t display_fill();

// Delivers one event on this thread: the display record (as many bytes as display_info
// fills, the rest zero) and the running count are filled here.
static void deliver_here(uint32_t number, int32_t shot_result, const char* shot_path) {
    auto& e = g_host.events;
    // This test is needed even after the one in deliver: the last subscriber may have gone since,
    // and frame_events_run comes here directly. An event is still counted once, as delivery ends
    // wherever count_unwanted has counted it.
    if (count_unwanted(number)) return;
    ps3mod_event rec;
    memset(&rec, 0, sizeof rec);
    rec.size = sizeof rec;
    ps3mod_display_info full;
    host_display(&full);
    uint32_t fill = display_fill();
    memcpy(&rec.display, &full, fill);
    // The size is set after the copy, which has just brought in the size of the full record.
    rec.display.size = fill;
    rec.shot_result = shot_result;
    rec.shot_path = shot_path;
    {
        std::lock_guard<std::mutex> g(e.lock);
        rec.count = ++e.counts[number & 7];
    }
    // A vblank event carries the display's vblank number instead of the delivery count, taken from
    // the same snapshot as rec.display so that the two agree.
    if (number == PS3MOD_EVENT_VBLANK) rec.count = full.vblanks;
    run_subscribers(number, &rec);
}

// The arguments of deliver_here packed into one record, since a job gets a single pointer.
struct one_event {
    uint32_t number;
    int32_t shot_result;
    const char* shot_path;
};

static void one_event_run(const void* arg) {
    const one_event* o = (const one_event*)arg;
    deliver_here(o->number, o->shot_result, o->shot_path);
}

// Delivers one event on the event thread (in place from a callback) and returns once every
// callback finished.
static void deliver(uint32_t number, int32_t shot_result, const char* shot_path) {
    auto& e = g_host.events;
    // With no event thread running, or on that thread itself, the event is delivered in place. A
    // hand-off from a callback would wait for a job that can't finish before the callback returns.
    if (!e.thread || plat_thread_id() == e.thread_id) {
        deliver_here(number, shot_result, shot_path);
        return;
    }
    if (count_unwanted(number)) return;
    one_event o = {number, shot_result, shot_path};
    hand_to_event_thread(one_event_run, &o);
}

// Codes: 0 subscribed, 1 an event that is not delivered, 2 a NULL callback, 3 a table that belongs
// to no plug-in. Subscriptions aren't compared, so a callback registered twice runs twice for each
// event.
int32_t slot_event_subscribe(ps3mod_host* host, uint32_t event, ps3mod_event_fn fn, uint64_t user) {
    host_plugin* p = host_plugin_of(host);
    if (!p) return 3;
    if (!event_delivered(event)) return 1;
    if (!fn) return 2;
    std::lock_guard<std::mutex> g(g_host.events.lock);
    g_host.events.subs.push_back({event, fn, user, p});
    return 0;
}

void host_events_drop_owner(host_plugin* p) {
    std::lock_guard<std::mutex> g(g_host.events.lock);
    auto& s = g_host.events.subs;
    // Walking from the back keeps the indices still to be visited valid after an erase.
    for (size_t i = s.size(); i-- > 0;)
        if (s[i].owner == p) s.erase(s.begin() + (long)i);
}

// ---- display ----------------------------------------------------------------------

void host_display(ps3mod_display_info* out) {
    std::lock_guard<std::mutex> g(g_host.display.lock);
    *out = g_host.display.info;
}

static uint32_t display_fill() {
    std::lock_guard<std::mutex> g(g_host.display.lock);
    return g_host.display.fill;
}

// The caller states its record's size, at least 8, and gets the smaller of that and the configured
// fill. With a size of 64 and a fill of 48, 48 bytes are written, size becomes 48 and the last 16
// bytes stay as they were.
int32_t slot_display_info(ps3mod_display_info* info) {
    if (!info || info->size < 8) return -1;
    ps3mod_display_info full;
    host_display(&full);
    uint32_t fill = display_fill();
    if (info->size < fill) fill = info->size;
    full.size = fill;
    memcpy(info, &full, fill);
    return 0;
}

// Call this with display.lock released, because the delivery takes it to copy the record. Both
// events go out even if the new size equals the old one, and the setter returns only after the
// callbacks have run.
static void display_changed() {
    deliver(PS3MOD_EVENT_RESIZE, 0, NULL);
    deliver(PS3MOD_EVENT_READY, 0, NULL);
}

void host_set_window(uint32_t width, uint32_t height) {
    {
        std::lock_guard<std::mutex> g(g_host.display.lock);
        auto& d = g_host.display.info;
        // A new window size also resets the frame size, so a different frame size has to be set
        // afterwards with host_set_frame_size.
        d.window_width = d.frame_width = width;
        d.window_height = d.frame_height = height;
    }
    display_changed();
}

void host_set_frame_size(uint32_t width, uint32_t height) {
    {
        std::lock_guard<std::mutex> g(g_host.display.lock);
        g_host.display.info.frame_width = width;
        g_host.display.info.frame_height = height;
    }
    display_changed();
}

void host_set_render(uint32_t width, uint32_t height) {
    {
        std::lock_guard<std::mutex> g(g_host.display.lock);
        g_host.display.info.render_width = width;
        g_host.display.info.render_height = height;
    }
    display_changed();
}

// No event is sent. The new rate matters from the next current_rates call, and only where the
// pacing record asks for the monitor's rate; zero or less counts as 60 there.
void host_set_refresh(float hz) {
    std::lock_guard<std::mutex> g(g_host.display.lock);
    g_host.display.info.refresh_hz = hz;
}

void host_set_display_fill(uint32_t bytes) {
    std::lock_guard<std::mutex> g(g_host.display.lock);
    // The full record has 64 bytes, so a larger fill would make the copies run past its end.
    g_host.display.fill = bytes > 64 ? 64 : bytes;
}

// ---- pacing -----------------------------------------------------------------------

static bool rate_valid(double r) {
    // NaN and the infinities fail first. A negative rate must equal one of the named values
    // exactly: -1 passes, -1.5 does not.
    return std::isfinite(r) && (r > 0.0 || r == PS3MOD_RATE_DEFAULT || r == PS3MOD_RATE_MONITOR ||
                                r == PS3MOD_RATE_UNCAPPED || r == PS3MOD_RATE_VBLANK);
}

// Codes: 1 NULL record, 2 size below 32, 3 a rate, vsync or latency out of range.
int32_t slot_set_pacing(ps3mod_host* host, const ps3mod_pacing* pacing) {
    if (!pacing) return 1;
    if (pacing->size < sizeof(ps3mod_pacing)) return 2;
    if (!rate_valid(pacing->vblank_rate) || !rate_valid(pacing->flip_rate) || pacing->vsync > 1 ||
        pacing->latency < 0 || pacing->latency > 3)
        return 3;
    // The lock is taken only after every check has passed, so a refused record leaves the previous
    // pacing in force. A record larger than the known one is accepted, and just the known part is
    // copied.
    std::lock_guard<std::mutex> g(g_host.loop.pacing_lock);
    g_host.loop.pacing = *pacing;
    g_host.loop.have_pacing = true;
    return 0;
}

// out may be NULL to ask only whether a record was set; without one, *out is left untouched.
bool host_last_pacing(ps3mod_pacing* out) {
    std::lock_guard<std::mutex> g(g_host.loop.pacing_lock);
    if (g_host.loop.have_pacing && out) *out = g_host.loop.pacing;
    return g_host.loop.have_pacing;
}

// Rates in Hz from the pacing record: the vblank rate (default 60, -1 the monitor) and
// the flip rate (default 60, -1 the monitor, -3 the vblank rate, -2 uncapped: 60 simulated).
static void current_rates(double* vblank_hz, double* flip_hz) {
    double refresh;
    {
        // The refresh rate is read in a block of its own so that display.lock and pacing_lock are
        // never held together here.
        std::lock_guard<std::mutex> g(g_host.display.lock);
        refresh = g_host.display.info.refresh_hz > 0 ? g_host.display.info.refresh_hz : DEFAULT_RATE_HZ;
    }
    double v = DEFAULT_RATE_HZ, f = DEFAULT_RATE_HZ;
    std::lock_guard<std::mutex> g(g_host.loop.pacing_lock);
    if (g_host.loop.have_pacing) {
        const ps3mod_pacing& p = g_host.loop.pacing;
        if (p.vblank_rate > 0) v = p.vblank_rate;
        else if (p.vblank_rate == PS3MOD_RATE_MONITOR) v = refresh;
        // The flip rate is worked out after the vblank rate because it may follow it: a vblank
        // rate of 120 with a flip rate of -3 gives 120 for both.
        if (p.flip_rate > 0) f = p.flip_rate;
        else if (p.flip_rate == PS3MOD_RATE_MONITOR) f = refresh;
        else if (p.flip_rate == PS3MOD_RATE_VBLANK) f = v;
    }
    // the game's own render lock paces flips the port leaves to it
    bool port_default = !g_host.loop.have_pacing || g_host.loop.pacing.flip_rate == 0;
    // A vblank rate of 60 and a lock of 2 give 30 flips a second. With a lock of 1 the flip rate
    // stays at 60, even if the vblank rate is 120.
    if (port_default && g_host.loop.game_lock > 1) f = v / g_host.loop.game_lock;
    *vblank_hz = v;
    *flip_hz = f;
}

void host_set_game_lock(uint32_t vblanks) {
    std::lock_guard<std::mutex> g(g_host.loop.pacing_lock);
    g_host.loop.game_lock = vblanks ? vblanks : 1;
}

// floor(n * num / den) without drift: exact integer arithmetic when both are whole numbers
// (every usual rate), long double with a small tolerance otherwise.
static uint64_t scale_count(uint64_t n, double num, double den) {
    if (num == std::floor(num) && den == std::floor(den) && num >= 1 && num <= 1e10 && den >= 1 && den <= 1e6) {
        uint64_t a = (uint64_t)num, b = (uint64_t)den;
        // Splitting n into whole multiples of b and a rest avoids the overflow of n * a; the rest
        // times a stays below 1e16. For n = 90, a = 1e9 and b = 60 this is 1,000,000,000 + 30 *
        // 1e9 / 60 = 1,500,000,000.
        return n / b * a + n % b * a / b;
    }
    // The tolerance lifts a result that rounding left just under a whole number: 5994 frames at
    // 59.94 Hz are 6000 vblanks at 60 Hz, not 5999.
    long double x = (long double)n * num / den + 1e-6L;
    // Converting a value beyond 64 bits would be undefined, so such a result becomes UINT64_MAX.
    return x < 1.8e19L ? (uint64_t)x : UINT64_MAX;
}

double host_frame_time() {
    double v, f;
    current_rates(&v, &f);
    return 1.0 / f;
}

double host_sim_time() { return (double)g_host.loop.sim_ns / 1e9; }

void host_clock_advance(double seconds) {
    auto& L = g_host.loop;
    // Written as a negated test so that NaN is refused along with zero and negative values.
    if (!(seconds > 0) || seconds > 1e9) return;
    uint64_t ns = (uint64_t)(seconds * 1e9);
    // The segment start has to move too: run_one_frame computes sim_ns afresh from seg_ns, and the
    // advance would otherwise vanish at the next frame. The vblank count does not move.
    L.seg_ns += ns;
    L.sim_ns += ns;
    L.clock_ns = L.sim_ns;
}

static double clock_seconds() { return (double)g_host.loop.clock_ns.load() / 1e9; }

const qvhost_clock_service g_clock_service = {sizeof(qvhost_clock_service), QVHOST_CLOCK_VERSION, clock_seconds};
uint64_t host_frames_run() { return g_host.loop.frames.load(); }

// ---- screenshots ------------------------------------------------------------------

static void png_sink(void* ctx, void* data, int size) { ((std::string*)ctx)->append((const char*)data, (size_t)size); }

static int write_shot(const host_shot& s) {
    ps3mod_display_info d;
    host_display(&d);
    uint32_t w = d.frame_width ? d.frame_width : 1, h = d.frame_height ? d.frame_height : 1;
    // At this limit the pixels take 16384 * 16384 * 4 bytes, which is 1 GiB, and the row stride
    // still fits an int.
    if (w > 16384 || h > 16384) return -1;
    std::vector<uint8_t> rgba((size_t)w * h * 4);
    host_render_test_frame(rgba.data(), w, h, s.game_only);
    std::string png;
    // The PNG is built completely in memory, so a failed encoding leaves an existing file at the
    // path alone.
    if (!stbi_write_png_to_func(png_sink, &png, (int)w, (int)h, 4, rgba.data(), (int)w * 4)) return -1;
    std::string dir = plat_dirname(s.path);
    if (!dir.empty()) plat_make_dirs(dir.c_str());
    return plat_write_file_atomic(s.path.c_str(), png.data(), png.size()) == 0 ? 0 : -1;
}

// This only queues the shot, and 0 means it was accepted. The file is written at the end of a
// frame in run_one_frame, and the screenshot event then reports the result. host is not used, so
// host_screenshot may pass nullptr.
int32_t slot_screenshot(ps3mod_host* host, const char* path, int32_t game_only) {
    if (g_host.opt.no_draw_backend) return -1;
    host_shot s;
    s.game_only = game_only != 0;
    std::lock_guard<std::mutex> g(g_host.loop.shots_lock);
    if (path && *path) {
        s.path = path;
    } else {
        plat_time t;
        plat_local_time(&t);
        char name[96];
        // The serial, raised under shots_lock, keeps the names of two shots taken in the same
        // millisecond apart.
        snprintf(name, sizeof name, "qvhost_%04d%02d%02d_%02d%02d%02d_%03d_%u.png", t.year, t.month, t.day, t.hour,
                 t.minute, t.second, t.ms, ++g_host.loop.shot_serial);
        std::string dir = g_host.opt.screenshot_dir.empty() ? std::string("screenshots") : g_host.opt.screenshot_dir;
        s.path = plat_join(dir, name);
    }
    g_host.loop.shots.push_back(s);
    return 0;
}

int host_screenshot(const char* path, bool game_only) { return slot_screenshot(nullptr, path, game_only ? 1 : 0); }

void host_set_no_draw_backend(bool on) { g_host.opt.no_draw_backend = on; }

// ---- the game thread ----------------------------------------------------------------

static void body_game_frame(ps3mod_ctx* ctx, void*) {
    std::vector<host_module> mods;
    {
        std::lock_guard<std::mutex> g(g_host.plugins_lock);
        // The list is copied so that the modules' frame functions run without plugins_lock.
        mods = g_host.modules;
    }
    for (const host_module& m : mods)
        if (m.frame) m.frame(m.user);
    ctx->gpr[3] = 0;
}

static void body_nothing(ps3mod_ctx* ctx, void*) { ctx->gpr[3] = 0; }

void host_ctx_init(ps3mod_ctx* ctx) {
    memset(ctx, 0, sizeof *ctx);
    // By the PowerPC calling convention r1 is the stack pointer, here with 0x100 bytes left above
    // it, and r2 is the table of contents pointer.
    ctx->gpr[1] = HOST_STACK_END - 0x100;
    ctx->gpr[2] = PS3MOD_GAME_TOC;
    ctx->thread_id = HOST_GAME_THREAD_ID;
}

// A frame's events: 1, then 2 (one per vblank the frame covered, each after the display's
// vblank count moved), then 6 (one per screenshot written).
struct frame_events {
    uint64_t vblanks;
    const std::vector<host_shot>* shots;
    const std::vector<int>* shot_rc;
};

static void frame_events_run(const void* arg) {
    const frame_events* f = (const frame_events*)arg;
    deliver_here(PS3MOD_EVENT_FRAME, 0, NULL);
    for (uint64_t i = 0; i < f->vblanks; i++) {
        {
            // display.lock is released before each delivery, which takes it again. Each event thus
            // shows its own number: after 10 vblanks, a frame that covers two sends 11 and then
            // 12.
            std::lock_guard<std::mutex> g(g_host.display.lock);
            g_host.display.info.vblanks++;
        }
        deliver_here(PS3MOD_EVENT_VBLANK, 0, NULL);
    }
    for (size_t i = 0; i < f->shots->size(); i++)
        deliver_here(PS3MOD_EVENT_SCREENSHOT, (*f->shot_rc)[i], (*f->shots)[i].path.c_str());
}

// All of a frame's events in one hand-off; none when nobody subscribed to any of them.
static void deliver_frame_events(const frame_events& f) {
    auto& e = g_host.events;
    if (!e.thread) {
        frame_events_run(&f);
        return;
    }
    bool any;
    {
        std::lock_guard<std::mutex> g(e.lock);
        // A frame that covered no vblank or wrote no screenshot is not handed over for those
        // subscribers alone.
        any = event_wanted(PS3MOD_EVENT_FRAME) || (f.vblanks && event_wanted(PS3MOD_EVENT_VBLANK)) ||
              (!f.shots->empty() && event_wanted(PS3MOD_EVENT_SCREENSHOT));
        if (!any) {  // only the counts move
            ++e.counts[PS3MOD_EVENT_FRAME & 7];
            e.counts[PS3MOD_EVENT_VBLANK & 7] += f.vblanks;
            e.counts[PS3MOD_EVENT_SCREENSHOT & 7] += f.shots->size();
        }
    }
    if (any) {
        hand_to_event_thread(frame_events_run, &f);
        return;
    }
    std::lock_guard<std::mutex> g(g_host.display.lock);
    // Without a hand-off, frame_events_run has not moved the display's vblank count, so the whole
    // frame's vblanks are added here.
    g_host.display.info.vblanks += f.vblanks;
}

// One frame: the three per-frame functions, the simulated clock, the present (frame counter,
// screenshots), then events 1, 2 (one per vblank the frame covered) and 6.
static void run_one_frame() {
    auto& L = g_host.loop;
    if (!L.ready_sent) {
        L.ready_sent = true;
        deliver(PS3MOD_EVENT_READY, 0, NULL);
    }
    static const struct {
        uint32_t entry, ra;
    } k_calls[] = {
        {GAME_FN_GAME_FRAME, HOST_RA_GAME_FRAME},
        {GAME_FN_FRAME_UPDATE, HOST_RA_FRAME_UPDATE},
        {GAME_FN_FRAME_UPDATE2, HOST_RA_FRAME_UPDATE2},
    };
    for (const auto& c : k_calls) {
        // r3 to r10 carry the arguments. The context is shared by all calls and frames, so they
        // are cleared to keep one call's leftovers out of the next.
        for (int r = 3; r <= 10; r++) L.ctx.gpr[r] = 0;
        host_call(&L.ctx, c.entry, c.ra);
    }
    double vblank_hz, flip_hz;
    current_rates(&vblank_hz, &flip_hz);
    // host_loop_create sets both segment rates to 0, so the first frame always opens a segment.
    if (flip_hz != L.seg_flip_hz || vblank_hz != L.seg_vblank_hz) {  // new rates count from here
        L.seg_flip_hz = flip_hz;
        L.seg_vblank_hz = vblank_hz;
        L.seg_ns = L.sim_ns;
        L.seg_vblanks = L.vblanks_sim;
        L.seg_frames = 0;
    }
    L.seg_frames++;
    // Counting from the segment start keeps rounding from adding up: at 60 Hz frame 1 ends at
    // 16,666,666 ns and frame 3 at exactly 50,000,000 ns.
    L.sim_ns = L.seg_ns + scale_count(L.seg_frames, 1e9, flip_hz);
    L.clock_ns = L.sim_ns;
    uint64_t vblanks = L.seg_vblanks + scale_count(L.seg_frames, vblank_hz, flip_hz);
    // At 60 vblanks and 24 flips a second the totals are 2, then 5, so the frames cover 2 and 3
    // vblanks. At 120 flips a second, frames cover 0 and 1 in turn.
    uint64_t new_vblanks = vblanks - L.vblanks_sim;
    L.vblanks_sim = vblanks;
    {
        std::lock_guard<std::mutex> g(g_host.display.lock);
        g_host.display.info.frames_presented++;
    }
    std::vector<host_shot> shots;
    {
        std::lock_guard<std::mutex> g(L.shots_lock);
        // Taking the whole queue at once lets slot_screenshot go on during the slow writes; a shot
        // requested from here on waits for the next frame.
        shots.swap(L.shots);
    }
    std::vector<int> shot_rc;
    for (const host_shot& s : shots) {
        shot_rc.push_back(write_shot(s));
        if (shot_rc.back() != 0) host_logf(PS3MOD_LOG_ERROR, "screenshot %s could not be written", s.path.c_str());
    }
    frame_events f = {new_vblanks, &shots, &shot_rc};
    deliver_frame_events(f);
    // The frame is counted last, once its callbacks have returned, so host_frames_run reports
    // finished frames.
    L.frames.fetch_add(1);
}

static void game_thread(void*) {
    auto& L = g_host.loop;
    std::unique_lock<std::mutex> g(L.lock);
    for (;;) {
        L.cv.wait(g, [&] { return L.pending || L.quit; });
        if (L.quit) return;
        uint64_t want = L.want_frames;
        bool paced = L.paced;
        // L.lock is released while frames run and taken again to report. Both quit and a new
        // request are looked at only after that, so a run ends by its count or by the stop flag.
        g.unlock();
        uint64_t ran = 0;
        uint64_t freq = plat_perf_frequency(), next = plat_perf_counter();
        uint64_t pace_start = next, pace_n = 0;  // frame n is due at pace_start + n / pace_hz
        double pace_hz = 0;
        while (ran < want && !L.stop.load()) {
            run_one_frame();
            ran++;
            if (paced) {
                double vblank_hz, flip_hz;
                current_rates(&vblank_hz, &flip_hz);
                if (flip_hz != pace_hz) {
                    pace_hz = flip_hz;
                    // A new rate counts from the due time of the previous frame, or from the start
                    // of the run for the first one, so the change adds no gap.
                    pace_start = next;
                    pace_n = 0;
                }
                next = pace_start + scale_count(++pace_n, (double)freq, flip_hz);
                // After a stall (a debugger holding the game thread, a slow machine) the
                // frames go on at their pace from now instead of catching up.
                uint64_t late = plat_perf_counter();
                // The limit is the longer of four frames and 50 ms: about 67 ms at 60 Hz, 50 ms at
                // 240 Hz. A smaller delay is made up, since the following due times don't move.
                if (late > next && late - next > std::max(scale_count(4, (double)freq, flip_hz), freq / 20)) {
                    pace_start = next = late;
                    pace_n = 0;
                }
                for (uint64_t now = plat_perf_counter(); now < next && !L.stop.load(); now = plat_perf_counter()) {
                    uint64_t ms = (next - now) * 1000 / freq;
                    // The sleep ends about a millisecond early and the rest is spent polling the
                    // counter: with 16 ms to go it sleeps 15. The loop also ends early on a stop
                    // request.
                    if (ms > 1) plat_sleep_ms((uint32_t)(ms - 1));
                    else plat_cpu_pause();
                }
            }
        }
        g.lock();
        L.ran = ran;
        L.pending = false;
        L.done = true;
        L.cv.notify_all();
    }
}

// Blocks until the game thread has run the frames and returns how many it ran, fewer than count
// after a stop request. It must not be called from a frame function or an event callback, as the
// game thread would then be waiting for itself. There is one request slot, so one caller at a
// time.
uint64_t host_run_frames(uint64_t count, bool paced) {
    auto& L = g_host.loop;
    if (!g_host.exists || !L.thread) return 0;
    std::unique_lock<std::mutex> g(L.lock);
    L.want_frames = count;
    L.paced = paced;
    // Cleared before the wait, or the result of the previous run would end it at once.
    L.done = false;
    L.pending = true;
    L.cv.notify_all();
    L.cv.wait(g, [&] { return L.done; });
    return L.ran;
}

uint64_t host_run_seconds(double seconds) {
    double ft = host_frame_time();
    // The length becomes a frame count at the current rate: one second at 60 Hz is 60 frames, and
    // 0.001 s rounds to 0 and is raised to 1. A rate change during the run alters its duration,
    // not the count.
    uint64_t frames = (uint64_t)llround(seconds / ft);
    return host_run_frames(frames ? frames : 1, true);
}

// The frame in progress is completed first. The flag stays set until host_loop_create clears it,
// so later runs return 0 frames.
void host_request_stop() { g_host.loop.stop.store(true); }
bool host_stop_requested() { return g_host.loop.stop.load(); }

// Everything the two threads read is reset before they start. If one of them fails to start, the
// other keeps running until host_loop_stop_threads, which copes with either being NULL.
int host_loop_create() {
    auto& L = g_host.loop;
    L.pending = L.done = L.quit = false;
    L.stop.store(false);
    L.frames.store(0);
    L.sim_ns = L.vblanks_sim = 0;
    L.clock_ns = 0;
    L.seg_flip_hz = L.seg_vblank_hz = 0;
    L.game_lock = 1;
    L.seg_ns = L.seg_vblanks = L.seg_frames = 0;
    L.ready_sent = false;
    L.have_pacing = false;
    L.shots.clear();
    L.shot_serial = 0;
    host_ctx_init(&L.ctx);
    {
        std::lock_guard<std::mutex> g(g_host.display.lock);
        auto& d = g_host.display.info;
        memset(&d, 0, sizeof d);
        d.size = sizeof d;
        d.window_width = d.frame_width = g_host.opt.window_width;
        d.window_height = d.frame_height = g_host.opt.window_height;
        d.render_width = g_host.opt.render_width;
        d.render_height = g_host.opt.render_height;
        d.refresh_hz = g_host.opt.refresh_hz;
        g_host.display.fill = g_host.opt.display_fill;
    }
    auto& e = g_host.events;
    e.subs.clear();
    e.pending = e.quit = false;
    memset(e.counts, 0, sizeof e.counts);

    static const struct {
        uint32_t entry;
        host_native_fn fn;
    } k_frame_fns[] = {
        {GAME_FN_GAME_FRAME, body_game_frame},
        {GAME_FN_FRAME_UPDATE, body_nothing},
        {GAME_FN_FRAME_UPDATE2, body_nothing},
    };
    for (const auto& f : k_frame_fns) {
        // These are the entries run_one_frame calls each frame; only the first has work to do,
        // running the modules' frame functions.
        host_function_register(f.entry, f.fn, NULL, 0);
        host_descriptor_new(f.entry, PS3MOD_GAME_TOC);
    }

    e.thread = plat_thread_start("qvhost events", event_thread, NULL, PLAT_PRIO_NORMAL);
    L.thread = plat_thread_start("qvhost game", game_thread, NULL, PLAT_PRIO_NORMAL);
    if (!e.thread || !L.thread) return HOST_ERR_THREAD;
    return HOST_OK;
}

// The game thread is stopped first because it may be waiting for the event thread to finish a
// delivery. The join therefore lasts until the current run is over.
void host_loop_stop_threads() {
    auto& L = g_host.loop;
    if (L.thread) {
        {
            std::lock_guard<std::mutex> g(L.lock);
            L.quit = true;
            L.cv.notify_all();
        }
        plat_thread_join(L.thread);
        L.thread = NULL;
    }
    auto& e = g_host.events;
    if (e.thread) {
        {
            std::lock_guard<std::mutex> g(e.lock);
            e.quit = true;
            e.cv.notify_all();
        }
        plat_thread_join(e.thread);
        // With no thread recorded, deliver works in place from now on instead of waiting for one
        // that has ended.
        e.thread = NULL;
        e.thread_id = 0;
    }
    std::lock_guard<std::mutex> g(e.lock);
    e.subs.clear();
}
