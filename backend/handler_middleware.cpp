/*
 * Assembles the middleware chain and the context its calls run with. HandlerFromMiddlewares nests
 * the handlers and puts a MiddlewareHandler in front, which runs WithRequestValues on each call
 * before passing it inward.
 */
#include "backend/handler_middleware.h"

#include "backend/request_context.h"
#include "config/orvane_cfg.h"
#include "experimental/status/source_context.h"

namespace backend {

// Rejecting null here lets next() and Dispatch dereference next_ unchecked.
BaseHandler::BaseHandler(std::shared_ptr<Handler> next) : next_(std::move(next)) {
  if (!next_) base::ThrowPanic("next handler cannot be nil");
}

base::Context WithRequestValues(const base::Context& ctx, std::string_view endpoint,
                                const PluginContext& pctx) {
  // Each step extends the context from the step before, so the last one returned holds all the
  // values.
  base::Context out = experimental::status::InitSource(ctx);
  out = WithEndpoint(out, endpoint);
  out = WithPluginContext(out, pctx);
  out = config::WithOrvaneConfig(out, pctx.OrvaneConfig);
  out = WithUser(out, pctx.User);
  return WithUserAgent(out, pctx.UserAgent);
}

base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> finalHandler, const HandlerMiddlewares& middlewares) {
  if (!finalHandler) return base::NewError("finalHandler cannot be nil");
  std::shared_ptr<Handler> handler = std::move(finalHandler);
  // With middlewares A and B, B wraps the final handler and A wraps B, so a call runs through A,
  // B, then the final handler. Null entries are skipped.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    if (*it) handler = (*it)->CreateHandlerMiddleware(std::move(handler));
  }
  return std::make_shared<MiddlewareHandler>(std::move(handler));
}

}  // namespace backend
