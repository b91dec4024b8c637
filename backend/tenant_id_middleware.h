// Puts the tenant of the incoming call (its "tenantid" metadata entry) into the context, where
// the instance key and the tracer find it.
#pragma once

#include "backend/handler_middleware.h"

namespace backend {

inline constexpr std::string_view kTenantIDHeader = "tenantid";

// The context with the call's tenant, or the context unchanged when the call carries none.
base::Context WithTenantFromMetadata(const base::Context& ctx);

// Every operation, chunked queries included: the tenant is part of the instance key, so a call
// without it could be served by the instance of another tenant.
class TenantIDMiddleware : public CallInterceptor<TenantIDMiddleware> {
 public:
  using CallInterceptor::CallInterceptor;

  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& writer) override {
    return next().QueryChunkedData(WithTenantFromMetadata(ctx), req, writer);
  }

 private:
  friend CallInterceptor;

  template <class Next>
  auto Intercept(const base::Context& ctx, const PluginContext&, Next&& next) {
    return next(WithTenantFromMetadata(ctx));
  }
};

std::shared_ptr<HandlerMiddleware> NewTenantIDMiddleware();

}  // namespace backend
