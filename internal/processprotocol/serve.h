// The start-up of a plugin process under its host: the magic cookie, version negotiation, the
// Unix socket, automatic mutual TLS, the gRPC server with the process protocol's services and the
// plugin set's, the handshake line, and serving until the host says stop.
#pragma once

#include <map>
#include <optional>

#include "backend/log/logger.h"
#include "internal/processprotocol/handshake.h"
#include "internal/processprotocol/plugin.h"
#include "internal/processprotocol/server_options.h"

namespace internal::processprotocol {

struct ServeConfig {
  HandshakeConfig handshake;
  // Served under handshake.protocol_version when not empty.
  PluginSet plugins;
  // The plugin sets by application protocol version.
  std::map<int, PluginSet> versioned_plugins;
  // Required for serving over gRPC, the only transport served here.
  GRPCServerFactory grpc_server;
  // Null selects a JSON logger on standard error at level trace.
  std::optional<backend::log::Logger> logger;
};

// Serves until the server stops (with multiplexing, also once the host's session has ended),
// then closes the socket and returns. A missing magic cookie or pipes that cannot be made end
// the process with status 1, a certificate that cannot be made with status 2; socket and
// registration failures are logged and make it return at once.
void Serve(ServeConfig config);

}  // namespace internal::processprotocol
