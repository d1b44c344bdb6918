# The scenario parser under libFuzzer, from the example scenarios. The parser reads its
# actions from the simulated game's table, so the target links the game library (built
# when the host is; without it there is no target).
if(TARGET qv_game_session)
  qv_add_fuzz(scenario_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/scenario_fuzz.cpp LIBS qv_game_session
    CORPUS ${CMAKE_SOURCE_DIR}/examples/scenarios)
endif()
