// Display configuration of a field as the host reads it: names, units, ranges, value mappings,
// thresholds, links and type-specific settings, with their exact JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "base/time.h"

namespace data {

// A float whose JSON form writes NaN and infinities as null and reads null as -Infinity, so
// that open range ends survive a round trip.
class ConfFloat64 {
 public:
  constexpr ConfFloat64() = default;
  constexpr ConfFloat64(double v) : v_(v) {}        // NOLINT
  constexpr operator double() const { return v_; }  // NOLINT

 private:
  double v_ = 0;
};

struct ValueMappingResult {
  std::string Text{};
  std::string Color{};
  int Index = 0;
};

// Maps matched texts to results.
struct ValueMapper : std::map<std::string, ValueMappingResult> {
  using map::map;
};

struct RangeValueMapper {
  std::optional<ConfFloat64> From{};
  std::optional<ConfFloat64> To{};
  ValueMappingResult Result{};
};

// "null", "nan", "null+nan", "true", "false", "empty" and the like.
using SpecialValueMatch = std::string;

struct SpecialValueMapper {
  SpecialValueMatch Match{};
  ValueMappingResult Result{};
};

using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;
using ValueMappings = std::vector<ValueMapping>;

struct Threshold {
  ConfFloat64 Value{};
  std::string Color{};
  std::string State{};
};

using ThresholdsMode = std::string;
inline constexpr const char* kThresholdsModeAbsolute = "absolute";
inline constexpr const char* kThresholdsModePercentage = "percentage";

struct ThresholdsConfig {
  ThresholdsMode Mode{};
  // Absent is written as null, empty as [].
  std::optional<std::vector<Threshold>> Steps{};
};

struct LinkTransformationConfig {
  std::string Type{};
  std::string Field{};
  std::string Expression{};
  std::string MapValue{};
};

struct TimeRange {
  base::Time From{};
  base::Time To{};
};

struct InternalDataLink {
  base::json::Value Query{};  // null: absent
  std::string DatasourceUID{};
  std::string DatasourceName{};
  base::json::Value ExplorePanelsState{};  // null: absent
  std::optional<std::vector<LinkTransformationConfig>> Transformations{};
  std::optional<TimeRange> Range{};
};

struct DataLink {
  std::string Title{};
  bool TargetBlank = false;
  std::string URL{};
  std::optional<InternalDataLink> Internal{};
};

// Entry i describes enum value i of the field.
struct EnumFieldConfig {
  std::optional<std::vector<std::string>> Text{};  // absent is written as null
  std::vector<std::string> Color{};
  std::vector<std::string> Icon{};
  std::vector<std::string> Description{};
};

struct FieldTypeConfig {
  std::optional<EnumFieldConfig> Enum{};
};

class FieldConfig {
 public:
  std::string DisplayName{};
  std::string DisplayNameFromDS{};
  std::string Path{};
  std::string Description{};
  std::optional<bool> Filterable{};
  std::optional<bool> Writeable{};
  std::string Unit{};
  std::optional<uint16_t> Decimals{};
  std::optional<ConfFloat64> Min{};
  std::optional<ConfFloat64> Max{};
  double Interval = 0;  // must be finite to be written
  ValueMappings Mappings{};
  std::optional<ThresholdsConfig> Thresholds{};
  base::json::Value Color{};  // an object; null or {}: absent
  std::vector<DataLink> Links{};
  std::string NoValue{};
  std::optional<FieldTypeConfig> TypeConfig{};
  base::json::Value Custom{};  // an object; null or {}: absent

  FieldConfig& SetDecimals(uint16_t v) {
    Decimals = v;
    return *this;
  }
  FieldConfig& SetMin(double v) {
    Min = ConfFloat64(v);
    return *this;
  }
  FieldConfig& SetMax(double v) {
    Max = ConfFloat64(v);
    return *this;
  }
  FieldConfig& SetFilterable(bool v) {
    Filterable = v;
    return *this;
  }
};

// JSON writers. A plain float that is not finite makes the writer's error() fail.
void WriteJSON(base::JsonWriter& w, ConfFloat64 v);
void WriteJSON(base::JsonWriter& w, const ValueMappingResult& v);
void WriteJSON(base::JsonWriter& w, const ValueMappings& v);
void WriteJSON(base::JsonWriter& w, const Threshold& v);
void WriteJSON(base::JsonWriter& w, const ThresholdsConfig& v);
void WriteJSON(base::JsonWriter& w, const DataLink& v);
void WriteJSON(base::JsonWriter& w, const InternalDataLink& v);
void WriteJSON(base::JsonWriter& w, const TimeRange& v);
void WriteJSON(base::JsonWriter& w, const EnumFieldConfig& v);
void WriteJSON(base::JsonWriter& w, const FieldTypeConfig& v);
void WriteJSON(base::JsonWriter& w, const FieldConfig& v);
// The members of a field configuration without the surrounding braces (statistics share them).
void WriteFieldConfigMembers(base::JsonWriter& w, const FieldConfig& v);

// The ConfFloat64 forms: "null" for non-finite values, otherwise the shortest digits with
// exponent notation below 1e-4 and from 1e6 on (1e+06, 1e-05).
std::string ConfFloat64Text(ConfFloat64 v);
// null gives -Infinity; anything else is parsed as a decimal float.
base::Result<ConfFloat64> ParseConfFloat64JSON(std::string_view json);

}  // namespace data
