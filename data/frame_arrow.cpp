// MarshalArrow: one Arrow IPC file per frame. Each column class has a writer that fills the
// Arrow buffers from the typed storage in one pass, so a frame is copied once on its way to bytes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/parallel.h"
#include "data/frame.h"
#include "data/instant_range.h"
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

// The fixed-width value of one cell as Arrow stores it (an instant Arrow cannot hold as 0; its
// row goes out as null).
template <class T>
auto Stored(const T& e) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return e.UnixNanos().value_or(0);
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    return static_cast<uint16_t>(e);
  } else {
    return e;
  }
}

// The cell of row r of a column's storage, or null for a null row.
template <class T>
const T* CellAt(const T* cells, size_t r) {
  return &cells[r];
}
template <class T>
const T* CellAt(const std::optional<T>* cells, size_t r) {
  return cells[r] ? &*cells[r] : nullptr;
}

// The total byte length of a variable-length column's present cells, for the layout, when the
// column is small enough to read twice at little cost (it then sits in the cache); a larger one is
// read once, and guesses its size from a spread sample of its rows to reserve the file with (a
// guess too small costs a move of the file so far, too large some unused capacity). The offsets
// are written in the copying pass.
constexpr size_t kExactSizeRows = 4096;
constexpr size_t kSampleRows = 1024;
static_assert(kSampleRows <= kExactSizeRows);

template <class E>
size_t CellBytes(const E* cells, size_t rows) {
  size_t total = 0;
  for (size_t r = 0; r < rows; ++r) {
    if (const auto* e = CellAt(cells, r)) total += Bytes(*e).size();
  }
  return total;
}

template <class E>
size_t GuessCellBytes(const E* cells, size_t rows) {
  if (rows <= kExactSizeRows) return CellBytes(cells, rows);
  double sampled = 0;
  for (size_t k = 0; k < kSampleRows; ++k) {
    // The middle of each of kSampleRows equal stretches of rows.
    const size_t r =
        static_cast<size_t>((k * 2 + 1) * static_cast<double>(rows) / (2 * kSampleRows));
    if (const auto* e = CellAt(cells, r)) sampled += static_cast<double>(Bytes(*e).size());
  }
  // An eighth more, and a page, against the sample's error.
  const double guess = sampled / kSampleRows * static_cast<double>(rows) * 1.125 + 4096;
  // More than 32-bit offsets address fails anyway.
  return guess >= 0x1p31 ? size_t{1} << 31 : static_cast<size_t>(guess);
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

// Calls bit(i) for rows [begin, end) in order and store(r, byte) for each group of eight rows
// starting at r, the first row in the lowest bit (the bits past end as 0). Full groups run a loop
// of constant length, which the compiler unrolls; bit may write the row's value as it goes.
template <class Bit, class Store>
inline void PackRows(size_t begin, size_t end, Bit&& bit, Store&& store) {
  size_t r = begin;
  for (; end - r >= 8; r += 8) {
    unsigned byte = 0;
#pragma GCC unroll 8
    for (unsigned i = 0; i < 8; ++i) byte |= static_cast<unsigned>(bit(r + i)) << i;
    store(r, byte);
  }
  if (r < end) {
    unsigned byte = 0;
    for (size_t i = r; i < end; ++i) byte |= static_cast<unsigned>(bit(i)) << (i - r);
    store(r, byte);
  }
}

// Rows of a variable-length column go a window at a time: one pass over the window's rows writes
// their offsets and bitmap in place and sums their bytes, which asks the file for exactly that
// much room; a second pass copies the bytes, from rows the first pass has just brought into the
// first-level cache.
constexpr size_t kWindowRows = 128;  // a multiple of 8
static_assert(kWindowRows % 8 == 0);

// Utf8 and Binary: bitmap, offsets and cell bytes. Returns how many rows are present.
template <class E>
size_t WriteCells(const E* cells, size_t rows, ipc::ColumnOutput& out) {
  int64_t at = 0;  // past what 32-bit offsets address, Room refuses and the writer fails
  size_t valid = 0;
  out.offsets()[0] = 0;
  for (size_t begin = 0; begin < rows; begin += kWindowRows) {
    const size_t end = std::min(rows, begin + kWindowRows);
    int32_t* const offsets = out.offsets() + 1;
    uint8_t* const validity = out.validity();
    const int64_t window_start = at;
    PackRows(
        begin, end,
        [&](size_t i) {
          const auto* e = CellAt(cells, i);
          at += static_cast<int64_t>(e ? Bytes(*e).size() : 0);
          offsets[i] = static_cast<int32_t>(at);  // wraps only when Room then refuses
          valid += e != nullptr;
          return e != nullptr;
        },
        [&](size_t r, unsigned byte) {
          if (validity != nullptr) validity[r >> 3] = static_cast<uint8_t>(byte);
        });
    const size_t window_bytes = static_cast<size_t>(at - window_start);
    uint8_t* dst = out.Room(window_bytes);
    if (dst == nullptr) return valid;
    for (size_t r = begin; r < end; ++r) {
      if (const auto* e = CellAt(cells, r)) dst = CopyCell(dst, Bytes(*e));
    }
    out.Wrote(window_bytes);
  }
  return valid;
}

// Fixed-width values of type S, written in place with the bitmap: encode(r, v) sets row r's
// stored value (zero for a null row) and tells whether the row is present. Returns how many are.
template <class S, class Encode>
size_t WriteFixed(size_t rows, ipc::ColumnOutput& out, Encode&& encode) {
  uint8_t* const values = out.Room(rows * sizeof(S));
  uint8_t* const validity = out.validity();
  size_t valid = 0;
  PackRows(
      0, rows,
      [&](size_t i) {
        S v{};
        const bool p = encode(i, v);
        std::memcpy(values + i * sizeof(S), &v, sizeof(S));
        valid += p;
        return p;
      },
      [&](size_t r, unsigned byte) {
        if (validity != nullptr) validity[r >> 3] = static_cast<uint8_t>(byte);
      });
  out.Wrote(rows * sizeof(S));
  return valid;
}

// Booleans: values and bitmap are both bits.
template <class Value, class Present>
size_t WriteBools(size_t rows, ipc::ColumnOutput& out, Value&& value, Present&& present) {
  uint8_t* const values = out.Room((rows + 7) / 8);
  uint8_t* const validity = out.validity();
  PackRows(0, rows, value,
           [&](size_t r, unsigned byte) { values[r >> 3] = static_cast<uint8_t>(byte); });
  size_t valid = 0;
  if (validity != nullptr) {
    PackRows(
        0, rows,
        [&](size_t i) {
          const bool p = present(i);
          valid += p;
          return p;
        },
        [&](size_t r, unsigned byte) { validity[r >> 3] = static_cast<uint8_t>(byte); });
  } else {
    valid = rows;
  }
  out.Wrote((rows + 7) / 8);
  return valid;
}

// Fills a whole bitmap with ones: a column without nulls given a bitmap.
void AllValid(size_t rows, uint8_t* dst) {
  std::memset(dst, 0xFF, rows / 8);
  if (rows % 8 != 0) dst[rows / 8] = static_cast<uint8_t>((1u << (rows % 8)) - 1);
}

// The bytes of a column's values: its cells' own for variable-length types (guessed for large
// columns), else one stored element (or bit) per row.
template <class T, class Cells>
size_t ValuesBytesOf(const Cells& cells) {
  if constexpr (kVariableLength<T>) {
    return GuessCellBytes(cells.data(), cells.size());
  } else if constexpr (std::is_same_v<T, bool>) {
    return (cells.size() + 7) / 8;
  } else {
    return cells.size() * sizeof(Stored(T{}));
  }
}
template <class T, class Cells>
bool ValuesBytesGuessedOf(const Cells& cells) {
  return kVariableLength<T> && cells.size() > kExactSizeRows;
}
template <class T, class Cells>
size_t ExactValuesBytesOf(const Cells& cells) {
  if constexpr (kVariableLength<T>) {
    return CellBytes(cells.data(), cells.size());
  } else {
    return ValuesBytesOf<T>(cells);
  }
}

template <class T>
class PlainColumn final : public ipc::ColumnWriter {
 public:
  explicit PlainColumn(const Storage<T>& data) : data_(data) {}

  size_t ValuesBytes() const override { return ValuesBytesOf<T>(data_); }
  bool ValuesBytesGuessed() const override { return ValuesBytesGuessedOf<T>(data_); }
  size_t ExactValuesBytes() const override { return ExactValuesBytesOf<T>(data_); }

  int64_t Write(ipc::ColumnOutput& out) const override {
    const size_t n = data_.size();
    if constexpr (kVariableLength<T>) {
      WriteCells(data_.data(), n, out);
    } else if constexpr (std::is_same_v<T, bool>) {
      const auto& cells = data_;
      WriteBools(
          n, out, [&cells](size_t r) { return cells[r]; }, [](size_t) { return true; });
    } else if constexpr (std::is_arithmetic_v<T>) {
      // Stored as Arrow stores them: straight from the column into the file.
      out.Append(data_.data(), n * sizeof(T));
      if (uint8_t* validity = out.validity()) AllValid(n, validity);
    } else if constexpr (std::is_same_v<T, base::Time>) {
      // The field is written as nullable when one of its instants does not fit.
      const T* cells = data_.data();
      const size_t valid = WriteFixed<int64_t>(n, out, [cells](size_t r, int64_t& v) {
        const std::optional<int64_t> ns = cells[r].UnixNanos();
        v = ns.value_or(0);
        return ns.has_value();
      });
      return static_cast<int64_t>(n - valid);
    } else {
      using S = decltype(Stored(T{}));
      const T* cells = data_.data();
      WriteFixed<S>(n, out, [cells](size_t r, S& v) {
        v = Stored(cells[r]);
        return true;
      });
    }
    return 0;
  }

 private:
  const Storage<T>& data_;
};

// The bitmap, the null count and the values (and offsets) all come from one pass over the rows.
template <class T>
class NullableColumn final : public ipc::ColumnWriter {
 public:
  explicit NullableColumn(const NullableStorage<T>& data) : data_(data) {}

  size_t ValuesBytes() const override { return ValuesBytesOf<T>(data_); }
  bool ValuesBytesGuessed() const override { return ValuesBytesGuessedOf<T>(data_); }
  size_t ExactValuesBytes() const override { return ExactValuesBytesOf<T>(data_); }

  int64_t Write(ipc::ColumnOutput& out) const override {
    const size_t n = data_.size();
    const std::optional<T>* cells = data_.data();
    size_t valid = 0;
    if constexpr (kVariableLength<T>) {
      valid = WriteCells(cells, n, out);
    } else if constexpr (std::is_same_v<T, bool>) {
      valid = WriteBools(
          n, out, [cells](size_t r) { return cells[r].value_or(false); },
          [cells](size_t r) { return cells[r].has_value(); });
    } else if constexpr (std::is_same_v<T, base::Time>) {
      valid = WriteFixed<int64_t>(n, out, [cells](size_t r, int64_t& v) {
        const std::optional<int64_t> ns = cells[r] ? cells[r]->UnixNanos() : std::nullopt;
        v = ns.value_or(0);
        return ns.has_value();
      });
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
};

constexpr int64_t kSideBySideRows = 50000;

// What writing a column costs, in bytes moved: its cells read and its buffers written; and what
// knowing a variable-length column's exact size costs beforehand (its cells read once more).
struct ColumnCost {
  double write = 0;
  double sizing = 0;
};

template <class C>
ColumnCost CostOf(const C& column, const ipc::ColumnWriter& writer) {
  using Cell = typename std::decay_t<decltype(column.Elements())>::value_type;
  const double rows = static_cast<double>(column.Elements().size());
  ColumnCost cost;
  cost.write = rows * sizeof(Cell) + static_cast<double>(writer.ValuesBytes());
  if (writer.ValuesBytesGuessed()) {
    cost.write += rows * sizeof(int32_t);
    cost.sizing = rows * sizeof(Cell);
  }
  return cost;
}

// Side by side pays when the columns other than the costliest one (its sizing included) carry
// enough of the work: one dominant text column ends up read twice on one thread otherwise.
bool SideBySidePays(const std::vector<ColumnCost>& costs) {
  double total = 0;
  double longest = 0;
  for (const ColumnCost& c : costs) {
    total += c.write;
    longest = std::max(longest, c.write + c.sizing);
  }
  return total >= 1.5 * longest;
}

// A column is the unit of work here, not a range of rows as in an answer's conversion: more
// threads than a frame's wide columns would only wait, and frames seldom have more than eight.
size_t ArrowThreads() {
  constexpr unsigned kMaxThreads = 8;
  return std::min(base::Cores(), kMaxThreads);
}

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
    field_spec.nullable = column.Type().Nullable() ||
                          (column.Type() == FieldType::kTime && HoldsUnencodableInstant(*f));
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
  const std::unique_ptr<FrameMeta> noticed = MetaWithInstantNotices(*this);
  if (const FrameMeta* m = noticed ? noticed.get() : Meta.get()) {
    auto meta = data::MarshalJSON(*m);
    if (!meta.ok()) return meta.error();
    schema.metadata.push_back({"meta", std::move(*meta)});
  }
  schema.metadata.push_back({"name", Name});
  schema.metadata.push_back({"refId", RefID});

  std::vector<const ipc::ColumnWriter*> columns;
  columns.reserve(writers.size());
  for (const auto& w : writers) columns.push_back(w.get());
  // A large frame's columns go into the file side by side, each writing (and faulting in) its
  // own part of it.
  size_t threads = 1;
  if (*rows >= kSideBySideRows) {
    std::vector<ColumnCost> costs;
    costs.reserve(Fields.size());
    for (size_t i = 0; i < Fields.size(); ++i) {
      costs.push_back(
          VisitVector(*Fields[i]->Vector(), [&](const auto& c) { return CostOf(c, *writers[i]); }));
    }
    if (SideBySidePays(costs)) threads = ArrowThreads();
  }
  return ipc::WriteFile(schema, *rows, columns, threads);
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
