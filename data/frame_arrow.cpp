// MarshalArrow: one Arrow IPC file per frame. Each column class has a writer that fills the
// Arrow buffers straight from the typed storage, so a frame is copied once on its way to bytes.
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

template <class T>
class PlainColumn final : public ipc::ColumnWriter {
 public:
  explicit PlainColumn(const Storage<T>& data) : data_(data) {
    if constexpr (kVariableLength<T>) {
      for (const T& e : data_) bytes_ += Bytes(e).size();
    }
  }

  int64_t NullCount() const override { return 0; }
  size_t ValuesBytes() const override {
    if constexpr (kVariableLength<T>) {
      return bytes_;
    } else if constexpr (std::is_same_v<T, bool>) {
      return (data_.size() + 7) / 8;
    } else {
      return data_.size() * sizeof(Stored(T{}));
    }
  }
  void WriteValidity(uint8_t*) const override {}
  void WriteOffsets(int32_t* dst) const override {
    if constexpr (kVariableLength<T>) {
      int64_t at = 0;
      dst[0] = 0;
      for (size_t r = 0; r < data_.size(); ++r) {
        at += static_cast<int64_t>(Bytes(data_[r]).size());
        dst[r + 1] = static_cast<int32_t>(at);
      }
    }
  }
  void WriteValues(uint8_t* dst) const override {
    const size_t n = data_.size();
    if constexpr (kVariableLength<T>) {
      for (const T& e : data_) {
        std::string_view b = Bytes(e);
        if (!b.empty()) std::memcpy(dst, b.data(), b.size());
        dst += b.size();
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      for (size_t r = 0; r < n; ++r) {
        if (data_[r]) dst[r >> 3] |= static_cast<uint8_t>(1u << (r & 7));
      }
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
  size_t bytes_ = 0;
};

template <class T>
class NullableColumn final : public ipc::ColumnWriter {
 public:
  explicit NullableColumn(const NullableStorage<T>& data) : data_(data) {
    for (const auto& e : data_) {
      if (!e) {
        ++nulls_;
      } else if constexpr (kVariableLength<T>) {
        bytes_ += Bytes(*e).size();
      }
    }
  }

  int64_t NullCount() const override { return nulls_; }
  size_t ValuesBytes() const override {
    if constexpr (kVariableLength<T>) {
      return bytes_;
    } else if constexpr (std::is_same_v<T, bool>) {
      return (data_.size() + 7) / 8;
    } else {
      return data_.size() * sizeof(Stored(T{}));
    }
  }
  void WriteValidity(uint8_t* dst) const override {
    const size_t n = data_.size();
    size_t r = 0;
    for (; r + 8 <= n; r += 8) {
      uint8_t byte = 0;
      for (size_t b = 0; b < 8; ++b) byte |= static_cast<uint8_t>(data_[r + b].has_value() << b);
      dst[r >> 3] = byte;
    }
    for (; r < n; ++r) {
      if (data_[r]) dst[r >> 3] |= static_cast<uint8_t>(1u << (r & 7));
    }
  }
  void WriteOffsets(int32_t* dst) const override {
    if constexpr (kVariableLength<T>) {
      int64_t at = 0;
      dst[0] = 0;
      for (size_t r = 0; r < data_.size(); ++r) {
        if (data_[r]) at += static_cast<int64_t>(Bytes(*data_[r]).size());
        dst[r + 1] = static_cast<int32_t>(at);
      }
    }
  }
  void WriteValues(uint8_t* dst) const override {
    const size_t n = data_.size();
    if constexpr (kVariableLength<T>) {
      for (const auto& e : data_) {
        if (!e) continue;
        std::string_view b = Bytes(*e);
        if (!b.empty()) std::memcpy(dst, b.data(), b.size());
        dst += b.size();
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      for (size_t r = 0; r < n; ++r) {
        if (data_[r] && *data_[r]) dst[r >> 3] |= static_cast<uint8_t>(1u << (r & 7));
      }
    } else {
      // Null slots stay zero: the destination comes zero-filled.
      using S = decltype(Stored(T{}));
      for (size_t r = 0; r < n; ++r) {
        if (data_[r]) {
          S v = Stored(*data_[r]);
          std::memcpy(dst + r * sizeof(S), &v, sizeof(S));
        }
      }
    }
  }

 private:
  const NullableStorage<T>& data_;
  int64_t nulls_ = 0;
  size_t bytes_ = 0;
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
