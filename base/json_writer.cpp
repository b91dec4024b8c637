/*
 * Builds compact JSON in a single growing buffer. Each key, value and opening bracket first passes
 * through Separate, which either uses up the flag left by Key or writes a comma, depending on the
 * innermost entry of the first_ stack. Opening calls push an entry on that stack and closing calls
 * pop it. Nesting is not checked, so callers must pair the calls and give each key one value.
 */
#include "base/json_writer.h"

#include <cmath>

#include "base/format.h"
#include "base/utf8.h"

namespace base {

namespace {

const char kHex[] = "0123456789abcdef";

// Bytes that need no escaping: printable ASCII other than ", \, <, > and &.
struct SafeTable {
  // Indexed by the byte as unsigned. AppendJSONString consults it only for bytes below 0x80, so
  // the upper half stays false and unused.
  bool safe[256];
  constexpr SafeTable() : safe() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[static_cast<unsigned char>('"')] = false;
    safe[static_cast<unsigned char>('\\')] = false;
    safe[static_cast<unsigned char>('<')] = false;
    safe[static_cast<unsigned char>('>')] = false;
    safe[static_cast<unsigned char>('&')] = false;
    // DEL is not printable, yet it passes through as it is, since JSON demands escapes only for
    // control bytes below 0x20.
    safe[0x7F] = true;
  }
};
constexpr SafeTable kSafe;

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe.safe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
      }
      ++i;
      start = i;
      continue;
    }
    uint32_t cp = 0;
    int n = DecodeRune(s, i, &cp);
    // Only one byte is skipped after a failed decode, so reading resumes at the very next byte and
    // valid text after a bad byte is kept.
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Both are legal inside JSON strings but count as line ends in older JavaScript string
    // literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

// No comma state needs restoring: BeginObject already marked the parent as non-empty before
// pushing its own entry.
JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJSONString(out_, key);
  out_ += ':';
  // Makes the next Separate return early, so no comma lands between the colon and the value.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  Separate();
  AppendJSONString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  AppendInt(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  Separate();
  AppendUint(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    SetError(NewError("json: unsupported value: " + FormatFloat(v, 'g', -1)));
    out_ += "null";
    return *this;
  }
  AppendJSONFloat(out_, v);
  return *this;
}

// Kept apart from Double because 0.1f widened to double is 0.10000000149011612, and its shortest
// double form would show those extra digits.
JsonWriter& JsonWriter::Float(float v) {
  Separate();
  if (!std::isfinite(v)) {
    SetError(NewError("json: unsupported value: " + FormatFloat(v, 'g', -1)));
    out_ += "null";
    return *this;
  }
  AppendJSONFloat32(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

// The text is neither checked nor escaped, so it must be exactly one complete value; an empty one
// would leave a dangling comma or key.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_ += json;
  return *this;
}

void JsonWriter::SetError(Error err) {
  if (!error_) error_ = std::move(err);
}

}  // namespace base
