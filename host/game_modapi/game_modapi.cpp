// game_modapi.cpp - stand-ins of the game for the script-mod host: the CFunction
// trampoline target and the game's frame time; scripts and symbols are the QB machine's.
#include "game_modapi.h"

#include "game_qb.h"
#include "host.h"

// The trampoline is only ever entered through host-made CFunction descriptors;
// without a hook it answers false like an unknown CFunction.
static void trampoline_body(ps3mod_ctx* ctx, void*) { ctx->gpr[3] = 0; }

static int game_start(void*) {
    if (!host_function_known(GAME_FN_CFUNC_TRAMPOLINE))
        host_function_register(GAME_FN_CFUNC_TRAMPOLINE, trampoline_body, nullptr, 0);
    return 0;
}

static void game_frame(void*) { gm_write_f32(GAME_WORD_GAME_DELTA, (float)host_frame_time()); }

int game_modapi_install() {
    if (int rc = game_qb_install()) return rc;
    static const host_module m = {"game_modapi", game_start, game_frame, nullptr, nullptr};
    return host_add_module(&m);
}
