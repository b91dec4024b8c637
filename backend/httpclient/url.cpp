/*
 * Splits a URL into parts, joins the parts again, and encodes and decodes query strings. ParseURL
 * cuts off the fragment and hands the rest to ParseWithoutFragment, which peels away scheme,
 * query, authority and path in that order. Host, user information, path and fragment have their %
 * escapes checked but stay in escaped form, so String can write them back as they were; decoding
 * happens only for query keys and values. Values keeps its pairs in a plain list and sorts them
 * only when encoding.
 */
#include "backend/httpclient/url.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace backend::httpclient {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that IsHex has accepted; anything else gives a meaningless number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool OneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// The unreserved characters and sub-delimiters, which host names and user information both
// may hold unescaped.
bool UnreservedOrSubDelim(char c) { return IsAlnum(c) || OneOf(c, "-._~!$&'()*+,;="); }

// Characters a host name may hold unescaped (brackets and the port colon included, and the
// characters some resolvers accept in names).
bool HostCharAllowed(char c) { return UnreservedOrSubDelim(c) || OneOf(c, ":[]<>\""); }

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control bytes.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Checks every % escape; in a host, also checks the plain characters.
base::Error CheckEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: in "%4" the test 0 + 2 >= 2 already fails the
      // escape. The error quotes at most three characters, fewer at the end of the text.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::NewError(base::Format("invalid URL escape %q", bad));
      }
      // Skips the two digits; the loop's own step moves past the last of them.
      i += 2;
    } else if (host && static_cast<unsigned char>(s[i]) < 0x80 && !HostCharAllowed(s[i])) {
      return base::NewError(
          base::Format("invalid character %q in host name", std::string_view(&s[i], 1)));
    }
  }
  return {};
}

// Takes the port together with its leading colon. Empty text and a lone ":" both pass, and the
// number itself has no upper limit here.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::string> ParseHost(std::string_view host) {
  // A bracketed address holds colons of its own, so only what follows the last ']' is taken as the
  // port: "[::1]:8080" leaves ":8080".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::NewError("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return base::NewError(base::Format("invalid port %q after host", colon_port));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return base::NewError(base::Format("invalid port %q after host", colon_port));
    }
  }
  if (auto err = CheckEscapes(host, true)) return err;
  return std::string(host);
}

// '%' and '@' pass here, so escapes still need CheckEscapes afterwards.
bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return UnreservedOrSubDelim(c) || OneOf(c, ":%@"); });
}

base::Error ParseWithoutFragment(std::string_view raw, URL& url) {
  if (HasControlByte(raw)) return base::NewError("net/url: invalid control character in URL");
  if (raw == "*") {
    url.path = "*";
    return {};
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::NewError("missing protocol scheme");
      url.scheme = base::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // A single '?' at the very end means an empty query. The flag remembers it, since an empty
  // raw_query alone could not tell "/a?" from "/a". With more than one '?', the first splits and
  // the others belong to the query.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Text that does not start with a slash is opaque after a scheme, as in "mailto:a". Without a
  // scheme it is a relative path, whose first segment may not hold a colon because it would read
  // as a scheme: "1a:b" fails here.
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {};
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::NewError("first path segment in URL cannot contain colon");
    }
  }
  bool authority_form = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/' &&
                        (!url.scheme.empty() || rest.substr(0, 3) != "///");
  if (authority_form) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' separates user information from host, so "a@b@h" gives user "a@b" and host "h".
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host.ok()) return host.error();
    url.host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return base::NewError("net/url: invalid userinfo");
      if (auto err = CheckEscapes(userinfo, false)) return err;
      url.user = std::string(userinfo);
      url.has_user = true;
    }
  }
  if (auto err = CheckEscapes(rest, false)) return err;
  url.path = std::string(rest);
  return {};
}

}  // namespace

// Returns the first match in list order. A missing key and an empty value look the same; Has
// separates them.
std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

void Values::Add(std::string key, std::string value) {
  pairs_.emplace_back(std::move(key), std::move(value));
}

void Values::Set(std::string key, std::string value) {
  // Every earlier pair with this key goes, and the new one joins at the end rather than in the old
  // place. The erase must come before the key is moved from.
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
  pairs_.emplace_back(std::move(key), std::move(value));
}

std::string Values::Encode() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(pairs_.size());
  for (const auto& p : pairs_) sorted.push_back(&p);
  // Sorting pointers leaves the stored order alone, and the stable sort keeps repeated keys in the
  // order added: b=2, a=1, b=1 encodes as "a=1&b=2&b=1".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(p->first);
    out += '=';
    out += QueryEscape(p->second);
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    // Drops the brackets: in "[::1]:80" the ']' is at 4, so three characters from index 1 give
    // "::1".
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  size_t colon = h.rfind(':');
  // A colon is cut off only when digits or nothing follow it; otherwise it stays part of the name.
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    start = h.find(']');
    if (start == std::string_view::npos) return {};
  }
  size_t colon = h.rfind(':');
  // A colon before the closing bracket belongs to the address: "[::1]" has its last colon at 2 and
  // the bracket at 4, so there is no port.
  if (colon == std::string_view::npos || colon < start) return {};
  std::string_view port = h.substr(colon);
  if (!ValidOptionalPort(port)) return {};
  return std::string(port.substr(1));
}

// Malformed pairs are left out and their error is dropped; call ParseQuery directly to see it.
Values URL::Query() const { return ParseQuery(raw_query).first; }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += user;
        out += '@';
      }
      out += host;
    }
    // Without this slash a path lacking its own would run into the host name.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

base::Result<URL> ParseURL(std::string_view raw) {
  std::string_view without_fragment = raw;
  std::string_view fragment;
  bool has_fragment = false;
  // The first '#' ends the URL proper, so a '?' after it is fragment text and not a query.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    without_fragment = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
    has_fragment = true;
  }
  URL url;
  auto fail = [&](const base::Error& err) {
    // The message quotes the URL without its fragment, even when the fragment is what failed, and
    // wraps the original error.
    return base::WrapError(base::Format("parse %q: %s", without_fragment, err.Message()), err);
  };
  if (auto err = ParseWithoutFragment(without_fragment, url)) return fail(err);
  if (has_fragment) {
    if (auto err = CheckEscapes(fragment, false)) return fail(err);
    url.fragment = std::string(fragment);
  }
  return url;
}

std::string RedactedURL(std::string_view raw) {
  auto url = ParseURL(raw);
  if (!url.ok() || !url->has_user) return std::string(raw);
  size_t colon = url->user.find(':');
  if (colon == std::string::npos) return std::string(raw);
  url->user = url->user.substr(0, colon) + ":xxxxx";
  return url->String();
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // The byte must be unsigned, or a negative char would index outside the digit table. '&' is
      // 0x26, so its halves 2 and 6 give "%26", and "a b&c" becomes "a+b%26c".
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::NewError(base::Format("invalid URL escape %q", bad));
      }
      // The first digit fills the upper four bits: "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps going past bad pairs and reports only the first error, so a caller gets the usable pairs
// and the error together. "a=1;b&c=%zz&d" yields the single pair d with an empty value, plus the
// semicolon error.
std::pair<Values, base::Error> ParseQuery(std::string_view query) {
  Values values;
  base::Error first;
  while (!query.empty()) {
    std::string_view pair = query;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = base::NewError("invalid semicolon separator in query");
      continue;
    }
    // Empty pieces, as between the two signs in "a=1&&b=2", are skipped without an error.
    if (pair.empty()) continue;
    std::string_view key = pair;
    std::string_view value;
    // Only the first '=' splits, so "a=b=c" has key "a" and value "b=c".
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Decoding comes after the splitting, so an escaped '&' or '=' stays part of its key or value.
    auto k = QueryUnescape(key);
    if (!k.ok()) {
      if (!first) first = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v.ok()) {
      if (!first) first = v.error();
      continue;
    }
    values.Add(std::move(*k), std::move(*v));
  }
  return {std::move(values), first};
}

}  // namespace backend::httpclient
