#include "pkg/plugin/cube_query.h"

#include <simdjson.h>

#include <algorithm>

#include "base/format.h"
#include "base/json_dom.h"

namespace pkg::plugin {

namespace {

base::Error ReadNames(std::string_view key, simdjson::dom::element v,
                      std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  simdjson::dom::array list;
  if (v.get_array().get(list)) return base::json::WrongKind(v, "list of member names", key);
  for (simdjson::dom::element e : list) {
    std::string_view name;
    if (e.get_string().get(name)) return base::json::WrongKind(e, "member name", key);
    out.emplace_back(name);
  }
  return {};
}

base::Error ReadList(std::string_view key, simdjson::dom::element v, base::json::Array& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return base::json::WrongKind(v, "list", key);
  base::json::Value value = base::json::FromElement(v);
  out = std::move(value.as_array());
  return {};
}

}  // namespace

base::Result<CubeQuery> DecodeCubeQuery(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(json.data(), json.size(), true).get(root)) {
    return base::NewError(std::string("invalid JSON: ") + simdjson::error_message(err));
  }
  CubeQuery q;
  if (root.is_null()) return q;
  simdjson::dom::object object;
  if (root.get_object().get(object)) return base::json::WrongKind(root, "query object", "");
  for (auto [key, value] : object) {
    base::Error err;
    if (key == "refId") {
      err = base::json::ReadText(key, value, q.RefID);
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
        q.Order = base::json::FromElement(value);
      }
    } else if (key == "limit") {
      err = base::json::ReadOptionalInt(key, value, q.Limit);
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
  if (w.error()) return w.error();
  return w.Take();
}

}  // namespace pkg::plugin
