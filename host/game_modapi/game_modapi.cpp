// game_modapi.cpp - stand-ins of the game for the script-mod host.
#include "game_modapi.h"

#include "host.h"

// The trampoline is only ever entered through host-made CFunction descriptors;
// without a hook it answers false like an unknown CFunction.
static void trampoline_body(ps3mod_ctx* ctx, void*) { ctx->gpr[3] = 0; }
static void script_start_body(ps3mod_ctx* ctx, void*) { ctx->gpr[3] = 1; }

static int game_start(void*) {
    if (!host_function_known(GAME_FN_TRAMPOLINE))
        host_function_register(GAME_FN_TRAMPOLINE, trampoline_body, nullptr, 0);
    if (!host_function_known(GAME_FN_SCRIPT_START_A))
        host_function_register(GAME_FN_SCRIPT_START_A, script_start_body, nullptr, 0);
    if (!host_function_known(GAME_FN_SCRIPT_START_B))
        host_function_register(GAME_FN_SCRIPT_START_B, script_start_body, nullptr, 0);
    return 0;
}

// Each frame: the game's frame time, and the symbol table once it exists.
static void game_frame(void*) {
    gm_write_f32(GAME_DELTA_FLOAT, (float)host_frame_time());
    if (gm_read_u32(GAME_SYMBOL_TABLE_PTR) == 0) {
        uint32_t table = gm_alloc(32768 * 4, 16);
        if (table) {
            for (uint32_t i = 0; i < 32768; i++) gm_write_u32(table + 4 * i, 0);
            gm_write_u32(GAME_SYMBOL_TABLE_PTR, table);
        }
    }
}

int game_modapi_install() {
    static const host_module m = {"game_modapi", game_start, game_frame, nullptr, nullptr};
    return host_add_module(&m);
}
