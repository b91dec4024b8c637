// The outgoing-request middlewares that add what the client options ask for to every request:
// basic authentication and the custom headers of the settings.
#pragma once

#include <string_view>

#include "backend/httpclient/middleware.h"

namespace backend::httpclient {

inline constexpr std::string_view kBasicAuthMiddlewareName = "BasicAuth";
inline constexpr std::string_view kCustomHeadersMiddlewareName = "CustomHeaders";

// Sets the Authorization header from the options' basic authentication, when there is one.
MiddlewarePtr BasicAuthenticationMiddleware();
// Sets the options' headers on every request, replacing values the request already had; the
// Host header is left to the client.
MiddlewarePtr CustomHeadersMiddleware();

}  // namespace backend::httpclient
