# ll_json: the live link's JSON module, also used by the enhancement plug-in
# (its mod item files). Included by both; defined once.
if(NOT TARGET ll_json)
  add_library(ll_json STATIC ${CMAKE_CURRENT_LIST_DIR}/ll_json.cpp)
  target_include_directories(ll_json PUBLIC ${CMAKE_CURRENT_LIST_DIR} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../common)
endif()
