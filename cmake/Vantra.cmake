# Build conventions shared by every folder: warnings, sanitizer and fuzzer builds,
# folder discovery, and helpers for tests, fuzz targets, benchmarks and plug-ins.
include(GoogleTest)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

option(VANTRA_WERROR "Treat warnings as errors" OFF)
set(VANTRA_SANITIZE "" CACHE STRING "Sanitizer build: '', 'address' (ASan+UBSan) or 'thread'")
option(VANTRA_FUZZ "Build libFuzzer targets (clang only)" OFF)
set(VANTRA_DIRS "" CACHE STRING "Only add these folders (paths from the root); empty = all")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Hits across build folders and checkouts: paths relative to the source root, and the
  # build and source folders mapped out of the debug information that keys the cache.
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1 ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
  add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=. -fdebug-prefix-map=${CMAKE_BINARY_DIR}=.)
endif()

add_compile_options(-Wall -Wextra)
if(VANTRA_WERROR)
  add_compile_options(-Werror)
endif()

if(VANTRA_SANITIZE STREQUAL "address")
  # Every report stops the run: a sanitizer finding is a failure, never a line in a log.
  # GCC's undefined-behaviour set leaves out float-to-integer overflow: it is asked for too.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
elseif(VANTRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VANTRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VANTRA_SANITIZE must be '', 'address' or 'thread'")
endif()

if(VANTRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANTRA_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

set(VANTRA_TESTDATA_DIR "${CMAKE_SOURCE_DIR}/../shared/testdata" CACHE PATH "Data made elsewhere, read in place")
set(VANTRA_PLUGIN_DIR "${CMAKE_BINARY_DIR}/plugins")

# Umbrella targets for the special builds: only what they run gets built.
add_custom_target(vantra_sanitize_tests)
add_custom_target(vantra_tsan_tests)
add_custom_target(vantra_fuzzers)
add_custom_target(vantra_benches)
add_custom_target(vantra_plugins)

# True when `dir` (relative to the root) is to be added under VANTRA_DIRS.
function(_vantra_dir_wanted dir out)
  if(VANTRA_DIRS STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(want ${VANTRA_DIRS})
    string(FIND "${want}/" "${dir}/" a)
    string(FIND "${dir}/" "${want}/" b)
    if(a EQUAL 0 OR b EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Adds `dir` if it has a CMakeLists.txt; otherwise descends into its sub-folders.
function(vantra_add_dir dir)
  _vantra_dir_wanted(${dir} wanted)
  if(NOT wanted)
    return()
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/${child} AND NOT child MATCHES "^(tests|bench|fuzz|include)$")
      vantra_add_dir(${dir}/${child})
    endif()
  endforeach()
endfunction()

# From inside a folder's CMakeLists.txt: add every sub-folder that has its own CMakeLists.txt.
function(vantra_add_subdirs)
  file(RELATIVE_PATH here ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child})
      vantra_add_dir(${here}/${child})
    endif()
  endforeach()
endfunction()

# vantra_add_test(name SOURCES ... [LIBS ...] [LABELS ...] [SANITIZE] [TSAN] [SERIAL] [TIMEOUT s])
# A GoogleTest program registered with CTest. SANITIZE: also built and run in the
# ASan+UBSan build (parsers of outside data); TSAN: also in the ThreadSanitizer build.
# SERIAL: its tests run alone (real-time playback of a capture whose data passes only once).
function(vantra_add_test name)
  cmake_parse_arguments(T "SANITIZE;TSAN;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(VANTRA_FUZZ)
    # The fuzz build runs no tests; the target still exists (unbuilt) for folders that name it.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vantra_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels ${T_LABELS})
  if(T_SANITIZE)
    list(APPEND labels sanitize)
    add_dependencies(vantra_sanitize_tests ${name})
  endif()
  if(T_TSAN)
    list(APPEND labels tsan)
    add_dependencies(vantra_tsan_tests ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # gtest_discover_tests loses the ';' of list values in PROPERTIES, so the labels travel as
  # one label joined by '+' (ctest -L matches by regular expression, so -L sanitize still
  # finds "reference+sanitize"), and only one environment entry is passed; tests find the
  # shared data through the compiled-in default of tests/support.
  string(REPLACE ";" "+" labels "${labels}")
  if(labels STREQUAL "")
    set(labels unlabelled)
  endif()
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  # Listing the tests starts the program; a sanitizer build on a loaded machine can take longer
  # than the default five seconds to get there, which would fail the whole test run.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial} ENVIRONMENT "VANTRA_PLUGIN_DIR=${VANTRA_PLUGIN_DIR}")
endfunction()

# vantra_add_fuzzer(name SOURCES ... [LIBS ...]): a libFuzzer target, built only with VANTRA_FUZZ.
function(vantra_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VANTRA_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(vantra_fuzzers ${name})
endfunction()

# vantra_add_bench(name SOURCES ... [LIBS ...]): a Google Benchmark program run by scripts/bench.
function(vantra_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(VANTRA_FUZZ OR NOT VANTRA_SANITIZE STREQUAL "")
    add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE VANTRA_TESTDATA_DIR="${VANTRA_TESTDATA_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(vantra_benches ${name})
endfunction()

# vantra_add_plugin(name SOURCES ... [LIBS ...]): a COM in-process server (.so) in the plug-in
# folder of the build; the build registers every plug-in it builds (see platform/com).
function(vantra_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${VANTRA_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  add_dependencies(vantra_plugins ${name})
endfunction()

# vantra_add_program(name SOURCES ... [LIBS ...]): a program in build/bin.
function(vantra_add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  if(VANTRA_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${P_SOURCES})
    target_link_libraries(${name} PRIVATE ${P_LIBS})
    return()
  endif()
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()
include(VantraPacks)
