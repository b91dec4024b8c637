# The cost of tracing on the query road: the real plugin executable with tracing off, on with
# sampling 0 and on with sampling 1 (exporting to a loopback collector), interleaved.
if(TARGET orvane-cube-datasource AND TARGET testhost AND TARGET plugin)
  if(NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  endif()
  add_executable(bench_tracing ${CMAKE_CURRENT_LIST_DIR}/bench_tracing.cpp)
  target_include_directories(bench_tracing PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(bench_tracing PRIVATE testhost plugin otlp pluginv2 tracerprovider PkgConfig::HTTPLIB
                                              gRPC::grpc++ Threads::Threads)
  add_dependencies(bench_tracing orvane-cube-datasource)
endif()
