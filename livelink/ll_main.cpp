// ll_main.cpp - zqvg_mod_livelink entry points: identity, load checks,
// configuration, the access token, the "zqvg.livelink" service and the stop.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "build_config.h"
#include "log_text.h"
#include "ll_internal.h"

// Starts and stops the live link inside a host, with ll_g as the state its parts share.
// ps3mod_init resets that state, reads the configuration, makes the token, then sets up locks,
// drawing, scripts and game hooks before it starts the server. running is set last, and both
// svc_emit and ps3mod_shutdown do nothing unless it is set. stop_all undoes the setup, after a
// failed start as well as at shutdown.
ll_global ll_g;

namespace {

const ps3mod_info k_info = {0,
                            PS3MOD_ABI(1, 0),
                            PS3MOD_CTX_LAYOUT,
                            PS3MOD_LIFT_ABI,
                            "Quorvan Plus Live Link",
                            LL_PLUGIN_VERSION,
                            "Quorvan Plus",
                            "Editor live link: localhost socket for streaming, teleport, free camera, hot reload",
                            QV_EXE_ID,
                            0,
                            nullptr,
                            0,
                            0};

// An unset, empty or overlong variable counts as absent and leaves out alone, so the configured
// value stays in force; nothing is cut to fit.
bool env_value(const char* name, size_t max_len, std::string* out) {
    std::string v;
    if (!plat_getenv(name, &v) || v.empty() || v.size() > max_len) return false;
    *out = v;
    return true;
}

// Off unless configured on, and the environment overrides the configuration in both directions.
// Whatever is not 0, off, false or no in any letter case turns it on.
bool read_enabled(ps3mod_host* h) {
    bool on = h->config_bool(h, "enabled", 0) != 0;
    std::string v;
    if (env_value("PS3_LIVELINK", 15, &v)) {
        for (char& c : v) c = (char)tolower((unsigned char)c);
        on = !(v == "0" || v == "off" || v == "false" || v == "no");
    }
    return on;
}

// A value out of range becomes 0, the same as no setting, not the nearest limit: 70000 gives 0.
int clamp_port(long long p) { return (p < 0 || p > 65535) ? 0 : (int)p; }

void read_config(ps3mod_host* h) {
    ll_g.port = clamp_port(h->config_int(h, "port", 0));
    std::string v;
    if (env_value("PS3_LIVELINK_PORT", 15, &v)) ll_g.port = clamp_port(atoi(v.c_str()));
    ll_g.verbose = h->config_bool(h, "verbose", 0) != 0;

    std::string path;
    const char* conf = h->config_string(h, "session_file", "");
    // An overlong configured path is dropped, not cut, and the default below applies unless the
    // environment names a file.
    if (conf && strlen(conf) <= LL_PATH_MAX) path = conf;
    if (env_value("PS3_LIVELINK_FILE", LL_PATH_MAX, &v)) path = v;
    if (path.empty()) {
        const char* root = (h->mods_root && h->mods_root[0]) ? h->mods_root : ".";
        path = std::string(root) + "\\livelink.json";
    }
    // One separator style per system: backslashes on Windows, slashes elsewhere.
    for (char& c : path) {
#ifdef _WIN32
        if (c == '/') c = '\\';
#else
        if (c == '\\') c = '/';
#endif
    }
    // Only the default built from mods_root can still be too long here; the other two sources were
    // checked above. The copy needs LL_PATH_MAX + 1 bytes in session_path.
    if (path.size() > LL_PATH_MAX) path.resize(LL_PATH_MAX);
    memcpy(ll_g.session_path, path.c_str(), path.size() + 1);
}

// 64 lower-case hex characters from 32 random bytes; the raw bytes are wiped.
int make_token() {
    uint8_t raw[LL_TOKEN_BYTES];
    if (plat_random_bytes(raw, sizeof raw) != 0) return -1;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < LL_TOKEN_BYTES; i++) {
        // High half first: byte 0xA7 becomes "a7".
        ll_g.token[2 * i] = hex[raw[i] >> 4];
        ll_g.token[2 * i + 1] = hex[raw[i] & 15];
    }
    ll_g.token[LL_TOKEN_CHARS] = 0;
    // Written through a volatile pointer because raw is not read again and the compiler could
    // otherwise drop the writes.
    volatile uint8_t* wipe = raw;
    for (size_t i = 0; i < sizeof raw; i++) wipe[i] = 0;
    return 0;
}

// ---- service "zqvg.livelink" ----

void svc_emit(const char* mod, const char* name, const char* json) {
    // Drops events that arrive before the start has finished or after shutdown began.
    if (!ll_g.running.load()) return;
    ll_jw w{};
    ll_jw_obj_begin(&w);
    ll_jw_kstr(&w, "ev", "mod");
    ll_jw_kstr(&w, "mod", mod ? mod : "");
    ll_jw_kstr(&w, "name", name ? name : "");
    ll_jw_key(&w, "data");
    ll_json_doc doc{};
    size_t n = json ? strlen(json) : 0;
    // The text is parsed to prove it is one complete JSON value before it is placed in the event.
    // Missing, empty or malformed text sends null as the data.
    if (n && ll_json_parse(&doc, json, n) == 0) {
        // A line break would split the event line and bytes that are not UTF-8 would break
        // it: such text goes in compact form, with U+FFFD for the bad bytes.
        if (memchr(json, '\n', n) || memchr(json, '\r', n) || !qv_utf8_valid(json, n)) ll_json_dump(&doc, 0, &w);
        else ll_jw_raw(&w, json, n);
    } else {
        ll_jw_raw(&w, "null", 4);
    }
    // Needed after a failed parse too, since the doc still owns its buffers; a doc that was never
    // parsed is all zero and costs nothing.
    ll_json_free(&doc);
    ll_jw_obj_end(&w);
    // After a failed allocation the buffer may hold an incomplete line, so nothing is sent.
    if (!w.failed) ll_send(0, LL_TOPIC_MOD, w.buf, w.len);
    ll_jw_free(&w);
}

int32_t svc_active() { return 1; }

const zqvg_livelink_service k_service = {sizeof(zqvg_livelink_service), ZQVG_LIVELINK_VERSION, svc_emit, svc_active};

void stop_all() {
    // The server goes first, ahead of the locks and the data freed below.
    ll_server_stop();
    // Either lock may be missing when the start failed half way, and clearing the pointers lets
    // this function run again.
    if (ll_g.queue_lock) {
        plat_rlock_free(ll_g.queue_lock);
        ll_g.queue_lock = nullptr;
    }
    if (ll_g.snap_lock) {
        plat_rwlock_free(ll_g.snap_lock);
        ll_g.snap_lock = nullptr;
    }
    ll_draw_free();
    if (!ll_g.client_lock) {  // the server thread stopped: what it shares can go
        ll_script_free();
        ll_game_free();
    }
    volatile char* wipe = ll_g.token;
    for (size_t i = 0; i < sizeof ll_g.token; i++) wipe[i] = 0;
}

}  // namespace

void ll_log(int level, const char* fmt, ...) {
    ps3mod_host* h = ll_g.host;
    if (!h || !h->log) return;
    char line[QV_LOG_LINE_MAX];
    va_list ap;
    va_start(ap, fmt);
    qv_log_vformat(line, fmt, ap);
    va_end(ap);
    // The finished line is passed as an argument to "%s", so a percent sign in it is not taken as
    // a format.
    h->log(h, level, "%s", line);
}

double ll_now_s() {
    const qvhost_clock_service* c = ll_g.clock;
    if (c) return c->seconds();
    return (double)plat_perf_counter() / (double)plat_perf_frequency();
}

uint64_t ll_now_us() {
    double s = ll_now_s();
    // A negative double has no defined conversion to an unsigned type, so such a time becomes 0.
    return s > 0 ? (uint64_t)(s * 1e6) : 0;
}

extern "C" PS3MOD_EXPORT int32_t ps3mod_query(ps3mod_info* info) {
    ps3mod_info_copy(info, &k_info);
    return 0;
}

extern "C" PS3MOD_EXPORT int32_t ps3mod_init(ps3mod_host* host, ps3mod_info* info) {
    ll_g.host = host;
    ll_g.next_id = 0;
    ll_g.listener = ll_g.wake_rd = ll_g.wake_wr = PLAT_NO_SOCKET;  // a failed start closes only what it opened
    ll_g.frame = 0;
    ll_g.ring_head = ll_g.ring_count = 0;
    ll_g.snap_skater = ll_state{};
    ll_g.snap_camera = ll_state{};
    ll_g.frame_hz = 0;
    ll_g.clock = nullptr;
    ps3mod_info_copy(info, &k_info);
    // Nothing has been acquired yet, so declining here needs no cleanup.
    if (!host || !read_enabled(host)) return PS3MOD_INIT_DECLINED;
    read_config(host);
    // The size is tested first because a host older than 1.2 may have a shorter struct without
    // service_lookup.
    if (host->size >= PS3MOD_HOST_SIZE_1_2 && host->service_lookup) {
        const qvhost_clock_service* c =
            (const qvhost_clock_service*)host->service_lookup(host, QVHOST_CLOCK_SERVICE, QVHOST_CLOCK_VERSION);
        if (c && c->size >= sizeof *c && c->seconds) ll_g.clock = c;
    }
    if (!host->hooks_enabled) {
        ll_log(PS3MOD_LOG_WARN, "this exe has no function hooks (not a -DPPU_MOD_HOOKS build): live link off");
        return PS3MOD_INIT_DECLINED;
    }
    if (make_token() != 0) {
        ll_log(PS3MOD_LOG_ERROR, "no random source for the token: live link off");
        return PS3MOD_INIT_DECLINED;
    }
    ll_g.queue_lock = plat_rlock_new();
    ll_g.snap_lock = plat_rwlock_new();
    ll_g.tris_support = -1;
    // The chain stops at the first failure, so stop_all may meet parts that were never set up.
    if (!ll_g.queue_lock || !ll_g.snap_lock || ll_draw_init() != 0 || ll_script_init() != 0 || ll_game_install() != 0) {
        stop_all();
        return PS3MOD_INIT_DECLINED;
    }
    // A missing event costs only its own feature; the start goes on with a warning.
    if (!host->event_subscribe || host->event_subscribe(host, PS3MOD_EVENT_FRAME, ll_overlay_event, 0) != 0)
        ll_log(PS3MOD_LOG_WARN, "no frame-presented event from the host: no debug overlay");
    if (host->size < PS3MOD_HOST_SIZE_1_2) {
        ll_log(PS3MOD_LOG_WARN, "host ABI %u.%u: no mods_rescan / screenshot / debug lines (needs 1.2)",
               PS3MOD_ABI_MAJOR(host->abi_version), PS3MOD_ABI_MINOR(host->abi_version));
    } else {
        if (!host->event_subscribe || host->event_subscribe(host, PS3MOD_EVENT_SCREENSHOT, ll_screenshot_event, 0) != 0)
            ll_log(PS3MOD_LOG_WARN, "no screenshot-finished event from the host: screenshot replies never come");
        // Registered before the server starts, which is harmless because svc_emit returns at once
        // while running is 0.
        if (host->service_register)
            host->service_register(host, ZQVG_LIVELINK_SERVICE, ZQVG_LIVELINK_VERSION, &k_service);
    }
    ll_tris_supported();  // asked once, before any thread uses the answer
    if (ll_server_start() != 0) {
        stop_all();
        return PS3MOD_INIT_DECLINED;
    }
    ll_g.running = 1;
    return PS3MOD_INIT_OK;
}

extern "C" PS3MOD_EXPORT void ps3mod_shutdown(void) {
    // The exchange lets just one call go on to stop_all. A second call, or one after a declined
    // start, returns here.
    if (!ll_g.running.exchange(0)) return;
    stop_all();
}
