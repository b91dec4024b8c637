// The pprof profile message (perftools.profiles.Profile), written by hand: every profile the
// profiling endpoint serves is built here, with one deduplicating string table and
// deduplicated functions, locations and mappings, then gzip-compressed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct z_stream_s;

namespace profiling {

struct ValueType {
  std::string_view type;
  std::string_view unit;
};

// A sample label: a text value, or a number (with an optional unit) when str is empty.
struct Label {
  std::string_view key;
  std::string_view str;
  int64_t num = 0;
  std::string_view num_unit;
};

struct Mapping {
  uint64_t memory_start = 0;
  uint64_t memory_limit = 0;
  uint64_t file_offset = 0;
  std::string filename;
  std::string build_id;
  bool has_functions = false;
  bool has_filenames = false;
  bool has_line_numbers = false;
};

// One (possibly inlined) source position of a location.
struct Line {
  std::string_view function;
  std::string_view system_name;
  std::string_view file;
  int64_t line = 0;
  int64_t start_line = 0;
};

class ProfileBuilder {
 public:
  ProfileBuilder();

  // The string table index of s; index 0 is the empty string.
  int64_t String(std::string_view s);

  void AddSampleType(ValueType type);
  void SetPeriodType(ValueType type, int64_t period);
  void SetTimeNanos(int64_t unix_nanos) { time_nanos_ = unix_nanos; }
  void SetDurationNanos(int64_t nanos) { duration_nanos_ = nanos; }
  void SetDefaultSampleType(std::string_view type) { default_sample_type_ = String(type); }

  // Ids start at 1.
  uint64_t AddMapping(const Mapping& mapping);
  uint64_t FunctionID(std::string_view name, std::string_view system_name, std::string_view file,
                      int64_t start_line);
  // lines innermost first (the last one is the outermost caller).
  uint64_t AddLocation(uint64_t address, uint64_t mapping_id, std::span<const Line> lines);

  // locations leaf first; one value per sample type.
  void AddSample(std::span<const uint64_t> locations, std::span<const int64_t> values,
                 std::span<const Label> labels = {});

  size_t sample_type_count() const { return sample_type_count_; }

  // The serialized, uncompressed message.
  std::string Finish();

 private:
  struct FunctionKey {
    int64_t name, system_name, file, start_line;
    bool operator==(const FunctionKey&) const = default;
  };
  struct FunctionKeyHash {
    size_t operator()(const FunctionKey& k) const;
  };

  std::vector<std::string> strings_;
  std::unordered_map<std::string, int64_t> string_index_;
  std::unordered_map<FunctionKey, uint64_t, FunctionKeyHash> functions_;
  std::string sample_types_;   // encoded repeated field 1
  std::string samples_;        // field 2
  std::string mappings_;       // field 3
  std::string locations_;      // field 4
  std::string function_msgs_;  // field 5
  std::string period_type_;    // field 11, the encoded ValueType
  int64_t period_ = 0;
  int64_t time_nanos_ = 0;
  int64_t duration_nanos_ = 0;
  int64_t default_sample_type_ = 0;
  size_t sample_type_count_ = 0;
  uint64_t next_mapping_ = 1;
  uint64_t next_location_ = 1;
};

// A gzip compressor that keeps its state between outputs and is reset onto each new one.
class GzipCompressor {
 public:
  explicit GzipCompressor(int level);
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // The gzip member holding data; empty when the compressor could not be set up.
  std::string Compress(std::string_view data);

 private:
  int level_;
  std::unique_ptr<z_stream_s> stream_;  // created on first use
};

// Gzip at the fastest level, for one-off profiles.
std::string Gzip(std::string_view data);

}  // namespace profiling
