// scenario_read.h - readers of scenario action arguments (scenario.cpp), for the rows of
// the action table: "" when the arguments fit, else what is wrong with them.
#pragma once

#include <string>

#include "game_session.h"

std::string sa_read_none(const char* rest, session_action* a);         // nothing
std::string sa_read_name(const char* rest, session_action* a);         // NAME -> text
std::string sa_read_name_points(const char* rest, session_action* a);  // NAME POINTS -> text, num[0]
// One of the words of choices (NULL-terminated) -> text; why names them.
std::string sa_read_choice(const char* rest, session_action* a, const char* const* choices, const char* why);
std::string sa_read_id_text(const char* rest, session_action* a);      // ID TEXT (the rest) -> num[0], text
std::string sa_read_name_source(const char* rest, session_action* a);  // TYPE [SOURCE] -> text, text2
std::string sa_read_name_json(const char* rest, session_action* a);    // NAME [JSON object] -> text, text2
std::string sa_read_xyz(const char* rest, session_action* a);          // X Y Z -> num[0..2]
std::string sa_read_seconds(const char* rest, session_action* a);      // SECONDS -> num[0]
std::string sa_read_size(const char* rest, session_action* a);         // WxH -> num[0], num[1]
std::string sa_read_path(const char* rest, session_action* a);         // PATH (the rest) -> text
std::string sa_read_press(const char* rest, session_action* a);        // BUTTON [FRAMES] -> text, num[0]
std::string sa_read_keys(const char* rest, session_action* a);         // us|de [KEY ...] -> text, text2
std::string sa_read_loop(const char* rest, session_action* a);         // an earlier FRAME -> num[0]
