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

# ov_proto_library(<target> PROTOS <name>...)
# Messages and services compiled from the <name>.proto files of the calling folder at build
# time. Proto file names are their paths from the repository root, so the generated headers are
# included as "<folder>/<name>.pb.h" from the build tree.
function(ov_proto_library target)
  cmake_parse_arguments(ARG "" "" "PROTOS" ${ARGN})
  if(TARGET gRPC::grpc_cpp_plugin)
    set(grpc_plugin $<TARGET_FILE:gRPC::grpc_cpp_plugin>)
  else()
    find_program(OV_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
    set(grpc_plugin ${OV_GRPC_CPP_PLUGIN})
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${PROJECT_BINARY_DIR}/${folder})
  set(sources)
  foreach(name IN LISTS ARG_PROTOS)
    set(proto ${CMAKE_CURRENT_SOURCE_DIR}/${name}.proto)
    set(outputs ${out}/${name}.pb.cc ${out}/${name}.pb.h
                ${out}/${name}.grpc.pb.cc ${out}/${name}.grpc.pb.h)
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${Protobuf_PROTOC_EXECUTABLE}
              -I ${PROJECT_SOURCE_DIR} -I ${Protobuf_INCLUDE_DIRS}
              --cpp_out=${PROJECT_BINARY_DIR}
              --grpc_out=${PROJECT_BINARY_DIR}
              --plugin=protoc-gen-grpc=${grpc_plugin}
              ${proto}
      DEPENDS ${proto}
      COMMENT "protoc ${name}.proto"
      VERBATIM)
    list(APPEND sources ${out}/${name}.pb.cc ${out}/${name}.grpc.pb.cc)
  endforeach()
  ov_library(${target}
    SOURCES ${sources}
    PUBLIC_DEPS gRPC::grpc++ protobuf::libprotobuf)
  # Generated code is not ours to warn about.
  target_compile_options(${target} PRIVATE -w)
endfunction()
