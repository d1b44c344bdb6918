# bench_qvinspect: the game's frame time with the inspector and a page connected (every view
# live: status, mods, log, the skater stream, a screenshot a second) beside the same run without.
if(TARGET qvinspect AND TARGET qv_game_livelink AND TARGET zqvg_mod_livelink AND TARGET qv_game_modapi
   AND TARGET zqvg_mod_modapi)
  add_executable(bench_qvinspect ${CMAKE_CURRENT_LIST_DIR}/qvinspect_bench.cpp)
  target_link_libraries(bench_qvinspect PRIVATE qv_game_livelink qv_game_modapi qv_host qv_test_support
    benchmark::benchmark)
  add_dependencies(bench_qvinspect qvinspect zqvg_mod_livelink zqvg_mod_modapi)
endif()
