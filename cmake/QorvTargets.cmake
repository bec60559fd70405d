# qorv_add_library(NAME [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# A library of one folder: public headers in include/, sources in src/ (globbed when SOURCES is empty).
function(qorv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QORV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Every test's limit, in seconds: what the slowest test needs on 2 cores at load 20, with room.
# Sanitizer builds run several times slower and keep a longer one.
if(QORV_SANITIZE STREQUAL "")
  set(QORV_TEST_TIMEOUT 120)
else()
  set(QORV_TEST_TIMEOUT 300)
endif()

# qorv_test_program(TARGET): runs each test of the program with a temporary folder of its own.
function(qorv_test_program target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/run-test.sh)
endfunction()

# The headers nearly every test source includes (the test framework, JSON, logging, protobuf's
# message and the heavy standard ones) are parsed once for all test programs instead of once a
# source: about half of a test source's compile time. One small program makes the precompiled
# header and every test program reuses it, so they share its compile flags; the tests add only
# warnings and definitions these headers do not read. The compiler cache keeps such compiles only
# when told to ignore the header's time stamps and macros (which the header's own hash covers).
option(QORV_TEST_PCH "Precompile the headers that the test sources share" ON)
if(QORV_BUILD_TESTS AND QORV_TEST_PCH)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  endif()
  add_executable(qorv_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(qorv_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json spdlog::spdlog protobuf::libprotobuf)
  target_precompile_headers(qorv_test_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp> <spdlog/spdlog.h> <google/protobuf/message.h>
    <algorithm> <chrono> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <sstream>
    <string> <thread> <vector>)
endif()

# qorv_add_test(NAME [SOURCES ...] DEPS ...)
# One GoogleTest binary per library; sources default to tests/*.cpp of the folder.
# OWN_MAIN: the test sources define main() themselves.
function(qorv_add_test name)
  if(NOT QORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(TARGET qorv_test_pch)
    target_precompile_headers(${name} REUSE_FROM qorv_test_pch)
    # The header is used only under the definitions it was made with (spdlog's among them).
    target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>)
  endif()
  qorv_test_program(${name})
  target_compile_options(${name} PRIVATE ${QORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qorv_test_support GTest::gtest GTest::gmock)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_compile_definitions(${name} PRIVATE
    QORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QORV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    QORV_SYSTEM_PYTHON="${QORV_SYSTEM_PYTHON}")
  # Each test runs in its own process so that a temporary machine root never leaks between tests.
  # Names come from the tests' own name generators (or indexes), never from printed parameter
  # values: a printed value may hold pointers, and then the name changes from build to build.
  # Each test carries its program's name as a label: `./test.sh default --only ${name}` builds that
  # program alone and runs `ctest -L ^${name}$`.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT ${QORV_TEST_TIMEOUT} LABELS ${name})
endfunction()

# qorv_add_bench(NAME SOURCES ... DEPS ...)
function(qorv_add_bench name)
  if(NOT QORV_BUILD_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

include(GoogleTest)
