# bench_qbvm: the simulated game's QB interpreter on call-heavy scripts (tokens per second),
# against Lua 5.4 on the same loops.
if(TARGET qv_game_qb AND TARGET qv_qbc AND TARGET qv_lua)
  add_executable(bench_qbvm ${CMAKE_CURRENT_SOURCE_DIR}/qbvm_bench.cpp)
  target_link_libraries(bench_qbvm PRIVATE qv_game_qb qv_qbc qv_lua benchmark::benchmark)
endif()
