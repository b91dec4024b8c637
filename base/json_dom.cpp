/*
 * Turns elements of a parsed simdjson document into program values, either one typed member at a
 * time or as a whole Value tree. The readers take the member's key only to name it in errors, and
 * report success with an empty Error. WrongKind words the kind errors for both readers, using
 * KindName.
 */
#include "base/json_dom.h"

#include "base/format.h"

namespace base::json {

std::string_view KindName(simdjson::dom::element_type t) {
  switch (t) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

// An empty key selects the message without a member name, for values that are not members.
Error WrongKind(simdjson::dom::element v, std::string_view what, std::string_view key) {
  if (key.empty()) return NewError(Format("cannot decode %s into a %s", KindName(v.type()), what));
  return NewError(Format("cannot decode %s into %s %q", KindName(v.type()), what, key));
}

Error ReadText(std::string_view key, simdjson::dom::element v, std::string& out) {
  // Null has no effect on a text member, as a repeated key then keeps its earlier value.
  if (v.is_null()) return {};
  std::string_view s;
  // A non-zero code means that v is no string; out is then left unchanged.
  if (v.get_string().get(s)) return WrongKind(v, "text", key);
  out = std::string(s);
  return {};
}

Error ReadOptionalInt(std::string_view key, simdjson::dom::element v, std::optional<int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // An integer above the int64_t range fails this test, as does 1.5. Both reach the next branch,
  // whose message quotes the number itself.
  if (v.is_int64()) {
    out = v.get_int64().value_unsafe();
    return {};
  }
  if (v.is_number()) {
    return NewError(Format("cannot decode number %s into integer %q", simdjson::minify(v), key));
  }
  return WrongKind(v, "integer", key);
}

// Copies the tree recursively, so the result does not depend on the parser's memory. The type
// switch is what makes the value_unsafe calls valid. All numbers become double, so an integer
// beyond 2^53 may be rounded.
Value FromElement(simdjson::dom::element v) {
  switch (v.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return nullptr;
    case simdjson::dom::element_type::BOOL:
      return v.get_bool().value_unsafe();
    case simdjson::dom::element_type::INT64:
      return static_cast<double>(v.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return static_cast<double>(v.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return v.get_double().value_unsafe();
    case simdjson::dom::element_type::STRING:
      return std::string(v.get_string().value_unsafe());
    case simdjson::dom::element_type::ARRAY: {
      Array out;
      simdjson::dom::array list = v.get_array().value_unsafe();
      out.reserve(list.size());
      for (simdjson::dom::element e : list) out.push_back(FromElement(e));
      return out;
    }
    case simdjson::dom::element_type::OBJECT: {
      Object out;
      simdjson::dom::object members = v.get_object().value_unsafe();
      out.reserve(members.size());
      // Members keep document order and repeated keys are all stored; Value::Find and Write settle
      // on the last one.
      for (auto [key, value] : members) out.emplace_back(std::string(key), FromElement(value));
      return out;
    }
  }
  return nullptr;
}

}  // namespace base::json
