// qvhost.h - what the qvhost commands share.
#pragma once

#include <string>

struct session_scenario;

// Reads and parses a scenario file; 0, or 2 after printing the message (also without a
// game session in this build).
int qvhost_load_scenario(const std::string& file, session_scenario* out);
// A game session scenario the caller owns (NULL without a game session in this build).
session_scenario* qvhost_scenario_new();
void qvhost_scenario_free(session_scenario* sc);

int qvhost_test_main(int argc, char** argv);  // "qvhost test ..."
