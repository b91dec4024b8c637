// A writer of the Apache Arrow IPC file format (metadata version V5, little-endian): one schema
// and at most one record batch, no dictionaries, no compression. Columns write their buffers
// into the output in one pass over their rows, and the values are never zero-filled first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

namespace detail {
class FileBuffer;
}  // namespace detail

// Where one column writes its rows while the file grows. The validity bitmap and the offsets
// already have their place in the file (zero-filled) and are written in place; the values are
// written straight into the file's storage, through Room and Wrote, so the large buffers are
// written once and never zero-filled first. An address from validity(), offsets() or Room()
// holds only until the next Room or Append.
class ColumnOutput {
 public:
  static constexpr size_t kAbsent = static_cast<size_t>(-1);

  // Made by WriteFile: the positions of the column's bitmap and offsets in the file, or kAbsent;
  // the values start at the file's end and may take at most values_limit bytes.
  ColumnOutput(detail::FileBuffer& file, size_t validity_at, size_t offsets_at,
               size_t values_limit);
  // Made by WriteFile when the columns are written side by side: the values start at values_at
  // and take exactly values_limit bytes, and the file never grows (Room refuses beyond the limit).
  ColumnOutput(detail::FileBuffer& file, size_t validity_at, size_t offsets_at, size_t values_at,
               size_t values_limit);

  // (rows + 7) / 8 bytes, least significant bit first, 1 = valid, each byte to be written (the
  // bits past the last row as 0). Every nullable field has one, whether or not it turns out to
  // hold nulls; null for the other fields.
  uint8_t* validity() const { return validity_at_ == kAbsent ? nullptr : base_ + validity_at_; }
  // rows + 1 offsets, starting at 0, ending at the values' size; Utf8 and Binary only, else null.
  int32_t* offsets() const {
    return offsets_at_ == kAbsent ? nullptr : reinterpret_cast<int32_t*>(base_ + offsets_at_);
  }
  // Where the next n bytes of the values buffer go: the column writes them there and then counts
  // them with Wrote(n). ValuesBytes() in all; a null row's slot holds zeros (fixed width) or
  // nothing (Utf8, Binary). Null when a Utf8 or Binary column would pass what 32-bit offsets
  // address: the column then stops, and WriteFile fails.
  uint8_t* Room(size_t n) {
    if (n <= capacity_ - end_ && n <= limit_ - (end_ - values_at_)) return base_ + end_;
    return MakeRoom(n);
  }
  void Wrote(size_t n) { end_ += n; }
  // Room, copy and Wrote in one; for pieces already made elsewhere.
  void Append(const void* bytes, size_t n) {
    if (uint8_t* at = Room(n)) {
      std::memcpy(at, bytes, n);
      Wrote(n);
    }
  }

  // For WriteFile: how many value bytes were written, and whether the limit stopped the column.
  size_t values_written() const { return end_ - values_at_; }
  bool over_limit() const { return over_limit_; }

 private:
  uint8_t* MakeRoom(size_t n);

  detail::FileBuffer& file_;
  uint8_t* base_;
  size_t capacity_;
  size_t validity_at_;
  size_t offsets_at_;
  size_t values_at_;
  size_t end_;
  size_t limit_;
  bool fixed_ = false;  // in place among other columns: never grows the file
  bool over_limit_ = false;
};

// One column of the record batch. The layout wants the values size up front; the null count
// comes out of the one pass that writes the rows.
class ColumnWriter {
 public:
  virtual ~ColumnWriter() = default;
  // Bytes of the values buffer: rows * width for fixed-width types, (rows + 7) / 8 for
  // booleans, the total byte length of all cells for Utf8 and Binary (there a guess instead when
  // ValuesBytesGuessed()).
  virtual size_t ValuesBytes() const = 0;
  // True for a Utf8 or Binary column that would have to read all its rows once more to know its
  // size: ValuesBytes() is then only a guess to reserve the file with, and the layout after the
  // column follows what it wrote. Ignored for the other types.
  virtual bool ValuesBytesGuessed() const { return false; }
  // The exact bytes of the values buffer, reading the rows once more where ValuesBytes() guesses.
  // Asked for when the columns are written side by side, each column on one thread.
  virtual size_t ExactValuesBytes() const { return ValuesBytes(); }
  // Writes all buffers in one pass over the rows and returns how many rows are null. Called only
  // when the batch has rows, once for each file written (twice when a file written side by side
  // fails and is written again in order), on one thread at a time.
  virtual int64_t Write(ColumnOutput& out) const = 0;
};

// The whole file: magic, schema message, one record batch when rows > 0, end-of-stream marker,
// footer, footer length, magic. columns holds one writer per schema field. Every nullable field
// carries a validity bitmap, all ones when it has no nulls (valid Arrow, and it lets the metadata
// ahead of the body be sized before the rows are read). Fails when a variable-length column
// exceeds the 32-bit offsets, the sizes or offsets do not match, or a non-nullable column reports
// nulls.
//
// threads > 1 writes the columns side by side on up to that many threads (this one among them),
// each into its place in the file, which their exact sizes (ExactValuesBytes) give beforehand:
// the same bytes, and the same outcome, since a failure there is decided by writing the file
// again in order.
base::Result<std::string> WriteFile(const Schema& schema, int64_t rows,
                                    std::span<const ColumnWriter* const> columns,
                                    size_t threads = 1);

}  // namespace internal::arrowipc
