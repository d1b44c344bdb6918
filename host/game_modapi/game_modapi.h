// game_modapi.h - what the simulated game offers the script-mod host beyond the QB
// machine (game_qb.h, installed with it): the CFunction trampoline target and the
// game-delta float.
#pragma once

#define GAME_FN_TRAMPOLINE 0x0042CEBCu
#define GAME_DELTA_FLOAT 0x1005D58Cu
// Provided by the QB machine (game_qb.h): the script entries and the symbol table word.
#define GAME_FN_SCRIPT_START_A 0x0043DC9Cu
#define GAME_FN_SCRIPT_START_B 0x0043DE70u
#define GAME_SYMBOL_TABLE_PTR 0x10134948u

// Installs the QB machine (if it is not yet) and adds the game module to the current
// host (after host_create). 0 ok.
int game_modapi_install();
