# bench_host: hooked and unhooked guest calls, typed guest reads and guest_ptr.
add_executable(bench_host ${CMAKE_CURRENT_SOURCE_DIR}/host_bench.cpp)
target_link_libraries(bench_host PRIVATE qv_host benchmark::benchmark)
