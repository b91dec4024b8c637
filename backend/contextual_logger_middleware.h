// Stores the per-request log attributes (plugin, endpoint, data source, user, and those the host
// sent in the call's metadata) in the context, so that every record written while the request
// is handled carries them.
#pragma once

#include "backend/handler_middleware.h"
#include "backend/log/logger.h"

namespace backend {

class ContextualLoggerMiddleware : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  QueryDataResult QueryData(const base::Context& ctx, const QueryDataRequest& req) override;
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
};

// The attributes of a request with this plugin context, in the order they are added.
log::Attrs RequestLogAttributes(const base::Context& ctx, const PluginContext& pctx);
base::Context WithRequestLogAttributes(const base::Context& ctx, const PluginContext& pctx);

std::shared_ptr<HandlerMiddleware> NewContextualLoggerMiddleware();

}  // namespace backend
