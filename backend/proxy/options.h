// How a data source reaches the host's secure SOCKS5 proxy: whether it must, the credentials it
// presents, the time limits of the dial and the proxy client configuration of the host.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "backend/proxy/client_cfg.h"
#include "base/time.h"

namespace backend::proxy {

struct AuthOptions {
  std::string Username;
  std::string Password;
};

struct TimeoutOptions {
  base::Duration Timeout = std::chrono::seconds(30);
  base::Duration KeepAlive = std::chrono::seconds(30);
};

struct Options {
  bool Enabled = false;
  std::string DatasourceName;
  std::string DatasourceType;
  std::optional<AuthOptions> Auth;
  std::optional<TimeoutOptions> Timeouts;
  std::optional<proxy::ClientCfg> ClientCfg;
};

}  // namespace backend::proxy
