# Helpers shared by every directory. Each top-level src/ directory is one
# library (static, shared in the sanitizer tree); tests, benchmarks and fuzz
# targets are declared with the functions below so that the whole tree
# follows one set of conventions.

# Adds every child directory of the current source directory that has a
# CMakeLists.txt, so a new area needs no edit of its parent.
function(svp_add_child_dirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# svp_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Static, but for SVP_SHARED_LIBS (the sanitizer tree), where it is shared.
function(svp_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(SVP_SHARED_LIBS)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_features(${name} PUBLIC cxx_std_20)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# svp_library_variant(<name> <of> DEFINITIONS ... [DEPS ...])
# A copy of library <of> compiled from its sources with extra definitions
# (the minimal-preset build of the consensus libraries), linked to DEPS in
# place of <of>'s own dependencies. For tests only: defined only with
# SVP_TESTS, and never linked into the program.
function(svp_library_variant name of)
  if(NOT SVP_TESTS OR SVP_FUZZ OR SVP_TSAN OR NOT SVP_UNIT_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEFINITIONS;DEPS" ${ARGN})
  get_target_property(sources ${of} SOURCES)
  svp_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  target_compile_definitions(${name} PUBLIC ${ARG_DEFINITIONS})
  # Second copies of the heaviest consensus sources, in a pool of their own
  # (see variant_compile in scripts/make_test.figures).
  set_property(TARGET ${name} PROPERTY JOB_POOL_COMPILE ${SVP_POOL_variant_compile})
endfunction()

# Extra flags for the test sources alone, after the build type's own (the
# libraries they test keep theirs). Under the sanitizers -Og compiles a test
# source in about 60% of its time at -O1 (the states' batch-root test 103 s
# against 171 s, when it still compiled the states' codecs and roots
# itself); -O0 is faster still but cannot allocate the registers of
# the inline assembly in curves/mont_adx.hpp.
set(SVP_TEST_OPTIMIZE "" CACHE STRING "Flags added to the compilation of test sources (e.g. -Og)")

# The headers nearly every test source includes (GoogleTest and the standard
# library), precompiled once per tree: every test executable reuses the
# header of one target built with the test sources' flags. Under the
# sanitizers a light test source spends about a third of its compile time
# parsing them (orvane's futures test 8.4 s against 11.9 s). The project's
# own headers stay out, so editing one rebuilds only the sources that
# include it. ccache caches a source compiled against a precompiled header
# only with the sloppiness below.
set(SVP_TEST_PCH_HEADERS
  <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <random> <set> <sstream> <string> <string_view> <thread> <tuple>
  <unordered_map> <variant> <vector>)

function(svp_test_compile_setup name)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(SVP_TEST_OPTIMIZE)
    target_compile_options(${name} PRIVATE ${SVP_TEST_OPTIMIZE})
  endif()
  target_compile_definitions(${name} PRIVATE
    SVP_TESTDATA_DIR="${SVP_TESTDATA_DIR}"
    SVP_REFERENCE_DIR="${SVP_REFERENCE_DIR}"
    SVP_INTEROP_DIR="${SVP_INTEROP_DIR}"
    SVP_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SVP_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(CCACHE_PROGRAM)
    set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER
                 ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  endif()
  if(NOT TARGET svp_test_pch)
    # An executable like the tests (the same position-independent code
    # flags), which exists to build the header; its one source is empty.
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/svp_test_pch.cpp CONTENT "int main() { return 0; }\n")
    add_executable(svp_test_pch ${PROJECT_BINARY_DIR}/svp_test_pch.cpp)
    target_link_libraries(svp_test_pch PRIVATE GTest::gtest)
    svp_test_compile_setup(svp_test_pch)
    target_precompile_headers(svp_test_pch PRIVATE ${SVP_TEST_PCH_HEADERS})
  endif()
  if(NOT name STREQUAL "svp_test_pch")
    target_precompile_headers(${name} REUSE_FROM svp_test_pch)
  endif()
endfunction()

# svp_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [PREFIX p]
#          [COSTS <case> <seconds> ...] [TSAN])
# One GoogleTest executable; every test case becomes its own CTest test so
# `ctest -j` spreads them over the cores (named with PREFIX in front, for a
# source built twice). Tests that read ../shared/testdata
# carry the label `vectors`. TSAN marks the multi-threaded tests that the
# ThreadSanitizer tree (SVP_TSAN) builds and runs; that tree defines no other
# test.
# COSTS gives the cases that take long (Suite.Case, without the PREFIX) their
# time in seconds under the sanitizers: a tree that has no timings of its own
# yet (a fresh clone) starts them first instead of ending its run on them.
# Each case asks for its memory (scripts/make_test.figures: its own figure, or
# its executable's) from the suite's resource spec, where it has one.
function(svp_test name)
  if(NOT SVP_TESTS OR SVP_FUZZ OR NOT SVP_UNIT_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT;PREFIX" "SOURCES;DEPS;LABELS;COSTS" ${ARGN})
  if(SVP_TSAN AND NOT ARG_TSAN)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(SVP_TSAN)
    add_dependencies(svp_tsan_tests ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} svp_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  svp_test_compile_setup(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  set(prefix)
  if(ARG_PREFIX)
    set(prefix TEST_PREFIX ${ARG_PREFIX})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 ${prefix}
                       PROPERTIES ${props})
  # The cases are known only once the executable is built: ctest reads
  # this file after the one that defines them.
  svp_case_memory(cases ${name} "${ARG_PREFIX}")
  if(ARG_COSTS)
    while(ARG_COSTS)
      list(POP_FRONT ARG_COSTS case seconds)
      if(NOT seconds MATCHES "^[0-9]+$")
        message(FATAL_ERROR "svp_test(${name}): COSTS wants <case> <seconds> pairs, got '${case}' '${seconds}'")
      endif()
      string(APPEND cases "set_tests_properties([==[${ARG_PREFIX}${case}]==] PROPERTIES COST ${seconds})\n")
    endwhile()
  endif()
  if(cases)
    set(cases_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.cmake)
    file(WRITE ${cases_file} "${cases}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${cases_file})
  endif()
endfunction()

# svp_bench(<name> SOURCES ... [DEPS ...])
function(svp_bench name)
  if(NOT SVP_BENCH OR SVP_FUZZ OR SVP_SANITIZE OR SVP_TSAN)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
    SVP_TESTDATA_DIR="${SVP_TESTDATA_DIR}"
    SVP_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY SVP_BENCHES ${name})
endfunction()

# svp_fuzz(<name> SOURCES ... [DEPS ...])
# The sources define LLVMFuzzerTestOneInput. Under SVP_FUZZ (clang) this is a
# libFuzzer binary fuzz_<name>, with logging off; in every other build the
# same entry point is linked into a replay driver, and CTest replays
# fuzz/corpus/<name>/.
function(svp_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(SVP_FUZZ)
    add_executable(fuzz_${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/quiet_logs.cpp)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS} strelko)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
    return()
  endif()
  if(NOT SVP_TESTS OR SVP_TSAN OR NOT SVP_UNIT_TESTS)
    return()
  endif()
  add_executable(replay_${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(replay_${name} PRIVATE ${ARG_DEPS})
  target_include_directories(replay_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # A replay driver is a test executable like the others: its source gets
  # their flags (the fuzz entry points of the block and state decoders were
  # among the heaviest sources of the sanitizer tree at -O1).
  if(SVP_TEST_OPTIMIZE)
    target_compile_options(replay_${name} PRIVATE ${SVP_TEST_OPTIMIZE})
  endif()
  add_test(NAME fuzz_replay.${name}
           COMMAND replay_${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  svp_test_memory(memory case replay_${name})
  if(memory)
    set_tests_properties(fuzz_replay.${name} PROPERTIES RESOURCE_GROUPS ${memory})
  endif()
endfunction()
