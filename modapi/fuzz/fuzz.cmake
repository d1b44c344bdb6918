# The script-mod host's JSON reader and writer under libFuzzer, with Debian's Lua.
if(TARGET qv_lua)
  set(_lua qv_lua)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LUA54 REQUIRED IMPORTED_TARGET lua5.4)
  set(_lua PkgConfig::LUA54)
endif()
qv_add_fuzz(modapi_json_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/../json.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_SOURCE_DIR}/common LIBS ${_lua} CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus)
