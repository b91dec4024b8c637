/*
 * Implements row operations on a table stored by column: a row index is handed to one field after
 * another, with FieldAt as the common gate that panics on a bad index or a null entry. Nothing
 * here forces the fields to stay equally long, so RowLen is the check to run before relying on a
 * row count. RowLen and SetFieldNames report inconsistencies as errors instead of panicking.
 * Filtering and the time series description are built from these smaller methods.
 */
#include "data/frame.h"

#include <algorithm>

#include "base/format.h"

namespace data {

std::string_view TimeSeriesType::String() const {
  switch (v_) {
    case kLong:
      return "long";
    case kWide:
      return "wide";
    default:
      return "not";
  }
}

// Const, yet it returns a mutable field, since constness of the frame does not extend through
// unique_ptr. Readers and editors can therefore share it.
Field& Frame::FieldAt(int fieldIdx) const {
  // Checked while the index is still signed; after the cast below, -1 would be a huge position.
  detail::CheckIndex(fieldIdx, Fields.size());
  Field* f = Fields[static_cast<size_t>(fieldIdx)].get();
  if (f == nullptr) base::ThrowPanic(base::Format("frame's field at index %d is nil", fieldIdx));
  return *f;
}

int Frame::Rows() const {
  // Later fields are not consulted: lengths 3 and 2 give 3 here, but an error from RowLen.
  if (Fields.empty() || !Fields[0]) return 0;
  return Fields[0]->Len();
}

base::Result<int> Frame::RowLen() const {
  int rows = 0;
  for (size_t k = 0; k < Fields.size(); ++k) {
    const Field* f = Fields[k].get();
    if (f == nullptr || f->Vector() == nullptr) {
      return base::Errorf("frame's field at index %v is nil", k);
    }
    // Field 0 sets the reference length. With lengths 3, 3, 2 the error names field 2; a frame
    // without fields has 0 rows.
    if (k == 0) {
      rows = f->Len();
    } else if (f->Len() != rows) {
      return base::Errorf(
          "frame has different field lengths, field 0 is len %v but field %v is len %v", rows, k,
          f->Len());
    }
  }
  return rows;
}

void Frame::AppendRow(std::vector<Value> values) {
  // Driven by the values, not the fields: two values in a three-field frame leave the third field
  // a row short, which RowLen then reports.
  for (size_t k = 0; k < values.size(); ++k)
    FieldAt(static_cast<int>(k)).Append(std::move(values[k]));
}

void Frame::InsertRow(int rowIdx, std::vector<Value> values) {
  for (size_t k = 0; k < values.size(); ++k) {
    FieldAt(static_cast<int>(k)).Insert(rowIdx, std::move(values[k]));
  }
}

void Frame::SetRow(int rowIdx, std::vector<Value> values) {
  for (size_t k = 0; k < values.size(); ++k) {
    FieldAt(static_cast<int>(k)).Set(rowIdx, std::move(values[k]));
  }
}

void Frame::DeleteRow(int rowIdx) {
  for (size_t k = 0; k < Fields.size(); ++k) FieldAt(static_cast<int>(k)).Delete(rowIdx);
}

std::vector<Value> Frame::RowCopy(int rowIdx) const {
  std::vector<Value> row;
  row.reserve(Fields.size());
  for (size_t k = 0; k < Fields.size(); ++k)
    row.push_back(FieldAt(static_cast<int>(k)).CopyAt(rowIdx));
  return row;
}

void Frame::Extend(int n) {
  for (size_t k = 0; k < Fields.size(); ++k) FieldAt(static_cast<int>(k)).Extend(n);
}

void Frame::SetRowCapacity(int n) {
  for (const auto& f : Fields) {
    // Null entries are skipped here, whereas Extend and Clear panic on them.
    if (f) f->Grow(n);
  }
}

void Frame::Clear() {
  for (size_t k = 0; k < Fields.size(); ++k) FieldAt(static_cast<int>(k)).Clear();
}

std::unique_ptr<Frame> Frame::EmptyCopy() const {
  auto copy = std::make_unique<Frame>(Name);
  copy->RefID = RefID;
  copy->Fields.reserve(Fields.size());
  for (const auto& f : Fields) {
    if (!f || !f->Vector()) {
      // The empty slot keeps later fields at their original indices.
      copy->Fields.push_back(nullptr);
      continue;
    }
    copy->Fields.push_back(std::make_unique<Field>(
        f->Name, f->Labels ? f->Labels->Copy() : Labels(), f->Vector()->NewEmpty()));
  }
  return copy;
}

base::Result<std::unique_ptr<Frame>> Frame::FilterRowsByField(
    int fieldIdx, const std::function<base::Result<bool>(const Value&)>& filter) const {
  std::unique_ptr<Frame> out = EmptyCopy();
  auto rows = RowLen();
  // Past this point each field has a vector and the same length, so RowCopy and AppendRow meet no
  // null entry. fieldIdx is checked only by At, hence not at all when there are no rows.
  if (!rows.ok()) return rows.error();
  for (int r = 0; r < *rows; ++r) {
    auto keep = filter(At(fieldIdx, r));
    // The first filter error ends the scan and discards the rows kept so far.
    if (!keep.ok()) return keep.error();
    if (*keep) out->AppendRow(RowCopy(r));
  }
  return out;
}

std::vector<int> Frame::TypeIndices(std::initializer_list<FieldType> types) const {
  std::vector<int> out;
  for (size_t k = 0; k < Fields.size(); ++k) {
    if (!Fields[k] || !Fields[k]->Vector()) continue;
    FieldType t = Fields[k]->Type();
    // Matching is exact, so callers list the nullable and non-nullable forms separately.
    if (std::find(types.begin(), types.end(), t) != types.end()) out.push_back(static_cast<int>(k));
  }
  return out;
}

std::pair<Field*, int> Frame::FieldByName(std::string_view name) {
  for (size_t k = 0; k < Fields.size(); ++k) {
    // With duplicate names the lowest index wins. The frame keeps ownership of the returned field.
    if (Fields[k] && Fields[k]->Name == name) return {Fields[k].get(), static_cast<int>(k)};
  }
  return {nullptr, -1};
}

std::pair<const Field*, int> Frame::FieldByName(std::string_view name) const {
  // The cast is sound because the other overload only searches, and the result becomes const again
  // on return.
  auto [f, i] = const_cast<Frame*>(this)->FieldByName(name);
  return {f, i};
}

base::Error Frame::SetFieldNames(const std::vector<std::string>& names) {
  // Compared before the loop so that a mismatch leaves the existing names untouched.
  if (names.size() != Fields.size()) {
    return base::Errorf(
        "can not set field names, number of names %v does not match frame field length %v",
        names.size(), Fields.size());
  }
  for (size_t k = 0; k < names.size(); ++k) FieldAt(static_cast<int>(k)).Name = names[k];
  return {};
}

void Frame::AppendNotices(std::vector<Notice> notices) {
  // Meta is created even for an empty list of notices.
  if (!Meta) Meta = std::make_unique<FrameMeta>();
  for (Notice& n : notices) Meta->Notices.push_back(std::move(n));
}

std::pair<FrameType, FrameTypeVersion> Frame::TypeInfo() const {
  if (!Meta) return {FrameType(), FrameTypeVersion()};
  return {Meta->Type, Meta->TypeVersion};
}

data::TimeSeriesSchema Frame::TimeSeriesSchema() const {
  data::TimeSeriesSchema s;
  if (Fields.empty()) return s;
  std::vector<int> times = TypeIndices({FieldType::kTime, FieldType::kNullableTime});
  // TimeIndex is still 0 on this return, so it means something only once Type or the other members
  // show a time field was found.
  if (times.empty()) return s;
  // The first time field is the index; further ones end up among the values. Time, string,
  // float64, time gives TimeIndex 0, factors {1}, values {2, 3} and kLong; without the string it
  // would be kWide.
  s.TimeIndex = times[0];
  s.TimeIsNullable = FieldAt(s.TimeIndex).Nullable();
  s.FactorIndices = TypeIndices(
      {FieldType::kString, FieldType::kNullableString, FieldType::kBool, FieldType::kNullableBool});
  for (int k = 0; k < static_cast<int>(Fields.size()); ++k) {
    if (k == s.TimeIndex) continue;
    if (std::find(s.FactorIndices.begin(), s.FactorIndices.end(), k) != s.FactorIndices.end()) {
      continue;
    }
    s.ValueIndices.push_back(k);
  }
  // Without a value field Type stays kNot, although the time and factor indices are filled in.
  if (!s.ValueIndices.empty()) {
    s.Type = s.FactorIndices.empty() ? TimeSeriesType::kWide : TimeSeriesType::kLong;
  }
  return s;
}

}  // namespace data
