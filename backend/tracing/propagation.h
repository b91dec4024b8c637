// Text-map propagation: a propagator writes the current span context (and baggage) into the
// headers of an outgoing call and reads them from an incoming one. W3C Trace Context, W3C
// Baggage and Jaeger formats, and a composite that applies several in order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace backend::tracing {

// Headers or call metadata as a propagator sees them; keys are matched without regard to case.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // Every value under key, in order.
  virtual std::vector<std::string> Values(std::string_view key) const = 0;
  // The keys present (in lower case or as stored).
  virtual std::vector<std::string> Keys() const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const base::Context& ctx, TextMapCarrier& carrier) const = 0;
  // The context with what the carrier holds; the context unchanged when it holds nothing valid.
  virtual base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The keys the propagator writes.
  virtual std::vector<std::string> Fields() const = 0;
};

// "traceparent" and "tracestate".
std::shared_ptr<TextMapPropagator> TraceContextPropagator();
// "baggage".
std::shared_ptr<TextMapPropagator> BaggagePropagator();
// "uber-trace-id", and "uberctx-" followed by the key for each baggage member.
std::shared_ptr<TextMapPropagator> JaegerPropagator();
// Injects and extracts with each in order (so on extraction the last that finds a span wins).
std::shared_ptr<TextMapPropagator> CompositePropagator(
    std::vector<std::shared_ptr<TextMapPropagator>> propagators);

// A carrier over a plain map with lower-case keys, for tests and small callers.
class MapCarrier final : public TextMapCarrier {
 public:
  MapCarrier() = default;
  explicit MapCarrier(std::map<std::string, std::string> entries);
  std::vector<std::string> Values(std::string_view key) const override;
  std::vector<std::string> Keys() const override;
  void Set(std::string_view key, std::string_view value) override;
  const std::map<std::string, std::string>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string> entries_;
};

}  // namespace backend::tracing
