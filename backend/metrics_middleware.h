// Counts every handled request by endpoint, outcome and error source.
#pragma once

#include <memory>
#include <string_view>

#include "backend/handler_middleware.h"
#include "backend/request_status.h"
#include "internal/metrics/metric.h"

namespace backend {

class MetricsMiddleware : public BaseHandler {
 public:
  MetricsMiddleware(std::shared_ptr<Handler> next,
                    std::shared_ptr<internal::metrics::CounterVec> requestCounter,
                    bool includePluginID)
      : BaseHandler(std::move(next)),
        requestCounter_(std::move(requestCounter)),
        includePluginID_(includePluginID) {}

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

 private:
  void Count(const base::Context& ctx, const PluginContext& pctx, RequestStatus status) const;

  std::shared_ptr<internal::metrics::CounterVec> requestCounter_;
  bool includePluginID_;
};

// Creates the request counter (<namespace>_plugin_request_total) and registers it.
std::shared_ptr<HandlerMiddleware> NewMetricsMiddleware(internal::metrics::Registry& registry,
                                                        std::string_view ns, bool includePluginID);

// The status of a query call as the logging and metrics middlewares see it: an absent response
// without an error counts as an error.
RequestStatus QueryDataCallStatus(const QueryDataResult& result);

template <class T>
RequestStatus CallStatus(const base::Result<T>& result) {
  return result.ok() ? RequestStatus::kOK : RequestStatusFromError(result.error());
}
inline RequestStatus CallStatus(const base::Error& err) {
  return err ? RequestStatusFromError(err) : RequestStatus::kOK;
}

}  // namespace backend
