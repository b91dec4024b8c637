// Sends batches of ended spans to an OTLP collector over gRPC without transport security: one
// Export call per batch, grouped by resource and instrumentation scope, bounded by the batch's
// context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/tracing/span_data.h"
#include "base/result.h"

namespace opentelemetry::proto::collector::trace::v1 {
class ExportTraceServiceRequest;
}

namespace backend::tracing {

class OTLPExporter final : public SpanExporter {
 public:
  // address: host:port of the collector. The connection is made when the first batch leaves.
  static base::Result<std::unique_ptr<OTLPExporter>> New(std::string_view address);
  ~OTLPExporter() override;

  base::Error ExportSpans(const base::Context& ctx, std::vector<SpanData>& spans) override;
  base::Error Shutdown(const base::Context& ctx) override;

 private:
  struct Channel;
  explicit OTLPExporter(std::unique_ptr<Channel> channel);
  std::unique_ptr<Channel> channel_;
};

// The export request of one batch (spans of one resource and scope share one group).
void BuildExportRequest(const std::vector<SpanData>& spans,
                        opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& out);

}  // namespace backend::tracing
