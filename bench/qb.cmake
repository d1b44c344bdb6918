# bench_qb: QB keys of 16-byte names and symbol_find of a present key in the reference host.
add_executable(bench_qb ${CMAKE_CURRENT_SOURCE_DIR}/qb_bench.cpp)
target_link_libraries(bench_qb PRIVATE qv_qb qv_host benchmark::benchmark)
