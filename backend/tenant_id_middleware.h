// Puts the tenant of the incoming call (its "tenantid" metadata entry) into the context, where
// the instance key and the tracer find it.
#pragma once

#include "backend/handler_middleware.h"

namespace backend {

inline constexpr std::string_view kTenantIDHeader = "tenantid";

class TenantIDMiddleware : public BaseHandler {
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

// The context with the call's tenant, or the context unchanged when the call carries none.
base::Context WithTenantFromMetadata(const base::Context& ctx);

std::shared_ptr<HandlerMiddleware> NewTenantIDMiddleware();

}  // namespace backend
