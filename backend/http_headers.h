// The HTTP headers of the user's request, as the host forwards them inside requests: in the
// string maps as "http_" + name (plus a few well-known entries without the prefix), and in
// resource calls as a map of value lists.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/httpclient/header.h"

namespace backend {

using StringMapHeaders = std::map<std::string, std::string>;
using ListMapHeaders = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kHTTPHeaderPrefix = "http_";

httpclient::Header GetHTTPHeaders(const StringMapHeaders& headers);
std::string GetHTTPHeader(const StringMapHeaders& headers, std::string_view name);
// Stores the value under "http_" + name, the name's case unchanged.
void SetHTTPHeader(StringMapHeaders& headers, std::string_view name, std::string_view value);
// Removes one entry: the first whose key, canonically, is the name or "http_" + name.
void DeleteHTTPHeader(StringMapHeaders& headers, std::string_view name);

httpclient::Header GetHTTPHeaders(const ListMapHeaders& headers);
std::string GetHTTPHeader(const ListMapHeaders& headers, std::string_view name);
void SetHTTPHeader(ListMapHeaders& headers, std::string_view name, std::string_view value);
void DeleteHTTPHeader(ListMapHeaders& headers, std::string_view name);

// The header operations as members of a request type that has a Headers map.
template <class Derived>
class HTTPHeaderOps {
 public:
  httpclient::Header GetHTTPHeaders() const { return backend::GetHTTPHeaders(self().Headers); }
  std::string GetHTTPHeader(std::string_view name) const {
    return backend::GetHTTPHeader(self().Headers, name);
  }
  void SetHTTPHeader(std::string_view name, std::string_view value) {
    backend::SetHTTPHeader(self().Headers, name, value);
  }
  void DeleteHTTPHeader(std::string_view name) { backend::DeleteHTTPHeader(self().Headers, name); }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace backend
