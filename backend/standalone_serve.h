// The standalone debug server: the plugin services on a plain TCP gRPC server that a developer
// starts by hand, announced to the host's plugin processes through the files of the plugin
// directory, until an interrupt or terminate signal stops it.
#pragma once

#include <string>

#include "backend/serve.h"
#include "base/error.h"

namespace backend {

// Listens, then writes the address and process ID files, kills the plugin's other processes,
// serves the services of opts (without the process protocol's own services) and, on SIGINT or
// SIGTERM, stops at once with running calls cancelled. Whenever it returns after the files were
// written, it deletes them and kills the other processes again. Port 0 is the port the server
// gets as it binds; the address file names that one.
base::Error GracefulStandaloneServe(const std::string& address, const std::string& dir,
                                    const ServeOpts& opts);

// The address the server listens on: an address without a host (":port") is served on the
// loopback interface only.
std::string StandaloneListenAddress(const std::string& address);
// The address with a port of 0 replaced by the port the server got.
std::string BoundAddress(const std::string& address, int port);

}  // namespace backend
