/*
 * Reads a user agent text into version, system and architecture with one whole-text pattern, and
 * prints those parts back in the same form.
 */
#include "backend/useragent/user_agent.h"

#include <re2/re2.h>

namespace backend::useragent {

namespace {
const RE2& Pattern() {
  // Compiled once, on first use. The version may carry a suffix without spaces, such as -pre in
  // 10.4.0-pre.
  static const RE2 pattern(
      R"(^Orvane/([0-9]+\.[0-9]+\.[0-9]+(?:[^\s]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$)");
  return pattern;
}
}  // namespace

base::Result<UserAgent> UserAgent::Parse(std::string_view text) {
  std::string version, os, arch;
  if (!RE2::FullMatch(text, Pattern(), &version, &os, &arch)) {
    return base::NewError("invalid user agent format");
  }
  return UserAgent(std::move(version), std::move(os), std::move(arch));
}

std::string UserAgent::String() const {
  return "Orvane/" + orvaneVersion_ + " (" + os_ + "; " + arch_ + ")";
}

}  // namespace backend::useragent
