// The handler of the whole plugin protocol: one object offering every operation, which each
// middleware of the chain implements; and Handlers, the innermost element of the chain, which
// forwards every operation to the handler given for it.
#pragma once

#include <memory>

#include "backend/admission.h"
#include "backend/chunked_data.h"
#include "backend/conversion.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/resource.h"
#include "backend/stream.h"

namespace backend {

class Handler : public QueryDataHandler,
                public QueryChunkedDataHandler,
                public CheckHealthHandler,
                public CollectMetricsHandler,
                public CallResourceHandler,
                public StreamHandler,
                public AdmissionHandler,
                public ConversionHandler {};

// Absent handlers answer with a failed call rather than crash: the serving layer only exposes the
// services whose handlers it was given, so reaching one is a wiring fault of the caller.
class Handlers final : public Handler {
 public:
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CollectMetricsHandler> CollectMetricsHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;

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
};

}  // namespace backend
