# What profiling costs the query path, in this process and through the real plugin executable.
if(TARGET orvane-cube-datasource AND TARGET testhost AND TARGET plugin AND TARGET profiling)
  add_executable(bench_profiling ${CMAKE_CURRENT_LIST_DIR}/bench_profiling.cpp)
  target_include_directories(bench_profiling PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(bench_profiling PRIVATE testhost plugin profiling pluginv2
                                                PkgConfig::HTTPLIB gRPC::grpc++ Threads::Threads)
  add_dependencies(bench_profiling orvane-cube-datasource)
endif()
