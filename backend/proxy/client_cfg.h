// How to reach the host's secure SOCKS5 proxy: read from the host configuration of a request and
// used by the outgoing HTTP clients that must dial through it.
#pragma once

#include <string>
#include <vector>

namespace backend::proxy {

struct ClientCfg {
  std::string ClientCert;  // path of the client certificate file
  std::string ClientKey;   // path of the client key file
  std::vector<std::string> RootCAs;
  std::string ClientCertVal;  // PEM
  std::string ClientKeyVal;   // PEM
  std::vector<std::string> RootCAsVals;
  std::string ProxyAddress;  // host:port
  std::string ServerName;
  bool AllowInsecure = false;

  friend bool operator==(const ClientCfg&, const ClientCfg&) = default;
};

}  // namespace backend::proxy
