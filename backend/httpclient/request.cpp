/*
 * Builds a Request only after its method and URL have passed validation, so a malformed call fails
 * here instead of while it is being sent.
 */
#include "backend/httpclient/request.h"

#include <algorithm>

#include "backend/httpclient/url.h"
#include "base/format.h"

namespace backend::httpclient {

namespace {

// Accepts the characters HTTP allows in a token, which rules out spaces, control bytes and
// separators such as ':' or '/'.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

base::Result<Request> NewRequestWithContext(const base::Context& ctx, std::string_view method,
                                            std::string_view url, std::string body) {
  if (method.empty()) method = "GET";
  if (!std::all_of(method.begin(), method.end(), IsTokenChar)) {
    return base::NewError(base::Format("net/http: invalid method %q", method));
  }
  // The parse serves only as a check; the request keeps the URL text exactly as given.
  auto parsed = ParseURL(url);
  if (!parsed.ok()) return parsed.error();
  Request req;
  req.method = std::string(method);
  req.url = std::string(url);
  req.body = std::move(body);
  req.context = ctx;
  return req;
}

}  // namespace backend::httpclient
