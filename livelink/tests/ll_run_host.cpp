// ll_run_host.cpp - runs the reference host with the game stand-ins and the live link until
// its standard input closes (for client tests such as the qvlink one).
//   ll_run_host MODS_DIR
#include <cstdio>
#include <string>

#include "game_livelink.h"
#include "host.h"
#include "platform/platform.h"
#include "test_support.h"

static void wait_stdin(void*) {
    char buf[256];
    while (fread(buf, 1, sizeof buf, stdin) > 0) {}
    host_request_stop();
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: ll_run_host MODS_DIR\n");
        return 2;
    }
    host_options o;
    o.quiet = true;
    o.mods_dir = argv[1];
    o.screenshot_dir = argv[1];
    plat_setenv("PS3_LIVELINK", "1");
    if (host_create(&o) != HOST_OK || game_livelink_install() != 0) return 1;
    std::string lib = built_plugin_path("zqvg_mod_livelink");
    if (host_load_plugin(lib.c_str()) != HOST_OK || host_plugins_active() != 1) {
        for (const std::string& l : host_log_lines()) fprintf(stderr, "%s\n", l.c_str());
        host_shutdown();
        return 1;
    }
    plat_thread* t = plat_thread_start("stdin", wait_stdin, nullptr, PLAT_PRIO_NORMAL);
    host_run_frames(60ull * 600, true);  // at most ten minutes at 60 Hz
    host_shutdown();
    (void)t;  // ends with the process once stdin is closed
    return 0;
}
