// The chain of handler middlewares every call passes before it reaches the instance manager.
// A middleware wraps the next handler; BaseHandler forwards everything, so each middleware
// overrides only what it intercepts. MiddlewareHandler is the chain's entry: it puts the
// call's values into the context first.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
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

class BaseHandler : public Handler {
 public:
  explicit BaseHandler(std::shared_ptr<Handler> next);

  QueryDataResult QueryData(const base::Context& ctx, const QueryDataRequest& req) override;
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& writer) override;
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                              const CheckHealthRequest& req) override;
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest& req) override;
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override;
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest& req) override;
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                    const PublishStreamRequest& req) override;
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req,
                        StreamSender& sender) override;
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                     const AdmissionRequest& req) override;
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx,
                                                 const AdmissionRequest& req) override;
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                  const ConversionRequest& req) override;

  // The handler this one wraps.
  const std::shared_ptr<Handler>& Next() const { return next_; }

 protected:
  Handler& next() const { return *next_; }

 private:
  std::shared_ptr<Handler> next_;
};

// The chain's entry. For every operation it creates the call's error-source holder and puts the
// endpoint name, the plugin context, the host configuration, the user and the user agent into
// the context, then calls the outermost middleware.
class MiddlewareHandler : public Handler {
 public:
  explicit MiddlewareHandler(std::shared_ptr<Handler> outermost)
      : outermost_(std::move(outermost)) {}

  QueryDataResult QueryData(const base::Context& ctx, const QueryDataRequest& req) override;
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& writer) override;
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                              const CheckHealthRequest& req) override;
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest& req) override;
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override;
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest& req) override;
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                    const PublishStreamRequest& req) override;
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req,
                        StreamSender& sender) override;
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                     const AdmissionRequest& req) override;
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx,
                                                 const AdmissionRequest& req) override;
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                  const ConversionRequest& req) override;

  const std::shared_ptr<Handler>& Outermost() const { return outermost_; }

 private:
  std::shared_ptr<Handler> outermost_;
};

// The context the entry builds for one call.
base::Context WithRequestValues(const base::Context& ctx, std::string_view endpoint,
                                const PluginContext& pctx);

// Applies the middlewares from the last to the first around final, so the first one sees
// each call first. Fails with "finalHandler cannot be nil" without a final handler.
base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> finalHandler, const HandlerMiddlewares& middlewares);

}  // namespace backend
