// Encoding a 1,000,000-row frame (nullable time, float64 and string columns) as Arrow and as
// JSON, next to a plain memcpy of each output's size: Arrow is expected to reach at least a
// quarter of the copy's bytes/s.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/frame.h"
#include "data/frame_json.h"

namespace {

constexpr int kRows = 1000000;

// One row in ten is null in every column, at different rows per column.
std::unique_ptr<data::Frame> MakeFrame() {
  std::vector<std::optional<base::Time>> times(kRows);
  std::vector<std::optional<double>> values(kRows);
  std::vector<std::optional<std::string>> hosts(kRows);
  for (int i = 0; i < kRows; ++i) {
    if (i % 10 != 3) times[i] = base::Time::FromUnixNanos(1704067200000000000 + i * 1000000123LL);
    if (i % 10 != 5) values[i] = i * 0.25;
    if (i % 10 != 7) hosts[i] = "host-" + std::to_string(i % 1000);
  }
  auto frame = data::NewFrame("bench", data::NewField("time", std::nullopt, std::move(times)),
                              data::NewField("value", std::nullopt, std::move(values)),
                              data::NewField("host", std::nullopt, std::move(hosts)));
  frame->RefID = "A";
  return frame;
}

const data::Frame& SharedFrame() {
  static const std::unique_ptr<data::Frame> frame = MakeFrame();
  return *frame;
}

void BM_MarshalArrow(benchmark::State& state) {
  const data::Frame& frame = SharedFrame();
  size_t size = 0;
  for (auto _ : state) {
    auto out = frame.MarshalArrow();
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    size = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
  state.counters["output_bytes"] = double(size);
}

void BM_MarshalJSON(benchmark::State& state) {
  const data::Frame& frame = SharedFrame();
  size_t size = 0;
  for (auto _ : state) {
    auto out = frame.MarshalJSON();
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    size = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
  state.counters["output_bytes"] = double(size);
}

// The yardstick: one memcpy of as many bytes as the encoder's output, into a fresh buffer (the
// encoders write into fresh buffers too, so both pay for the same new pages).
void MemcpyOf(benchmark::State& state, const std::string& source) {
  for (auto _ : state) {
    std::unique_ptr<char[]> copy(new char[source.size()]);
    std::memcpy(copy.get(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * source.size()));
  state.counters["output_bytes"] = double(source.size());
}

void BM_MemcpyOfArrowSize(benchmark::State& state) {
  MemcpyOf(state, *SharedFrame().MarshalArrow());
}

void BM_MemcpyOfJSONSize(benchmark::State& state) { MemcpyOf(state, *SharedFrame().MarshalJSON()); }

BENCHMARK(BM_MarshalArrow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOfArrowSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarshalJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOfJSONSize)->Unit(benchmark::kMillisecond);

}  // namespace
