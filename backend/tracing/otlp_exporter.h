// Sends batches of ended spans to an OTLP collector over gRPC without transport security: one
// Export call per batch, grouped by resource and instrumentation scope, tried again after a
// transient failure (as OTLP names them: the collector unavailable, the call aborted or timed
// out, ...) with a growing pause, all within the batch's context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/tracing/span_data.h"
#include "base/result.h"
#include "base/time.h"

namespace opentelemetry::proto::collector::trace::v1 {
class ExportTraceServiceRequest;
}

namespace backend::tracing {

struct OTLPExporterOptions {
  // The longest one Export call may take.
  base::Duration timeout = std::chrono::seconds(10);
  // The pause before the first retry; each later one is 1.5 times longer, up to max_backoff, and
  // each is drawn between half and one and a half of that.
  base::Duration initial_backoff = std::chrono::seconds(5);
  base::Duration max_backoff = std::chrono::seconds(30);
  // No retry starts later than this after the first attempt.
  base::Duration max_elapsed = std::chrono::minutes(1);
};

class OTLPExporter final : public SpanExporter {
 public:
  // address: host:port of the collector. The connection is made when the first batch leaves.
  static base::Result<std::unique_ptr<OTLPExporter>> New(std::string_view address,
                                                         OTLPExporterOptions options = {});
  ~OTLPExporter() override;

  base::Error ExportSpans(const base::Context& ctx, std::vector<SpanData>& spans) override;
  base::Error Shutdown(const base::Context& ctx) override;

 private:
  struct Channel;
  OTLPExporter(std::unique_ptr<Channel> channel, OTLPExporterOptions options);
  std::unique_ptr<Channel> channel_;
  OTLPExporterOptions options_;
};

// The export request of one batch (spans of one resource and scope share one group).
void BuildExportRequest(const std::vector<SpanData>& spans,
                        opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& out);

}  // namespace backend::tracing
