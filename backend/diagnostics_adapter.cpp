/*
 * Answers the two diagnostics calls: a health check is converted from protobuf, passed to the
 * handler and converted back, while metrics are rendered as text from the registry without
 * involving the handler.
 */
#include "backend/diagnostics_adapter.h"

#include "backend/convert_from_protobuf.h"
#include "backend/convert_to_protobuf.h"
#include "internal/metrics/text_format.h"

namespace backend {

base::Result<pluginv2::CheckHealthResponse> DiagnosticsAdapter::CheckHealth(
    const base::Context& ctx, const pluginv2::CheckHealthRequest& req) {
  // With no handler the answer is OK, so a plugin that defines no health check does not count as
  // failing.
  if (!checkHealthHandler_) {
    pluginv2::CheckHealthResponse ok;
    ok.set_status(pluginv2::CheckHealthResponse::OK);
    return ok;
  }
  auto result = checkHealthHandler_->CheckHealth(ctx, CheckHealthRequestFromProto(req));
  if (!result.ok()) return result.error();
  return CheckHealthResultToProto(*result);
}

base::Result<pluginv2::CollectMetricsResponse> DiagnosticsAdapter::CollectMetrics(
    const base::Context&, const pluginv2::CollectMetricsRequest&) {
  auto text = internal::metrics::GatherText(gatherer_);
  if (!text.ok()) return text.error();
  pluginv2::CollectMetricsResponse out;
  out.mutable_metrics()->set_prometheus(std::move(*text));
  return out;
}

}  // namespace backend
