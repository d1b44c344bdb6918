# bench_qvplus_fl: the first-launch screen's triangle list with its texts, first pass and
# later passes.
if(TARGET qvplus_core AND TARGET zqvg_mod_qvplus)
  add_executable(bench_qvplus_fl ${CMAKE_CURRENT_LIST_DIR}/qvplus_fl_bench.cpp)
  target_link_libraries(bench_qvplus_fl PRIVATE qvplus_core qv_test_support benchmark::benchmark)
  add_dependencies(bench_qvplus_fl zqvg_mod_qvplus)
endif()
