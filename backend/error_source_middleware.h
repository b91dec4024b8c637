// Classifies failures as the plugin's own or downstream ones and records the verdict in the
// call's error-source holder, where the metrics and logging middlewares read it. Failed query
// entries get a source and a valid status of their own.
#pragma once

#include "backend/handler_middleware.h"

namespace backend {

class ErrorSourceMiddleware : public BaseHandler {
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

// Marks the call downstream when err is a downstream error; the error to return.
base::Error RecordErrorSource(const base::Context& ctx, base::Error err);
// Gives every failed entry a source and a valid status, and marks the call downstream when
// every failed entry is a downstream failure.
base::Error ClassifyQueryDataResponse(const base::Context& ctx, QueryDataResponse& resp);

std::shared_ptr<HandlerMiddleware> NewErrorSourceMiddleware();

}  // namespace backend
