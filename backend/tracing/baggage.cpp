/*
 * Turns baggage header text into members and back, and carries them in a request context. Parse
 * splits, checks and percent-decodes, then stores through Set, which keeps keys unique; String
 * encodes the values again. Properties are checked on the way in but kept as written both ways.
 */
#include "backend/tracing/baggage.h"

#include <algorithm>

#include "backend/tracing/span_context.h"
#include "base/utf8.h"

namespace backend::tracing {

namespace {

const base::ContextKey<Baggage> kBaggageKey;

constexpr size_t kMaxMembers = 180;
constexpr size_t kMaxBytes = 8192;

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Leaves out space, control and non-ASCII bytes, and also the quote, comma, semicolon and
// backslash. The percent sign passes, so encoded values are accepted.
bool IsBaggageOctet(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x2b) || (u >= 0x2d && u <= 0x3a) ||
         (u >= 0x3c && u <= 0x5b) || (u >= 0x5d && u <= 0x7e);
}

bool ValidValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), IsBaggageOctet);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each property is key, or key=value with a valid value.
bool ValidProperties(std::string_view props) {
  while (!props.empty()) {
    size_t semi = props.find(';');
    // An empty property between two semicolons fails the key check, but a single trailing
    // semicolon is accepted because the loop ends on empty text.
    std::string_view prop = TrimOWS(props.substr(0, semi));
    size_t eq = prop.find('=');
    if (!ValidKey(TrimOWS(prop.substr(0, eq)))) return false;
    if (eq != std::string_view::npos && !ValidValue(TrimOWS(prop.substr(eq + 1)))) return false;
    if (semi == std::string_view::npos) break;
    props.remove_prefix(semi + 1);
  }
  return true;
}

}  // namespace

bool ValidKey(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), IsTokenChar);
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // Without the cast a byte above 0x7f could be negative and index outside kHex. The byte 0xC3
      // becomes %C3.
      unsigned char u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while "%4" at the end stays as it
    // is.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  // The check waits until all escapes are decoded, since one character may span several: %C3%A9 is
  // valid only as a pair.
  if (base::ValidUTF8(bytes)) return bytes;
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    int n = base::DecodeRune(bytes, i, &cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte gives each bad byte its own replacement and keeps the loop
      // advancing.
      ++i;
    } else {
      out.append(bytes, i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

std::optional<Baggage> Baggage::Parse(std::string_view header) {
  Baggage b;
  if (header.size() > kMaxBytes) return std::nullopt;
  while (true) {
    size_t comma = header.find(',');
    std::string_view member = TrimOWS(header.substr(0, comma));
    // Empty members are skipped, so "a=1,,b=2" gives two members and an empty header gives empty
    // baggage, not nullopt.
    if (!member.empty()) {
      size_t semi = member.find(';');
      std::string_view pair = member.substr(0, semi);
      std::string_view props =
          semi == std::string_view::npos ? std::string_view() : member.substr(semi);
      // The first equals sign splits the pair, so "a=b=c" has the value "b=c".
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view key = TrimOWS(pair.substr(0, eq)), value = TrimOWS(pair.substr(eq + 1));
      if (!ValidKey(key) || !ValidValue(value)) return std::nullopt;
      if (!props.empty() && !ValidProperties(props.substr(1))) return std::nullopt;
      // Tested before Set, so once 180 members are held even a repeated key is refused.
      if (b.members_.size() == kMaxMembers) return std::nullopt;
      b.Set({std::string(key), PercentDecode(value), std::string(props)});
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return b;
}

std::string Baggage::String() const {
  std::string out;
  size_t written = 0;
  for (const auto& m : members_) {
    if (written == kMaxMembers) break;
    std::string member = m.key + "=" + PercentEncode(m.value) + m.properties;
    // Encoding can lengthen a value read within the limits (a raw "#" becomes %23), and Jaeger
    // headers add members; a receiver refuses a header beyond the limits whole, so a member
    // that does not fit stays out.
    if (out.size() + (out.empty() ? 0 : 1) + member.size() > kMaxBytes) continue;
    if (!out.empty()) out.push_back(',');
    out += member;
    ++written;
  }
  return out;
}

// A replaced member keeps its place, so for "a=1,b=2,a=3" the order is a=3, b=2.
void Baggage::Set(BaggageMember member) {
  for (auto& m : members_) {
    if (m.key == member.key) {
      m = std::move(member);
      return;
    }
  }
  members_.push_back(std::move(member));
}

// The pointer leads into the member list and may dangle after a later Set, which can reallocate
// it.
const BaggageMember* Baggage::Get(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

base::Context ContextWithBaggage(const base::Context& ctx, Baggage baggage) {
  return ctx.WithValue(kBaggageKey, std::move(baggage));
}

const Baggage& BaggageFromContext(const base::Context& ctx) {
  static const Baggage kEmpty;
  const Baggage* b = ctx.Value(kBaggageKey);
  return b != nullptr ? *b : kEmpty;
}

}  // namespace backend::tracing
