// Writes one "started" and one "completed" record for every handled request, with its status,
// duration, error and error source; queries also get one record per failed entry.
#pragma once

#include <functional>
#include <memory>

#include "backend/handler_middleware.h"
#include "backend/log/logger.h"
#include "backend/request_status.h"

namespace backend {

using ExtractLogParamsFn = std::function<log::Attrs(const base::Context&, const PluginContext&)>;

class LoggerMiddleware : public BaseHandler {
 public:
  LoggerMiddleware(std::shared_ptr<Handler> next, log::Logger logger,
                   ExtractLogParamsFn extractLogParamsFn = nullptr)
      : BaseHandler(std::move(next)),
        logger_(std::move(logger)),
        extractLogParamsFn_(std::move(extractLogParamsFn)) {}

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
  // Writes the "started" record and returns what the "completed" one needs.
  struct Started {
    log::Logger logger;
    log::Attrs attrs;
    base::SteadyClock::time_point start;
  };
  Started Start(const base::Context& ctx, const PluginContext& pctx) const;
  void Complete(const base::Context& ctx, Started& started, RequestStatus status,
                const base::Error& err) const;
  template <class R>
  R Around(const base::Context& ctx, const PluginContext& pctx, const std::function<R()>& call);

  log::Logger logger_;
  ExtractLogParamsFn extractLogParamsFn_;
};

// The logger middleware with the given logger (the process-wide one in the plugin).
std::shared_ptr<HandlerMiddleware> NewLoggerMiddleware(
    log::Logger logger, ExtractLogParamsFn extractLogParamsFn = nullptr);

}  // namespace backend
