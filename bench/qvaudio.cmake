# bench_qvaudio: qvaudio against LAME alone and three FFmpeg pipelines on a generated
# 4-minute 48 kHz track that needs limiting (needs the ffmpeg and lame programs).
if(TARGET qvaudio)
  add_executable(bench_qvaudio ${CMAKE_CURRENT_LIST_DIR}/qvaudio_bench.cpp)
  target_link_libraries(bench_qvaudio PRIVATE qv_test_support)
  target_include_directories(bench_qvaudio PRIVATE $<TARGET_PROPERTY:qvaudio_core,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(bench_qvaudio PRIVATE QVA_PROGRAM="$<TARGET_FILE:qvaudio>")
  add_dependencies(bench_qvaudio qvaudio)
endif()
