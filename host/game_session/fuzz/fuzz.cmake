# The scenario parser under libFuzzer, from the example scenarios.
qv_add_fuzz(scenario_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/scenario_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/../scenario.cpp
  ${CMAKE_SOURCE_DIR}/livelink/ll_json.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_SOURCE_DIR}/livelink LIBS qv_abi
  CORPUS ${CMAKE_SOURCE_DIR}/examples/scenarios)
