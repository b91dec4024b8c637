// For end-to-end tests of tracing: an independent OTLP collector (tools/testpeers/
// otlp-collector.mjs, @grpc/grpc-js with the OTLP definitions of @opentelemetry/otlp-transformer)
// that prints every span it receives, read back here as JSON; and the propagation headers that
// the OpenTelemetry JavaScript propagators write for a caller's span.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/result.h"
#include "tools/testhost/testhost.h"

namespace tools::testhost {

class OTLPCollectorPeer {
 public:
  // With refuse_with a gRPC status code, every Export is refused with that code.
  static base::Result<std::unique_ptr<OTLPCollectorPeer>> Start(int refuse_with = 0);

  // host:port on loopback, for OV_INSTANCE_OTLP_ADDRESS.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The spans received so far, one JSON object each (names, hex IDs, attributes, events,
  // status, resource and scope).
  std::vector<base::json::Value> Spans() const;
  // The spans once they include every named one, or after a minute without them.
  std::vector<base::json::Value> WaitForSpans(const std::vector<std::string>& names) const;
  // The Export calls refused so far.
  int RefusedExports() const;

 private:
  OTLPCollectorPeer() = default;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// "traceparent", "baggage", "uber-trace-id" and "uberctx-*" as @opentelemetry/core and
// @opentelemetry/propagator-jaeger inject them for the span; baggage as k=v,... (may be empty).
base::Result<std::map<std::string, std::string>> CallerPropagationHeaders(
    const std::string& trace_id, const std::string& span_id, bool sampled,
    const std::string& baggage = "");

// The first span with this name, or null.
const base::json::Value* FindSpan(const std::vector<base::json::Value>& spans,
                                  std::string_view name);

}  // namespace tools::testhost
