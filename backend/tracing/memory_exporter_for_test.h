// For tests: an exporter that keeps every span it is given, and a recording provider around it
// whose spans reach it at once.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "backend/tracing/sampler.h"
#include "backend/tracing/sdk_tracer_provider.h"
#include "backend/tracing/span_data.h"

namespace backend::tracing {

class MemoryExporter : public SpanExporter {
 public:
  base::Error ExportSpans(const base::Context&, std::vector<SpanData>& spans) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : spans) spans_.push_back(std::move(s));
    return {};
  }
  base::Error Shutdown(const base::Context&) override { return {}; }

  std::vector<SpanData> Spans() const {
    std::lock_guard<std::mutex> lock(mu_);
    return spans_;
  }
  // The ended span with this name, or null.
  std::unique_ptr<SpanData> Find(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& s : spans_) {
      if (s.name == name) return std::make_unique<SpanData>(s);
    }
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SpanData> spans_;
};

// Hands each ended span to the exporter on the ending thread.
class SimpleSpanProcessor : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter)
      : exporter_(std::move(exporter)) {}
  void OnEnd(SpanData&& span) override {
    std::vector<SpanData> one;
    one.push_back(std::move(span));
    (void)exporter_->ExportSpans(base::Context::Background(), one);
  }
  base::Error ForceFlush(const base::Context&) override { return {}; }
  base::Error Shutdown(const base::Context&) override { return {}; }

 private:
  std::shared_ptr<SpanExporter> exporter_;
};

// A recording provider that samples everything (or as the sampler says) into exporter.
inline std::shared_ptr<SdkTracerProvider> RecordingProvider(
    std::shared_ptr<MemoryExporter> exporter, std::shared_ptr<Sampler> sampler = AlwaysSample()) {
  return std::make_shared<SdkTracerProvider>(
      std::move(sampler), std::make_unique<SimpleSpanProcessor>(std::move(exporter)), Resource{});
}

// The value of an attribute, or null.
inline const AttributeValue* FindAttribute(const Attributes& attributes, std::string_view key) {
  for (const auto& a : attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

}  // namespace backend::tracing
