// A generic JSON document for the places that pass arbitrary JSON along (query filters, settings,
// configuration maps), read with simdjson and written back with the shared writer rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace base::json {

class Value;
using Array = std::vector<Value>;
// Members in the order they were read; a later duplicate key wins when looked up or written.
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}                                         // NOLINT
  Value(bool b) : v_(b) {}                                         // NOLINT
  Value(double d) : v_(d) {}                                       // NOLINT
  Value(int v) : v_(static_cast<double>(v)) {}                     // NOLINT
  Value(int64_t v) : v_(static_cast<double>(v)) {}                 // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                     // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                       // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                // NOLINT
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}    // NOLINT
  Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}  // NOLINT

  // A number that keeps the text it was written in, to be written again exactly so (a big
  // integer or 1e20 passed along must not change its form); value is the nearest double.
  static Value NumberWithText(double value, std::string text) {
    Value v;
    v.v_ = NumberText{value, std::move(text)};
    return v;
  }

  Type type() const {
    return v_.index() == kNumberTextIndex ? Type::kNumber : static_cast<Type>(v_.index());
  }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const {
    if (const auto* n = std::get_if<NumberText>(&v_)) return n->value;
    return std::get<double>(v_);
  }
  // The text a number was read from, when it keeps one; else nullptr.
  const std::string* number_text() const {
    const auto* n = std::get_if<NumberText>(&v_);
    return n != nullptr ? &n->text : nullptr;
  }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return *std::get<std::shared_ptr<Array>>(v_); }
  Array& as_array() { return Unshare<Array>(); }
  const Object& as_object() const { return *std::get<std::shared_ptr<Object>>(v_); }
  Object& as_object() { return Unshare<Object>(); }

  // The member under key (the last one when repeated), or null when absent or not an object.
  const Value* Find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberText {
    double value;
    std::string text;
  };
  static constexpr size_t kNumberTextIndex = 6;

  template <class T>
  T& Unshare() {
    auto& p = std::get<std::shared_ptr<T>>(v_);
    if (p.use_count() > 1) p = std::make_shared<T>(*p);
    return *p;
  }
  std::variant<std::monostate, bool, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>, NumberText>
      v_;
};

// Parses one JSON document (surrounding white space allowed, nothing after it).
Result<Value> Parse(std::string_view text);

// Writes v. Object members are written with their keys in ascending byte order (a repeated key
// once, with its last value), at every level.
void Write(JsonWriter& w, const Value& v);
// The compact text of v with sorted keys; the error of a number that JSON cannot hold.
Result<std::string> Marshal(const Value& v);

// Whether text is one valid JSON document.
bool Valid(std::string_view text);

// The kind name of a value, as decoding messages print it ("string", "number", "object", ...).
std::string_view TypeName(const Value& v);

}  // namespace base::json
