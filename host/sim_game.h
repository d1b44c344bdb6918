// sim_game.h - the simulated game as a whole: every game part this build has.
#pragma once

#include <cstdint>

struct session_scenario;

// Installs all game parts into the current host (after host_create), the session playing
// scenario (NULL: the default session) with a screenshot every screenshot_every frames
// (0: none). 0 when all did.
int sim_game_install(const session_scenario* scenario = nullptr, uint64_t screenshot_every = 0);
