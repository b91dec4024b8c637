// Classifies failures as the plugin's own or downstream ones and records the verdict in the
// call's error-source holder, where the metrics and logging middlewares read it. Failed query
// entries get a source and a valid status of their own.
#pragma once

#include "backend/handler_middleware.h"

namespace backend {

// Marks the call downstream when err is a downstream error; the error to return.
base::Error RecordErrorSource(const base::Context& ctx, base::Error err);
// Gives every failed entry a source and a valid status, and marks the call downstream when
// every failed entry is a downstream failure.
base::Error ClassifyQueryDataResponse(const base::Context& ctx, QueryDataResponse& resp);

class ErrorSourceMiddleware : public CallInterceptor<ErrorSourceMiddleware> {
 public:
  using CallInterceptor::CallInterceptor;

  QueryDataResult QueryData(const base::Context& ctx, const QueryDataRequest& req) override;

 private:
  friend CallInterceptor;

  template <class Next>
  auto Intercept(const base::Context& ctx, const PluginContext&, Next&& next) {
    return Recorded(ctx, next(ctx));
  }
  static base::Error Recorded(const base::Context& ctx, base::Error err) {
    return RecordErrorSource(ctx, std::move(err));
  }
  template <class T>
  static base::Result<T> Recorded(const base::Context& ctx, base::Result<T> result) {
    if (result.ok()) return result;
    return RecordErrorSource(ctx, result.error());
  }
};

std::shared_ptr<HandlerMiddleware> NewErrorSourceMiddleware();

}  // namespace backend
