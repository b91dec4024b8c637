// Throughput of internal::arrowipc::WriteFile on a 1,000,000-row frame, next to a plain memcpy of
// the file's size: the writer is expected to reach at least a quarter of the copy's bytes/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/encoder_bench.h"
#include "internal/arrowipc/writer.h"

namespace {

using internal::arrowipc::ColumnOutput;
using internal::arrowipc::ColumnWriter;
using internal::arrowipc::FieldSpec;
using internal::arrowipc::Schema;
using internal::arrowipc::TypeId;

// Fixed-width values held contiguously, as the frame's typed columns hold them.
template <class T>
class VectorColumn : public ColumnWriter {
 public:
  explicit VectorColumn(std::vector<T> values, std::vector<bool> nulls = {})
      : values_(std::move(values)), nulls_(std::move(nulls)) {}
  size_t ValuesBytes() const override { return values_.size() * sizeof(T); }
  int64_t Write(ColumnOutput& out) const override {
    int64_t null_count = 0;
    if (uint8_t* validity = out.validity()) {
      for (size_t r = 0; r < values_.size(); r += 8) {
        uint8_t byte = 0;
        for (size_t i = r; i < std::min(values_.size(), r + 8); ++i) {
          const bool is_null = i < nulls_.size() && nulls_[i];
          null_count += is_null;
          byte |= uint8_t(!is_null) << (i - r);
        }
        validity[r >> 3] = byte;
      }
    }
    out.Append(values_.data(), ValuesBytes());
    return null_count;
  }

 private:
  std::vector<T> values_;
  std::vector<bool> nulls_;
};

class StringColumn : public ColumnWriter {
 public:
  explicit StringColumn(std::vector<std::string> values) : values_(std::move(values)) {
    for (const auto& v : values_) bytes_ += v.size();
  }
  size_t ValuesBytes() const override { return bytes_; }
  int64_t Write(ColumnOutput& out) const override {
    int32_t at = 0;
    int32_t* offsets = out.offsets();
    offsets[0] = 0;
    for (size_t i = 0; i < values_.size(); ++i) offsets[i + 1] = at += int32_t(values_[i].size());
    // Short cells are gathered and appended a kilobyte at a time, as the frame's columns do.
    char staged[1024];
    size_t used = 0;
    for (const auto& v : values_) {
      if (used + v.size() > sizeof staged) {
        out.Append(staged, used);
        used = 0;
      }
      if (v.size() > sizeof staged) {
        out.Append(v.data(), v.size());
      } else {
        std::memcpy(staged + used, v.data(), v.size());
        used += v.size();
      }
    }
    out.Append(staged, used);
    return 0;
  }

 private:
  std::vector<std::string> values_;
  size_t bytes_ = 0;
};

struct Frame {
  Schema schema;
  std::vector<std::unique_ptr<ColumnWriter>> columns;
  int64_t rows;
};

// Time, two numbers (one with nulls) and a short label: a typical time series response.
Frame MakeFrame(int64_t rows, bool with_text) {
  Frame f{{}, {}, rows};
  std::vector<int64_t> times(rows);
  std::vector<double> values(rows), other(rows);
  std::vector<bool> nulls(rows);
  std::vector<std::string> labels;
  for (int64_t i = 0; i < rows; ++i) {
    times[i] = 1704067200000000000 + i * 1000000000;
    values[i] = double(i) * 0.5;
    other[i] = double(i % 97);
    nulls[i] = i % 10 == 0;
  }
  auto add = [&](std::string name, TypeId type, bool nullable, std::unique_ptr<ColumnWriter> c) {
    f.schema.fields.push_back(FieldSpec{std::move(name), type, nullable, {{"tstype", "number"}}});
    f.columns.push_back(std::move(c));
  };
  add("time", TypeId::kTimestampNanos, false, std::make_unique<VectorColumn<int64_t>>(times));
  add("value", TypeId::kFloat64, false, std::make_unique<VectorColumn<double>>(values));
  add("other", TypeId::kFloat64, true, std::make_unique<VectorColumn<double>>(other, nulls));
  if (with_text) {
    for (int64_t i = 0; i < rows; ++i) labels.push_back("host-" + std::to_string(i % 1000));
    add("host", TypeId::kUtf8, false, std::make_unique<StringColumn>(labels));
  }
  f.schema.metadata = {{"name", "bench"}, {"refId", "A"}};
  return f;
}

// Args: rows, and 1 to add the text column.
void BM_WriteFile(benchmark::State& state) {
  const Frame f = MakeFrame(state.range(0), state.range(1) != 0);
  std::vector<const ColumnWriter*> columns;
  for (const auto& c : f.columns) columns.push_back(c.get());
  EncodeLoop(state, "file_bytes",
             [&] { return internal::arrowipc::WriteFile(f.schema, f.rows, columns); });
}

// The yardstick: one memcpy of as many bytes as the same frame's file has, into a fresh buffer
// (the writer's output is a fresh buffer too, so both pay for the same new pages).
void BM_MemcpyOfFileSize(benchmark::State& state) {
  const Frame f = MakeFrame(state.range(0), state.range(1) != 0);
  std::vector<const ColumnWriter*> columns;
  for (const auto& c : f.columns) columns.push_back(c.get());
  const std::string source = *internal::arrowipc::WriteFile(f.schema, f.rows, columns);
  MemcpyLoop(state, source);
}

BENCHMARK(BM_WriteFile)->Args({1000000, 0})->Args({1000000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOfFileSize)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
