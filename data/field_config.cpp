/*
 * Writes a field's display configuration as JSON and reads it back. Writers send members to the
 * JsonWriter in a fixed order and leave out many that hold their empty value, which the matching
 * reader restores by resetting its output before it looks at the input. Readers go through
 * ForEachMember, pick a member by key and pass nested records to their own ReadJSON; a failed read
 * may leave the output partly filled. Non-finite floats travel as null and come back as -Infinity.
 * Value mappings are parsed twice, because the options can be decoded only once the type is known.
 */
#include "data/field_config.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "data/json_records.h"

namespace data {

namespace {

constexpr std::string_view kConfigLabel = "read field config";

// Null and {} both count as empty, so the color and custom members are left out for either. A
// value of another kind counts as filled and is written.
bool IsEmptyMap(const base::json::Value& v) {
  return v.is_null() || (v.is_object() && v.as_object().empty());
}

void WriteStrings(base::JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// Keeps an absent list (null) apart from an empty one ([]); ReadOptionalStrings restores the same
// difference.
void WriteOptionalStrings(base::JsonWriter& w, const std::optional<std::vector<std::string>>& l) {
  if (!l) {
    w.Null();
    return;
  }
  WriteStrings(w, *l);
}

void WriteResultMember(base::JsonWriter& w, const ValueMappingResult& r) {
  w.Key("result");
  WriteJSON(w, r);
}

void WriteOptions(base::JsonWriter& w, const ValueMapper& m) {
  w.BeginObject();
  for (const auto& [match, result] : m) {
    w.Key(match);
    WriteJSON(w, result);
  }
  w.EndObject();
}

// An open end is left out rather than written as null, since null reads back as a present bound of
// -Infinity. The result is written even when it has no members, as {}.
void WriteOptions(base::JsonWriter& w, const RangeValueMapper& m) {
  w.BeginObject();
  if (m.From) {
    w.Key("from");
    WriteJSON(w, *m.From);
  }
  if (m.To) {
    w.Key("to");
    WriteJSON(w, *m.To);
  }
  WriteResultMember(w, m.Result);
  w.EndObject();
}

void WriteOptions(base::JsonWriter& w, const SpecialValueMapper& m) {
  w.BeginObject();
  w.Key("match").String(m.Match);
  WriteResultMember(w, m.Result);
  w.EndObject();
}

// Relies on the order of the alternatives in ValueMapping: ValueMapper at index 0,
// RangeValueMapper at 1 and SpecialValueMapper last. The names must stay those ReadMapping
// compares against, or written mappings could not be read back.
std::string_view KindName(const ValueMapping& m) {
  switch (m.index()) {
    case 0:
      return "value";
    case 1:
      return "range";
    default:
      return "special";
  }
}

// Reads null as -Infinity; anything else must parse as a float.
base::Error ReadConfFloat(JsonReader& r, od::value& v, std::string_view label, ConfFloat64& out) {
  std::string_view raw;
  // The raw text is taken rather than a double because null is a legal input here, and
  // ParseConfFloat64JSON gives it a value.
  if (base::Error err = r.ReadRaw(v, label, raw)) return err;
  auto parsed = ParseConfFloat64JSON(raw);
  if (!parsed.ok()) return parsed.error();
  out = *parsed;
  return {};
}

// A null member yields a present -Infinity, not an unset bound; a missing key is what leaves the
// bound unset. On failure out keeps its former value, as f is assigned only after a good parse.
base::Error ReadOptionalConfFloat(JsonReader& r, od::value& v, std::string_view label,
                                  std::optional<ConfFloat64>& out) {
  ConfFloat64 f;
  if (base::Error err = ReadConfFloat(r, v, label, f)) return err;
  out = f;
  return {};
}

// A null leaves out as it was, which is the empty string when the caller has just reset or created
// it. A later null does not erase a value read earlier.
base::Error ReadStringMember(JsonReader& r, od::value& v, std::string_view label,
                             std::string& out) {
  return r.UnlessNull(v, label, [&] { return r.ReadString(v, label, out); });
}

// Null gives an empty list. A null inside the list becomes an empty string rather than being
// dropped, so the positions of later entries hold: ["a", null, "b"] gives three entries.
base::Error ReadStrings(JsonReader& r, od::value& v, std::string_view label,
                        std::vector<std::string>& out) {
  out.clear();
  return r.UnlessNull(v, label, [&] {
    return r.ForEachElement(v, label, [&](od::value& e) {
      std::string s;
      if (base::Error err = ReadStringMember(r, e, label, s)) return err;
      out.push_back(std::move(s));
      return base::Error();
    });
  });
}

base::Error ReadOptionalStrings(JsonReader& r, od::value& v, std::string_view label,
                                std::optional<std::vector<std::string>>& out) {
  // Reset first and filled in only for non-null input: null ends as no list, [] as an empty list.
  out.reset();
  return r.UnlessNull(v, label, [&] {
    out.emplace();
    return ReadStrings(r, v, label, *out);
  });
}

base::Error ReadOptionalBool(JsonReader& r, od::value& v, std::string_view label,
                             std::optional<bool>& out) {
  return r.UnlessNull(v, label, [&] {
    bool b = false;
    if (base::Error err = r.ReadBool(v, label, b)) return err;
    out = b;
    return base::Error();
  });
}

// T needs a ReadJSON overload. Null gives an empty optional, while {} gives a record with its
// defaults. The record is decoded in place, so after an error out holds a partly read one.
template <class T>
base::Error ReadOptionalRecord(JsonReader& r, od::value& v, std::optional<T>& out) {
  out.reset();
  return r.UnlessNull(v, kConfigLabel, [&] {
    out.emplace();
    return ReadJSON(r, v, *out);
  });
}

// Each record is appended before it is decoded, so a failure leaves the unfinished record as the
// last element; callers must look at the error before the list.
template <class T>
base::Error ReadRecords(JsonReader& r, od::value& v, std::vector<T>& out) {
  out.clear();
  return r.UnlessNull(v, kConfigLabel, [&] {
    return r.ForEachElement(v, kConfigLabel, [&](od::value& e) {
      out.emplace_back();
      return ReadJSON(r, e, out.back());
    });
  });
}

// No null check here, unlike for the optional members: null goes to ReadString as it is. A string
// that is not RFC 3339 fails with the text quoted in the message.
base::Error ReadTime(JsonReader& r, od::value& v, base::Time& out) {
  std::string s;
  if (base::Error err = r.ReadString(v, kConfigLabel, s)) return err;
  auto t = base::ParseRFC3339(s);
  if (!t) return r.Fail(kConfigLabel, "parsing time " + base::Quote(s) + ": not RFC 3339");
  out = *t;
  return {};
}

// One mapping: its kind and its options text, in whatever order they come.
base::Error ReadMapping(JsonReader& r, od::value& v, ValueMappings& out) {
  constexpr std::string_view kLabel = "read value mappings";
  std::string kind;
  // Kept as text because the type that decides how to decode the options may come after them.
  std::string options;
  bool has_options = false;
  base::Error err = r.ForEachMember(v, kLabel, [&](std::string_view key, od::value& member) {
    std::string_view raw;
    // The quotes are stripped from the raw text and escapes are not decoded, so the type must be
    // spelled plainly. A null type stays the word null and ends as an unknown mapping type.
    if (key == "type") {
      if (base::Error e = r.ReadRaw(member, kLabel, raw)) return e;
      while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
      while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
      kind.assign(raw);
    } else if (key == "options") {
      if (base::Error e = r.ReadRaw(member, kLabel, raw)) return e;
      options.assign(raw);
      has_options = true;
    }
    return base::Error();
  });
  if (err) return err;
  // Takes an empty mapper of the right alternative, fills it from the saved text with a second
  // JSON reader, and adds it to out only when that succeeds. Mappings added earlier stay in out if
  // this one fails.
  auto decode = [&](auto mapping) -> base::Error {
    if (!has_options) return base::NewError("unexpected end of JSON input");
    base::Error e = ReadJSONDocument(
        options, [&](JsonReader& inner, od::value root) { return ReadJSON(inner, root, mapping); });
    if (e) return e;
    out.emplace_back(std::move(mapping));
    return {};
  };
  if (kind == "value") return decode(ValueMapper{});
  if (kind == "range") return decode(RangeValueMapper{});
  if (kind == "special") return decode(SpecialValueMapper{});
  // A missing type also ends here, with kind empty. One unknown mapping makes the read of the
  // enclosing configuration fail, unlike an unknown key, which is ignored.
  return base::NewError("unknown mapping type: " + kind);
}

}  // namespace

// JSON has no spelling for infinities or NaN, so they become null. That round trip is exact only
// for -Infinity: +Infinity and NaN come back as -Infinity too.
std::string ConfFloat64Text(ConfFloat64 v) {
  if (!std::isfinite(static_cast<double>(v))) return "null";
  return base::FormatFloat(v, 'g', -1);
}

base::Result<ConfFloat64> ParseConfFloat64JSON(std::string_view json) {
  // Surrounding white space is dropped first, as it would keep null from matching.
  json = base::TrimSpace(json);
  if (json == "null") return ConfFloat64(-std::numeric_limits<double>::infinity());
  auto f = base::ParseFloat(json);
  if (!f.ok()) return f.error();
  return ConfFloat64(*f);
}

void WriteJSON(base::JsonWriter& w, ConfFloat64 v) { w.Raw(ConfFloat64Text(v)); }

// A result with all members at their defaults is written as {}. Index 0 is left out as well, and
// the reader's reset restores it.
void WriteJSON(base::JsonWriter& w, const ValueMappingResult& v) {
  w.BeginObject();
  if (!v.Text.empty()) w.Key("text").String(v.Text);
  if (!v.Color.empty()) w.Key("color").String(v.Color);
  if (v.Index != 0) w.Key("index").Int(v.Index);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ValueMappings& v) {
  w.BeginArray();
  for (const ValueMapping& m : v) {
    // Each entry is a map: its keys go in ascending order.
    w.BeginObject();
    w.Key("options");
    std::visit([&](const auto& mapper) { WriteOptions(w, mapper); }, m);
    w.Key("type").String(KindName(m));
    w.EndObject();
  }
  w.EndArray();
}

// The value is written even when it is -Infinity, as null. The color and state are left out when
// empty.
void WriteJSON(base::JsonWriter& w, const Threshold& v) {
  w.BeginObject();
  w.Key("value");
  WriteJSON(w, v.Value);
  if (!v.Color.empty()) w.Key("color").String(v.Color);
  if (!v.State.empty()) w.Key("state").String(v.State);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ThresholdsConfig& v) {
  w.BeginObject();
  w.Key("mode").String(v.Mode);
  w.Key("steps");
  // No steps and an empty list of steps are different values: null for the first, [] for the
  // second.
  if (!v.Steps) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Threshold& t : *v.Steps) WriteJSON(w, t);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const TimeRange& v) {
  w.BeginObject();
  w.Key("from").String(base::FormatRFC3339Nano(v.From));
  w.Key("to").String(base::FormatRFC3339Nano(v.To));
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const InternalDataLink& v) {
  w.BeginObject();
  // Tested for null alone, unlike the color and custom members of FieldConfig: an empty query
  // object is written as {}.
  if (!v.Query.is_null()) {
    w.Key("query");
    base::json::Write(w, v.Query);
  }
  if (!v.DatasourceUID.empty()) w.Key("datasourceUid").String(v.DatasourceUID);
  if (!v.DatasourceName.empty()) w.Key("datasourceName").String(v.DatasourceName);
  if (!v.ExplorePanelsState.is_null()) {
    w.Key("panelsState");
    base::json::Write(w, v.ExplorePanelsState);
  }
  if (v.Transformations) {
    w.Key("transformations").BeginArray();
    for (const LinkTransformationConfig& t : *v.Transformations) {
      w.BeginObject();
      if (!t.Type.empty()) w.Key("type").String(t.Type);
      if (!t.Field.empty()) w.Key("field").String(t.Field);
      if (!t.Expression.empty()) w.Key("expression").String(t.Expression);
      if (!t.MapValue.empty()) w.Key("mapValue").String(t.MapValue);
      w.EndObject();
    }
    w.EndArray();
  }
  if (v.Range) {
    w.Key("timeRange");
    WriteJSON(w, *v.Range);
  }
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const DataLink& v) {
  w.BeginObject();
  if (!v.Title.empty()) w.Key("title").String(v.Title);
  if (v.TargetBlank) w.Key("targetBlank").Bool(true);
  if (!v.URL.empty()) w.Key("url").String(v.URL);
  if (v.Internal) {
    w.Key("internal");
    WriteJSON(w, *v.Internal);
  }
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const EnumFieldConfig& v) {
  w.BeginObject();
  w.Key("text");
  // Text is written even when absent, as null; the other lists are left out when empty and so
  // cannot tell absent from empty.
  WriteOptionalStrings(w, v.Text);
  if (!v.Color.empty()) WriteStrings(w.Key("color"), v.Color);
  if (!v.Icon.empty()) WriteStrings(w.Key("icon"), v.Icon);
  if (!v.Description.empty()) WriteStrings(w.Key("description"), v.Description);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const FieldTypeConfig& v) {
  w.BeginObject();
  if (v.Enum) {
    w.Key("enum");
    WriteJSON(w, *v.Enum);
  }
  w.EndObject();
}

// Writes the members without the braces, so a caller can put further members into the same object;
// it must have opened an object and close it afterwards.
void WriteFieldConfigMembers(base::JsonWriter& w, const FieldConfig& v) {
  if (!v.DisplayName.empty()) w.Key("displayName").String(v.DisplayName);
  if (!v.DisplayNameFromDS.empty()) w.Key("displayNameFromDS").String(v.DisplayNameFromDS);
  if (!v.Path.empty()) w.Key("path").String(v.Path);
  if (!v.Description.empty()) w.Key("description").String(v.Description);
  if (v.Filterable) w.Key("filterable").Bool(*v.Filterable);
  if (v.Writeable) w.Key("writeable").Bool(*v.Writeable);
  if (!v.Unit.empty()) w.Key("unit").String(v.Unit);
  // Presence is tested, not the value, so 0 decimals is written while an unset count is not.
  if (v.Decimals) w.Key("decimals").Uint(*v.Decimals);
  if (v.Min) {
    w.Key("min");
    WriteJSON(w, *v.Min);
  }
  if (v.Max) {
    w.Key("max");
    WriteJSON(w, *v.Max);
  }
  if (v.Interval != 0) w.Key("interval").Double(v.Interval);
  if (!v.Mappings.empty()) {
    w.Key("mappings");
    WriteJSON(w, v.Mappings);
  }
  if (v.Thresholds) {
    w.Key("thresholds");
    WriteJSON(w, *v.Thresholds);
  }
  if (!IsEmptyMap(v.Color)) {
    w.Key("color");
    base::json::Write(w, v.Color);
  }
  if (!v.Links.empty()) {
    w.Key("links").BeginArray();
    for (const DataLink& l : v.Links) WriteJSON(w, l);
    w.EndArray();
  }
  if (!v.NoValue.empty()) w.Key("noValue").String(v.NoValue);
  if (v.TypeConfig) {
    w.Key("type");
    WriteJSON(w, *v.TypeConfig);
  }
  if (!IsEmptyMap(v.Custom)) {
    w.Key("custom");
    base::json::Write(w, v.Custom);
  }
}

void WriteJSON(base::JsonWriter& w, const FieldConfig& v) {
  w.BeginObject();
  WriteFieldConfigMembers(w, v);
  w.EndObject();
}

// Readers. Unknown keys are ignored, as a tolerant reader of a growing format should; only the
// threshold reader is strict.

base::Error ReadJSON(JsonReader& r, od::value v, ValueMappingResult& out) {
  out = {};
  return r.ForEachMember(v, kConfigLabel, [&](std::string_view key, od::value& m) {
    if (key == "text") return ReadStringMember(r, m, kConfigLabel, out.Text);
    if (key == "color") return ReadStringMember(r, m, kConfigLabel, out.Color);
    if (key == "index") {
      return r.UnlessNull(m, kConfigLabel, [&] {
        // Read as 64 bits and checked before narrowing: with a 32-bit int, 2147483648 fails here
        // instead of wrapping to a negative index.
        int64_t i = 0;
        if (base::Error err = r.ReadInt64(m, kConfigLabel, i)) return err;
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
          return r.Fail(kConfigLabel, "index out of range");
        }
        out.Index = static_cast<int>(i);
        return base::Error();
      });
    }
    return base::Error();
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, ValueMapper& out) {
  out.clear();
  return r.ForEachMember(v, kConfigLabel, [&](std::string_view key, od::value& m) {
    ValueMappingResult result;
    if (base::Error err = ReadJSON(r, m, result)) return err;
    // A repeated key replaces the earlier result instead of being ignored.
    out.insert_or_assign(std::string(key), std::move(result));
    return base::Error();
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, RangeValueMapper& out) {
  out = {};
  return r.ForEachMember(v, kConfigLabel, [&](std::string_view key, od::value& m) {
    if (key == "from") return ReadOptionalConfFloat(r, m, kConfigLabel, out.From);
    if (key == "to") return ReadOptionalConfFloat(r, m, kConfigLabel, out.To);
    if (key == "result") return ReadJSON(r, m, out.Result);
    return base::Error();
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, SpecialValueMapper& out) {
  out = {};
  return r.ForEachMember(v, kConfigLabel, [&](std::string_view key, od::value& m) {
    if (key == "match") return ReadStringMember(r, m, kConfigLabel, out.Match);
    if (key == "result") return ReadJSON(r, m, out.Result);
    return base::Error();
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, ValueMappings& out) {
  out.clear();
  return r.UnlessNull(v, kConfigLabel, [&] {
    return r.ForEachElement(v, "read value mappings",
                            [&](od::value& e) { return ReadMapping(r, e, out); });
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, Threshold& out) {
  out = {};
  // The value of a threshold without a usable number: a missing key, a null or a string such as
  // "80" all leave it here.
  out.Value = -std::numeric_limits<double>::infinity();
  return r.ForEachMember(v, "bind l1", [&](std::string_view key, od::value& m) {
    if (key == "color") return ReadStringMember(r, m, kConfigLabel, out.Color);
    if (key == "state") return ReadStringMember(r, m, kConfigLabel, out.State);
    if (key == "value") {
      od::json_type type;
      if (auto e = m.type().get(type)) return r.Fail(kConfigLabel, e);
      if (type != od::json_type::number) {
        std::string_view skipped;
        return r.ReadRaw(m, kConfigLabel, skipped);
      }
      double d = 0;
      if (base::Error err = r.ReadDouble(m, kConfigLabel, d)) return err;
      out.Value = d;
      return base::Error();
    }
    return r.Fail("bind l1", "unexpected field: " + std::string(key));
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, ThresholdsConfig& out) {
  out = {};
  return r.ForEachMember(v, kConfigLabel, [&](std::string_view key, od::value& m) {
    if (key == "mode") return ReadStringMember(r, m, kConfigLabel, out.Mode);
    if (key == "steps") {
      // Reset here as well as above, so a null that follows an earlier steps list removes it.
      out.Steps.reset();
      return r.UnlessNull(m, kConfigLabel, [&] {
        out.Steps.emplace();
        return ReadRecords(r, m, *out.Steps);
      });
    }
    return base::Error();
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, TimeRange& out) {
  out = {};
  return r.ForEachMember(v, kConfigLabel, [&](std::string_view key, od::value& m) {
    if (key == "from") return ReadTime(r, m, out.From);
    if (key == "to") return ReadTime(r, m, out.To);
    return base::Error();
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, LinkTransformationConfig& out) {
  out = {};
  return r.ForEachMember(v, kConfigLabel, [&](std::string_view key, od::value& m) {
    if (key == "type") return ReadStringMember(r, m, kConfigLabel, out.Type);
    if (key == "field") return ReadStringMember(r, m, kConfigLabel, out.Field);
    if (key == "expression") return ReadStringMember(r, m, kConfigLabel, out.Expression);
    if (key == "mapValue") return ReadStringMember(r, m, kConfigLabel, out.MapValue);
    return base::Error();
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, InternalDataLink& out) {
  out = {};
  return r.ForEachMember(v, kConfigLabel, [&](std::string_view key, od::value& m) {
    if (key == "query") return r.ReadAny(m, kConfigLabel, out.Query);
    if (key == "datasourceUid") return ReadStringMember(r, m, kConfigLabel, out.DatasourceUID);
    if (key == "datasourceName") return ReadStringMember(r, m, kConfigLabel, out.DatasourceName);
    if (key == "panelsState") return r.ReadAny(m, kConfigLabel, out.ExplorePanelsState);
    if (key == "transformations") {
      out.Transformations.reset();
      return r.UnlessNull(m, kConfigLabel, [&] {
        out.Transformations.emplace();
        return ReadRecords(r, m, *out.Transformations);
      });
    }
    if (key == "timeRange") return ReadOptionalRecord(r, m, out.Range);
    return base::Error();
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, DataLink& out) {
  out = {};
  return r.ForEachMember(v, kConfigLabel, [&](std::string_view key, od::value& m) {
    if (key == "title") return ReadStringMember(r, m, kConfigLabel, out.Title);
    if (key == "targetBlank") {
      return r.UnlessNull(m, kConfigLabel,
                          [&] { return r.ReadBool(m, kConfigLabel, out.TargetBlank); });
    }
    if (key == "url") return ReadStringMember(r, m, kConfigLabel, out.URL);
    if (key == "internal") return ReadOptionalRecord(r, m, out.Internal);
    return base::Error();
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, EnumFieldConfig& out) {
  out = {};
  return r.ForEachMember(v, kConfigLabel, [&](std::string_view key, od::value& m) {
    // Text alone keeps null apart from an empty list; for the other lists null reads as empty.
    if (key == "text") return ReadOptionalStrings(r, m, kConfigLabel, out.Text);
    if (key == "color") return ReadStrings(r, m, kConfigLabel, out.Color);
    if (key == "icon") return ReadStrings(r, m, kConfigLabel, out.Icon);
    if (key == "description") return ReadStrings(r, m, kConfigLabel, out.Description);
    return base::Error();
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, FieldTypeConfig& out) {
  out = {};
  return r.ForEachMember(v, kConfigLabel, [&](std::string_view key, od::value& m) {
    if (key == "enum") return ReadOptionalRecord(r, m, out.Enum);
    return base::Error();
  });
}

namespace detail {

// Handles one member of a field configuration for a caller that runs its own loop over the object.
// known stays true when a recognized key fails, so false means that the key matched nothing and m
// was not read. out is not reset here; that is left to the caller.
base::Error ReadFieldConfigMember(JsonReader& r, std::string_view key, od::value& m,
                                  FieldConfig& out, bool* known) {
  *known = true;
  if (key == "displayName") return ReadStringMember(r, m, kConfigLabel, out.DisplayName);
  if (key == "displayNameFromDS") {
    return ReadStringMember(r, m, kConfigLabel, out.DisplayNameFromDS);
  }
  if (key == "path") return ReadStringMember(r, m, kConfigLabel, out.Path);
  if (key == "description") return ReadStringMember(r, m, kConfigLabel, out.Description);
  if (key == "filterable") return ReadOptionalBool(r, m, kConfigLabel, out.Filterable);
  if (key == "writeable") return ReadOptionalBool(r, m, kConfigLabel, out.Writeable);
  if (key == "unit") return ReadStringMember(r, m, kConfigLabel, out.Unit);
  if (key == "decimals") {
    // Cleared before the null check, so null means unset; 65535 is the highest count taken, and
    // 65536 fails rather than wrapping to 0.
    out.Decimals.reset();
    return r.UnlessNull(m, kConfigLabel, [&] {
      uint64_t d = 0;
      if (base::Error err = r.ReadUint64(m, kConfigLabel, d)) return err;
      if (d > std::numeric_limits<uint16_t>::max()) {
        return r.Fail(kConfigLabel, "decimals out of range");
      }
      out.Decimals = static_cast<uint16_t>(d);
      return base::Error();
    });
  }
  if (key == "min") return ReadOptionalConfFloat(r, m, kConfigLabel, out.Min);
  if (key == "max") return ReadOptionalConfFloat(r, m, kConfigLabel, out.Max);
  if (key == "interval") {
    return r.UnlessNull(m, kConfigLabel,
                        [&] { return r.ReadDouble(m, kConfigLabel, out.Interval); });
  }
  if (key == "mappings") return ReadJSON(r, m, out.Mappings);
  if (key == "thresholds") return ReadOptionalRecord(r, m, out.Thresholds);
  // The color and custom members are kept as generic JSON, whatever their kind, so null goes to
  // ReadAny unchecked.
  if (key == "color") return r.ReadAny(m, kConfigLabel, out.Color);
  if (key == "links") return ReadRecords(r, m, out.Links);
  if (key == "noValue") return ReadStringMember(r, m, kConfigLabel, out.NoValue);
  if (key == "type") return ReadOptionalRecord(r, m, out.TypeConfig);
  if (key == "custom") return r.ReadAny(m, kConfigLabel, out.Custom);
  *known = false;
  return {};
}

}  // namespace detail

base::Error ReadJSON(JsonReader& r, od::value v, FieldConfig& out) {
  out = {};
  return r.ForEachMember(v, kConfigLabel, [&](std::string_view key, od::value& m) {
    // Set by the callee and not looked at: an unknown key returns no error and is passed over.
    bool known = false;
    return detail::ReadFieldConfigMember(r, key, m, out, &known);
  });
}

}  // namespace data
