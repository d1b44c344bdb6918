// sim_game.cpp - installs every part of the simulated game that this build has
// into the running host, so qvhost offers plug-ins the game functions they hook.
#include "sim_game.h"

#include "host.h"

#ifdef QV_GAME_QB
#include "game_qb.h"
#endif
#ifdef QV_GAME_QVPLUS
#include "game_qvplus.h"
#endif
#ifdef QV_GAME_MODAPI
#include "game_modapi.h"
#endif
#ifdef QV_GAME_LIVELINK
#include "game_livelink.h"
#endif
#ifdef QV_GAME_SESSION
#include "game_session.h"
#endif

#ifdef QV_GAME_SESSION
// Runs a table of install functions, chosen at build time, in order and reports whether all
// succeeded. The table's entries take no arguments, so sim_game_install leaves the scenario and
// the screenshot interval in these statics before the loop, for the session entry to read. Only
// the scenario pointer is kept, so the caller must keep the object alive while the session uses
// it.
static const session_scenario* g_scenario = nullptr;
static game_session_options g_session_options;
#endif

struct sim_game_part {
    const char* name;
    int (*install)();
};

// The null entry ends the loop and keeps the array non-empty when no part is built in.
static const sim_game_part k_parts[] = {
#ifdef QV_GAME_QB
    {"QB machine", [] { return game_qb_install(); }},
#endif
#ifdef QV_GAME_QVPLUS
    {"display and effects", [] { return game_qvplus_install(); }},
#endif
#ifdef QV_GAME_MODAPI
    {"script machine", [] { return game_modapi_install(); }},
#endif
#ifdef QV_GAME_LIVELINK
    {"skater, camera and debug drawing", [] { return game_livelink_install(); }},
#endif
#ifdef QV_GAME_SESSION
    {"game session", [] { return game_session_install(g_scenario, &g_session_options); }},
#endif
    {nullptr, nullptr},
};

int sim_game_install(const session_scenario* scenario, uint64_t screenshot_every) {
#ifdef QV_GAME_SESSION
    g_scenario = scenario;
    g_session_options.screenshot_every = screenshot_every;
#else
    (void)scenario;
    (void)screenshot_every;
#endif
    // A part that fails does not stop the ones after it; a single failure still gives -1.
    int failed = 0;
    for (const sim_game_part* p = k_parts; p->name; p++) {
        if (p->install() != 0) {
            host_logf(PS3MOD_LOG_ERROR, "simulated game: %s did not install", p->name);
            failed++;
        }
    }
    return failed ? -1 : 0;
}
