# bench_modapi: the script-mod host's frame hook with 0 and 64 idle mods (with and
# without a frame handler), a QB call
# that finishes at once, JSON of a 1 MB save table against Debian's lua-cjson, and
# the longest collector pause of hostile heaps at a mod's memory cap; the mods' frame
# and a game event against their floor of bare Lua states, in interleaved rounds.
if(TARGET qv_modapi_core AND TARGET qv_game_modapi)
  add_executable(bench_modapi ${CMAKE_CURRENT_SOURCE_DIR}/modapi_bench.cpp)
  target_link_libraries(bench_modapi PRIVATE qv_modapi_core qv_game_modapi qv_host qv_test_support benchmark::benchmark)
  if(TARGET qv_game_qb)
    target_link_libraries(bench_modapi PRIVATE qv_game_qb qv_qbc)
    target_compile_definitions(bench_modapi PRIVATE QV_BENCH_GAME_QB)
  endif()
  target_compile_definitions(bench_modapi PRIVATE QV_CJSON_PATH="/usr/lib/x86_64-linux-gnu/lua/5.4/?.so")
endif()
