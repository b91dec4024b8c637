// The chain of handler middlewares every call passes before it reaches the instance manager.
// A middleware wraps the next handler; BaseHandler forwards everything, so each middleware
// overrides only what it intercepts, and CallInterceptor and RequestHeadersMiddleware route the
// operations a middleware treats alike through one hook. MiddlewareHandler is the chain's entry:
// it puts the call's values into the context first.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backend/handler.h"
#include "base/result.h"

namespace backend {

class HandlerMiddleware {
 public:
  virtual ~HandlerMiddleware() = default;
  virtual std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler> next) = 0;
};

class HandlerMiddlewareFunc : public HandlerMiddleware {
 public:
  using Fn = std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler> next)>;
  explicit HandlerMiddlewareFunc(Fn fn) : fn_(std::move(fn)) {}
  std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler> next) override {
    return fn_(std::move(next));
  }

 private:
  Fn fn_;
};

using HandlerMiddlewares = std::vector<std::shared_ptr<HandlerMiddleware>>;

// A middleware that wraps the next handler in a T constructed from it.
template <class T>
std::shared_ptr<HandlerMiddleware> MiddlewareOf() {
  return std::make_shared<HandlerMiddlewareFunc>(
      [](std::shared_ptr<Handler> next) -> std::shared_ptr<Handler> {
        return std::make_shared<T>(std::move(next));
      });
}

// The context the entry builds for one call.
base::Context WithRequestValues(const base::Context& ctx, std::string_view endpoint,
                                const PluginContext& pctx);

class BaseHandler : public HandlerOperations<BaseHandler> {
 public:
  explicit BaseHandler(std::shared_ptr<Handler> next);

  // The handler this one wraps.
  const std::shared_ptr<Handler>& Next() const { return next_; }

 protected:
  Handler& next() const { return *next_; }

 private:
  friend HandlerOperations;

  template <class Service, class Call>
  auto Dispatch(std::string_view, const base::Context& ctx, const PluginContext&, Call&& call) {
    return call(*next_, ctx);
  }

  std::shared_ptr<Handler> next_;
};

// The base of the middlewares that see every operation but the chunked query, which passes
// through. Each other operation goes through the derived class's
//   template <class Next>
//   auto Intercept(const base::Context& ctx, const PluginContext& pctx, Next&& next);
// where next(ctx) calls the next handler with the context given and returns its result, which
// Intercept returns. A middleware that treats one operation otherwise overrides it as well.
template <class Derived>
class CallInterceptor : public HandlerOperations<CallInterceptor<Derived>, BaseHandler> {
  using Operations = HandlerOperations<CallInterceptor<Derived>, BaseHandler>;

 public:
  using Operations::Operations;

 private:
  friend Operations;

  template <class Service, class Call>
  auto Dispatch(std::string_view, const base::Context& ctx, const PluginContext& pctx,
                Call&& call) {
    Handler& next = this->next();
    if constexpr (std::is_same_v<Service, QueryChunkedDataHandler>) {
      return call(next, ctx);
    } else {
      return static_cast<Derived&>(*this).Intercept(
          ctx, pctx, [&](const base::Context& c) { return call(next, c); });
    }
  }
};

// The base of the middlewares that act on the headers of the operations whose requests carry
// them (queries, health checks and resource calls); the others pass through. The derived class
// offers
//   template <class Request>
//   base::Context WithRequestHeaders(const base::Context& ctx, const Request& req);
// the context the next handler is called with.
template <class Derived>
class RequestHeadersMiddleware : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  QueryDataResult QueryData(const base::Context& ctx, const QueryDataRequest& req) override {
    return next().QueryData(Self().WithRequestHeaders(ctx, req), req);
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                              const CheckHealthRequest& req) override {
    return next().CheckHealth(Self().WithRequestHeaders(ctx, req), req);
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    return next().CallResource(Self().WithRequestHeaders(ctx, req), req, sender);
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

// The chain's entry. For every operation it creates the call's error-source holder and puts the
// endpoint name, the plugin context, the host configuration, the user and the user agent into
// the context, then calls the outermost middleware.
class MiddlewareHandler : public HandlerOperations<MiddlewareHandler> {
 public:
  explicit MiddlewareHandler(std::shared_ptr<Handler> outermost)
      : outermost_(std::move(outermost)) {}

  const std::shared_ptr<Handler>& Outermost() const { return outermost_; }

 private:
  friend HandlerOperations;

  template <class Service, class Call>
  auto Dispatch(std::string_view endpoint, const base::Context& ctx, const PluginContext& pctx,
                Call&& call) {
    return call(*outermost_, WithRequestValues(ctx, endpoint, pctx));
  }

  std::shared_ptr<Handler> outermost_;
};

// Applies the middlewares from the last to the first around final, so the first one sees
// each call first. Fails with "finalHandler cannot be nil" without a final handler.
base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> finalHandler, const HandlerMiddlewares& middlewares);

}  // namespace backend
