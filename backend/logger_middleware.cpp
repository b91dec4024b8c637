#include "backend/logger_middleware.h"

#include "backend/metrics_middleware.h"
#include "experimental/status/source_context.h"

namespace backend {

LoggerMiddleware::Started LoggerMiddleware::Start(const base::Context& ctx,
                                                  const PluginContext& pctx) const {
  Started s{logger_.FromContext(ctx), {}, base::SteadyClock::now()};
  if (extractLogParamsFn_) s.attrs = extractLogParamsFn_(ctx, pctx);
  s.logger.Log(log::Level::kDebug, "Plugin Request Started", s.attrs);
  return s;
}

void LoggerMiddleware::Complete(const base::Context& ctx, Started& s, RequestStatus status,
                                const base::Error& err) const {
  s.attrs.emplace_back("status");
  s.attrs.emplace_back(RequestStatusText(status));
  s.attrs.emplace_back("duration");
  s.attrs.emplace_back(base::SteadyClock::now() - s.start);
  if (err) {
    s.attrs.emplace_back("error");
    s.attrs.emplace_back(err);
  }
  s.attrs.emplace_back("statusSource");
  s.attrs.emplace_back(experimental::status::ErrorSourceFromContext(ctx).String());
  log::Level level = status == RequestStatus::kError ? log::Level::kError : log::Level::kInfo;
  s.logger.Log(level, "Plugin Request Completed", s.attrs);
}

QueryDataResult LoggerMiddleware::QueryData(const base::Context& ctx, const QueryDataRequest& req) {
  Started s = Start(ctx, req.PluginContext);
  QueryDataResult result = next().QueryData(ctx, req);
  RequestStatus status = RequestStatus::kOK;
  base::Error err;
  if (!result.ok()) {
    err = result.error();
    status = RequestStatusFromError(err);
  } else if (!*result) {
    err = base::NewError(std::string(kNilResponseError));
    status = RequestStatus::kError;
    result = err;
  } else {
    status = RequestStatusFromQueryDataResponse(result->get(), {});
    for (const auto& [ref_id, r] : (*result)->Responses) {
      if (!r.Error) continue;
      s.logger.Error("Partial data response error", "refID", ref_id, "status", r.Status.Code(),
                     "error", r.Error, "statusSource", r.ErrorSource.String());
    }
  }
  Complete(ctx, s, status, err);
  return result;
}

template <class R>
R LoggerMiddleware::Around(const base::Context& ctx, const PluginContext& pctx,
                           const std::function<R()>& call) {
  Started s = Start(ctx, pctx);
  R result = call();
  base::Error err;
  if constexpr (std::is_same_v<R, base::Error>) {
    err = result;
  } else {
    err = result.error();
  }
  Complete(ctx, s, CallStatus(result), err);
  return result;
}

base::Result<CheckHealthResult> LoggerMiddleware::CheckHealth(const base::Context& ctx,
                                                              const CheckHealthRequest& req) {
  return Around<base::Result<CheckHealthResult>>(ctx, req.PluginContext,
                                                 [&] { return next().CheckHealth(ctx, req); });
}

base::Result<CollectMetricsResult> LoggerMiddleware::CollectMetrics(
    const base::Context& ctx, const CollectMetricsRequest& req) {
  return Around<base::Result<CollectMetricsResult>>(
      ctx, req.PluginContext, [&] { return next().CollectMetrics(ctx, req); });
}

base::Error LoggerMiddleware::CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                           CallResourceResponseSender& sender) {
  return Around<base::Error>(ctx, req.PluginContext,
                             [&] { return next().CallResource(ctx, req, sender); });
}

base::Result<SubscribeStreamResponse> LoggerMiddleware::SubscribeStream(
    const base::Context& ctx, const SubscribeStreamRequest& req) {
  return Around<base::Result<SubscribeStreamResponse>>(
      ctx, req.PluginContext, [&] { return next().SubscribeStream(ctx, req); });
}

base::Result<PublishStreamResponse> LoggerMiddleware::PublishStream(
    const base::Context& ctx, const PublishStreamRequest& req) {
  return Around<base::Result<PublishStreamResponse>>(
      ctx, req.PluginContext, [&] { return next().PublishStream(ctx, req); });
}

base::Error LoggerMiddleware::RunStream(const base::Context& ctx, const RunStreamRequest& req,
                                        StreamSender& sender) {
  return Around<base::Error>(ctx, req.PluginContext,
                             [&] { return next().RunStream(ctx, req, sender); });
}

base::Result<ValidationResponse> LoggerMiddleware::ValidateAdmission(const base::Context& ctx,
                                                                     const AdmissionRequest& req) {
  return Around<base::Result<ValidationResponse>>(
      ctx, req.PluginContext, [&] { return next().ValidateAdmission(ctx, req); });
}

base::Result<MutationResponse> LoggerMiddleware::MutateAdmission(const base::Context& ctx,
                                                                 const AdmissionRequest& req) {
  return Around<base::Result<MutationResponse>>(ctx, req.PluginContext,
                                                [&] { return next().MutateAdmission(ctx, req); });
}

base::Result<ConversionResponse> LoggerMiddleware::ConvertObjects(const base::Context& ctx,
                                                                  const ConversionRequest& req) {
  return Around<base::Result<ConversionResponse>>(ctx, req.PluginContext,
                                                  [&] { return next().ConvertObjects(ctx, req); });
}

std::shared_ptr<HandlerMiddleware> NewLoggerMiddleware(log::Logger logger,
                                                       ExtractLogParamsFn extractLogParamsFn) {
  return std::make_shared<HandlerMiddlewareFunc>(
      [logger = std::move(logger), fn = std::move(extractLogParamsFn)](
          std::shared_ptr<Handler> next) -> std::shared_ptr<Handler> {
        return std::make_shared<LoggerMiddleware>(std::move(next), logger, fn);
      });
}

}  // namespace backend
