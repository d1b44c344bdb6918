// game_modapi.h - what the simulated game offers the script-mod host: the
// CFunction trampoline target, the script-start functions it taps, the
// game-delta float and a QB symbol table once the game has started.
#pragma once

#define GAME_FN_TRAMPOLINE 0x0042CEBCu
#define GAME_FN_SCRIPT_START_A 0x0043DC9Cu
#define GAME_FN_SCRIPT_START_B 0x0043DE70u
#define GAME_DELTA_FLOAT 0x1005D58Cu
#define GAME_SYMBOL_TABLE_PTR 0x10134948u

// Adds the game module to the current host (after host_create). 0 ok.
int game_modapi_install();
