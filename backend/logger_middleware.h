// Writes one "started" and one "completed" record for every handled request, with its status,
// duration, error and error source; queries also get one record per failed entry.
#pragma once

#include <functional>
#include <memory>

#include "backend/handler_middleware.h"
#include "backend/log/logger.h"
#include "backend/request_status.h"

namespace backend {

using ExtractLogParamsFn = std::function<log::Attrs(const base::Context&, const PluginContext&)>;

class LoggerMiddleware : public CallInterceptor<LoggerMiddleware> {
 public:
  LoggerMiddleware(std::shared_ptr<Handler> next, log::Logger logger,
                   ExtractLogParamsFn extractLogParamsFn = nullptr)
      : CallInterceptor(std::move(next)),
        logger_(std::move(logger)),
        extractLogParamsFn_(std::move(extractLogParamsFn)) {}

  QueryDataResult QueryData(const base::Context& ctx, const QueryDataRequest& req) override;

 private:
  friend CallInterceptor;

  // Writes the "started" record and returns what the "completed" one needs.
  struct Started {
    log::Logger logger;
    log::Attrs attrs;
    base::SteadyClock::time_point start;
  };
  Started Start(const base::Context& ctx, const PluginContext& pctx) const;
  void Complete(const base::Context& ctx, Started& started, RequestStatus status,
                const base::Error& err) const;

  template <class Next>
  auto Intercept(const base::Context& ctx, const PluginContext& pctx, Next&& next) {
    Started started = Start(ctx, pctx);
    auto result = next(ctx);
    Complete(ctx, started, CallStatus(result), ErrorOf(result));
    return result;
  }
  static const base::Error& ErrorOf(const base::Error& err) { return err; }
  template <class T>
  static const base::Error& ErrorOf(const base::Result<T>& result) {
    return result.error();
  }

  log::Logger logger_;
  ExtractLogParamsFn extractLogParamsFn_;
};

// The logger middleware with the given logger (the process-wide one in the plugin).
std::shared_ptr<HandlerMiddleware> NewLoggerMiddleware(
    log::Logger logger, ExtractLogParamsFn extractLogParamsFn = nullptr);

}  // namespace backend
