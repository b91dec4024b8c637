// URLs as the outgoing calls and resource requests use them: parsing with the classic rules
// (lower-case scheme, opaque forms, authority with user info and port checks), query strings,
// and the form encoding of parameters.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace backend::httpclient {

// Decoded query parameters in the order they appeared; a key may repeat.
class Values {
 public:
  // The first value of key, or empty text.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  // Replaces every value of key with this one.
  void Set(std::string key, std::string value);
  // Form encoding, keys in ascending byte order, each key's values in order.
  std::string Encode() const;

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of a URL with a scheme and no slash after it (host:port)
  std::string user;    // user info before '@', as written
  bool has_user = false;
  std::string host;       // host or host:port, [v6] with brackets
  std::string path;       // escaped, as written
  std::string raw_query;  // without '?'
  bool force_query = false;
  std::string fragment;  // escaped, as written, without '#'

  // The host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The port after the host, or empty text.
  std::string Port() const;
  // The parameters of raw_query; pairs that do not decode are left out.
  Values Query() const;
  std::string String() const;
};

// Parses a URL, absolute or relative. Errors read: parse "<url>": <reason>.
base::Result<URL> ParseURL(std::string_view raw);

// The URL with the password of its user info replaced by xxxxx, for messages and logs; a text
// that does not parse is returned as it is.
std::string RedactedURL(std::string_view raw);

// The form encoding of one text: letters, digits and -_.~ stay, a space becomes +, every other
// byte becomes % and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);
// The inverse of QueryEscape; fails on a malformed % escape.
base::Result<std::string> QueryUnescape(std::string_view s);
// Parses a query string; pairs that do not decode are left out, the first error is returned
// beside the rest (a semicolon separator counts as an error, as it is ambiguous).
std::pair<Values, base::Error> ParseQuery(std::string_view query);

}  // namespace backend::httpclient
