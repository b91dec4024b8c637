/*
 * Turns a meta answer into plain structs. DecodeCubeMetaResponse walks down from the root to the
 * cubes, then to their dimensions and measures, with ForEachMember handling the objects and
 * ReadListOf the lists. An error at a lower level stops the walk and comes back up as the result.
 * Unknown keys are ignored.
 */
#include "pkg/plugin/cube_meta.h"

#include <simdjson.h>

#include "base/format.h"
#include "base/json_dom.h"

namespace pkg::plugin {

namespace {

using simdjson::dom::element;

// Calls member(key, value) for each member of an object (nothing for null).
template <class F>
base::Error ForEachMember(element v, std::string_view what, F&& member) {
  if (v.is_null()) return {};
  simdjson::dom::object members;
  if (v.get_object().get(members)) return base::json::WrongKind(v, what, "");
  for (auto [key, value] : members) {
    // Returns at the first failing member, so the ones after it are not read.
    if (auto err = member(key, value)) return err;
  }
  return {};
}

// Replaces out rather than adding to it: null gives an empty list, and a repeated key keeps the
// last list. A null element still yields an item, because the readers accept null and leave the
// defaults, so [null] gives one entry.
template <class T, class F>
base::Error ReadListOf(std::string_view key, element v, std::vector<T>& out, F&& read_one) {
  out.clear();
  if (v.is_null()) return {};
  simdjson::dom::array list;
  if (v.get_array().get(list)) return base::json::WrongKind(v, "list", key);
  for (element e : list) {
    T item;
    if (auto err = read_one(e, item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}

base::Error ReadDimension(element v, CubeDimension& d) {
  // The return type is spelled out because the lambda also returns {}, from which none can be
  // deduced.
  return ForEachMember(v, "dimension", [&](std::string_view key, element value) -> base::Error {
    if (key == "name") return base::json::ReadText(key, value, d.Name);
    if (key == "title") return base::json::ReadText(key, value, d.Title);
    if (key == "type") return base::json::ReadText(key, value, d.Type);
    if (key == "shortTitle") return base::json::ReadText(key, value, d.ShortTitle);
    if (key == "description") return base::json::ReadText(key, value, d.Description);
    return {};
  });
}

base::Error ReadMeasure(element v, CubeMeasure& m) {
  return ForEachMember(v, "measure", [&](std::string_view key, element value) -> base::Error {
    if (key == "name") return base::json::ReadText(key, value, m.Name);
    if (key == "title") return base::json::ReadText(key, value, m.Title);
    if (key == "type") return base::json::ReadText(key, value, m.Type);
    if (key == "shortTitle") return base::json::ReadText(key, value, m.ShortTitle);
    if (key == "description") return base::json::ReadText(key, value, m.Description);
    if (key == "currency") return base::json::ReadText(key, value, m.Currency);
    if (key == "format") {
      // A format that cannot be decoded fails the whole answer instead of leaving the measure
      // without one.
      auto format = CubeFormat::Decode(value);
      if (!format.ok()) return format.error();
      m.Format = std::move(format).value();
    }
    return {};
  });
}

base::Error ReadCube(element v, CubeMeta& c) {
  return ForEachMember(v, "cube", [&](std::string_view key, element value) -> base::Error {
    if (key == "name") return base::json::ReadText(key, value, c.Name);
    if (key == "title") return base::json::ReadText(key, value, c.Title);
    if (key == "type") return base::json::ReadText(key, value, c.Type);
    if (key == "dimensions") return ReadListOf(key, value, c.Dimensions, ReadDimension);
    if (key == "measures") return ReadListOf(key, value, c.Measures, ReadMeasure);
    return {};
  });
}

}  // namespace

base::Result<CubeMetaResponse> DecodeCubeMetaResponse(std::string_view body) {
  // The parser can end with this call because the result holds its text in std::string members,
  // not as views into the document.
  simdjson::dom::parser parser;
  element root;
  // The true lets simdjson copy the text into a padded buffer, as a string_view promises no room
  // after its end.
  if (auto err = parser.parse(body.data(), body.size(), true).get(root)) {
    return base::NewError(std::string("invalid JSON: ") + simdjson::error_message(err));
  }
  CubeMetaResponse out;
  auto err = ForEachMember(root, "meta answer", [&](std::string_view key, element value) {
    if (key == "cubes") return ReadListOf(key, value, out.Cubes, ReadCube);
    return base::Error();
  });
  if (err) return err;
  return out;
}

}  // namespace pkg::plugin
