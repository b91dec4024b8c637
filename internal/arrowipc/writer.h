// A writer of the Apache Arrow IPC file format (metadata version V5, little-endian): one schema
// and at most one record batch, no dictionaries, no compression. Columns write their buffers
// straight into the output, so a frame is copied once on its way to bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace internal::arrowipc {

enum class TypeId {
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kFloat32,
  kFloat64,
  kUtf8,            // 32-bit offsets
  kBinary,          // 32-bit offsets
  kBool,            // bit-packed
  kTimestampNanos,  // unit nanosecond, no time zone
};

struct KeyValue {
  std::string key;
  std::string value;
};

struct FieldSpec {
  std::string name;
  TypeId type;
  bool nullable = false;
  // Written in the order given; callers sort when the format they speak wants sorted keys.
  std::vector<KeyValue> metadata;
};

struct Schema {
  std::vector<FieldSpec> fields;
  std::vector<KeyValue> metadata;
};

// One column of the record batch. The writer asks for each buffer once, with a destination of
// the exact size, zero-filled; implementations write their rows in one pass.
class ColumnWriter {
 public:
  virtual ~ColumnWriter() = default;
  virtual int64_t NullCount() const = 0;
  // Bytes of the values buffer: rows * width for fixed-width types, (rows + 7) / 8 for
  // booleans, the total byte length of all cells for Utf8 and Binary.
  virtual size_t ValuesBytes() const = 0;
  // Validity bitmap, least significant bit first, 1 = valid; called only when NullCount() > 0.
  virtual void WriteValidity(uint8_t* dst) const = 0;
  // rows + 1 offsets, starting at 0; called only for Utf8 and Binary.
  virtual void WriteOffsets(int32_t* dst) const = 0;
  virtual void WriteValues(uint8_t* dst) const = 0;
};

// The whole file: magic, schema message, one record batch when rows > 0, end-of-stream marker,
// footer, footer length, magic. columns holds one writer per schema field. Fails when a
// variable-length column exceeds the 32-bit offsets or the counts do not match.
base::Result<std::string> WriteFile(const Schema& schema, int64_t rows,
                                    std::span<const ColumnWriter* const> columns);

}  // namespace internal::arrowipc
