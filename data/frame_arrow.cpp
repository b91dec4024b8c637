// MarshalArrow: one Arrow IPC file per frame. Each column class has a writer that fills the
// Arrow buffers from the typed storage in one pass, so a frame is copied once on its way to bytes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "data/frame.h"
#include "data/json_records.h"
#include "internal/arrowipc/writer.h"

namespace data {

namespace {

namespace ipc = internal::arrowipc;

template <class T>
constexpr ipc::TypeId kArrowType = [] {
  if constexpr (std::is_same_v<T, int8_t>) return ipc::TypeId::kInt8;
  if constexpr (std::is_same_v<T, int16_t>) return ipc::TypeId::kInt16;
  if constexpr (std::is_same_v<T, int32_t>) return ipc::TypeId::kInt32;
  if constexpr (std::is_same_v<T, int64_t>) return ipc::TypeId::kInt64;
  if constexpr (std::is_same_v<T, uint8_t>) return ipc::TypeId::kUInt8;
  if constexpr (std::is_same_v<T, uint16_t>) return ipc::TypeId::kUInt16;
  if constexpr (std::is_same_v<T, uint32_t>) return ipc::TypeId::kUInt32;
  if constexpr (std::is_same_v<T, uint64_t>) return ipc::TypeId::kUInt64;
  if constexpr (std::is_same_v<T, float>) return ipc::TypeId::kFloat32;
  if constexpr (std::is_same_v<T, double>) return ipc::TypeId::kFloat64;
  if constexpr (std::is_same_v<T, std::string>) return ipc::TypeId::kUtf8;
  if constexpr (std::is_same_v<T, bool>) return ipc::TypeId::kBool;
  if constexpr (std::is_same_v<T, base::Time>) return ipc::TypeId::kTimestampNanos;
  if constexpr (std::is_same_v<T, RawJSON>) return ipc::TypeId::kBinary;
  // Enum indices travel as plain 16-bit values; their texts travel in the config.
  if constexpr (std::is_same_v<T, EnumItemIndex>) return ipc::TypeId::kUInt16;
}();

template <class T>
constexpr bool kVariableLength = std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON>;

// The bytes of one cell of a variable-length column.
inline std::string_view Bytes(const std::string& s) { return s; }
inline std::string_view Bytes(const RawJSON& j) { return j.bytes; }

// The fixed-width value of one cell as Arrow stores it.
template <class T>
auto Stored(const T& e) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return e.unix_nanos;
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    return static_cast<uint16_t>(e);
  } else {
    return e;
  }
}

// The total byte length of a variable-length column's present cells, for the layout; the
// offsets themselves are written in the copying pass.
template <class T>
size_t CellBytes(const std::vector<T>& cells) {
  size_t total = 0;
  for (const T& e : cells) total += Bytes(e).size();
  return total;
}
template <class T>
size_t CellBytes(const std::vector<std::optional<T>>& cells) {
  size_t total = 0;
  for (const std::optional<T>& e : cells) total += e ? Bytes(*e).size() : 0;
  return total;
}

// Rows are encoded a window at a time into small buffers that stay in the first-level cache;
// each finished window is placed into the file (values appended, bitmap and offsets copied to
// their places), so the loops over the rows hold no address into the growing file. Small windows
// measured fastest: each append is then a short copy that the processor overlaps with reading
// the next window's rows, where long copies stall on the fresh output memory.
constexpr size_t kWindowRows = 128;  // a multiple of 8
static_assert(kWindowRows % 8 == 0);

// Calls bit(r) for rows [begin, end) in order and stores the bits into dst, one byte per eight
// rows, least significant bit first, the bits past end as 0; returns how many bits are set. One
// store per byte keeps the loop in registers; bit may write the row's value as it goes.
template <class Bit>
size_t PackBits(size_t begin, size_t end, uint8_t* dst, Bit&& bit) {
  size_t set = 0;
  for (size_t r = begin; r < end; r += 8) {
    const size_t group_end = std::min(end, r + 8);
    unsigned byte = 0;
    for (size_t i = r; i < group_end; ++i) {
      const bool b = bit(i);
      byte |= static_cast<unsigned>(b) << (i - r);
      set += b;  // cheaper than a popcount call on targets without the instruction
    }
    dst[(r - begin) >> 3] = static_cast<uint8_t>(byte);
  }
  return set;
}

// Copies a window's bitmap to its place, when the field has a bitmap.
void PlaceValidity(ipc::ColumnOutput& out, size_t begin, size_t end, const uint8_t* bits) {
  if (uint8_t* validity = out.validity()) {
    std::memcpy(validity + begin / 8, bits, (end - begin + 7) / 8);
  }
}

// Copies one cell's bytes; most cells are short, where a call to memcpy costs more than the copy.
inline uint8_t* CopyCell(uint8_t* dst, std::string_view b) {
  const size_t n = b.size();
  const char* src = b.data();
  if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n > 0 && n < 4) {
    dst[0] = static_cast<uint8_t>(src[0]);
    dst[n / 2] = static_cast<uint8_t>(src[n / 2]);
    dst[n - 1] = static_cast<uint8_t>(src[n - 1]);
  } else if (n > 16) {
    std::memcpy(dst, src, n);
  }
  return dst + n;
}

// Cell bytes gathered into pieces of a kilobyte for appending; a large cell goes out on its own,
// straight from the column.
class CellStaging {
 public:
  explicit CellStaging(ipc::ColumnOutput& out) : out_(out) {}
  void Put(std::string_view b) {
    if (b.size() > kBytes - used_) {
      Flush();
      if (b.size() > kBytes / 2) {
        out_.Append(b.data(), b.size());
        return;
      }
    }
    CopyCell(bytes_ + used_, b);
    used_ += b.size();
  }
  void Flush() {
    out_.Append(bytes_, used_);
    used_ = 0;
  }

 private:
  static constexpr size_t kBytes = 1024;
  ipc::ColumnOutput& out_;
  size_t used_ = 0;
  uint8_t bytes_[kBytes];
};

// Utf8 and Binary: bitmap, offsets and cell bytes in one pass. present(r) tells whether row r
// has a value, cell(r) its bytes.
template <class Present, class Cell>
size_t WriteCells(size_t rows, ipc::ColumnOutput& out, Present&& present, Cell&& cell) {
  CellStaging staging(out);
  uint8_t bits[kWindowRows / 8];
  int32_t offsets[kWindowRows];
  int32_t at = 0;  // the writer has checked that the total fits
  out.offsets()[0] = 0;
  size_t valid = 0;
  for (size_t begin = 0; begin < rows; begin += kWindowRows) {
    const size_t end = std::min(rows, begin + kWindowRows);
    valid += PackBits(begin, end, bits, [&](size_t r) {
      const bool p = present(r);
      if (p) {
        const std::string_view b = cell(r);
        staging.Put(b);
        at += static_cast<int32_t>(b.size());
      }
      offsets[r - begin] = at;
      return p;
    });
    std::memcpy(out.offsets() + begin + 1, offsets, (end - begin) * sizeof(int32_t));
    PlaceValidity(out, begin, end, bits);
  }
  staging.Flush();
  return valid;
}

// Fixed-width values of type S: encode(r, v) sets row r's stored value (zero for a null row) and
// tells whether the row is present.
template <class S, class Encode>
size_t WriteFixed(size_t rows, ipc::ColumnOutput& out, Encode&& encode) {
  alignas(8) uint8_t values[kWindowRows * sizeof(S)];
  uint8_t bits[kWindowRows / 8];
  size_t valid = 0;
  for (size_t begin = 0; begin < rows; begin += kWindowRows) {
    const size_t end = std::min(rows, begin + kWindowRows);
    valid += PackBits(begin, end, bits, [&](size_t r) {
      S v{};
      const bool p = encode(r, v);
      std::memcpy(values + (r - begin) * sizeof(S), &v, sizeof(S));
      return p;
    });
    out.Append(values, (end - begin) * sizeof(S));
    PlaceValidity(out, begin, end, bits);
  }
  return valid;
}

// Booleans: values and bitmap are both bits.
template <class Value, class Present>
size_t WriteBools(size_t rows, ipc::ColumnOutput& out, Value&& value, Present&& present) {
  uint8_t values[kWindowRows / 8];
  uint8_t bits[kWindowRows / 8];
  size_t valid = 0;
  for (size_t begin = 0; begin < rows; begin += kWindowRows) {
    const size_t end = std::min(rows, begin + kWindowRows);
    PackBits(begin, end, values, value);
    valid += PackBits(begin, end, bits, present);
    out.Append(values, (end - begin + 7) / 8);
    PlaceValidity(out, begin, end, bits);
  }
  return valid;
}

// Fills a whole bitmap with ones: a column without nulls given a bitmap.
void AllValid(size_t rows, uint8_t* dst) {
  std::memset(dst, 0xFF, rows / 8);
  if (rows % 8 != 0) dst[rows / 8] = static_cast<uint8_t>((1u << (rows % 8)) - 1);
}

// The bytes of a column's values: its cells' own for variable-length types, else one stored
// element (or bit) per row.
template <class T, class Cells>
size_t ValuesBytesOf(const Cells& cells) {
  if constexpr (kVariableLength<T>) {
    return CellBytes(cells);
  } else if constexpr (std::is_same_v<T, bool>) {
    return (cells.size() + 7) / 8;
  } else {
    return cells.size() * sizeof(Stored(T{}));
  }
}

template <class T>
class PlainColumn final : public ipc::ColumnWriter {
 public:
  explicit PlainColumn(const Storage<T>& data)
      : data_(data), values_bytes_(ValuesBytesOf<T>(data)) {}

  size_t ValuesBytes() const override { return values_bytes_; }

  int64_t Write(ipc::ColumnOutput& out) const override {
    const size_t n = data_.size();
    const auto* cells = data_.data();
    auto present = [](size_t) { return true; };
    if constexpr (kVariableLength<T>) {
      WriteCells(n, out, present, [cells](size_t r) { return Bytes(cells[r]); });
    } else if constexpr (std::is_same_v<T, bool>) {
      WriteBools(
          n, out, [cells](size_t r) { return cells[r]; }, present);
    } else if constexpr (std::is_arithmetic_v<T>) {
      // Stored as Arrow stores them: straight from the column into the file.
      out.Append(cells, n * sizeof(T));
      if (uint8_t* validity = out.validity()) AllValid(n, validity);
    } else {
      using S = decltype(Stored(T{}));
      WriteFixed<S>(n, out, [cells](size_t r, S& v) {
        v = Stored(cells[r]);
        return true;
      });
    }
    return 0;
  }

 private:
  const Storage<T>& data_;
  size_t values_bytes_;
};

// The bitmap, the null count and the values (and offsets) all come from one pass over the rows;
// only variable-length columns read their rows once more beforehand, for their size.
template <class T>
class NullableColumn final : public ipc::ColumnWriter {
 public:
  explicit NullableColumn(const NullableStorage<T>& data)
      : data_(data), values_bytes_(ValuesBytesOf<T>(data)) {}

  size_t ValuesBytes() const override { return values_bytes_; }

  int64_t Write(ipc::ColumnOutput& out) const override {
    const size_t n = data_.size();
    const std::optional<T>* cells = data_.data();
    auto present = [cells](size_t r) { return cells[r].has_value(); };
    size_t valid = 0;
    if constexpr (kVariableLength<T>) {
      valid = WriteCells(n, out, present, [cells](size_t r) { return Bytes(*cells[r]); });
    } else if constexpr (std::is_same_v<T, bool>) {
      valid = WriteBools(
          n, out, [cells](size_t r) { return cells[r].value_or(false); }, present);
    } else {
      // A null row's slot is zero; choosing the value without a branch keeps the loop tight.
      using S = decltype(Stored(T{}));
      valid = WriteFixed<S>(n, out, [cells](size_t r, S& v) {
        const bool p = cells[r].has_value();
        v = p ? Stored(*cells[r]) : S{};
        return p;
      });
    }
    return static_cast<int64_t>(n - valid);
  }

 private:
  const NullableStorage<T>& data_;
  size_t values_bytes_;
};

template <class T>
std::unique_ptr<ipc::ColumnWriter> NewColumnWriter(const TypedVector<T>& column) {
  return std::make_unique<PlainColumn<T>>(column.Elements());
}
template <class T>
std::unique_ptr<ipc::ColumnWriter> NewColumnWriter(const NullableTypedVector<T>& column) {
  return std::make_unique<NullableColumn<T>>(column.Elements());
}

template <class T>
ipc::TypeId ArrowTypeOf(const TypedVector<T>&) {
  return kArrowType<T>;
}
template <class T>
ipc::TypeId ArrowTypeOf(const NullableTypedVector<T>&) {
  return kArrowType<T>;
}

}  // namespace

base::Result<std::string> Frame::MarshalArrow() const {
  auto rows = RowLen();
  if (!rows.ok()) return rows.error();

  ipc::Schema schema;
  schema.fields.reserve(Fields.size());
  std::vector<std::unique_ptr<ipc::ColumnWriter>> writers;
  writers.reserve(Fields.size());
  for (const auto& f : Fields) {
    const vector& column = *f->Vector();
    ipc::FieldSpec field_spec;
    field_spec.name = f->Name;
    field_spec.nullable = column.Type().Nullable();
    field_spec.type = VisitVector(column, [](const auto& c) { return ArrowTypeOf(c); });
    // Keys in ascending order: config, labels, tstype.
    if (f->Config) {
      auto config = data::MarshalJSON(*f->Config);
      if (!config.ok()) return config.error();
      field_spec.metadata.push_back({"config", std::move(*config)});
    }
    if (f->Labels) {
      auto labels = data::MarshalJSON(*f->Labels);
      if (!labels.ok()) return labels.error();
      field_spec.metadata.push_back({"labels", std::move(*labels)});
    }
    field_spec.metadata.push_back({"tstype", std::string(column.Type().TypeClass())});
    schema.fields.push_back(std::move(field_spec));
    writers.push_back(VisitVector(column, [](const auto& c) { return NewColumnWriter(c); }));
  }
  // Keys in ascending order: meta, name, refId.
  if (Meta) {
    auto meta = data::MarshalJSON(*Meta);
    if (!meta.ok()) return meta.error();
    schema.metadata.push_back({"meta", std::move(*meta)});
  }
  schema.metadata.push_back({"name", Name});
  schema.metadata.push_back({"refId", RefID});

  std::vector<const ipc::ColumnWriter*> columns;
  columns.reserve(writers.size());
  for (const auto& w : writers) columns.push_back(w.get());
  return ipc::WriteFile(schema, *rows, columns);
}

base::Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) {
    if (!f) return base::NewError("frame can not be nil");
    auto bytes = f->MarshalArrow();
    if (!bytes.ok()) return bytes.error();
    out.push_back(std::move(*bytes));
  }
  return out;
}

}  // namespace data
