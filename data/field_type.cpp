/*
 * Gives each field type number its name, class and nullable or plain partner, and converts it to
 * and from a JSON string. It rests on one numbering: valid types run from 1 to 30 in pairs, the
 * plain type odd and its nullable form right after it. Parity thus answers nullability, and a step
 * of one changes it.
 */
#include "data/field_type.h"

#include <array>

#include "base/error.h"
#include "base/json_value.h"

namespace data {

namespace {

// Indexed by the type's number, so the order must match the FieldType constants; moving an entry
// changes the names written to and read from JSON.
constexpr std::array<std::string_view, 31> kItemTypeStrings = {
    "invalid/unsupported type",
    "int8",
    "*int8",
    "int16",
    "*int16",
    "int32",
    "*int32",
    "int64",
    "*int64",
    "uint8",
    "*uint8",
    "uint16",
    "*uint16",
    "uint32",
    "*uint32",
    "uint64",
    "*uint64",
    "float32",
    "*float32",
    "float64",
    "*float64",
    "string",
    "*string",
    "bool",
    "*bool",
    "time.Time",
    "*time.Time",
    "json.RawMessage",
    "*json.RawMessage",
    "enum",
    "*enum",
};

// The value's default text form is its String().
[[noreturn]] void UnsupportedPtype(FieldType t) {
  base::ThrowPanic("unsupported vector ptype: " + t.String());
}

}  // namespace

std::string_view FieldType::ItemTypeString() const {
  if (!Valid()) return kItemTypeStrings[0];
  return kItemTypeStrings[v_];
}

std::string FieldType::String() const {
  if (v_ <= 0) return "invalid/unsupported";
  return "[]" + std::string(ItemTypeString());
}

FieldType FieldType::NullableType() const {
  if (!Valid()) UnsupportedPtype(*this);
  // 7 (int64) becomes 8 (*int64), while 8 stays 8. NonNullableType makes the opposite step.
  return FieldType(v_ % 2 == 1 ? v_ + 1 : v_);
}

FieldType FieldType::NonNullableType() const {
  if (!Valid()) UnsupportedPtype(*this);
  return FieldType(v_ % 2 == 0 ? v_ - 1 : v_);
}

bool FieldType::Nullable() const {
  if (!Valid()) UnsupportedPtype(*this);
  return v_ % 2 == 0;
}

std::string_view FieldType::TypeClass() const {
  // Numeric types leave here, so the switch needs only the remaining ones.
  if (Numeric()) return "number";
  switch (v_) {
    case kString:
    case kNullableString:
      return "string";
    case kBool:
    case kNullableBool:
      return "boolean";
    case kTime:
    case kNullableTime:
      return "time";
    case kJSON:
    case kNullableJSON:
      return "other";
    case kEnum:
    case kNullableEnum:
      return "enum";
    default:
      return "";
  }
}

std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s) {
  // Starting at 1 keeps the text of entry 0 from matching, so an invalid type can be written but
  // not read back.
  for (int i = 1; i <= 30; ++i) {
    if (kItemTypeStrings[i] == s) return {FieldType(i), true};
  }
  // Aliases work for reading only: double is read as kFloat64 and written again as float64.
  if (s == "int") return {FieldType::kInt64, true};
  if (s == "float" || s == "double") return {FieldType::kFloat64, true};
  if (s == "boolean") return {FieldType::kBool, true};
  // A failed lookup still carries a valid type, so callers must check the flag, as
  // UnmarshalFieldTypeJSON does.
  return {FieldType::kNullableString, false};
}

void WriteFieldTypeJSON(base::JsonWriter& w, FieldType t) {
  // Item type strings hold nothing that needs escaping.
  std::string quoted;
  quoted.reserve(t.ItemTypeString().size() + 2);
  quoted += '"';
  quoted += t.ItemTypeString();
  quoted += '"';
  w.Raw(quoted);
}

base::Result<std::string> MarshalFieldTypeJSON(FieldType t) {
  base::JsonWriter w;
  WriteFieldTypeJSON(w, t);
  return w.Take();
}

base::Result<FieldType> UnmarshalFieldTypeJSON(std::string_view json) {
  auto v = base::json::Parse(json);
  if (!v.ok()) return v.error();
  if (!v->is_string()) {
    return base::NewError("json: cannot unmarshal " + std::string(base::json::TypeName(*v)) +
                          " into a field type");
  }
  auto [type, ok] = FieldTypeFromItemTypeString(v->as_string());
  if (!ok) return base::NewError("unknown field type: " + v->as_string());
  return type;
}

}  // namespace data
