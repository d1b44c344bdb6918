# bench_qvplus_cas: the character editor's injection at the first insert and when the
# editor's file loads, beside the same frame and load with cas_plus off; one eye texture
# recoloured and written as a DDS image.
if(TARGET qvplus_core AND TARGET qv_game_session)
  add_executable(bench_qvplus_cas ${CMAKE_CURRENT_LIST_DIR}/qvplus_cas_bench.cpp)
  target_link_libraries(bench_qvplus_cas PRIVATE qvplus_core qv_game_session qv_host qv_test_support benchmark::benchmark)
endif()
