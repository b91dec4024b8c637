// Serving the plugin protocol: what the serving layer serves (ServeOpts), the gRPC server's
// options, the panic recovery at the gRPC boundary, and the serving entry of the process.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "backend/admission.h"
#include "backend/chunked_data.h"
#include "backend/conversion.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/grpcplugin/serve.h"
#include "backend/handler_middleware.h"
#include "backend/resource.h"
#include "backend/stream.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/processprotocol/server_options.h"

namespace backend {

// What the host may send in one request; larger ones are refused by the gRPC layer.
inline constexpr int kDefaultMaxReceiveMsgSize = 16 * 1024 * 1024;

struct GRPCSettings {
  // 0 or less selects kDefaultMaxReceiveMsgSize.
  int64_t MaxReceiveMsgSize = 0;
  // 0 or less sets no send limit.
  int64_t MaxSendMsgSize = 0;
};

struct ServeOpts {
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
  std::shared_ptr<backend::QueryConversionHandler> QueryConversionHandler;
  backend::GRPCSettings GRPCSettings;
  // Inside the default ones, which Manage puts in front.
  backend::HandlerMiddlewares HandlerMiddlewares;

  // The chain of HandlerMiddlewares over a Handlers value of the handlers above (all but the
  // query-conversion handler): the entry handler that the service adapters hold.
  base::Result<std::shared_ptr<MiddlewareHandler>> HandlerWithMiddlewares() const;
};

// The service objects of the plugin set for these options: diagnostics always, the others when
// their handler is given. The server factory is left empty.
base::Result<grpcplugin::ServeOpts> GRPCServeOpts(const ServeOpts& opts);

// The server options in their order: the send limit (only when set), the receive limit, the
// server metrics interceptor (which sees the status the panic recovery gives a call), and the
// call gate with the recovery and the request context of every call.
std::vector<internal::processprotocol::ServerOption> defaultGRPCMiddlewares(const ServeOpts& opts);

// The error a call fails with when its handler panicked: UNKNOWN with "panic triggered: " and
// the panic's text. Logs "panic triggered" with "error" and "stack".
base::Error handlePanic(std::exception_ptr panic);

// Serves the plugin set through the process protocol until the server stops.
base::Error Serve(const ServeOpts& opts);

// The serving entry: puts the default middlewares first, then chooses how to serve: the
// standalone debug server (-standalone in a plugin tree), the dummy plugin locator (a standalone
// server's address next to the executable or in the address variable), or normal serving under
// the host.
base::Error Manage(const std::string& pluginID, ServeOpts opts);

}  // namespace backend
