/*
 * Turns the JSON of a dashboard query into a CubeQuery and turns that back into the JSON sent to
 * Cube. Decoding checks the kind of the member lists, the other lists and the limit, while the
 * entries of filters and time dimensions and the whole order value are carried along as parsed
 * JSON. GranularTimeFields works on the decoded time dimensions to derive result field names.
 * RefID is decoded but left out of the marshalled query.
 */
#include "pkg/plugin/cube_query.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/json_dom.h"

namespace pkg::plugin {

namespace {

using base::json::Value;

base::Error WrongKind(const Value& v, std::string_view what, std::string_view key) {
  return base::NewError(
      base::Format("cannot decode %s into %s %q", base::json::TypeName(v), what, key));
}

// Null counts as an empty list. A bad element stops the reading with the names before it already
// in out, which does no harm because DecodeCubeQuery returns the error and drops the whole query.
base::Error ReadNames(std::string_view key, const Value& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return WrongKind(v, "list of member names", key);
  for (const Value& e : v.as_array()) {
    if (!e.is_string()) return WrongKind(e, "member name", key);
    out.push_back(e.as_string());
  }
  return {};
}

base::Error ReadList(std::string_view key, const Value& v, base::json::Array& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return WrongKind(v, "list", key);
  out = v.as_array();
  return {};
}

base::Error ReadLimit(std::string_view key, const Value& v, std::optional<int64_t>& out) {
  out.reset();
  if (v.is_null()) return {};
  if (!v.is_number()) return WrongKind(v, "integer", key);
  const std::string& text = *v.number_text();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text has to be consumed: "10.5" and "1e3" stop at the point and at the "e" and fail,
  // even though 1e3 is a whole number. A value beyond int64_t sets ec and fails too.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::NewError(base::Format("cannot decode number %s into integer %q", text, key));
  }
  out = n;
  return {};
}

}  // namespace

base::Result<CubeQuery> DecodeCubeQuery(std::string_view json) {
  // Numbers keep their text: filter values, order and time dimensions reach Cube as written.
  auto root = base::json::ParseKeepingNumbers(json);
  if (!root.ok()) return root.error();
  CubeQuery q;
  // A JSON null is accepted as a query with nothing set, whereas an array, text or number is an
  // error.
  if (root->is_null()) return q;
  if (!root->is_object()) {
    return base::NewError(
        base::Format("cannot decode %s into a query object", base::json::TypeName(*root)));
  }
  for (const auto& [key, value] : root->as_object()) {
    base::Error err;
    if (key == "refId") {
      if (value.is_string()) {
        q.RefID = value.as_string();
      } else if (!value.is_null()) {
        err = WrongKind(value, "text", key);
      }
    } else if (key == "measures") {
      err = ReadNames(key, value, q.Measures);
    } else if (key == "dimensions") {
      err = ReadNames(key, value, q.Dimensions);
    } else if (key == "timeDimensions") {
      err = ReadList(key, value, q.TimeDimensions);
    } else if (key == "filters") {
      err = ReadList(key, value, q.Filters);
    } else if (key == "order") {
      if (value.is_null()) {
        q.Order.reset();
      } else {
        // Stored without a check of its kind, so an object and an array form of the order are both
        // passed on.
        q.Order = value;
      }
    } else if (key == "limit") {
      err = ReadLimit(key, value, q.Limit);
    }
    if (err) return err;
  }
  return q;
}

std::vector<std::string> GranularTimeFields(const CubeQuery& q) {
  std::vector<std::string> names;
  for (const base::json::Value& entry : q.TimeDimensions) {
    const base::json::Value* dimension = entry.Find("dimension");
    const base::json::Value* granularity = entry.Find("granularity");
    if (dimension == nullptr || !dimension->is_string() || granularity == nullptr ||
        !granularity->is_string()) {
      continue;
    }
    // For example, dimension "orders.created_at" with granularity "day" gives
    // "orders.created_at.day".
    std::string name = dimension->as_string() + "." + granularity->as_string();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

base::Result<std::string> MarshalCubeQuery(const CubeQuery& q) {
  base::JsonWriter w;
  // Keys in ascending order: dimensions, filters, limit, measures, order, timeDimensions.
  w.BeginObject();
  if (!q.Dimensions.empty()) {
    w.Key("dimensions").BeginArray();
    for (const auto& d : q.Dimensions) w.String(d);
    w.EndArray();
  }
  if (!q.Filters.empty()) {
    w.Key("filters");
    base::json::Write(w, base::json::Value(q.Filters));
  }
  // Presence decides here, not the value, so a limit of 0 is still written, unlike the empty
  // lists, which are left out.
  if (q.Limit) w.Key("limit").Int(*q.Limit);
  if (!q.Measures.empty()) {
    w.Key("measures").BeginArray();
    for (const auto& m : q.Measures) w.String(m);
    w.EndArray();
  }
  if (q.Order) {
    w.Key("order");
    base::json::Write(w, *q.Order);
  }
  if (!q.TimeDimensions.empty()) {
    w.Key("timeDimensions");
    base::json::Write(w, base::json::Value(q.TimeDimensions));
  }
  w.EndObject();
  // The writer is asked for its error once, after the last key, so a failure in an earlier write
  // surfaces here instead of yielding partial JSON.
  if (w.error()) return w.error();
  return w.Take();
}

}  // namespace pkg::plugin
