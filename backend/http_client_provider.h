// The outgoing HTTP client of a data source or app, made from its client options: the
// outgoing-request metrics, basic authentication, the custom headers and the middlewares of
// the request context around the libcurl client, whose connections follow the options' TLS
// settings and time limits and go through the secure SOCKS proxy when it is enabled.
#pragma once

#include <vector>

#include "backend/httpclient/middleware.h"
#include "backend/httpclient/options.h"
#include "backend/httpclient/transport.h"
#include "base/result.h"

namespace backend {

// The middlewares a client gets when its options name none, outermost first.
std::vector<httpclient::MiddlewarePtr> DefaultHTTPClientMiddlewares();

// The transport of the options, with the proxy's dialer when the proxy is enabled; fails
// when that dialer cannot be made.
base::Result<httpclient::TransportOptions> HTTPTransportOptions(const httpclient::Options& opts);

// The client: the options' middlewares (the defaults when it names none) around the transport.
base::Result<httpclient::RoundTripperPtr> NewHTTPClient(const httpclient::Options& opts);

}  // namespace backend
