// The TLS client settings of the hop to the secure proxy: the proxy's root certificates and the
// client certificate it requires, from PEM values or from files, with TLS 1.3 at least.
#pragma once

#include "backend/proxy/client_cfg.h"
#include "backend/proxy/stream.h"
#include "base/result.h"

namespace backend::proxy {

// Roots come from RootCAsVals when it is non-empty (with the client pair from ClientCertVal and
// ClientKeyVal), else from the files of RootCAs (with the pair from the files ClientCert and
// ClientKey); neither is "one or more root ca are required".
base::Result<SSLCtxPtr> NewTLSConfig(const ClientCfg& cfg);

// The whole content of a file, or "open <path>: <reason>".
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace backend::proxy
