#include "backend/httpclient/header_middlewares.h"

#include "base/base64.h"
#include "base/strings.h"

namespace backend::httpclient {

MiddlewarePtr BasicAuthenticationMiddleware() {
  return NamedMiddlewareFunc(
      std::string(kBasicAuthMiddlewareName),
      [](const Options& opts, RoundTripperPtr next) -> RoundTripperPtr {
        if (!opts.BasicAuth) return next;
        std::string value =
            "Basic " + base::Base64Encode(opts.BasicAuth->User + ":" + opts.BasicAuth->Password);
        return MakeRoundTripper([next, value](const Request& req) {
          Request copy = req;
          copy.header.Set("Authorization", value);
          return next->RoundTrip(copy);
        });
      });
}

MiddlewarePtr CustomHeadersMiddleware() {
  return NamedMiddlewareFunc(std::string(kCustomHeadersMiddlewareName),
                             [](const Options& opts, RoundTripperPtr next) -> RoundTripperPtr {
                               if (opts.Header.empty()) return next;
                               Header headers = opts.Header;
                               return MakeRoundTripper([next, headers](const Request& req) {
                                 Request copy = req;
                                 for (const auto& [name, values] : headers) {
                                   if (base::EqualFold(name, "Host")) continue;
                                   copy.header.Del(name);
                                   for (const std::string& v : values) copy.header.Add(name, v);
                                 }
                                 return next->RoundTrip(copy);
                               });
                             });
}

}  // namespace backend::httpclient
