// For benchmarks of encoders: the timed loop of one encoding, and its yardstick, a plain memcpy
// of as many bytes into a fresh buffer (the encoders write into fresh buffers too, so both pay
// for the same new pages).
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

// encode() returns a result of the encoded bytes; a failed one stops the benchmark with its
// message. size_counter names the counter of the output's size.
template <class Encode>
void EncodeLoop(benchmark::State& state, const char* size_counter, Encode&& encode) {
  size_t size = 0;
  for (auto _ : state) {
    auto out = encode();
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    size = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
  state.counters[size_counter] = double(size);
}

// Copies source once per iteration; with a size_counter, reports its size under that name.
inline void MemcpyLoop(benchmark::State& state, const std::string& source,
                       const char* size_counter = nullptr) {
  for (auto _ : state) {
    std::unique_ptr<char[]> copy(new char[source.size()]);
    std::memcpy(copy.get(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * source.size()));
  if (size_counter != nullptr) state.counters[size_counter] = double(source.size());
}
