// MarshalArrow: one Arrow IPC file per frame. Each column class has a writer that fills the
// Arrow buffers straight from the typed storage, so a frame is copied once on its way to bytes.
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

// The offsets of a variable-length column, computed in the same pass that sizes it. Totals
// beyond 32 bits are kept exactly in bytes_ (the writer then refuses the column), so the
// truncated offsets are never written.
class Offsets {
 public:
  void Reset(size_t rows) {
    offsets_.resize(rows + 1);
    offsets_[0] = 0;
  }
  void Set(size_t r, size_t cell_bytes) {
    bytes_ += cell_bytes;
    offsets_[r + 1] = static_cast<int32_t>(bytes_);
  }
  size_t bytes() const { return bytes_; }
  void CopyTo(int32_t* dst) const {
    std::memcpy(dst, offsets_.data(), offsets_.size() * sizeof(int32_t));
  }

 private:
  std::vector<int32_t> offsets_;
  size_t bytes_ = 0;
};

// Writes bit(r) for rows 0..n-1 as a bitmap, least significant bit first, every byte whole (the
// destination need not be zeroed). One store per byte keeps the loop in registers.
template <class Bit>
void PackBits(size_t n, uint8_t* dst, Bit&& bit) {
  for (size_t r = 0; r < n; r += 8) {
    const size_t end = std::min(n, r + 8);
    uint8_t byte = 0;
    for (size_t i = r; i < end; ++i) byte |= static_cast<uint8_t>(bit(i) << (i - r));
    dst[r >> 3] = byte;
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

template <class T>
class PlainColumn final : public ipc::ColumnWriter {
 public:
  explicit PlainColumn(const Storage<T>& data) : data_(data) {
    if constexpr (kVariableLength<T>) {
      offsets_.Reset(data_.size());
      for (size_t r = 0; r < data_.size(); ++r) offsets_.Set(r, Bytes(data_[r]).size());
    }
  }

  int64_t NullCount() const override { return 0; }
  size_t ValuesBytes() const override {
    if constexpr (kVariableLength<T>) {
      return offsets_.bytes();
    } else if constexpr (std::is_same_v<T, bool>) {
      return (data_.size() + 7) / 8;
    } else {
      return data_.size() * sizeof(Stored(T{}));
    }
  }
  void WriteValidity(uint8_t*) const override {}
  void WriteOffsets(int32_t* dst) const override {
    if constexpr (kVariableLength<T>) offsets_.CopyTo(dst);
  }
  void WriteValues(uint8_t* dst) const override {
    const size_t n = data_.size();
    if constexpr (kVariableLength<T>) {
      for (const T& e : data_) dst = CopyCell(dst, Bytes(e));
    } else if constexpr (std::is_same_v<T, bool>) {
      const bool* cells = data_.data();
      PackBits(n, dst, [cells](size_t r) { return cells[r]; });
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (n > 0) std::memcpy(dst, data_.data(), n * sizeof(T));
    } else {
      using S = decltype(Stored(T{}));
      for (size_t r = 0; r < n; ++r) {
        S v = Stored(data_[r]);
        std::memcpy(dst + r * sizeof(S), &v, sizeof(S));
      }
    }
  }

 private:
  const Storage<T>& data_;
  Offsets offsets_;
};

// One pass over the column at construction counts the nulls and builds the validity bitmap
// (and the offsets): they are small next to the column, so only the values pass reads the
// column again.
template <class T>
class NullableColumn final : public ipc::ColumnWriter {
 public:
  explicit NullableColumn(const NullableStorage<T>& data) : data_(data) {
    const size_t n = data_.size();
    const std::optional<T>* cells = data_.data();
    validity_.resize((n + 7) / 8);
    if constexpr (kVariableLength<T>) offsets_.Reset(n);
    size_t valid = 0;
    PackBits(n, validity_.data(), [&](size_t r) {
      const bool present = cells[r].has_value();
      valid += present;
      if constexpr (kVariableLength<T>) offsets_.Set(r, present ? Bytes(*cells[r]).size() : 0);
      return present;
    });
    nulls_ = static_cast<int64_t>(n - valid);
  }

  int64_t NullCount() const override { return nulls_; }
  size_t ValuesBytes() const override {
    if constexpr (kVariableLength<T>) {
      return offsets_.bytes();
    } else if constexpr (std::is_same_v<T, bool>) {
      return (data_.size() + 7) / 8;
    } else {
      return data_.size() * sizeof(Stored(T{}));
    }
  }
  void WriteValidity(uint8_t* dst) const override {
    if (!validity_.empty()) std::memcpy(dst, validity_.data(), validity_.size());
  }
  void WriteOffsets(int32_t* dst) const override {
    if constexpr (kVariableLength<T>) offsets_.CopyTo(dst);
  }
  void WriteValues(uint8_t* dst) const override {
    const size_t n = data_.size();
    if constexpr (kVariableLength<T>) {
      for (const auto& e : data_) {
        if (e) dst = CopyCell(dst, Bytes(*e));
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      const std::optional<bool>* cells = data_.data();
      PackBits(n, dst, [cells](size_t r) { return cells[r].value_or(false); });
    } else {
      // A null row's slot is zero; writing it unconditionally keeps the loop free of branches.
      using S = decltype(Stored(T{}));
      const std::optional<T>* cells = data_.data();
      for (size_t r = 0; r < n; ++r) {
        const S v = cells[r].has_value() ? Stored(*cells[r]) : S{};
        std::memcpy(dst + r * sizeof(S), &v, sizeof(S));
      }
    }
  }

 private:
  const NullableStorage<T>& data_;
  std::vector<uint8_t> validity_;
  Offsets offsets_;
  int64_t nulls_ = 0;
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
    ipc::FieldSpec spec;
    spec.name = f->Name;
    spec.nullable = column.Type().Nullable();
    spec.type = VisitVector(column, [](const auto& c) { return ArrowTypeOf(c); });
    // Keys in ascending order: config, labels, tstype.
    if (f->Config) {
      auto config = data::MarshalJSON(*f->Config);
      if (!config.ok()) return config.error();
      spec.metadata.push_back({"config", std::move(*config)});
    }
    if (f->Labels) {
      auto labels = data::MarshalJSON(*f->Labels);
      if (!labels.ok()) return labels.error();
      spec.metadata.push_back({"labels", std::move(*labels)});
    }
    spec.metadata.push_back({"tstype", std::string(column.Type().TypeClass())});
    schema.fields.push_back(std::move(spec));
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
