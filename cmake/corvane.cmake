# corvane_library(NAME SOURCES a.cpp ... [DEPS x ...] [PUBLIC_DEPS y ...])
# One static library per package; NAME is the package path joined by '_'.
# A package of headers only (records and interfaces, no SOURCES yet) is an INTERFACE library.
#
# corvane_test(NAME SOURCES a_test.cpp ... [DEPS x ...] [LABELS host ...])
# One GoogleTest binary per package, registered with CTest. Its main (src/testing/
# test_main.cpp) exits with 77 when every test it ran skipped, which CTest reports as a
# skip (SKIP_RETURN_CODE) instead of a pass; a failure exits 1 whatever skipped.
#
# Both apply the build's speed settings (top-level CMakeLists.txt), so a new package gets
# them by calling these functions:
# - CORVANE_PCH: precompiled headers of the standard headers most units include, and
#   GoogleTest for tests, one for the libraries and one for the tests (see below). Project headers stay out: a precompiled header is
#   loaded whole by every unit of its target, and one of the configuration records
#   (~480 MB) made units slower and larger than parsing what each needs.
# - Test data: tests run from the source root. A test target's compile definition that
#   names a path under the source root ("${PROJECT_SOURCE_DIR}/src/...") is rewritten
#   relative to it, so that no object depends on the clone's folder and a second clone
#   hits the compiler cache.
# - Sharding: a test binary of more than CORVANE_TEST_SHARD_SOURCES source files runs as
#   several CTest tests, each a GoogleTest shard (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX),
#   so that `ctest -j` spreads the slowest package over the cores. The binary's target
#   property CORVANE_CTESTS names its CTest tests.

set(CORVANE_PCH_STD_HEADERS
    <algorithm> <array> <chrono> <cstddef> <cstdint> <expected> <functional> <map>
    <optional> <string> <string_view> <tuple> <utility> <vector>)
set(CORVANE_PCH_TEST_HEADERS <gtest/gtest.h>)

# One precompiled header for all libraries and one for all tests, each built once by a
# holder target and reused by every other: a header per target cost ~75 MB of disk and a
# compile of the standard headers per target. Reuse needs the same compile flags, which the
# top-level options give every target; GCC refuses a header built with other options
# (-Winvalid-pch, an error under CORVANE_WERROR) instead of using it silently.
function(_corvane_pch_holder holder)
  if(TARGET ${holder})
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/${holder}.cpp)
  file(WRITE ${source} "// Holder of the shared precompiled header.\n")
  add_library(${holder} STATIC ${source})
  set(headers ${CORVANE_PCH_STD_HEADERS})
  if(holder STREQUAL "corvane_pch_test")
    set_target_properties(${holder} PROPERTIES CORVANE_TEST TRUE)
    target_link_libraries(${holder} PRIVATE GTest::gmock GTest::gtest)
    list(APPEND headers ${CORVANE_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(${holder} PRIVATE ${headers})
endfunction()

function(_corvane_speed target)
  if(CORVANE_PCH)
    get_target_property(is_test ${target} CORVANE_TEST)
    if(is_test)
      set(holder corvane_pch_test)
    else()
      set(holder corvane_pch)
    endif()
    _corvane_pch_holder(${holder})
    target_precompile_headers(${target} REUSE_FROM ${holder})
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()

function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  _corvane_speed(${name})
endfunction()

# Rewrites `target`'s compile definitions that name a path under the source root relative
# to it; run at the end of the package's CMakeLists.txt, after its definitions are set.
function(_corvane_relative_paths target)
  get_target_property(defs ${target} COMPILE_DEFINITIONS)
  if(NOT defs)
    return()
  endif()
  string(REPLACE "\"${PROJECT_SOURCE_DIR}/" "\"" relative "${defs}")
  if(NOT relative STREQUAL defs)
    set_target_properties(${target} PROPERTIES COMPILE_DEFINITIONS "${relative}")
  endif()
endfunction()

# The sanitizers' options of every test run.
set(CORVANE_TEST_ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1"
                             "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")

# Test slots: every test takes one of CORVANE_TEST_JOBS slots when CTest is given the
# build's test_slots.json (`ctest --resource-spec-file`, as `make test` does), so that a build
# run beside the tests as a test of its own, which takes none, adds no test running at once.
# Without the file CTest ignores the slots.
set(CORVANE_TEST_JOBS 2 CACHE STRING "Tests running at once under the build's test_slots.json")
file(WRITE ${PROJECT_BINARY_DIR}/test_slots.json
     "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": "
     "[{\"test_slots\": [{\"id\": \"0\", \"slots\": ${CORVANE_TEST_JOBS}}]}]}\n")
function(corvane_test_slot)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "test_slots:1")
endfunction()

function(corvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock corvane_testing_main)
  set_target_properties(${name} PROPERTIES CORVANE_TEST TRUE)
  _corvane_speed(${name})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _corvane_relative_paths ${name})")

  set(env ${CORVANE_TEST_ENVIRONMENT})
  list(LENGTH ARG_SOURCES count)
  math(EXPR shards "(${count} + ${CORVANE_TEST_SHARD_SOURCES} - 1) / ${CORVANE_TEST_SHARD_SOURCES}")
  if(shards LESS_EQUAL 1)
    set(tests ${name})
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  else()
    set(tests "")
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      set(test ${name}_shard${i})
      list(APPEND tests ${test})
      add_test(NAME ${test} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
      set_tests_properties(${test} PROPERTIES
                           ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
  corvane_test_slot(${tests})
  set_target_properties(${name} PROPERTIES CORVANE_CTESTS "${tests}")
  if(ARG_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
