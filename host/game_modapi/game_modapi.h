// game_modapi.h - what the simulated game offers the script-mod host beyond the QB
// machine (game_qb.h, installed with it): the CFunction trampoline target and the
// game-delta float.
#pragma once

// Provided by the QB machine (game_qb.h): the script entries and the symbol table word.

// Installs the QB machine (if it is not yet) and adds the game module to the current
// host (after host_create). 0 ok.
int game_modapi_install();
