// game_modapi.h - what the simulated game offers the script-mod host beyond the QB
// machine (game_qb.h, installed with it): the CFunction trampoline target, the
// game-delta float, and stand-ins of the game's CFunctions that the game library calls
// (each call is recorded with its parameters).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Installs the QB machine (if it is not yet) and adds the game module to the current
// host (after host_create). 0 ok.
int game_modapi_install();

// The recorded stand-in calls, oldest first: "Name" then " member=value" for each
// parameter (unnamed items as "_=value"), with an "@object" suffix for object calls.
const std::vector<std::string>& game_modapi_calls();
void game_modapi_calls_clear();

// Held answers true for this button (a QB name) until it is released here.
void game_modapi_set_held(const char* button, bool down);
