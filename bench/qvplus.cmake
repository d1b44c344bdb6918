# Enhancement plug-in: HUD squeeze, render list guard and viewport hook overhead.
if(TARGET zqvg_mod_qvplus AND TARGET qv_game_qvplus)
  add_executable(bench_qvplus ${CMAKE_CURRENT_LIST_DIR}/qvplus_bench.cpp)
  target_link_libraries(bench_qvplus PRIVATE qv_game_qvplus qv_host qv_test_support benchmark::benchmark)
  add_dependencies(bench_qvplus zqvg_mod_qvplus)
endif()
