/*
 * Reads, sets and deletes HTTP headers in two shapes of request map: one string per key, where
 * headers sit under kHTTPHeaderPrefix, and a list of values per key. Lookups first convert the map
 * to an httpclient::Header. Changes are made in the map itself, whose keys keep their own
 * spelling, so deletion compares canonical forms.
 */
#include "backend/http_headers.h"

#include "base/strings.h"

namespace backend {

namespace {
bool IsWellKnownUnprefixed(const std::string& canonical) {
  return canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie";
}
}  // namespace

httpclient::Header GetHTTPHeaders(const StringMapHeaders& headers) {
  httpclient::Header out;
  for (const auto& [key, value] : headers) {
    std::string canonical = base::CanonicalHeaderKey(key);
    // Accepts these three in whatever case the key is spelled: "cookie" is stored as "Cookie".
    // Other keys count only with the prefix, which is matched exactly and cut off.
    if (IsWellKnownUnprefixed(canonical)) out.Set(canonical, value);
    if (key.starts_with(kHTTPHeaderPrefix)) {
      out.Set(std::string_view(key).substr(kHTTPHeaderPrefix.size()), value);
    }
  }
  return out;
}

std::string GetHTTPHeader(const StringMapHeaders& headers, std::string_view name) {
  return GetHTTPHeaders(headers).Get(name);
}

void SetHTTPHeader(StringMapHeaders& headers, std::string_view name, std::string_view value) {
  headers[std::string(kHTTPHeaderPrefix) + std::string(name)] = std::string(value);
}

void DeleteHTTPHeader(StringMapHeaders& headers, std::string_view name) {
  std::string plain = base::CanonicalHeaderKey(name);
  // The header may be stored under its plain or its prefixed name, so both forms are compared.
  std::string prefixed =
      base::CanonicalHeaderKey(std::string(kHTTPHeaderPrefix) + std::string(name));
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    std::string canonical = base::CanonicalHeaderKey(it->first);
    if (canonical == plain || canonical == prefixed) {
      // Erasing invalidates the iterator, so the loop must not advance it afterwards.
      headers.erase(it);
      return;
    }
  }
}

httpclient::Header GetHTTPHeaders(const ListMapHeaders& headers) {
  httpclient::Header out;
  for (const auto& [key, values] : headers) {
    // Add keeps each value of a list, where Set would leave only the last. An empty list yields no
    // header.
    for (const auto& v : values) out.Add(key, v);
  }
  return out;
}

std::string GetHTTPHeader(const ListMapHeaders& headers, std::string_view name) {
  return GetHTTPHeaders(headers).Get(name);
}

void SetHTTPHeader(ListMapHeaders& headers, std::string_view name, std::string_view value) {
  // Replaces the whole list under this exact spelling with a single value.
  headers[std::string(name)] = {std::string(value)};
}

void DeleteHTTPHeader(ListMapHeaders& headers, std::string_view name) {
  std::string canonical = base::CanonicalHeaderKey(name);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (base::CanonicalHeaderKey(it->first) == canonical) {
      headers.erase(it);
      return;
    }
  }
}

}  // namespace backend
