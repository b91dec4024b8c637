// A span: one timed operation of a trace with a name, a kind, attributes, events and a status.
// Spans are started by a Tracer and travel in the request context; a span that is not recorded
// (tracing off, or not sampled) still carries its span context for propagation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/tracing/span_context.h"
#include "base/context.h"
#include "base/error.h"

namespace backend::tracing {

// Values as the export format knows them.
using AttributeValue = std::variant<std::string, bool, int64_t, double, std::vector<std::string>>;

struct Attribute {
  std::string key;
  AttributeValue value;

  Attribute(std::string k, AttributeValue v) : key(std::move(k)), value(std::move(v)) {}
  Attribute(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attribute(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  Attribute(std::string k, int64_t v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, double v) : key(std::move(k)), value(v) {}
  bool operator==(const Attribute&) const = default;
};
using Attributes = std::vector<Attribute>;

// Numbers as the export format writes them.
enum class SpanKind : int { kUnspecified = 0, kInternal = 1, kServer = 2, kClient = 3 };
enum class StatusCode : int { kUnset = 0, kOk = 1, kError = 2 };

using SystemTime = std::chrono::system_clock::time_point;

class Span {
 public:
  virtual ~Span() = default;

  virtual const SpanContext& GetSpanContext() const = 0;
  // Whether what is set on the span is kept; the other operations do nothing when it is not.
  virtual bool IsRecording() const = 0;
  // Replaces the value of an attribute with the same key.
  virtual void SetAttribute(Attribute attribute) = 0;
  virtual void AddEvent(std::string_view name, Attributes attributes = {}) = 0;
  // The description is kept only with kError. kOk is final; kUnset never replaces a status.
  virtual void SetStatus(StatusCode code, std::string_view description = {}) = 0;
  virtual void SetName(std::string_view name) = 0;
  // Ends the span; later calls do nothing.
  virtual void End() = 0;

  // An "exception" event with the error's type and text.
  void RecordError(const base::Error& err);
  void SetAttributes(Attributes attributes);
};

// A span that only carries a span context: the span of a remote parent, and every span while
// tracing is off.
class NonRecordingSpan final : public Span {
 public:
  explicit NonRecordingSpan(SpanContext sc) : sc_(std::move(sc)) {}
  const SpanContext& GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetAttribute(Attribute) override {}
  void AddEvent(std::string_view, Attributes) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void SetName(std::string_view) override {}
  void End() override {}

 private:
  SpanContext sc_;
};

// The context with span as its current span.
base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span);
// The current span of the context; a non-recording span with an invalid span context when the
// context has none.
const std::shared_ptr<Span>& SpanFromContext(const base::Context& ctx);
const SpanContext& SpanContextFromContext(const base::Context& ctx);
// The context with a non-recording span of a span context received from another process.
base::Context ContextWithRemoteSpanContext(const base::Context& ctx, SpanContext sc);

// Ends a span when it goes out of scope.
class EndSpanOnExit {
 public:
  explicit EndSpanOnExit(Span& span) : span_(span) {}
  ~EndSpanOnExit() { span_.End(); }
  EndSpanOnExit(const EndSpanOnExit&) = delete;
  EndSpanOnExit& operator=(const EndSpanOnExit&) = delete;

 private:
  Span& span_;
};

}  // namespace backend::tracing
