// ll_line_fuzz.cpp - libFuzzer target for the live link's line handler: the plug-in's code
// linked in with the reference host and its game stand-ins, one client slot fed the input
// as received bytes. First byte: bit 0 starts the client authenticated, bit 1 runs a game
// frame afterwards (queued requests, snapshot, overlay); the rest is the byte stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "game_livelink.h"
#include "host.h"
#include "ll_internal.h"

namespace {

const char k_token[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

bool set_up() {
    host_options o;
    o.quiet = true;
    if (host_create(&o) != HOST_OK || game_livelink_install() != 0) return false;
    ll_g.host = host_table_new("zqvg_mod_livelink");
    ll_g.client_lock = plat_rlock_new();
    ll_g.queue_lock = plat_rlock_new();
    ll_g.snap_lock = plat_rwlock_new();
    ll_g.tris_support = -1;
    memcpy(ll_g.token, k_token, sizeof k_token);
    if (!ll_g.host || ll_draw_init() != 0 || ll_script_init() != 0) return false;
    ll_game_install();  // without the hooks the ring only fills up
    ll_tris_supported();
    ll_g.running = 1;
    atexit([] {  // libFuzzer ends with exit(): stop the host's threads first
        ll_g.running = 0;
        host_shutdown();
    });
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = set_up();
    if (!ready || size == 0) return 0;
    // One slot with a socket value that is never used: output stays in the queue.
    ll_client* c = &ll_g.clients[0];
    ll_client_reset(c);
    c->sock = 1000000;
    c->id = 1;
    c->authed = data[0] & 1;
    ll_client_input(c, (const char*)data + 1, size - 1);
    if (data[0] & 2) host_run_frames(1, false);
    plat_rlock_enter(ll_g.client_lock);
    free(c->in_buf);
    free(c->out_buf);
    ll_client_reset(c);
    plat_rlock_leave(ll_g.client_lock);
    return 0;
}
