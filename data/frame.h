// A frame: a named table of fields of equal length, the unit in which query results travel to
// the host (as Arrow or JSON), with optional metadata.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "data/field.h"
#include "data/frame_meta.h"

namespace data {

class TimeSeriesType {
 public:
  enum Value : int { kNot = 0, kLong = 1, kWide = 2 };
  constexpr TimeSeriesType() = default;
  constexpr TimeSeriesType(Value v) : v_(v) {}  // NOLINT
  constexpr explicit TimeSeriesType(int v) : v_(v) {}
  constexpr operator Value() const { return static_cast<Value>(v_); }  // NOLINT
  // "long", "wide", or "not" for anything else.
  std::string_view String() const;

 private:
  int v_ = kNot;
};

struct TimeSeriesSchema {
  TimeSeriesType Type{};
  int TimeIndex = 0;
  bool TimeIsNullable = false;
  std::vector<int> ValueIndices{};
  std::vector<int> FactorIndices{};
};

class Frame {
 public:
  std::string Name{};
  // The frame owns its fields; an entry may be null while the frame is being edited.
  std::vector<std::unique_ptr<Field>> Fields{};
  std::string RefID{};
  std::unique_ptr<FrameMeta> Meta{};

  Frame() = default;
  explicit Frame(std::string name, std::vector<std::unique_ptr<Field>> fields = {})
      : Name(std::move(name)), Fields(std::move(fields)) {}
  Frame(Frame&&) noexcept = default;
  Frame& operator=(Frame&&) noexcept = default;

  // The length of the first field, unchecked.
  int Rows() const;
  // The row count of a consistent frame, or what makes it inconsistent.
  base::Result<int> RowLen() const;

  Value At(int fieldIdx, int rowIdx) const { return FieldAt(fieldIdx).At(rowIdx); }
  Value CopyAt(int fieldIdx, int rowIdx) const { return FieldAt(fieldIdx).CopyAt(rowIdx); }
  std::pair<Value, bool> ConcreteAt(int fieldIdx, int rowIdx) const {
    return FieldAt(fieldIdx).ConcreteAt(rowIdx);
  }
  bool NilAt(int fieldIdx, int rowIdx) const { return FieldAt(fieldIdx).NilAt(rowIdx); }
  void Set(int fieldIdx, int rowIdx, Value v) { FieldAt(fieldIdx).Set(rowIdx, std::move(v)); }
  void SetConcrete(int fieldIdx, int rowIdx, Value v) {
    FieldAt(fieldIdx).SetConcrete(rowIdx, std::move(v));
  }
  base::Result<double> FloatAt(int fieldIdx, int rowIdx) const {
    return FieldAt(fieldIdx).FloatAt(rowIdx);
  }

  // values[k] goes to field k; fewer values leave the remaining fields alone; more values
  // than fields are a programming error once the fields have been appended to.
  void AppendRow(std::vector<Value> values);
  void InsertRow(int rowIdx, std::vector<Value> values);
  void SetRow(int rowIdx, std::vector<Value> values);
  void DeleteRow(int rowIdx);
  // CopyAt(rowIdx) of every field, in field order.
  std::vector<Value> RowCopy(int rowIdx) const;
  void Extend(int n);
  void SetRowCapacity(int n);
  void Clear();

  // Same name and refId; each field with its type, name and a copy of its labels (absent labels
  // become empty ones) and no rows. Meta and configs are not carried over.
  std::unique_ptr<Frame> EmptyCopy() const;
  // The rows for which filter(At(fieldIdx, row)) keeps, in an EmptyCopy.
  base::Result<std::unique_ptr<Frame>> FilterRowsByField(
      int fieldIdx, const std::function<base::Result<bool>(const Value&)>& filter) const;

  // Indices (ascending) of the fields of one of the types.
  std::vector<int> TypeIndices(std::initializer_list<FieldType> types) const;
  // The first field named exactly name and its index, or (null, -1).
  std::pair<Field*, int> FieldByName(std::string_view name);
  std::pair<const Field*, int> FieldByName(std::string_view name) const;
  base::Error SetFieldNames(const std::vector<std::string>& names);

  Frame& SetMeta(std::unique_ptr<FrameMeta> meta) {
    Meta = std::move(meta);
    return *this;
  }
  Frame& SetMeta(FrameMeta meta) { return SetMeta(std::make_unique<FrameMeta>(std::move(meta))); }
  Frame& SetRefID(std::string refId) {
    RefID = std::move(refId);
    return *this;
  }
  void AppendNotices(std::vector<Notice> notices);
  // (Type, TypeVersion) of Meta, or (empty, 0.0) without Meta.
  std::pair<FrameType, FrameTypeVersion> TypeInfo() const;
  data::TimeSeriesSchema TimeSeriesSchema() const;

  // One Arrow IPC file.
  base::Result<std::string> MarshalArrow() const;
  // {"schema":...,"data":...}
  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view json);

 private:
  Field& FieldAt(int fieldIdx) const;
};

// Frames travel in lists; an entry may be absent.
using Frames = std::vector<std::unique_ptr<Frame>>;

template <class... F>
std::unique_ptr<Frame> NewFrame(std::string name, std::unique_ptr<F>... fields) {
  std::vector<std::unique_ptr<Field>> list{};
  list.reserve(sizeof...(fields));
  (list.push_back(std::move(fields)), ...);
  return std::make_unique<Frame>(std::move(name), std::move(list));
}

// One Arrow IPC file per frame, in order; an absent frame fails with "frame can not be nil".
base::Result<std::vector<std::string>> MarshalArrow(const Frames& frames);
// A JSON array of frame objects; an absent frame is written as null.
base::Result<std::string> MarshalJSON(const Frames& frames);
base::Error UnmarshalJSON(std::string_view json, Frames& frames);

}  // namespace data
