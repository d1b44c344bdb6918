# Build helpers shared by every component.

if(MSVC)
  message(FATAL_ERROR "build with GCC, Clang or MinGW-w64")
endif()
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# GCC 12 reports overlapping copies inside libstdc++'s inlined string concatenation
# ("x" + std::string), a known false positive fixed in GCC 13; it shows in the MinGW build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# GoogleTest: Debian's package on Linux, its shipped sources for MinGW.
if(WIN32)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
  find_package(Threads REQUIRED)
endif()

# A plug-in unloads when its host lets it go (the reference host loads plug-ins again in one
# process, and starts them with fresh state): GCC's STB_GNU_UNIQUE symbols (the constants of
# inline library templates such as std::to_string's) would keep a library loaded for good.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>)
endif()

# After GoogleTest, so only the project's own code is held to it.
if(QV_WERROR)
  add_compile_options(-Werror)
endif()

# qv_add_plugin(NAME sources...): a plug-in library named exactly NAME
# (zqvg_mod_x.so / .dll) in the plugins folder, exporting only the ps3mod_ entry points.
function(qv_add_plugin name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${QV_PLUGIN_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${QV_PLUGIN_DIR})
  # Sanitizer runtimes are not linked into shared objects by clang.
  if(NOT WIN32 AND NOT QV_SANITIZE AND NOT QV_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# qv_use_xxhash(TARGET): XXH3 for TARGET's sources: Debian's libxxhash, or on Windows its
# header compiled in (there is no MinGW build of the library; define QV_XXHASH_INLINE).
function(qv_use_xxhash target)
  if(WIN32)
    find_file(QV_XXHASH_H xxhash.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/xxhash_include)
    file(CREATE_LINK ${QV_XXHASH_H} ${CMAKE_BINARY_DIR}/xxhash_include/xxhash.h SYMBOLIC)
    target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/xxhash_include)
    target_compile_definitions(${target} PRIVATE QV_XXHASH_INLINE)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(QV_XXHASH REQUIRED IMPORTED_TARGET libxxhash)
    target_link_libraries(${target} PRIVATE PkgConfig::QV_XXHASH)
  endif()
endfunction()

# qv_add_game_part(PART sources...): qv_game_PART, a part of the simulated game over the
# QB machine (qv_game_qb, added first when this part is built on its own).
function(qv_add_game_part part)
  if(NOT TARGET qv_game_qb)
    add_subdirectory(${CMAKE_SOURCE_DIR}/host/game_qb ${CMAKE_BINARY_DIR}/host/game_qb)
  endif()
  add_library(qv_game_${part} STATIC ${ARGN})
  target_include_directories(qv_game_${part} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(qv_game_${part} PUBLIC qv_host qv_game_qb)
endfunction()

# qv_add_test(NAME SOURCES ... LIBS ... [LABELS ...]): one GoogleTest runner, one ctest entry.
# Every runner links qv_test_support, which finds the built plug-ins and the sources from
# the program's own location, so a runner started by hand behaves as under ctest.
function(qv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qv_test_support GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# qv_add_fuzz(NAME SOURCES ... [LIBS ...] [INCLUDES ...] CORPUS DIR... [MAX_LEN n] [SECONDS s] [RSS_MB m]):
# with QV_FUZZ and clang, a libFuzzer program whose sources (the code under test among them) are
# built with the fuzzer, ASan and UBSan, and its ctest run (label fuzz) for SECONDS (default 5)
# from the corpus, new inputs kept in the build tree. Built by default with the target qv_fuzz.
function(qv_add_fuzz name)
  if(NOT QV_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(F "" "MAX_LEN;SECONDS;RSS_MB" "SOURCES;LIBS;INCLUDES;CORPUS" ${ARGN})
  foreach(opt MAX_LEN:4096 SECONDS:5 RSS_MB:1024)
    string(REPLACE ":" ";" kv ${opt})
    list(GET kv 0 k)
    list(GET kv 1 v)
    if(NOT F_${k})
      set(F_${k} ${v})
    endif()
  endforeach()
  set(flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${flags})
  target_link_options(${name} PRIVATE ${flags})
  target_include_directories(${name} PRIVATE ${F_INCLUDES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${F_SECONDS} -max_len=${F_MAX_LEN} -rss_limit_mb=${F_RSS_MB} ${work} ${F_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  if(NOT TARGET qv_fuzz)
    add_custom_target(qv_fuzz ALL)
  endif()
  add_dependencies(qv_fuzz ${name})
endfunction()
