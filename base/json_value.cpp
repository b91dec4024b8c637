/*
 * Reads JSON text into generic values, looks into them, compares them and writes them back. Parse
 * lets simdjson build its document and copies that into a Value; Marshal runs the recursive Write
 * over a value and returns either the text or the writer's error. Repeated keys stay in an object
 * as read and are resolved on use: Find and SortedMembers both settle on the last one.
 */
#include "base/json_value.h"

#include <simdjson.h>

#include <algorithm>

#include "base/json_dom.h"

namespace base::json {

namespace {

// Members in ascending key order, a repeated key once with its last value.
std::vector<const std::pair<std::string, Value>*> SortedMembers(const Object& o) {
  // Pointers avoid copying whole subtrees; they hold as long as the object is not changed.
  std::vector<const std::pair<std::string, Value>*> members;
  members.reserve(o.size());
  for (const auto& m : o) members.push_back(&m);
  // The sort must be stable: equal keys then stay in reading order, and the loop below keeps the
  // last of each run. Members b=1, a=2, a=3 come out as a=3, b=1.
  std::stable_sort(members.begin(), members.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<const std::pair<std::string, Value>*> out;
  out.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    out.push_back(members[i]);
  }
  return out;
}

}  // namespace

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::kNull:
      return true;
    case Value::Type::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Type::kNumber:
      return a.as_number() == b.as_number();
    case Value::Type::kString:
      return a.as_string() == b.as_string();
    case Value::Type::kArray:
      return a.as_array() == b.as_array();
    case Value::Type::kObject:
      // Objects compare as lists, so the same members in another order, or an extra repeated key,
      // make them unequal.
      return a.as_object() == b.as_object();
  }
  return false;
}

Result<Value> Parse(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The true lets simdjson copy the text into a padded buffer when needed, as it may read past the
  // end of its input.
  auto err = parser.parse(text.data(), text.size(), true).get(root);
  if (err) return NewError(std::string("invalid JSON: ") + simdjson::error_message(err));
  // The element points into the parser's memory, so the copy has to be made before the parser goes
  // out of scope.
  return FromElement(root);
}

bool Valid(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  return !parser.parse(text.data(), text.size(), true).get(root);
}

void Write(JsonWriter& w, const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      w.Null();
      return;
    case Value::Type::kBool:
      w.Bool(v.as_bool());
      return;
    case Value::Type::kNumber:
      if (const std::string* text = v.number_text()) {
        w.Raw(*text);
      } else {
        w.Double(v.as_number());
      }
      return;
    case Value::Type::kString:
      w.String(v.as_string());
      return;
    case Value::Type::kArray:
      w.BeginArray();
      for (const Value& e : v.as_array()) Write(w, e);
      w.EndArray();
      return;
    case Value::Type::kObject:
      w.BeginObject();
      for (const auto* m : SortedMembers(v.as_object())) {
        w.Key(m->first);
        Write(w, m->second);
      }
      w.EndObject();
      return;
  }
}

Result<std::string> Marshal(const Value& v) {
  JsonWriter w;
  Write(w, v);
  // The writer puts null where a number could not be written, so the text is handed out only after
  // this check.
  if (w.error()) return w.error();
  return w.Take();
}

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return "bool";
    case Value::Type::kNumber:
      return "number";
    case Value::Type::kString:
      return "string";
    case Value::Type::kArray:
      return "array";
    case Value::Type::kObject:
      return "object";
  }
  return "value";
}

}  // namespace base::json
