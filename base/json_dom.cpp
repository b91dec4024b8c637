#include "base/json_dom.h"

#include <cmath>

#include "base/format.h"
#include "base/strings.h"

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

namespace {

namespace od = simdjson::ondemand;

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

simdjson::error_code NumberOf(std::string_view token, Value& out) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  if (!IsJSONNumber(token)) return simdjson::NUMBER_ERROR;
  // Beyond a double's range the value is infinite; the text still goes along as written.
  auto d = ParseFloat(token);
  out = Value::NumberWithText(d.ok() ? *d : (token[0] == '-' ? -HUGE_VAL : HUGE_VAL),
                              std::string(token));
  return simdjson::SUCCESS;
}

simdjson::error_code TokenOf(od::value& v, std::string_view& out) {
  out = v.raw_json_token();
  return simdjson::SUCCESS;
}
simdjson::error_code TokenOf(od::document& d, std::string_view& out) {
  return d.raw_json_token().get(out);
}

// As deep as the whole-document reader goes. The on-demand reader descends as far as the text
// opens arrays and objects, and each level is a call here: without a limit, a text of brackets
// alone ends the process with a stack overflow.
constexpr int kMaxDepth = 1024;

template <class V>
simdjson::error_code Convert(V& v, Value& out, int depth);

template <class V>
simdjson::error_code ConvertContainer(V& v, od::json_type t, Value& out, int depth) {
  if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
  if (t == od::json_type::array) {
    od::array list;
    if (auto e = v.get_array().get(list)) return e;
    Array items;
    for (auto item : list) {
      od::value element;
      if (auto e = item.get(element)) return e;
      Value x;
      if (auto e = Convert(element, x, depth + 1)) return e;
      items.push_back(std::move(x));
    }
    out = std::move(items);
    return simdjson::SUCCESS;
  }
  od::object object;
  if (auto e = v.get_object().get(object)) return e;
  Object members;
  for (auto field : object) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    std::string name(key);
    od::value member;
    if (auto e = field.value().get(member)) return e;
    Value x;
    if (auto e = Convert(member, x, depth + 1)) return e;
    members.emplace_back(std::move(name), std::move(x));
  }
  out = std::move(members);
  return simdjson::SUCCESS;
}

template <class V>
simdjson::error_code Convert(V& v, Value& out, int depth) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::array:
    case od::json_type::object:
      return ConvertContainer(v, t, out, depth);
    case od::json_type::number: {
      std::string_view token;
      if (auto e = TokenOf(v, token)) return e;
      return NumberOf(token, out);
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      out = std::string(s);
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return e;
      out = b;
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool null = false;
      if (auto e = v.is_null().get(null)) return e;
      if (!null) return simdjson::N_ATOM_ERROR;
      out = nullptr;
      return simdjson::SUCCESS;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

}  // namespace

Result<Value> ParseKeepingNumbers(std::string_view text) {
  od::parser parser;
  simdjson::padded_string padded(text);
  od::document doc;
  Value out;
  auto err = parser.iterate(padded).get(doc);
  od::json_type t = od::json_type::null;
  if (!err) err = doc.type().get(t);
  const bool container = t == od::json_type::array || t == od::json_type::object;
  if (!err && !container && t != od::json_type::number) {
    // The on-demand reader leaves the end of a scalar document to its caller, and misreads some
    // ends: it takes "a" x, refuses "null " and refuses a boolean with four or more white space
    // characters after it. A string, boolean or null document is read by the whole-document
    // reader, as the grammar says (a number's token is checked below, since that reader refuses
    // numbers beyond a double); a scalar costs nothing to read twice.
    simdjson::dom::parser whole;
    simdjson::dom::element root;
    err = whole.parse(text.data(), text.size(), true).get(root);
    if (!err) return FromElement(root);
  }
  if (!err) err = Convert(doc, out, 0);
  // A number as the whole document: its token must be all there is.
  if (!err && t == od::json_type::number &&
      TrimSpace(*out.number_text()).size() != TrimSpace(text).size()) {
    err = simdjson::TRAILING_CONTENT;
  }
  // Past an array or object at the end there is no location; anything else is content after it.
  if (!err && container && doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    err = simdjson::TRAILING_CONTENT;
  }
  if (err) return NewError(std::string("invalid JSON: ") + simdjson::error_message(err));
  return out;
}

}  // namespace base::json
