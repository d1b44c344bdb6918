# bench_host: hooked and unhooked guest calls, typed guest reads, guest_ptr, and the default
# game session with every plug-in of the build and the example mods.
add_executable(bench_host ${CMAKE_CURRENT_SOURCE_DIR}/host_bench.cpp)
target_link_libraries(bench_host PRIVATE qv_host qv_game_session qv_game_modapi qv_game_livelink qv_test_support
  benchmark::benchmark)
foreach(p zqvg_mod_qvplus zqvg_mod_modapi zqvg_mod_livelink zqvg_mod_hosttest)
  if(TARGET ${p})
    add_dependencies(bench_host ${p})
  endif()
endforeach()
