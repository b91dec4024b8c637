# The whole query road through the real plugin executable against a loopback Cube stub: own
# time against the bare transfer, the stage split, peak memory and concurrent throughput.
if(TARGET orvane-cube-datasource AND TARGET testhost AND TARGET plugin)
  if(NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  endif()
  add_executable(bench_road ${CMAKE_CURRENT_LIST_DIR}/bench_road.cpp)
  target_include_directories(bench_road PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(bench_road PRIVATE testhost plugin pluginv2 PkgConfig::HTTPLIB
                                           gRPC::grpc++ Threads::Threads)
  add_dependencies(bench_road orvane-cube-datasource)
endif()
