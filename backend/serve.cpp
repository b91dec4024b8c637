/*
 * Builds one handler chain from the plugin's handlers, wraps it in the gRPC service adapters and
 * serves it. Manage puts the default middlewares in front and picks the mode; in normal serving,
 * Serve gets the adapters from GRPCServeOpts and the server options from defaultGRPCMiddlewares.
 * The chain is built first, so a failure there returns before a server exists. At call time
 * ServingCallGate runs the handler, and handlePanic turns an escaping exception into the error the
 * call ends with.
 */
#include "backend/serve.h"

#include <cxxabi.h>

#include <filesystem>

#include "backend/admission_adapter.h"
#include "backend/command_line.h"
#include "backend/conversion_adapter.h"
#include "backend/data_adapter.h"
#include "backend/default_middlewares.h"
#include "backend/diagnostics_adapter.h"
#include "backend/grpc_context.h"
#include "backend/grpc_status.h"
#include "backend/idle_memory_release.h"
#include "backend/log/logger.h"
#include "backend/resource_adapter.h"
#include "backend/standalone_serve.h"
#include "backend/stream_adapter.h"
#include "backend/tracing/grpc_server_tracing.h"
#include "base/format.h"
#include "internal/metrics/grpc_server_metrics.h"
#include "internal/standalone/locator.h"
#include "internal/standalone/settings.h"

namespace backend {

namespace {

using internal::processprotocol::CallGate;

// Every call's handler runs here: with the call's request context, and with panics stopped and
// turned into the call's failure so that the process keeps serving. Once the calls have been
// quiet for a while, the memory they left free goes back to the system.
class ServingCallGate : public CallGate {
 public:
  grpc::Status Run(grpc::ServerContextBase& call, const Handler& handler) const override {
    // Declared before the context and so destroyed after it: the call counts as running until its
    // context has been torn down.
    auto busy = memory_.CallStarted();
    GrpcCallContext context(call, watcher_);
    base::Error err;
    try {
      err = handler(context.ctx());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      err = handlePanic(std::current_exception());
    }
    return ToGrpcStatus(err);
  }

  // The same guard for handlers that produce a gRPC status themselves. That status is returned
  // untouched; only an exception goes through the error conversion.
  grpc::Status RunStatus(grpc::ServerContextBase& call,
                         const StatusHandler& handler) const override {
    auto busy = memory_.CallStarted();
    GrpcCallContext context(call, watcher_);
    try {
      return handler(context.ctx());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return ToGrpcStatus(handlePanic(std::current_exception()));
    }
  }

 private:
  // Mutable because the run methods are const while each call's context works with the watcher.
  // One gate serves the whole server, so both members are shared by calls that may overlap.
  mutable CallCancellationWatcher watcher_;
  IdleMemoryRelease memory_;
};

// The panic's text in its default form, and the stack of the task that raised it.
void DescribePanic(std::exception_ptr panic, std::string& text, std::string& stack) {
  // Rethrowing is how the exception's type is recovered from the pointer. A Panic brings the stack
  // recorded with it; for the other kinds the throwing frames are already unwound, so CurrentStack
  // shows only where the exception was caught.
  try {
    std::rethrow_exception(panic);
  } catch (const base::Panic& p) {
    text = p.what();
    stack = p.stack();
  } catch (const std::exception& e) {
    text = e.what();
    stack = base::CurrentStack();
  } catch (...) {
    int status = 0;
    const std::type_info* type = abi::__cxa_current_exception_type();
    // The demangled name is allocated with malloc, hence std::free as the deleter. After throw 42
    // the text is "exception of type int"; if demangling fails the raw type name is used, and
    // without type information "unknown".
    std::unique_ptr<char, void (*)(void*)> name(
        type ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr, std::free);
    text =
        std::string("exception of type ") + (name ? name.get() : (type ? type->name() : "unknown"));
    stack = base::CurrentStack();
  }
}

}  // namespace

// panic must hold an exception, since DescribePanic rethrows it. A std::runtime_error("boom")
// fails the call with "panic triggered: boom"; the stack goes to the log only and is not part of
// the error.
base::Error handlePanic(std::exception_ptr panic) {
  std::string text, stack;
  DescribePanic(panic, text, stack);
  log::Default().Error("panic triggered", "error", text, "stack", stack);
  return StatusError(grpc::StatusCode::UNKNOWN, "panic triggered: " + text);
}

base::Result<std::shared_ptr<MiddlewareHandler>> ServeOpts::HandlerWithMiddlewares() const {
  // Handlers that were not given are passed on as null. GRPCServeOpts therefore tests the options,
  // not the chain, to decide which services to offer.
  auto handlers = std::make_shared<Handlers>();
  handlers->QueryDataHandler = QueryDataHandler;
  handlers->QueryChunkedDataHandler = QueryChunkedDataHandler;
  handlers->CheckHealthHandler = CheckHealthHandler;
  handlers->CallResourceHandler = CallResourceHandler;
  handlers->StreamHandler = StreamHandler;
  handlers->AdmissionHandler = AdmissionHandler;
  handlers->ConversionHandler = ConversionHandler;
  return HandlerFromMiddlewares(std::move(handlers), HandlerMiddlewares);
}

base::Result<grpcplugin::ServeOpts> GRPCServeOpts(const ServeOpts& opts) {
  auto chain = opts.HandlerWithMiddlewares();
  if (!chain.ok()) {
    return base::Errorf("failed to create handler with middlewares: %w", chain.error());
  }
  grpcplugin::ServeOpts out;
  out.DiagnosticsServer =
      std::make_shared<DiagnosticsAdapter>(internal::metrics::DefaultRegistry(), *chain);
  if (opts.CallResourceHandler) out.ResourceServer = std::make_shared<ResourceAdapter>(*chain);
  if (opts.QueryDataHandler) out.DataServer = std::make_shared<DataAdapter>(*chain, *chain);
  if (opts.StreamHandler) out.StreamServer = std::make_shared<StreamAdapter>(*chain);
  if (opts.AdmissionHandler) out.AdmissionServer = std::make_shared<AdmissionAdapter>(*chain);
  // Either handler is enough for the service to exist. With only the query-conversion handler, the
  // adapter gets nullptr in place of the chain.
  if (opts.ConversionHandler || opts.QueryConversionHandler) {
    // The query-conversion handler is called as it is, outside the chain.
    out.ConversionServer = std::make_shared<ConversionAdapter>(
        opts.ConversionHandler ? *chain : nullptr, opts.QueryConversionHandler);
  }
  return out;
}

std::vector<internal::processprotocol::ServerOption> defaultGRPCMiddlewares(const ServeOpts& opts) {
  namespace pp = internal::processprotocol;
  std::vector<pp::ServerOption> out;
  const GRPCSettings& s = opts.GRPCSettings;
  // gRPC takes message sizes as int while the settings hold 64 bits. A setting of 3221225472 (3
  // GiB) becomes 2147483647, where a plain cast would give a negative number. Callers pass only
  // positive values, so no lower bound is needed.
  auto clamp = [](int64_t v) {
    return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max()));
  };
  if (s.MaxSendMsgSize > 0) out.push_back(pp::MaxSendMsgSize(clamp(s.MaxSendMsgSize)));
  // Added even when nothing is configured, because gRPC's own default receive limit is 4 MB, below
  // the 16 MiB used here.
  out.push_back(pp::MaxRecvMsgSize(s.MaxReceiveMsgSize > 0 ? clamp(s.MaxReceiveMsgSize)
                                                           : kDefaultMaxReceiveMsgSize));
  // The server span sits inside the metrics, which count every call whatever tracing does.
  const auto& metrics = internal::metrics::DefaultGrpcServerMetrics();
  // The first factory captures metrics by value, so it does not depend on the local reference
  // after this function returns.
  out.push_back(
      pp::ChainInterceptors({[metrics] { return metrics->NewInterceptorFactory(); },
                             [] { return tracing::NewServerTracingInterceptorFactory(); }}));
  out.push_back(pp::WithCallGate(std::make_shared<ServingCallGate>()));
  return out;
}

base::Error Serve(const ServeOpts& opts) {
  auto grpc_opts = GRPCServeOpts(opts);
  if (!grpc_opts.ok()) return grpc_opts.error();
  auto middlewares = defaultGRPCMiddlewares(opts);
  grpc_opts->GRPCServer =
      [middlewares](const std::vector<internal::processprotocol::ServerOption>& extra) {
        // Each invocation starts from a fresh copy, so options passed to one do not pile up in the
        // next. The extra options come after the plugin's own.
        auto all = middlewares;
        all.insert(all.end(), extra.begin(), extra.end());
        return internal::processprotocol::ApplyServerOptions(all);
      };
  grpcplugin::Serve(std::move(grpc_opts).value());
  return {};
}

base::Error Manage(const std::string& pluginID, ServeOpts opts) {
  // Earlier middlewares are the outer ones: defaults D1, D2 and a plugin's P1 give D1, D2, P1,
  // with P1 nearest the handlers. opts is a by-value copy, so the caller's list stays unchanged.
  HandlerMiddlewares middlewares = DefaultHandlerMiddlewares();
  middlewares.insert(middlewares.end(), opts.HandlerMiddlewares.begin(),
                     opts.HandlerMiddlewares.end());
  opts.HandlerMiddlewares = std::move(middlewares);
  // The error_code overload does not throw for a failed lookup; it yields an empty path, which is
  // passed on as the working directory.
  std::error_code ec;
  std::string working_dir = std::filesystem::current_path(ec).string();
  // Server mode is tested before client mode, so it wins when both would apply.
  if (auto server = internal::standalone::ServerModeSettings(
          pluginID, ParseProcessCommandLine().standalone, working_dir)) {
    return GracefulStandaloneServe(server->Address, server->Dir, opts);
  }
  if (auto client = internal::standalone::ClientModeSettings(pluginID)) {
    log::Default().Debug("Running dummy plugin locator", "addr", client->Address, "pid",
                         std::to_string(client->PID));
    internal::standalone::RunDummyPluginLocator(client->Address);
  }
  return Serve(opts);
}

}  // namespace backend
