/*
 * Creates spans, records what is set on them and hands the finished data to the span processor. A
 * tracer picks the IDs, asks the sampler, and returns either a recording span or one that only
 * carries its context. Tracers and recording spans share ownership of the provider, so its
 * processor and resource live as long as a span may need them. Ending a span moves its data out
 * under the lock, and later changes are ignored. After shutdown, new spans no longer record and
 * spans still open are not passed on when they end.
 */
#include "backend/tracing/sdk_tracer_provider.h"

#include <mutex>

namespace backend::tracing {

// A span being recorded. Its data is handed to the processor once, when it ends; spans are
// normally used by one thread, but the lock keeps a span shared across threads sound.
class RecordingSpan final : public Span {
 public:
  RecordingSpan(std::shared_ptr<SdkTracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), data_(std::move(data)) {}
  ~RecordingSpan() override = default;

  const SpanContext& GetSpanContext() const override { return data_.span_context; }
  // Reads the flag without the lock, which is why it is atomic although it is written under the
  // mutex.
  bool IsRecording() const override { return !ended_.load(std::memory_order_acquire); }

  void SetAttribute(Attribute attribute) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    Upsert(data_, std::move(attribute));
  }

  void AddEvent(std::string_view name, Attributes attributes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    if (data_.events.size() >= kMaxSpanEvents) {
      ++data_.dropped_events;
      return;
    }
    data_.events.push_back(
        {std::string(name), std::chrono::system_clock::now(), std::move(attributes)});
  }

  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Ok is final and unset never overwrites anything, while an error may still be replaced by a
    // later error or by ok.
    if (ended_ || code == StatusCode::kUnset || data_.status == StatusCode::kOk) return;
    data_.status = code;
    data_.status_description = code == StatusCode::kError ? std::string(description) : "";
  }

  void SetName(std::string_view name) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) data_.name = std::string(name);
  }

  void End() override {
    SpanData data;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Makes a second call harmless: the data has already been moved out and must not be
      // delivered again.
      if (ended_) return;
      ended_.store(true, std::memory_order_release);
      data_.end_time = std::chrono::system_clock::now();
      data = std::move(data_);
    }
    // The lock is released by now, so a slow processor does not block other callers of this span.
    // A span that was recorded but not sampled ends here without being delivered.
    if (data.span_context.IsSampled() && !provider_->shut_down_.load()) {
      provider_->processor_->OnEnd(std::move(data));
    }
  }

  // Replacing the value of a known key works even when the span is full; only a new key beyond the
  // limit is counted as dropped. Takes no lock, so the caller must hold it or, as in Start, own
  // data that is not shared yet.
  static void Upsert(SpanData& data, Attribute attribute) {
    for (auto& a : data.attributes) {
      if (a.key == attribute.key) {
        a.value = std::move(attribute.value);
        return;
      }
    }
    if (data.attributes.size() >= kMaxSpanAttributes) {
      ++data.dropped_attributes;
      return;
    }
    data.attributes.push_back(std::move(attribute));
  }

 private:
  std::shared_ptr<SdkTracerProvider> provider_;
  std::mutex mu_;
  std::atomic<bool> ended_{false};
  SpanData data_;
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<SdkTracerProvider> provider, InstrumentationScope scope)
      : provider_(std::move(provider)),
        scope_(std::make_shared<const InstrumentationScope>(std::move(scope))) {}

  StartedSpan Start(const base::Context& ctx, std::string_view name,
                    SpanStartOptions options) override {
    const SpanContext& parent = SpanContextFromContext(ctx);
    SpanContext sc;
    // A new trace ID is drawn only for a root, and it must exist before the sampler is asked,
    // because the ratio sampler decides by it.
    sc.trace_id = parent.IsValid() ? parent.trace_id : NewTraceID();
    sc.span_id = NewSpanID();
    SamplingResult decision = provider_->sampler_->ShouldSample(
        {parent, sc.trace_id, name, options.kind, options.attributes});
    sc.trace_state = std::move(decision.trace_state);
    // A record-only decision leaves the flag clear, so such a span records but is not handed to
    // the processor.
    if (decision.decision == SamplingDecision::kRecordAndSample) sc.trace_flags |= kFlagSampled;

    if (decision.decision == SamplingDecision::kDrop || provider_->shut_down_.load()) {
      // Even a dropped span has valid IDs in the returned context, so its children and outgoing
      // headers stay in the same trace.
      auto span = std::make_shared<NonRecordingSpan>(std::move(sc));
      return {ContextWithSpan(ctx, span), span};
    }
    SpanData data;
    data.span_context = std::move(sc);
    if (parent.IsValid()) data.parent = parent;
    data.name = std::string(name);
    data.kind = options.kind;
    data.start_time = options.start_time.value_or(std::chrono::system_clock::now());
    data.attributes.reserve(options.attributes.size());
    // Goes through the same limit and duplicate check as attributes set later. The sampler has
    // already seen the attributes, so they can be moved now.
    for (auto& a : options.attributes) RecordingSpan::Upsert(data, std::move(a));
    data.scope = scope_;
    data.resource = provider_->resource_;
    auto span = std::make_shared<RecordingSpan>(provider_, std::move(data));
    return {ContextWithSpan(ctx, span), span};
  }

 private:
  std::shared_ptr<SdkTracerProvider> provider_;
  std::shared_ptr<const InstrumentationScope> scope_;
};

SdkTracerProvider::SdkTracerProvider(std::shared_ptr<Sampler> sampler,
                                     std::unique_ptr<SpanProcessor> processor, Resource resource)
    : sampler_(std::move(sampler)),
      processor_(std::move(processor)),
      resource_(std::make_shared<const Resource>(std::move(resource))) {}

std::shared_ptr<Tracer> SdkTracerProvider::GetTracer(std::string_view name,
                                                     std::string_view version) {
  // shared_from_this requires that the provider is owned by a shared_ptr.
  return std::make_shared<SdkTracer>(shared_from_this(),
                                     InstrumentationScope{std::string(name), std::string(version)});
}

base::Error SdkTracerProvider::ForceFlush(const base::Context& ctx) {
  return processor_->ForceFlush(ctx);
}

base::Error SdkTracerProvider::Shutdown(const base::Context& ctx) {
  // The exchange lets only the first caller reach the processor; later calls return an empty error
  // at once, even if the first is still running.
  if (shut_down_.exchange(true)) return {};
  return processor_->Shutdown(ctx);
}

}  // namespace backend::tracing
