/*
 * Logs a request on both sides of the call to the next handler. Start prepares the request's
 * logger, attributes and start time; Complete appends the outcome to that same list and writes the
 * closing record, so both must get the same Started value, in that order. QueryData does these
 * steps itself, because a query response can arrive without an error of its own and still hold
 * failed entries.
 */
#include "backend/logger_middleware.h"

#include "experimental/status/source_context.h"

namespace backend {

LoggerMiddleware::Started LoggerMiddleware::Start(const base::Context& ctx,
                                                  const PluginContext& pctx) const {
  // The clock is read before the extra attributes are gathered and the first record is written, so
  // the duration covers both.
  Started s{logger_.FromContext(ctx), {}, base::SteadyClock::now()};
  if (extractLogParamsFn_) s.attrs = extractLogParamsFn_(ctx, pctx);
  s.logger.Log(log::Level::kDebug, "Plugin Request Started", s.attrs);
  return s;
}

void LoggerMiddleware::Complete(const base::Context& ctx, Started& s, RequestStatus status,
                                const base::Error& err) const {
  // The list is flat, key then value, so each key must be followed at once by its value.
  s.attrs.emplace_back("status");
  s.attrs.emplace_back(RequestStatusText(status));
  s.attrs.emplace_back("duration");
  s.attrs.emplace_back(base::SteadyClock::now() - s.start);
  if (err) {
    s.attrs.emplace_back("error");
    s.attrs.emplace_back(err);
  }
  s.attrs.emplace_back("statusSource");
  // Read only after the call, since handlers further in may set the source while they run.
  s.attrs.emplace_back(experimental::status::ErrorSourceFromContext(ctx).String());
  // A cancelled request is logged at info level, like a successful one.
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
    // Turning the null response into an error also keeps callers from dereferencing it.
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

std::shared_ptr<HandlerMiddleware> NewLoggerMiddleware(log::Logger logger,
                                                       ExtractLogParamsFn extractLogParamsFn) {
  return std::make_shared<HandlerMiddlewareFunc>(
      [logger = std::move(logger), fn = std::move(extractLogParamsFn)](
          std::shared_ptr<Handler> next) -> std::shared_ptr<Handler> {
        return std::make_shared<LoggerMiddleware>(std::move(next), logger, fn);
      });
}

}  // namespace backend
