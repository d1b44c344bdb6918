# The shared QB code (keys, name registry, symbol table, values, file images)
# and its tests. Included from common/CMakeLists.txt after qv_platform.
add_library(qv_qb STATIC
  ${CMAKE_CURRENT_LIST_DIR}/qb_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qb_guest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qb_image.cpp)
target_include_directories(qv_qb PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qv_qb PUBLIC qv_abi qv_platform)

qv_add_test(qb_key_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/qb_key_test.cpp
  LIBS qv_qb LABELS wine)
# qv_host is defined later (host/); the link is resolved at generation.
if(EXISTS ${CMAKE_SOURCE_DIR}/host/CMakeLists.txt AND (NOT QV_COMPONENTS OR "host" IN_LIST QV_COMPONENTS))
  qv_add_test(qb_guest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/qb_guest_test.cpp
    LIBS qv_qb qv_host LABELS wine)
endif()
