# bench_qbvm: the simulated game's QB interpreter on call-heavy scripts (tokens per second).
if(TARGET qv_game_qb AND TARGET qv_qbc)
  add_executable(bench_qbvm ${CMAKE_CURRENT_SOURCE_DIR}/qbvm_bench.cpp)
  target_link_libraries(bench_qbvm PRIVATE qv_game_qb qv_qbc benchmark::benchmark)
endif()
