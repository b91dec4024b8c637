// Dimension labels of a field: a map from text to text, with the comparisons, the text form
// and the fingerprint that identify a series. A field's labels are optional; absent and empty
// are different states.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json_writer.h"

namespace data {

// A 64-bit FNV-1 hash of a label set.
class Fingerprint {
 public:
  constexpr Fingerprint() = default;
  constexpr explicit Fingerprint(uint64_t v) : v_(v) {}
  constexpr uint64_t value() const { return v_; }
  // 16 lowercase hexadecimal digits.
  std::string String() const;
  friend bool operator==(Fingerprint, Fingerprint) = default;

 private:
  uint64_t v_ = 0;
};

class Labels : public std::map<std::string, std::string> {
 public:
  using map::map;

  // Same entries; an absent set (default-constructed) equals an empty one.
  bool Equals(const Labels& other) const;
  // Every entry of other is here with the same value.
  bool Contains(const Labels& other) const;
  Labels Copy() const { return *this; }
  // "a=1, b=2": keys ascending, no quoting.
  std::string String() const;
  data::Fingerprint Fingerprint() const;
};

// Writes the labels as a JSON object of strings, keys ascending.
void WriteJSON(base::JsonWriter& w, const Labels& labels);

}  // namespace data
