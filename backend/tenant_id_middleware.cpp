/*
 * Looks for the tenant in the call's incoming metadata: only the first entry counts, and no
 * metadata, no entry or an empty one leaves the context as it was.
 */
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

std::shared_ptr<HandlerMiddleware> NewTenantIDMiddleware() {
  return MiddlewareOf<TenantIDMiddleware>();
}

}  // namespace backend
