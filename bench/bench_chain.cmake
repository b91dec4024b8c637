# Query calls through the whole handler chain (entry, the nine middlewares, the automatic
# instance manager) to a trivial instance, from 1 to 8 threads.
if(TARGET automanagement)
  add_executable(bench_chain ${CMAKE_CURRENT_LIST_DIR}/bench_chain.cpp)
  target_include_directories(bench_chain PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(bench_chain PRIVATE automanagement backend benchmark::benchmark
                                            benchmark::benchmark_main)
endif()
