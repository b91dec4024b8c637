// Samplers decide, when a span starts, whether it is recorded and exported. The standard ones:
// always, never, by trace-ID ratio (the same decision for a trace ID in every process that
// uses the same fraction) and parent-based (follow the parent; ask the root sampler for roots).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/tracing/span.h"

namespace backend::tracing {

enum class SamplingDecision { kDrop, kRecordOnly, kRecordAndSample };

struct SamplingParameters {
  // The parent's span context; invalid for a root span.
  const SpanContext& parent;
  const TraceID& trace_id;
  std::string_view name;
  SpanKind kind;
  const Attributes& attributes;
};

struct SamplingResult {
  SamplingDecision decision = SamplingDecision::kDrop;
  // The trace state of the new span: the parent's.
  TraceState trace_state;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  // Called on the request threads concurrently.
  virtual SamplingResult ShouldSample(const SamplingParameters& params) = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<Sampler> AlwaysSample();
std::shared_ptr<Sampler> NeverSample();
// Samples when the low 63 bits of the trace ID's last 8 bytes (big-endian) fall below
// fraction * 2^63; fraction >= 1 samples everything, <= 0 nothing.
std::shared_ptr<Sampler> TraceIDRatioBased(double fraction);
// A sampled parent's children are sampled and an unsampled parent's are not (remote or local);
// spans without a parent ask root.
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root);

// The decision as its result, with the parent's trace state.
SamplingResult Decide(const SamplingParameters& params, bool sample);

}  // namespace backend::tracing
