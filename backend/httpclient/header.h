// A multi-valued HTTP header set keyed by canonical header names, the shape outgoing requests
// and their answers carry between the client, its middlewares and the callers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace backend::httpclient {

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Replaces every value of the header with this one.
  void Set(std::string_view name, std::string_view value);
  // Appends a value to the header.
  void Add(std::string_view name, std::string_view value);
  // The first value, or empty text.
  std::string Get(std::string_view name) const;
  // Every value, in the order added; empty when the header is absent.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const Map& entries() const { return entries_; }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }

  friend bool operator==(const Header& a, const Header& b) { return a.entries_ == b.entries_; }

 private:
  Map entries_;
};

}  // namespace backend::httpclient
