# Live-link benchmarks: the JSON reader against RapidJSON (Debian's rapidjson-dev,
# used only here) on line-sized editor requests; the server on loopback.
# The server with the plug-in in the reference host: ping round trip, pipelining, streaming.
if(NOT TARGET ll_json)
  return()
endif()
# The qb.run round trip goes through the script-mod host.
if(TARGET qv_game_livelink AND TARGET zqvg_mod_livelink AND TARGET qv_game_modapi AND TARGET zqvg_mod_modapi)
  add_executable(bench_livelink_server ${CMAKE_CURRENT_LIST_DIR}/livelink_server.cpp)
  target_link_libraries(bench_livelink_server PRIVATE qv_game_livelink qv_game_modapi qv_host ll_json qv_test_support
    benchmark::benchmark)
  add_dependencies(bench_livelink_server zqvg_mod_livelink zqvg_mod_modapi)
endif()

find_path(QV_RAPIDJSON_INCLUDE rapidjson/document.h)
if(NOT QV_RAPIDJSON_INCLUDE)
  message(WARNING "rapidjson-dev not found: bench_livelink skipped")
  return()
endif()
add_executable(bench_livelink ${CMAKE_CURRENT_LIST_DIR}/livelink_json.cpp)
target_include_directories(bench_livelink PRIVATE ${QV_RAPIDJSON_INCLUDE})
target_link_libraries(bench_livelink PRIVATE ll_json)
