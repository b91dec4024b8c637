// Encoding a 1,000,000-row frame (nullable time, float64 and string columns) as Arrow and as
// JSON, next to a plain memcpy of each output's size: Arrow is expected to reach at least a
// quarter of the copy's bytes/s.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/encoder_bench.h"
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
  EncodeLoop(state, "output_bytes", [&] { return frame.MarshalArrow(); });
}

void BM_MarshalJSON(benchmark::State& state) {
  const data::Frame& frame = SharedFrame();
  EncodeLoop(state, "output_bytes", [&] { return frame.MarshalJSON(); });
}

void BM_MemcpyOfArrowSize(benchmark::State& state) {
  MemcpyLoop(state, *SharedFrame().MarshalArrow(), "output_bytes");
}

void BM_MemcpyOfJSONSize(benchmark::State& state) {
  MemcpyLoop(state, *SharedFrame().MarshalJSON(), "output_bytes");
}

BENCHMARK(BM_MarshalArrow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOfArrowSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarshalJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOfJSONSize)->Unit(benchmark::kMillisecond);

}  // namespace
