// Stores the per-request log attributes (plugin, endpoint, data source, user, and those the host
// sent in the call's metadata) in the context, so that every record written while the request
// is handled carries them.
#pragma once

#include "backend/handler_middleware.h"
#include "backend/log/logger.h"

namespace backend {

// The attributes of a request with this plugin context, in the order they are added.
log::Attrs RequestLogAttributes(const base::Context& ctx, const PluginContext& pctx);
base::Context WithRequestLogAttributes(const base::Context& ctx, const PluginContext& pctx);

class ContextualLoggerMiddleware : public CallInterceptor<ContextualLoggerMiddleware> {
 public:
  using CallInterceptor::CallInterceptor;

 private:
  friend CallInterceptor;

  template <class Next>
  auto Intercept(const base::Context& ctx, const PluginContext& pctx, Next&& next) {
    return next(WithRequestLogAttributes(ctx, pctx));
  }
};

std::shared_ptr<HandlerMiddleware> NewContextualLoggerMiddleware();

}  // namespace backend
