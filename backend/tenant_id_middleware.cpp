#include "backend/tenant_id_middleware.h"

#include "backend/request_context.h"
#include "base/metadata.h"

namespace backend {

base::Context WithTenantFromMetadata(const base::Context& ctx) {
  const base::IncomingMetadata* md = base::IncomingMetadataFromContext(ctx);
  if (md == nullptr) return ctx;
  auto values = md->Get(kTenantIDHeader);
  if (values.empty() || values.front().empty()) return ctx;
  return WithTenantID(ctx, std::string(values.front()));
}

QueryDataResult TenantIDMiddleware::QueryData(const base::Context& ctx,
                                              const QueryDataRequest& req) {
  return next().QueryData(WithTenantFromMetadata(ctx), req);
}

base::Result<CheckHealthResult> TenantIDMiddleware::CheckHealth(const base::Context& ctx,
                                                                const CheckHealthRequest& req) {
  return next().CheckHealth(WithTenantFromMetadata(ctx), req);
}

base::Result<CollectMetricsResult> TenantIDMiddleware::CollectMetrics(
    const base::Context& ctx, const CollectMetricsRequest& req) {
  return next().CollectMetrics(WithTenantFromMetadata(ctx), req);
}

base::Error TenantIDMiddleware::CallResource(const base::Context& ctx,
                                             const CallResourceRequest& req,
                                             CallResourceResponseSender& sender) {
  return next().CallResource(WithTenantFromMetadata(ctx), req, sender);
}

base::Result<SubscribeStreamResponse> TenantIDMiddleware::SubscribeStream(
    const base::Context& ctx, const SubscribeStreamRequest& req) {
  return next().SubscribeStream(WithTenantFromMetadata(ctx), req);
}

base::Result<PublishStreamResponse> TenantIDMiddleware::PublishStream(
    const base::Context& ctx, const PublishStreamRequest& req) {
  return next().PublishStream(WithTenantFromMetadata(ctx), req);
}

base::Error TenantIDMiddleware::RunStream(const base::Context& ctx, const RunStreamRequest& req,
                                          StreamSender& sender) {
  return next().RunStream(WithTenantFromMetadata(ctx), req, sender);
}

base::Result<ValidationResponse> TenantIDMiddleware::ValidateAdmission(
    const base::Context& ctx, const AdmissionRequest& req) {
  return next().ValidateAdmission(WithTenantFromMetadata(ctx), req);
}

base::Result<MutationResponse> TenantIDMiddleware::MutateAdmission(const base::Context& ctx,
                                                                   const AdmissionRequest& req) {
  return next().MutateAdmission(WithTenantFromMetadata(ctx), req);
}

base::Result<ConversionResponse> TenantIDMiddleware::ConvertObjects(const base::Context& ctx,
                                                                    const ConversionRequest& req) {
  return next().ConvertObjects(WithTenantFromMetadata(ctx), req);
}

std::shared_ptr<HandlerMiddleware> NewTenantIDMiddleware() {
  return MiddlewareOf<TenantIDMiddleware>();
}

}  // namespace backend
