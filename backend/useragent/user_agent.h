// The host's user agent ("Orvane/<version> (<os>; <arch>)"), parsed from the text that comes
// with every request.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace backend::useragent {

class UserAgent {
 public:
  UserAgent() = default;
  UserAgent(std::string orvane_version, std::string os, std::string arch)
      : orvaneVersion_(std::move(orvane_version)), arch_(std::move(arch)), os_(std::move(os)) {}

  // The whole text must have the form above; otherwise "invalid user agent format".
  static base::Result<UserAgent> Parse(std::string_view text);

  std::string String() const;
  const std::string& OrvaneVersion() const { return orvaneVersion_; }
  const std::string& OS() const { return os_; }
  const std::string& Arch() const { return arch_; }
  bool IsUnknown() const { return unknown_; }

  friend bool operator==(const UserAgent&, const UserAgent&) = default;

 private:
  std::string orvaneVersion_;
  std::string arch_;
  std::string os_;
  bool unknown_ = false;
};

}  // namespace backend::useragent
