# bench_qvplus_kb: BC3 encoding beside stb_dxt (PSNR and speed), the glyph table search
# beside glibc memmem and a memchr + memcmp loop, the three keyboard textures.
if(TARGET qvplus_kb)
  add_executable(bench_qvplus_kb ${CMAKE_CURRENT_LIST_DIR}/qvplus_kb_bench.cpp)
  target_include_directories(bench_qvplus_kb SYSTEM PRIVATE /usr/include/stb)
  target_link_libraries(bench_qvplus_kb PRIVATE qvplus_kb)
endif()
