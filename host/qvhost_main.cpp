// qvhost_main.cpp - the qvhost program: runs plug-ins (and their mods) without the game.
//   qvhost run --plugins DIR [--mods DIR] [--config DIR] [--frames N | --seconds S]
//              [--abi MAJOR.MINOR] [--table-size BYTES] [--exe-id ID] [--window WxH]
//              [--render WxH] [--refresh HZ] [--scenario FILE] [--screenshot-every N]
//              [--key-layout us|de] [--profile] [--watch]
//   qvhost test --plugins DIR --mods DIR [...]   (qvhost_test.cpp)
// Exit codes: 0 after a clean shut-down, 1 when the host cannot start, 2 for bad options.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "build_config.h"
#include "host.h"
#include "log_text.h"
#include "qvhost.h"
#ifdef QV_GAME_SESSION
#include "game_session.h"
#endif
#include "sim_game.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

// The literals and the #ifdef parts join into one string. Options, defaults and table sizes are
// written out by hand here, so a change to k_options or parse_args has to be repeated in this
// text.
static const char k_usage[] =
    "usage: qvhost run --plugins DIR [--mods DIR] [--config DIR] [--frames N | --seconds S]\n"
    "                  [--abi MAJOR.MINOR] [--table-size BYTES] [--exe-id ID] [--window WxH]\n"
    "                  [--render WxH] [--refresh HZ] [--scenario FILE] [--screenshot-every N]\n"
    "                  [--key-layout us|de] [--profile] [--watch]\n"
    "\n"
    "Loads every zqvg_mod_*"
#ifdef _WIN32
    ".dll"
#else
    ".so"
#endif
    " of the plug-in folder and runs frames of the simulated game.\n"
    "  --plugins DIR      plug-in folder (required)\n"
    "  --mods DIR         mods root handed to the plug-ins\n"
    "  --config DIR       folder of the plug-ins' <name>.ini files\n"
    "  --frames N         run N frames as fast as possible\n"
    "  --seconds S        run S seconds in real time (paced frames)\n"
    "                     (neither: run until Ctrl-C)\n"
    "  --abi MAJOR.MINOR  ABI version word (default 1.3; the table size follows the minor)\n"
    "  --table-size BYTES host table size: 312, 320, 392 or 424\n"
    "  --exe-id ID        executable id in the table (default " QV_EXE_ID "; \"none\": NULL)\n"
    "  --window WxH       window size (default 1280x720)\n"
    "  --render WxH       render size (default 1280x720)\n"
    "  --refresh HZ       display refresh rate (default 60)\n"
    "  --scenario FILE    play this timeline instead of the default session\n"
    "  --screenshot-every N  a screenshot every N frames\n"
    "  --key-layout us|de the keyboard layout of the key labels (default us)\n"
    "  --profile          the script-mod host prints each mod's profile at exit\n"
    "  --watch            the script-mod host reloads a mod when its files change\n"
    "\n"
    "qvhost test --plugins DIR --mods DIR [--config DIR] [--scenario FILE] [--mod ID]\n"
    "            [--junit FILE] [--timeout S]\n"
    "Runs each mod's tests/*.lua in the mod's own state while the game plays;\n"
    "exit 0 when every assertion passed, 1 when any failed, 2 for bad options.\n";

// What parse_args collects. The have_ flags tell an option that was given from a default value:
// "--frames 0" is a valid request and must not be taken for no limit.
struct cli {
    host_options opt;
    bool have_frames = false, have_seconds = false, have_table = false, have_abi = false;
    uint64_t frames = 0;
    double seconds = 0;
    std::string scenario;
    // 0 means the option was not given; parse_args refuses 0 as a value.
    uint64_t screenshot_every = 0;
    bool profile = false, watch = false;
};

// Selects how parse_args reads the value. Options that differ only in their target share a kind
// and are told apart by which. A new option needs a row in k_options and, if its kind is new, a
// case in the switch.
enum opt_kind {
    OPT_DIR,
    OPT_FRAMES,
    OPT_SECONDS,
    OPT_ABI,
    OPT_TABLE,
    OPT_EXE,
    OPT_SIZE,
    OPT_HZ,
    OPT_SCENARIO,
    OPT_EVERY,
    OPT_LAYOUT
};

struct opt_row {
    const char* name;
    opt_kind kind;
    int which;  // OPT_DIR: 0 plugins, 1 mods, 2 config; OPT_SIZE: 0 window, 1 render
};

// Every row takes a value. The two switches without one, --profile and --watch, are handled in
// parse_args before this table is searched.
static const opt_row k_options[] = {
    {"--plugins", OPT_DIR, 0},
    {"--mods", OPT_DIR, 1},
    {"--config", OPT_DIR, 2},
    {"--frames", OPT_FRAMES, 0},
    {"--seconds", OPT_SECONDS, 0},
    {"--abi", OPT_ABI, 0},
    {"--table-size", OPT_TABLE, 0},
    {"--exe-id", OPT_EXE, 0},
    {"--window", OPT_SIZE, 0},
    {"--render", OPT_SIZE, 1},
    {"--refresh", OPT_HZ, 0},
    {"--scenario", OPT_SCENARIO, 0},
    {"--screenshot-every", OPT_EVERY, 0},
    {"--key-layout", OPT_LAYOUT, 0},
};

// Returns the exit code 2, so a caller can print and leave in one statement. fmt must be a fixed
// text with at most two %s; messages with nothing to insert end in a %s that gets an empty string.
static int bad(const char* fmt, const char* a, const char* b = "") {
    fprintf(stderr, "qvhost: ");
    fprintf(stderr, fmt, a, b);
    fprintf(stderr, "\nrun 'qvhost --help' for the options\n");
    return 2;
}

static bool parse_u64(const char* s, uint64_t max, uint64_t* out) {
    // strtoull accepts a minus sign and wraps the value round, so "-1" would become the largest
    // number; signs are refused before it runs.
    if (!*s || *s == '-' || *s == '+') return false;
    char* end = NULL;
    // strtoull reports overflow only through errno and does not clear it on success, so a leftover
    // value would reject a good number.
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    // *end is not NUL when text follows the digits, as in "12x". The output is written only on
    // success, so a refused value leaves the default in place.
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

static bool parse_positive(const char* s, double* out) {
    char* end = NULL;
    errno = 0;
    double v = strtod(s, &end);
    // strtod also reads "inf" and "nan", which isfinite turns away; zero and negative values are
    // refused as well.
    if (!*s || errno || *end || !std::isfinite(v) || v <= 0) return false;
    *out = v;
    return true;
}

// Splits at the first 'x': "1280x720" gives "1280" and "720". In "1280x720x2" the second part is
// "720x2", which parse_u64 refuses. Neither output is written unless both sides are valid and
// above 0.
static bool parse_wxh(const char* s, uint32_t* w, uint32_t* h) {
    const char* x = strchr(s, 'x');
    if (!x) return false;
    std::string a(s, (size_t)(x - s));
    uint64_t vw, vh;
    if (!parse_u64(a.c_str(), 16384, &vw) || !parse_u64(x + 1, 16384, &vh) || !vw || !vh) return false;
    *w = (uint32_t)vw;
    *h = (uint32_t)vh;
    return true;
}

// ABI 1.0 to 1.2 have their own table sizes. Anything newer gets the 1.3 size, the largest known
// here, so "--abi 1.7" and "--abi 2.0" both end up there.
static uint32_t table_for_minor(uint32_t major, uint32_t minor) {
    if (major != 1) return PS3MOD_HOST_SIZE_1_3;
    static const uint32_t k_sizes[] = {PS3MOD_HOST_SIZE_1_0, PS3MOD_HOST_SIZE_1_1, PS3MOD_HOST_SIZE_1_2};
    return minor < 3 ? k_sizes[minor] : PS3MOD_HOST_SIZE_1_3;
}

// Fills c from argv[2..]; 0, or 2 after printing the message.
static int parse_args(int argc, char** argv, cli* c) {
    // argv[0] is the program and argv[1] the command, so the options begin at 2.
    for (int i = 2; i < argc; i++) {
        // The character after the two dashes tells the switches apart: 'p' is --profile, otherwise
        // it is --watch. A further switch handled here would need a different test.
        if (strcmp(argv[i], "--profile") == 0 || strcmp(argv[i], "--watch") == 0) {
            (argv[i][2] == 'p' ? c->profile : c->watch) = true;
            continue;
        }
        const opt_row* row = NULL;
        for (const opt_row& r : k_options)
            if (strcmp(argv[i], r.name) == 0) row = &r;
        if (!row) return bad("unknown option '%s'", argv[i]);
        if (i + 1 >= argc) return bad("%s needs a value", row->name);
        // Steps over the value, so it is not read as an option in the next round. An option given
        // twice keeps the later value.
        const char* v = argv[++i];
        switch (row->kind) {
        case OPT_DIR:
            if (!*v) return bad("%s needs a folder", row->name);
            (row->which == 0 ? c->opt.plugin_dir : row->which == 1 ? c->opt.mods_dir : c->opt.config_dir) = v;
            break;
        case OPT_FRAMES:
            if (!parse_u64(v, UINT64_MAX, &c->frames)) return bad("--frames: '%s' is not a frame count", v);
            c->have_frames = true;
            break;
        case OPT_SECONDS:
            if (!parse_positive(v, &c->seconds)) return bad("--seconds: '%s' is not a positive number", v);
            c->have_seconds = true;
            break;
        case OPT_ABI: {
            const char* dot = strchr(v, '.');
            uint64_t major, minor;
            // "1.2" splits into "1" and "2". The text after the first dot must be a whole number,
            // so "1.2.3" is refused.
            if (!dot || !parse_u64(std::string(v, (size_t)(dot - v)).c_str(), 0xFFFF, &major) ||
                !parse_u64(dot + 1, 0xFFFF, &minor))
                return bad("--abi: '%s' is not MAJOR.MINOR", v);
            c->opt.abi_version = PS3MOD_ABI(major, minor);
            c->have_abi = true;
            break;
        }
        case OPT_TABLE: {
            uint64_t t;
            // A table may only end where one of the four known ABI versions ends, never at a size
            // between them.
            if (!parse_u64(v, 0xFFFFFFFF, &t) || (t != PS3MOD_HOST_SIZE_1_0 && t != PS3MOD_HOST_SIZE_1_1 &&
                                                  t != PS3MOD_HOST_SIZE_1_2 && t != PS3MOD_HOST_SIZE_1_3))
                return bad("--table-size: '%s' is not one of 312, 320, 392, 424", v);
            c->opt.table_size = (uint32_t)t;
            c->have_table = true;
            break;
        }
        case OPT_EXE:
            if (strcmp(v, "none") == 0) c->opt.exe_id_null = true;
            else if (!*v) return bad("--exe-id needs an id%s", "");
            else c->opt.exe_id = v;
            break;
        case OPT_SIZE: {
            uint32_t w, h;
            if (!parse_wxh(v, &w, &h)) return bad("%s: '%s' is not WIDTHxHEIGHT (1..16384)", row->name, v);
            if (row->which == 0) {
                c->opt.window_width = w;
                c->opt.window_height = h;
            } else {
                c->opt.render_width = w;
                c->opt.render_height = h;
            }
            break;
        }
        case OPT_SCENARIO:
            if (!*v) return bad("--scenario needs a file%s", "");
            c->scenario = v;
            break;
        case OPT_EVERY:
            if (!parse_u64(v, UINT32_MAX, &c->screenshot_every) || !c->screenshot_every)
                return bad("--screenshot-every: '%s' is not a frame count above 0", v);
            break;
        case OPT_LAYOUT:
            if (strcmp(v, "us") != 0 && strcmp(v, "de") != 0) return bad("--key-layout: '%s' is not us or de", v);
            c->opt.key_layout = v;
            break;
        case OPT_HZ: {
            double hz;
            // Zero, negative and non-finite rates have already failed in parse_positive; only the
            // upper limit is left to check.
            if (!parse_positive(v, &hz) || hz > 1000) return bad("--refresh: '%s' is not a rate in Hz", v);
            c->opt.refresh_hz = (float)hz;
            break;
        }
        }
    }
    // These checks wait until all arguments are read, so the order of the options does not matter.
    if (c->have_frames && c->have_seconds) return bad("give --frames or --seconds, not both%s", "");
    if (c->opt.plugin_dir.empty()) return bad("--plugins DIR is required%s", "");
    // Only the plug-in folder has to exist. The mods and config folders are passed on as given.
    if (!plat_is_dir(c->opt.plugin_dir.c_str()))
        return bad("--plugins: '%s' is not a folder", c->opt.plugin_dir.c_str());
    // An explicit --table-size wins, which allows a version word and a table size that do not
    // belong together. Without --abi the size from host_options stays.
    if (c->have_abi && !c->have_table)
        c->opt.table_size = table_for_minor(PS3MOD_ABI_MAJOR(c->opt.abi_version), PS3MOD_ABI_MINOR(c->opt.abi_version));
    return 0;
}

#ifndef _WIN32
PLAT_EXPORT_PROCESS_WINDOWS
#endif

#ifdef _WIN32
static BOOL WINAPI on_console(DWORD type) {
    // Returning TRUE marks the event as handled, so for Ctrl-C and Ctrl-Break Windows does not go
    // on to its default handler, which would end the process before host_shutdown. The handler
    // runs on a thread of its own, beside the frame loop.
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        host_request_stop();
        return TRUE;
    }
    return FALSE;
}
#else
// Runs in signal context, so host_request_stop must keep to async-signal-safe work: no locks,
// allocation or logging.
static void on_signal(int) { host_request_stop(); }
#endif

static void install_stop_handlers() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console, TRUE);
#else
    struct sigaction sa;
    // Zeroing leaves sa_flags at 0, without SA_RESTART, so a signal can interrupt a blocking call
    // instead of having it resumed.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
#endif
}

int qvhost_load_scenario(const std::string& file, session_scenario* out) {
#ifdef QV_GAME_SESSION
    std::string text, err;
    if (plat_read_file(file.c_str(), &text) != 0) {
        fprintf(stderr, "qvhost: %s: cannot read the scenario\n", file.c_str());
        return 2;
    }
    // The file name goes along with the text, and err is printed only when parsing fails.
    if (!session_scenario_parse(text.data(), text.size(), file.c_str(), out, &err)) {
        fprintf(stderr, "qvhost: %s\n", qv_log_string(err.data(), err.size()).c_str());
        return 2;
    }
    return 0;
#else
    (void)out;
    // The pointer is to the string's terminating NUL, so the %s prints nothing; it also gives the
    // otherwise unused parameter a use.
    return bad("--scenario: this qvhost has no game session%s", file.c_str() + file.size());
#endif
}

// Creation and deletion live here because qvhost.h only declares the type, and code that sees just
// the declaration can neither construct nor properly delete one. The result must go back through
// qvhost_scenario_free, which accepts NULL.
session_scenario* qvhost_scenario_new() {
#ifdef QV_GAME_SESSION
    return new session_scenario();
#else
    return nullptr;
#endif
}

void qvhost_scenario_free(session_scenario* sc) {
#ifdef QV_GAME_SESSION
    delete sc;
#else
    (void)sc;
#endif
}

int main(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0)) {
        fputs(k_usage, stdout);
        return 0;
    }
    // The test command gets the full argument list and parses it itself; nothing below runs for
    // it.
    if (argc >= 2 && strcmp(argv[1], "test") == 0) return qvhost_test_main(argc, argv);
    if (argc < 2 || strcmp(argv[1], "run") != 0) {
        if (argc >= 2) fprintf(stderr, "qvhost: unknown command '%s'\n", argv[1]);
        fputs(k_usage, stderr);
        return 2;
    }
    cli c;
    int rc = parse_args(argc, argv, &c);
    if (rc) return rc;

    const session_scenario* scenario = nullptr;
#ifdef QV_GAME_SESSION
    // Declared at function level because the simulated game is given its address; it has to
    // outlive the whole run.
    session_scenario sc;
    if (!c.scenario.empty()) {
        if (qvhost_load_scenario(c.scenario, &sc)) return 2;
        scenario = &sc;
    }
#else
    if (!c.scenario.empty()) return bad("--scenario: this qvhost has no game session%s", "");
#endif

    // the script-mod host's ini key "profile": its table at shut-down
    if (c.profile) plat_setenv("PS3MOD_ZQVG_MOD_MODAPI_PROFILE", "1");
    if (c.watch) plat_setenv("PS3MOD_ZQVG_MOD_MODAPI_WATCH", "1");  // "watch": reload on change
    // From here on a stop signal becomes a request, so the program reaches host_shutdown instead
    // of ending on the spot. The environment variables are set above so that they exist before any
    // plug-in is loaded.
    install_stop_handlers();
    rc = host_create(&c.opt);
    if (rc != HOST_OK) {
        fprintf(stderr, "qvhost: the host could not start (code %d)\n", rc);
        return 1;
    }
    // The game's window, for the plug-ins that hide or close it: closing it stops the loop.
    bool window = plat_window_open(GAME_WINDOW_CLASS, host_request_stop) == 0;
    // A missing window is not fatal: the run goes on, and the flag keeps the visibility check near
    // the end from reporting it as hidden.
    if (!window)
        host_logf(PS3MOD_LOG_WARN, "no " GAME_WINDOW_CLASS " window (error %lu): the plug-ins cannot hide or close it",
                  plat_last_error());
    // Installed before the plug-ins load, so the simulated game is there when they start. A null
    // scenario selects the default session.
    sim_game_install(scenario, c.screenshot_every);
    host_load_plugins();
    // The flags are tested, not the values. With neither option the count is UINT64_MAX, in
    // practice no limit, and the run ends by a stop request from a signal or the closed window.
    if (c.have_frames) host_run_frames(c.frames, false);
    else if (c.have_seconds) host_run_seconds(c.seconds);
    else host_run_frames(UINT64_MAX, true);
    // Read before host_shutdown, so the closing line reports the run itself and not what is left
    // after the plug-ins are gone.
    uint64_t frames = host_frames_run();
    size_t loaded = host_plugin_count(), active = host_plugins_active();
    if (host_stop_requested()) host_logf(PS3MOD_LOG_INFO, "stop requested; shutting down");
    if (window && !plat_window_visible()) host_logf(PS3MOD_LOG_INFO, "the " GAME_WINDOW_CLASS " window was hidden");
    // The host goes first and the window after it, so the window still exists while the plug-ins
    // are being shut down. Its visibility is checked above for the same reason: it must be read
    // before the close.
    host_shutdown();
    plat_window_close();
    printf("qvhost: %llu frames, %zu plug-ins loaded, %zu active\n", (unsigned long long)frames, loaded, active);
    return 0;
}
