# gRPC through a multiplexed session against gRPC straight over a Unix socket.
if(TARGET multiplexer)
  add_executable(bench_multiplexer ${CMAKE_CURRENT_LIST_DIR}/multiplexer_bench.cpp)
  target_link_libraries(bench_multiplexer PRIVATE multiplexer benchmark::benchmark benchmark::benchmark_main)
endif()
