// The secure SOCKS proxy client of a data source: whether its connections must go through the
// host's proxy, and the dialer that opens them there (TLS to the proxy unless it allows plain
// TCP, then SOCKS5 with the data source's credentials), counting every dial by its outcome.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/proxy/options.h"
#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace backend::proxy {

// Opens a connection to addr ("host:port") for the request context; the result is a connected
// socket carrying the plain byte stream to addr.
using DialContextFunc = std::function<base::Result<base::UniqueFd>(
    const base::Context& ctx, std::string_view network, std::string_view addr)>;

// What a client hands its connections to; a configured proxy sets its dialer here.
struct Transport {
  DialContextFunc DialContext;
};

class Client {
 public:
  // Missing time limits become 30 s; a missing proxy client configuration is read from the
  // process environment (the OV_SECURE_SOCKS_DATASOURCE_PROXY_* variables).
  explicit Client(std::optional<Options> opts);

  bool SecureSocksProxyEnabled() const;
  // Makes the transport open all its connections through the proxy; nothing when not enabled.
  base::Error ConfigureSecureSocksHTTPProxy(Transport& transport) const;
  // "proxy not enabled" when not enabled.
  base::Result<DialContextFunc> NewSecureSocksProxyContextDialer() const;

  const std::optional<Options>& options() const { return opts_; }

 private:
  std::optional<Options> opts_;
};

// The proxy client configuration of the process environment; none when it is disabled, or a
// variable is missing, or a file cannot be read.
std::optional<ClientCfg> ClientCfgFromEnvironment();

}  // namespace backend::proxy
