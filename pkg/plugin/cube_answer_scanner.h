// Cube's load answer read from its text straight into typed columns, without a parsed document of
// the whole answer: the rows of "data" are scanned in ranges on several threads, and only the
// rest of the answer (the annotation and the other members) goes through the JSON parser.
// It knows the forms Cube writes. Wherever an answer leaves them (a nested value in a row, a key
// written twice, text that is not UTF-8 or not JSON, a number beyond 64 bits) it gives nothing,
// and the general reading decides the outcome and its message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/plugin/cube_answer.h"
#include "pkg/plugin/record_columns.h"

namespace pkg::plugin {

struct ScannedCubeAnswer {
  // The rows in ranges, in row order, joinable (RecordColumns::CanJoinInOrder) into what
  // RecordColumns::AddRows makes of them.
  std::vector<RecordColumns> ranges;
  CubeAnnotation annotation;
  int64_t row_count = 0;
};

// Ranges of rows have at least this many bytes of text: a thread costs about what scanning some
// hundred kilobytes does.
inline constexpr size_t kMinBytesPerScanRange = size_t{2} << 20;

struct ScanOptions {
  // At most this many threads (the calling one included), ranges of at least this many bytes.
  int threads = 1;
  size_t min_bytes_per_range = kMinBytesPerScanRange;
  // Where given, the only members whose values are kept (RecordColumns' stored names).
  std::shared_ptr<const RecordColumns::Names> stored;
  // Called once the body is no longer read and the outcome is sure, so that the caller can free
  // it at once.
  std::function<void()> text_read;
};

// The answer's rows and annotation, as DecodeCubeAPIResponse and RecordColumns::AddRows read
// them, or nothing where this reader leaves the answer to them.
std::optional<ScannedCubeAnswer> scanCubeAnswer(std::string_view body, const ScanOptions& options);

}  // namespace pkg::plugin
