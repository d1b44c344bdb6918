// sim_game.h - the simulated game as a whole: every game part this build has.
#pragma once

// Installs all game parts into the current host (after host_create). 0 when all did.
int sim_game_install();
