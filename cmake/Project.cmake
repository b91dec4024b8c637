# Helpers shared by every folder's CMakeLists.txt.
include(GoogleTest)

# ov_library(<target> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One library per folder; headers are included by their path from the repository root.
function(ov_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# Every test target reuses one precompiled header of the heavy third-party headers that nearly
# all tests include, and compiles without optimisation: the code under test lives in the
# optimised libraries, and the test files themselves only need to build fast.
set(OV_TEST_FLAGS -O0 -g0)
add_library(ov_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(ov_test_pch PRIVATE GTest::gmock GTest::gtest simdjson::simdjson Threads::Threads)
target_compile_options(ov_test_pch PRIVATE ${OV_TEST_FLAGS})
target_precompile_headers(ov_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <simdjson.h>
                          <string> <vector> <map> <memory> <functional> <optional> <variant>)

# ov_test(<target> SOURCES ... [DEPS ...] [LABELS ...])
# One test binary per folder, built from its *_test.cpp files; CTest sees every test case.
function(ov_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads
                        simdjson::simdjson)
  target_compile_options(${target} PRIVATE ${OV_TEST_FLAGS})
  target_precompile_headers(${target} REUSE_FROM ov_test_pch)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()
