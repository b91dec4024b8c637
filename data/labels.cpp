/*
 * Compares, prints, hashes and converts label sets. The text, the JSON and the fingerprint all
 * walk the map in ascending key order, so they do not depend on the order in which labels were
 * added. Reading goes through JsonReader's member loop.
 */
#include "data/labels.h"

#include <cstdio>

#include "data/json_reader.h"
#include "data/json_records.h"

namespace data {

namespace {

constexpr uint64_t kOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kPrime = 1099511628211ull;

// Multiplies before the XOR, as FNV-1 does; the opposite order would be FNV-1a and give different
// fingerprints.
void Feed(uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h *= kPrime;
    h ^= c;
  }
}

}  // namespace

std::string Fingerprint::String() const {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v_));
  return buf;
}

bool Labels::Equals(const Labels& other) const {
  if (size() != other.size()) return false;
  // With equal sizes and unique keys, one pass is enough: no entry of other can be left unmatched.
  for (const auto& [k, v] : *this) {
    auto it = other.find(k);
    if (it == other.end() || it->second != v) return false;
  }
  return true;
}

bool Labels::Contains(const Labels& other) const {
  if (size() < other.size()) return false;
  for (const auto& [k, v] : other) {
    auto it = find(k);
    if (it == end() || it->second != v) return false;
  }
  return true;
}

std::string Labels::String() const {
  std::string out;
  for (const auto& [k, v] : *this) {
    // out is empty only before the first entry, since even an empty key and value add an equals
    // sign.
    if (!out.empty()) out += ", ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

data::Fingerprint Labels::Fingerprint() const {
  uint64_t h = kOffsetBasis;
  static constexpr std::string_view kSeparator("\xff", 1);
  // std::map already iterates in ascending byte order.
  for (const auto& [k, v] : *this) {
    Feed(h, k);
    Feed(h, kSeparator);
    Feed(h, v);
    Feed(h, kSeparator);
  }
  return data::Fingerprint(h);
}

void WriteJSON(base::JsonWriter& w, const Labels& labels) {
  w.BeginObject();
  for (const auto& [k, v] : labels) w.Key(k).String(v);
  w.EndObject();
}

base::Error ReadJSON(JsonReader& r, od::value v, Labels& out) {
  // Clearing first means a failed read leaves just the members read before the error. A repeated
  // key keeps its last value.
  out.clear();
  return r.ForEachMember(v, "read labels", [&](std::string_view key, od::value& value) {
    std::string s;
    if (base::Error err = r.ReadString(value, "read labels", s)) return err;
    out.insert_or_assign(std::string(key), std::move(s));
    return base::Error();
  });
}

}  // namespace data
