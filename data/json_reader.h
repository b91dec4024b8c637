// Reading the frame JSON forms with simdjson's on-demand parser: members in the order they
// come, values straight into their destinations. The reader functions are public so that the
// response reader can read frames embedded in a larger document.
#pragma once

#include <simdjson.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace data {

class Frame;
class Labels;
class FieldConfig;
class FrameMeta;

namespace od = simdjson::ondemand;

// The parse of one input: the on-demand document plus the input, so that errors can tell
// where they happened.
class JsonReader {
 public:
  // input must be the buffer the document iterates (for positions); doc must outlive this.
  JsonReader(std::string_view input, od::document& doc) : input_(input), doc_(&doc) {}
  // Without a document (one that failed to start): errors tell no position.
  explicit JsonReader(std::string_view input) : input_(input), doc_(nullptr) {}

  // "label: message, error found in #N byte of ...|context|..."
  base::Error Fail(std::string_view label, std::string_view message) const;
  base::Error Fail(std::string_view label, simdjson::error_code code) const;

  // Calls f(key, value) for every member of an object, in input order. Stops at f's first
  // error.
  template <class F>
  base::Error ForEachMember(od::value v, std::string_view label, F&& f) {
    od::object obj;
    if (auto e = v.get_object().get(obj)) return Fail(label, e);
    for (auto member : obj) {
      std::string_view key;
      if (auto e = member.unescaped_key().get(key)) return Fail(label, e);
      od::value value;
      if (auto e = member.value().get(value)) return Fail(label, e);
      if (base::Error err = f(key, value)) return err;
    }
    return {};
  }

  // Calls f(value) for every element of an array, in order.
  template <class F>
  base::Error ForEachElement(od::value v, std::string_view label, F&& f) {
    od::array arr;
    if (auto e = v.get_array().get(arr)) return Fail(label, e);
    for (auto element : arr) {
      od::value value;
      if (auto e = element.get(value)) return Fail(label, e);
      if (base::Error err = f(value)) return err;
    }
    return {};
  }

  // Runs f() unless the value is null (which is consumed and leaves the destination as it is).
  template <class F>
  base::Error UnlessNull(od::value& v, std::string_view label, F&& f) {
    auto null = IsNull(v, label);
    if (!null.ok()) return null.error();
    if (*null) return {};
    return f();
  }

  // Consumes null and answers true; answers false (consuming nothing) for anything else.
  base::Result<bool> IsNull(od::value& v, std::string_view label);
  base::Error ReadString(od::value& v, std::string_view label, std::string& out);
  base::Error ReadBool(od::value& v, std::string_view label, bool& out);
  base::Error ReadDouble(od::value& v, std::string_view label, double& out);
  base::Error ReadInt64(od::value& v, std::string_view label, int64_t& out);
  base::Error ReadUint64(od::value& v, std::string_view label, uint64_t& out);
  // The value's JSON text exactly as it stands in the input (consumed and checked).
  base::Error ReadRaw(od::value& v, std::string_view label, std::string_view& out);
  // The value as a generic JSON document.
  base::Error ReadAny(od::value& v, std::string_view label, base::json::Value& out);

  std::string_view input() const { return input_; }

 private:
  std::string_view input_;
  od::document* doc_;
};

// Parses a whole input holding one JSON value and calls read(reader, value). Fails on
// trailing content after the value.
template <class F>
base::Error ReadJSONDocument(std::string_view json, F&& read) {
  // The value is read as the one element of an array around the input, so that it is never
  // the document root, which the on-demand parser handles apart.
  simdjson::padded_string padded(json.size() + 2);
  padded.data()[0] = '[';
  if (!json.empty()) std::memcpy(padded.data() + 1, json.data(), json.size());
  padded.data()[json.size() + 1] = ']';
  od::parser parser;
  od::document doc;
  const std::string_view input(padded.data() + 1, json.size());
  if (auto e = parser.iterate(padded).get(doc)) return JsonReader(input).Fail("read json", e);
  JsonReader reader(input, doc);
  od::array outer;
  if (auto e = doc.get_array().get(outer)) return reader.Fail("read json", e);
  bool seen = false;
  for (auto element : outer) {
    od::value value;
    if (auto e = element.get(value)) return reader.Fail("read json", e);
    if (seen) return reader.Fail("read json", "unexpected content after the value");
    seen = true;
    if (base::Error err = read(reader, value)) return err;
  }
  if (!seen) return reader.Fail("read json", "no value in the input");
  // At the end of the input the document has no current location.
  const char* rest = nullptr;
  if (!doc.current_location().get(rest)) {
    return reader.Fail("read json", "unexpected content after the value");
  }
  return {};
}

}  // namespace data
