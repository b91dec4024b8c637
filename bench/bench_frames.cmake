# Frame encodings (Arrow and JSON) against a plain copy of the same number of bytes.
if(TARGET data)
  add_executable(bench_frames ${CMAKE_CURRENT_LIST_DIR}/bench_frames.cpp)
  target_link_libraries(bench_frames PRIVATE data benchmark::benchmark benchmark::benchmark_main)
endif()
