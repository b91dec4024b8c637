// A writer of the Apache Arrow IPC file format (metadata version V5, little-endian): one schema
// and at most one record batch, no dictionaries, no compression. Columns write their buffers
// into the output in one pass over their rows, and the values are never zero-filled first.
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

// Where one column writes its rows while the file grows. The validity bitmap and the offsets
// already have their place in the file and are written in place; the values buffer is appended,
// so the large buffers are written once, without being zero-filled first. An address from
// validity() or offsets() holds only until the next Append.
class ColumnOutput {
 public:
  static constexpr size_t kAbsent = static_cast<size_t>(-1);

  // Made by WriteFile: the positions of the column's bitmap and offsets in file, or kAbsent.
  ColumnOutput(std::string& file, size_t validity_at, size_t offsets_at)
      : file_(file), validity_at_(validity_at), offsets_at_(offsets_at) {}

  // (rows + 7) / 8 bytes, least significant bit first, 1 = valid, each byte to be written (the
  // bits past the last row as 0). Every nullable field has one, whether or not it turns out to
  // hold nulls; null for the other fields.
  uint8_t* validity() const {
    return validity_at_ == kAbsent ? nullptr : reinterpret_cast<uint8_t*>(&file_[validity_at_]);
  }
  // rows + 1 offsets, starting at 0, ending at ValuesBytes(); Utf8 and Binary only, else null.
  int32_t* offsets() const {
    return offsets_at_ == kAbsent ? nullptr : reinterpret_cast<int32_t*>(&file_[offsets_at_]);
  }
  // The next n bytes of the values buffer, ValuesBytes() in all; a null row's slot holds zeros
  // (fixed width) or nothing (Utf8, Binary). Each call has a small cost: append values made row
  // by row in pieces of a kilobyte or so, not one cell at a time.
  void Append(const void* bytes, size_t n) { file_.append(static_cast<const char*>(bytes), n); }

 private:
  std::string& file_;
  size_t validity_at_;
  size_t offsets_at_;
};

// One column of the record batch. The layout needs only the values size up front; the null count
// comes out of the one pass that writes the rows.
class ColumnWriter {
 public:
  virtual ~ColumnWriter() = default;
  // Bytes of the values buffer: rows * width for fixed-width types, (rows + 7) / 8 for
  // booleans, the total byte length of all cells for Utf8 and Binary.
  virtual size_t ValuesBytes() const = 0;
  // Writes all buffers in one pass over the rows and returns how many rows are null. Called once,
  // and only when the batch has rows.
  virtual int64_t Write(ColumnOutput& out) const = 0;
};

// The whole file: magic, schema message, one record batch when rows > 0, end-of-stream marker,
// footer, footer length, magic. columns holds one writer per schema field. Every nullable field
// carries a validity bitmap, all ones when it has no nulls (valid Arrow, and it lets the metadata
// ahead of the body be laid out before the rows are read). Fails when a variable-length column
// exceeds the 32-bit offsets, the sizes or offsets do not match, or a non-nullable column reports
// nulls.
base::Result<std::string> WriteFile(const Schema& schema, int64_t rows,
                                    std::span<const ColumnWriter* const> columns);

}  // namespace internal::arrowipc
