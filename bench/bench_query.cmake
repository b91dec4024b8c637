# The query path from a Cube answer's bytes to the Arrow bytes of its frame, next to parsing the
# same bytes alone, with the peak resident memory of the path.
if(TARGET plugin)
  add_executable(bench_query ${CMAKE_CURRENT_LIST_DIR}/bench_query.cpp)
  target_link_libraries(bench_query PRIVATE plugin benchmark::benchmark benchmark::benchmark_main)
endif()
