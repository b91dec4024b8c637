/*
 * Holds the process-wide provider, propagator and default tracer, and the helpers that work
 * through them. Getters load an atomic shared pointer, so a caller keeps its object alive even if
 * another is installed meanwhile. Provider and propagator start as no-ops and setters ignore null,
 * so their getters never return null.
 */
#include "backend/tracing/global.h"

#include <atomic>
#include <mutex>

#include "backend/tracing/header_carrier.h"

namespace backend::tracing {

namespace {

class NoopPropagator final : public TextMapPropagator {
 public:
  void Inject(const base::Context&, TextMapCarrier&) const override {}
  base::Context Extract(const base::Context& ctx, const TextMapCarrier&) const override {
    return ctx;
  }
  std::vector<std::string> Fields() const override { return {}; }
};

// Written at start-up before serving and read by every request afterwards; the atomics keep a
// late change (tests) sound.
struct Globals {
  std::atomic<std::shared_ptr<TracerProvider>> provider{std::make_shared<NoopTracerProvider>()};
  std::atomic<std::shared_ptr<TextMapPropagator>> propagator{std::make_shared<NoopPropagator>()};
  // Null until InitDefaultTracer or the first DefaultTracer call fills it.
  std::atomic<std::shared_ptr<Tracer>> default_tracer;
  std::mutex default_tracer_mu;
};

Globals& G() {
  // Never deleted, so code that runs during static destruction can still use it.
  static Globals* g = new Globals();
  return *g;
}

}  // namespace

std::shared_ptr<TracerProvider> GetTracerProvider() { return G().provider.load(); }
void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  if (provider) G().provider.store(std::move(provider));
}

std::shared_ptr<TextMapPropagator> GetTextMapPropagator() { return G().propagator.load(); }
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator) {
  if (propagator) G().propagator.store(std::move(propagator));
}

// The first load spares later calls the lock; the second, under it, stops two first callers from
// each making a tracer. The result is kept, so a provider installed afterwards does not change it.
std::shared_ptr<Tracer> DefaultTracer() {
  if (auto t = G().default_tracer.load()) return t;
  std::lock_guard<std::mutex> lock(G().default_tracer_mu);
  if (auto t = G().default_tracer.load()) return t;
  auto t = GetTracerProvider()->GetTracer(kDefaultTracerScope);
  G().default_tracer.store(t);
  return t;
}

void InitDefaultTracer(std::shared_ptr<Tracer> tracer) {
  // Without the lock, a DefaultTracer call already past its check could overwrite the tracer
  // installed here.
  std::lock_guard<std::mutex> lock(G().default_tracer_mu);
  G().default_tracer.store(std::move(tracer));
}

StartedSpan ContextualTracer::Start(const base::Context& ctx, std::string_view name,
                                    SpanStartOptions options) {
  StartedSpan started = tracer_->Start(ctx, name, std::move(options));
  // Spans that do not record are spared the work of gathering attributes. The callback gets the
  // caller's context, not the started one.
  if (attributes_ && started.span->IsRecording()) attributes_(ctx, *started.span);
  return started;
}

base::Error Error(Span& span, base::Error err) {
  // No error leaves the span untouched, so a result can be passed through unconditionally.
  if (!err) return err;
  span.SetStatus(StatusCode::kError, err.Message());
  span.RecordError(err);
  return err;
}

std::vector<std::string> HeaderCarrier::Keys() const {
  std::vector<std::string> out;
  out.reserve(header_.size());
  for (const auto& [k, v] : header_) out.push_back(k);
  return out;
}

void InjectHeaders(const base::Context& ctx, httpclient::Header& header) {
  HeaderCarrier carrier(header);
  GetTextMapPropagator()->Inject(ctx, carrier);
}

}  // namespace backend::tracing
