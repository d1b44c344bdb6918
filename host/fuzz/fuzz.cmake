# The ini reader of the host under libFuzzer, from the example configuration.
qv_add_fuzz(host_ini_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ini_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/../host_ini.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/.. CORPUS ${CMAKE_SOURCE_DIR}/examples/config)
