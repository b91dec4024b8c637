// A streaming JSON writer with the wire rules every peer of ours reads: compact output, <, > and
// & escaped as \u003c, \u003e and \u0026, and numbers in the shortest form that reads back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Appends s as a JSON string (with quotes). Bytes that are not UTF-8 become \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // A non-finite value cannot be written: the writer records an error and writes null.
  JsonWriter& Double(double v);
  JsonWriter& Float(float v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Text that is already JSON, inserted as it is.
  JsonWriter& Raw(std::string_view json);

  // The first error met (a value that JSON cannot represent), or none.
  const Error& error() const { return error_; }
  void SetError(Error err);

  const std::string& str() const { return out_; }
  std::string& buffer() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (first_.back()) {
        first_.back() = false;
      } else {
        out_ += ',';
      }
    }
  }

  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
  Error error_;
};

}  // namespace base
