/*
 * Reads single values of a simdjson on-demand parse into C++ destinations, with failures routed
 * through Fail so that they carry the caller's label and, where the document can give one, a byte
 * position. The typed readers consume the value they are given, so a value is read once, in
 * document order. ReadRaw chooses its check by JSON type and yields a view into the input, which
 * ReadAny parses into a generic value.
 */
#include "data/json_reader.h"

#include <algorithm>

#include "base/format.h"

namespace data {

namespace {

std::string_view TrimTrailingSpace(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// A position is reported only when the document has a current location that lies within input_,
// its end included; otherwise the error holds just the label and message.
base::Error JsonReader::Fail(std::string_view label, std::string_view message) const {
  const char* at = nullptr;
  if (doc_ == nullptr || doc_->current_location().get(at) || at < input_.data() ||
      at > input_.data() + input_.size()) {
    return base::NewError(base::Format("%s: %s", label, message));
  }
  const size_t pos = static_cast<size_t>(at - input_.data());
  // The context reaches up to 10 bytes either side of pos, clipped to the input. In a 30-byte
  // input, pos 25 gives from 15 and length min(20, 15) = 15; pos 4 gives from 0 and length 14.
  size_t from = pos > 10 ? pos - 10 : 0;
  std::string context(input_.substr(from, std::min<size_t>(pos - from + 10, input_.size() - from)));
  return base::NewError(
      base::Format("%s: %s, error found in #%d byte of ...|%s|...", label, message, pos, context));
}

base::Error JsonReader::Fail(std::string_view label, simdjson::error_code code) const {
  return Fail(label, simdjson::error_message(code));
}

base::Result<bool> JsonReader::IsNull(od::value& v, std::string_view label) {
  bool null = false;
  if (auto e = v.is_null().get(null)) return Fail(label, e);
  return null;
}

base::Error JsonReader::ReadString(od::value& v, std::string_view label, std::string& out) {
  std::string_view s;
  if (auto e = v.get_string().get(s)) return Fail(label, e);
  // The view from get_string lies in the parser's string buffer, so the text is copied to outlive
  // the parse.
  out.assign(s);
  return {};
}

base::Error JsonReader::ReadBool(od::value& v, std::string_view label, bool& out) {
  if (auto e = v.get_bool().get(out)) return Fail(label, e);
  return {};
}

base::Error JsonReader::ReadDouble(od::value& v, std::string_view label, double& out) {
  if (auto e = v.get_double().get(out)) return Fail(label, e);
  return {};
}

base::Error JsonReader::ReadInt64(od::value& v, std::string_view label, int64_t& out) {
  if (auto e = v.get_int64().get(out)) return Fail(label, e);
  return {};
}

base::Error JsonReader::ReadUint64(od::value& v, std::string_view label, uint64_t& out) {
  if (auto e = v.get_uint64().get(out)) return Fail(label, e);
  return {};
}

base::Error JsonReader::ReadRaw(od::value& v, std::string_view label, std::string_view& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return Fail(label, e);
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return Fail(label, e);
      if (auto e = obj.raw_json().get(out)) return Fail(label, e);
      break;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return Fail(label, e);
      if (auto e = arr.raw_json().get(out)) return Fail(label, e);
      break;
    }
    case od::json_type::string: {
      // The raw token can include the blanks before the next token, hence the trim. The getter's
      // result is unused: it is called to check the value and move past it, as for numbers and
      // booleans below.
      out = TrimTrailingSpace(v.raw_json_token());
      std::string_view s;
      if (auto e = v.get_string().get(s)) return Fail(label, e);
      break;
    }
    case od::json_type::number: {
      out = TrimTrailingSpace(v.raw_json_token());
      double d;
      if (auto e = v.get_double().get(d)) return Fail(label, e);
      break;
    }
    case od::json_type::boolean: {
      out = TrimTrailingSpace(v.raw_json_token());
      bool b;
      if (auto e = v.get_bool().get(b)) return Fail(label, e);
      break;
    }
    case od::json_type::null: {
      out = TrimTrailingSpace(v.raw_json_token());
      bool null = false;
      if (auto e = v.is_null().get(null)) return Fail(label, e);
      // The type is judged by the first character, so a token that merely starts with n can arrive
      // here; a plain false must fail too.
      if (!null) return Fail(label, "invalid literal");
      break;
    }
  }
  // Skipped containers are not checked member by member; a raw value must be sound JSON.
  if ((type == od::json_type::object || type == od::json_type::array) && !base::json::Valid(out)) {
    return Fail(label, "invalid JSON value");
  }
  return {};
}

// Parses the text from ReadRaw in a second pass. out is assigned only when both steps succeed, so
// a failure leaves it unchanged.
base::Error JsonReader::ReadAny(od::value& v, std::string_view label, base::json::Value& out) {
  std::string_view raw;
  if (base::Error err = ReadRaw(v, label, raw)) return err;
  auto parsed = base::json::Parse(raw);
  if (!parsed.ok()) return Fail(label, parsed.error().Message());
  out = std::move(*parsed);
  return {};
}

}  // namespace data
