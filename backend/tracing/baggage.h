// Baggage: key/value members (with optional properties) that travel with a request across
// processes, kept in the request context, and the percent encoding their values use on the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace backend::tracing {

struct BaggageMember {
  std::string key;
  // Decoded.
  std::string value;
  // The member's properties as written after its value (";ttl=30;sticky"), or empty text.
  std::string properties;
  bool operator==(const BaggageMember&) const = default;
};

class Baggage {
 public:
  // The W3C "baggage" header value; nullopt when a member is malformed or the limits (180
  // members, 8192 bytes) are passed.
  static std::optional<Baggage> Parse(std::string_view header);

  // The header value, values percent-encoded, with the members in order that fit the limits a
  // receiver holds the header to (180 members, 8192 bytes); one that does not fit is left out.
  std::string String() const;
  bool empty() const { return members_.empty(); }
  // Replaces a member with the same key.
  void Set(BaggageMember member);
  const BaggageMember* Get(std::string_view key) const;
  const std::vector<BaggageMember>& members() const { return members_; }
  bool operator==(const Baggage&) const = default;

 private:
  std::vector<BaggageMember> members_;
};

// Whether key can name a member: a non-empty token of the HTTP grammar.
bool ValidKey(std::string_view key);

base::Context ContextWithBaggage(const base::Context& ctx, Baggage baggage);
// The context's baggage; empty when it has none.
const Baggage& BaggageFromContext(const base::Context& ctx);

// Letters, digits and -_.!~*'() stay; every other byte becomes % and two upper-case
// hexadecimal digits.
std::string PercentEncode(std::string_view s);
// % and two hexadecimal digits become that byte; a % without them stays as it is. Bytes that do
// not form UTF-8 become U+FFFD.
std::string PercentDecode(std::string_view s);

}  // namespace backend::tracing
