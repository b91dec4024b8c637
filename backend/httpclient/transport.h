// How a client opens and keeps its connections: the dialer that opens them (the secure proxy's)
// instead of connecting directly, the TLS settings toward the servers, how many idle ones it
// keeps, and the time limits of connecting, keep-alive probes, idle connections and, when asked
// for, the whole request.
#pragma once

#include <cstdint>
#include <optional>

#include "backend/httpclient/options.h"
#include "backend/proxy/client.h"
#include "base/time.h"

namespace backend::httpclient {

struct TransportOptions {
  // Opens every connection when set: the answer is a connected socket to the request's host
  // and port, which the client uses as it is (TLS to the server runs inside it).
  proxy::DialContextFunc DialContext;
  std::optional<TLSOptions> TLS;
  // Zero: no limit of its own (the request context still ends a request).
  base::Duration Timeout{0};
  base::Duration DialTimeout{0};
  base::Duration TLSHandshakeTimeout{0};
  base::Duration KeepAlive{0};
  // How long an idle connection is kept (the client's pool default when zero).
  base::Duration IdleConnTimeout{0};
  // How many idle connections are kept, across hosts and per host, when set (the client's pool
  // defaults otherwise). Across hosts, zero or less is no limit; per host, zero keeps the
  // customary two and less than zero none.
  std::optional<int64_t> MaxIdleConns;
  std::optional<int64_t> MaxIdleConnsPerHost;
};

// The transport of client options: their TLS settings, time limits and idle counts.
TransportOptions TransportOptionsFrom(const Options& opts);

}  // namespace backend::httpclient
