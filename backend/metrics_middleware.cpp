/*
 * Builds the request counter and raises it once for each finished call. The factory registers one
 * counter and hands it to the handlers it creates, so they add to the same series. Count takes the
 * endpoint and error source from the context and the plugin ID from the plugin context.
 */
#include "backend/metrics_middleware.h"

#include "backend/request_context.h"
#include "experimental/status/source_context.h"

namespace backend {

void MetricsMiddleware::Count(const base::Context& ctx, const PluginContext& pctx,
                              RequestStatus status) const {
  std::string source = experimental::status::ErrorSourceFromContext(ctx).String();
  std::string_view endpoint = EndpointFromContext(ctx);
  std::string_view text = RequestStatusText(status);
  if (includePluginID_) {
    // Values are matched to labels by position: this order must stay that of the label list in
    // NewMetricsMiddleware, with the plugin ID last.
    std::string_view values[] = {endpoint, text, source, pctx.PluginID};
    requestCounter_->WithLabelValues(values).Inc();
  } else {
    std::string_view values[] = {endpoint, text, source};
    requestCounter_->WithLabelValues(values).Inc();
  }
}

std::shared_ptr<HandlerMiddleware> NewMetricsMiddleware(internal::metrics::Registry& registry,
                                                        std::string_view ns, bool includePluginID) {
  std::vector<std::string> labels = {"endpoint", "status", "status_source"};
  if (includePluginID) labels.emplace_back("plugin_id");
  auto counter = std::make_shared<internal::metrics::CounterVec>(
      internal::metrics::Opts{std::string(ns), "plugin", "request_total",
                              "The total amount of plugin requests"},
      std::move(labels));
  registry.MustRegister(counter);
  return std::make_shared<HandlerMiddlewareFunc>(
      [counter, includePluginID](std::shared_ptr<Handler> next) -> std::shared_ptr<Handler> {
        return std::make_shared<MetricsMiddleware>(std::move(next), counter, includePluginID);
      });
}

}  // namespace backend
