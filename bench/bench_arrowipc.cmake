# Arrow IPC file writer throughput against a plain copy of the same number of bytes.
if(TARGET arrowipc)
  add_executable(bench_arrowipc ${CMAKE_CURRENT_LIST_DIR}/arrowipc_writer_bench.cpp)
  target_link_libraries(bench_arrowipc PRIVATE arrowipc benchmark::benchmark benchmark::benchmark_main)
endif()
