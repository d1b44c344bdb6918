// scenario_fuzz.cpp - libFuzzer target for the scenario parser: any text parses into actions
// in frame order, each on a later line than the one before, or fails with a message that
// names the file and the line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "game_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    session_scenario sc;
    std::string error;
    if (!session_scenario_parse((const char*)data, size, "fuzz.qvs", &sc, &error)) {
        if (error.rfind("fuzz.qvs:", 0) != 0) abort();
        return 0;
    }
    for (size_t i = 1; i < sc.actions.size(); i++)
        if (sc.actions[i].frame < sc.actions[i - 1].frame || sc.actions[i].line <= sc.actions[i - 1].line) abort();
    return 0;
}
