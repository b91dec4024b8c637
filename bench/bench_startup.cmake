# Time from starting the plugin executable to its handshake line, as the host waits for it.
if(TARGET orvane-cube-datasource AND TARGET testhost)
  add_executable(bench_startup ${CMAKE_CURRENT_LIST_DIR}/bench_startup.cpp)
  target_include_directories(bench_startup PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(bench_startup PRIVATE testhost benchmark::benchmark
                                              benchmark::benchmark_main)
  add_dependencies(bench_startup orvane-cube-datasource)
endif()
