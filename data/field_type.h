// The element types a frame column can hold: 15 element kinds, each in a non-nullable (odd) and
// a nullable (even) form, with the item type strings every wire format spells them with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_writer.h"
#include "base/result.h"

namespace data {

class FieldType {
 public:
  enum Value : int {
    kUnknown = 0,
    kInt8 = 1,
    kNullableInt8,
    kInt16,
    kNullableInt16,
    kInt32,
    kNullableInt32,
    kInt64,
    kNullableInt64,
    kUint8,
    kNullableUint8,
    kUint16,
    kNullableUint16,
    kUint32,
    kNullableUint32,
    kUint64,
    kNullableUint64,
    kFloat32,
    kNullableFloat32,
    kFloat64,
    kNullableFloat64,
    kString,
    kNullableString,
    kBool,
    kNullableBool,
    kTime,
    kNullableTime,
    kJSON,
    kNullableJSON,
    kEnum,
    kNullableEnum,
  };

  constexpr FieldType() = default;
  constexpr FieldType(Value v) : v_(v) {}  // NOLINT
  // Any integer, also outside the known range; the operations treat those as unknown.
  constexpr explicit FieldType(int v) : v_(v) {}

  constexpr operator Value() const { return static_cast<Value>(v_); }  // NOLINT
  constexpr int value() const { return v_; }
  // Whether this is one of the 30 column types.
  constexpr bool Valid() const { return v_ >= 1 && v_ <= 30; }

  // "int8", "*int8", ...; "invalid/unsupported type" outside 1 to 30.
  std::string_view ItemTypeString() const;
  // "[]" followed by the item type string; "invalid/unsupported" for values <= 0.
  std::string String() const;

  // The even / odd member of the pair. Values outside 1 to 30 are a programming error.
  FieldType NullableType() const;
  FieldType NonNullableType() const;

  // Nullable is a programming error outside 1 to 30 as well.
  bool Nullable() const;
  constexpr bool Numeric() const { return v_ >= 1 && v_ <= 20; }
  constexpr bool Time() const { return v_ == kTime || v_ == kNullableTime; }
  constexpr bool JSON() const { return v_ == kJSON || v_ == kNullableJSON; }

  // "number", "string", "boolean", "time", "other" or "enum": the type class that the Arrow
  // metadata and the JSON schema carry; empty for unknown types.
  std::string_view TypeClass() const;

 private:
  int v_ = kUnknown;
};

// (type, true) for one of the 30 item type strings or the aliases "int", "float", "double" and
// "boolean"; (nullable string, false) for anything else. Exact and case-sensitive.
std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s);

// The JSON form: the item type string between double quotes.
void WriteFieldTypeJSON(base::JsonWriter& w, FieldType t);
base::Result<std::string> MarshalFieldTypeJSON(FieldType t);
// Reads a JSON string through FieldTypeFromItemTypeString.
base::Result<FieldType> UnmarshalFieldTypeJSON(std::string_view json);

}  // namespace data
