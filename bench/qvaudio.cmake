# bench_qvaudio: qvaudio against LAME alone and three FFmpeg pipelines on a generated
# 4-minute 48 kHz track that needs limiting (needs the ffmpeg and lame programs);
# qvaudio_second_pass runs prepare's second pass alone for it.
if(TARGET qvaudio)
  add_executable(qvaudio_second_pass ${CMAKE_CURRENT_LIST_DIR}/qvaudio_second_pass.cpp)
  target_link_libraries(qvaudio_second_pass PRIVATE qvaudio_core)
  add_executable(bench_qvaudio ${CMAKE_CURRENT_LIST_DIR}/qvaudio_bench.cpp)
  target_link_libraries(bench_qvaudio PRIVATE qv_test_support)
  target_include_directories(bench_qvaudio PRIVATE $<TARGET_PROPERTY:qvaudio_core,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(bench_qvaudio PRIVATE QVA_PROGRAM="$<TARGET_FILE:qvaudio>"
                                                   QVA_SECOND_PASS="$<TARGET_FILE:qvaudio_second_pass>")
  add_dependencies(bench_qvaudio qvaudio qvaudio_second_pass)
endif()
