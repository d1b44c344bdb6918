# Live-link benchmarks: the JSON reader against RapidJSON (Debian's rapidjson-dev,
# used only here) on line-sized editor requests.
find_path(QV_RAPIDJSON_INCLUDE rapidjson/document.h)
if(NOT QV_RAPIDJSON_INCLUDE)
  message(WARNING "rapidjson-dev not found: bench_livelink skipped")
  return()
endif()
add_executable(bench_livelink ${CMAKE_CURRENT_LIST_DIR}/livelink_json.cpp)
target_include_directories(bench_livelink PRIVATE ${QV_RAPIDJSON_INCLUDE})
target_link_libraries(bench_livelink PRIVATE ll_json benchmark::benchmark)
