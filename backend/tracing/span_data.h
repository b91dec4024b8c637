// What an ended span hands to export: everything the trace backend receives of it, and the
// stages that ended spans pass through (processor, exporter).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/tracing/span.h"
#include "base/context.h"
#include "base/error.h"

namespace backend::tracing {

// The process that produced the spans, as resource attributes.
struct Resource {
  Attributes attributes;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
};

struct SpanEvent {
  std::string name;
  SystemTime time;
  Attributes attributes;
};

struct SpanData {
  SpanContext span_context;
  // Invalid for a root span.
  SpanContext parent;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SystemTime start_time;
  SystemTime end_time;
  Attributes attributes;
  std::vector<SpanEvent> events;
  uint32_t dropped_attributes = 0;
  uint32_t dropped_events = 0;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::shared_ptr<const InstrumentationScope> scope;
  std::shared_ptr<const Resource> resource;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; called from one thread at a time. Fails when the batch was not delivered.
  virtual base::Error ExportSpans(const base::Context& ctx, std::vector<SpanData>& spans) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

// Sees every recorded span when it ends, on the thread that ends it: must not block.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData&& span) = 0;
  // Exports what has ended so far, before the context ends.
  virtual base::Error ForceFlush(const base::Context& ctx) = 0;
  // Flushes, then stops; spans ended later are dropped.
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

}  // namespace backend::tracing
