// JSON reading of the frame's records (labels, field configuration, frame metadata) and the
// byte-level MarshalJSON / UnmarshalJSON for every record that has a JSON form.
#pragma once

#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "data/field_config.h"
#include "data/frame_meta.h"
#include "data/json_reader.h"
#include "data/labels.h"

namespace data {

base::Error ReadJSON(JsonReader& r, od::value v, Labels& out);
base::Error ReadJSON(JsonReader& r, od::value v, ValueMappingResult& out);
base::Error ReadJSON(JsonReader& r, od::value v, ValueMapper& out);
base::Error ReadJSON(JsonReader& r, od::value v, RangeValueMapper& out);
base::Error ReadJSON(JsonReader& r, od::value v, SpecialValueMapper& out);
base::Error ReadJSON(JsonReader& r, od::value v, ValueMappings& out);
base::Error ReadJSON(JsonReader& r, od::value v, Threshold& out);
base::Error ReadJSON(JsonReader& r, od::value v, ThresholdsConfig& out);
base::Error ReadJSON(JsonReader& r, od::value v, DataLink& out);
base::Error ReadJSON(JsonReader& r, od::value v, InternalDataLink& out);
base::Error ReadJSON(JsonReader& r, od::value v, LinkTransformationConfig& out);
base::Error ReadJSON(JsonReader& r, od::value v, TimeRange& out);
base::Error ReadJSON(JsonReader& r, od::value v, EnumFieldConfig& out);
base::Error ReadJSON(JsonReader& r, od::value v, FieldTypeConfig& out);
base::Error ReadJSON(JsonReader& r, od::value v, FieldConfig& out);
base::Error ReadJSON(JsonReader& r, od::value v, FrameMeta& out);
base::Error ReadJSON(JsonReader& r, od::value v, QueryStat& out);
base::Error ReadJSON(JsonReader& r, od::value v, Notice& out);

namespace detail {
// One member of a field configuration; *known is false when key is none of its members.
base::Error ReadFieldConfigMember(JsonReader& r, std::string_view key, od::value& m,
                                  FieldConfig& out, bool* known);
}  // namespace detail

// The compact JSON text of a record; the writer's error (a float JSON cannot hold) instead.
template <class T>
base::Result<std::string> MarshalJSON(const T& v) {
  base::JsonWriter w;
  WriteJSON(w, v);
  if (w.error()) return w.error();
  return w.Take();
}

// Reads a record from a JSON text whose root is an object or an array.
template <class T>
base::Error UnmarshalJSON(std::string_view json, T& out) {
  return ReadJSONDocument(json,
                          [&](JsonReader& r, od::value root) { return ReadJSON(r, root, out); });
}

}  // namespace data
