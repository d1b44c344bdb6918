# The character editor's file readers under libFuzzer (looks, mods' cas_items.json).
qv_add_fuzz(cas_look_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cas_look_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/../cas_files.cpp
  ${CMAKE_SOURCE_DIR}/livelink/ll_json.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_SOURCE_DIR}/livelink LIBS qv_qb
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/look_corpus)
qv_add_fuzz(cas_items_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cas_items_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/../cas_files.cpp
  ${CMAKE_SOURCE_DIR}/livelink/ll_json.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_SOURCE_DIR}/livelink LIBS qv_qb
  CORPUS ${CMAKE_SOURCE_DIR}/examples/mods/street_wear)
