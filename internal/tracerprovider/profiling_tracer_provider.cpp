/*
 * Wraps a tracer provider so that starting a span also labels the calling thread for the profiler,
 * and ending it puts earlier labels back. The context hands two values down to child spans: the
 * local root span's ID and name, and the labels of the enclosing span. Since labels belong to a
 * thread, the restore fits only when a span ends on the thread that started it and nested spans
 * end in reverse order.
 */
#include "internal/tracerprovider/profiling_tracer_provider.h"

namespace internal::tracerprovider {

namespace {

using backend::tracing::Span;
using backend::tracing::StartedSpan;

// The first span started from a context that carried no root yet; spans started below it find it
// there.
struct RootSpan {
  std::string id;
  std::string name;
};

const base::ContextKey<RootSpan> kRootSpanKey;
const base::ContextKey<ProfilerLabels> kLabelsKey;

// Ending it ends the span and gives the thread back the labels it had before the span started.
class LabelledSpan final : public Span {
 public:
  LabelledSpan(std::shared_ptr<Span> span, ProfilerLabels restore)
      : span_(std::move(span)), restore_(std::move(restore)) {}
  const backend::tracing::SpanContext& GetSpanContext() const override {
    return span_->GetSpanContext();
  }
  bool IsRecording() const override { return span_->IsRecording(); }
  void SetAttribute(backend::tracing::Attribute a) override { span_->SetAttribute(std::move(a)); }
  void AddEvent(std::string_view name, backend::tracing::Attributes attributes) override {
    span_->AddEvent(name, std::move(attributes));
  }
  void SetStatus(backend::tracing::StatusCode code, std::string_view description) override {
    span_->SetStatus(code, description);
  }
  void SetName(std::string_view name) override { span_->SetName(name); }
  // The labels are put back last, so the work of ending the span still counts under its own
  // labels.
  void End() override {
    span_->End();
    SetCurrentThreadProfilerLabels(restore_);
  }

 private:
  std::shared_ptr<Span> span_;
  ProfilerLabels restore_;
};

class ProfilingTracer final : public backend::tracing::Tracer {
 public:
  ProfilingTracer(std::shared_ptr<backend::tracing::Tracer> tracer, Scope name_scope,
                  Scope id_scope)
      : tracer_(std::move(tracer)), name_scope_(name_scope), id_scope_(id_scope) {}

  StartedSpan Start(const base::Context& ctx, std::string_view name,
                    backend::tracing::SpanStartOptions options) override {
    StartedSpan started = tracer_->Start(ctx, name, std::move(options));
    // A reference obtained from the span, so it must not be used once started.span is moved away
    // in the return statement.
    const auto& sc = started.span->GetSpanContext();
    bool sampled = sc.IsSampled();
    // An ID label needs a sampled span, while a name label is also given to unsampled ones.
    bool add_id = id_scope_ != Scope::kNone && sampled;
    bool add_name = name_scope_ != Scope::kNone && !name.empty();
    // With nothing to add, the span goes back unwrapped and is not recorded as root, so a span
    // started below it can become the root.
    if (!add_id && !add_name && !sampled) return started;

    std::string id = sc.span_id.Hex();
    base::Context out = started.ctx;
    const RootSpan* root = out.Value(kRootSpanKey);
    RootSpan self;
    if (root == nullptr) {
      self = {id, std::string(name)};
      out = out.WithValue(kRootSpanKey, self);
      // Points at the local copy, which lives until the end of the function.
      root = &self;
    }
    bool is_root = root->id == id;
    if (is_root || id_scope_ == Scope::kAllSpans) {
      started.span->SetAttribute({std::string(kProfileIDAttribute), id});
    }

    ProfilerLabels labels;
    // With root "query" and child "fetch", the child is labelled "fetch" for kAllSpans and "query"
    // for kRootSpan.
    if (add_name)
      labels.span_name = name_scope_ == Scope::kAllSpans ? std::string(name) : root->name;
    if (add_id) labels.span_id = id_scope_ == Scope::kAllSpans ? id : root->id;
    if (sampled && is_root) labels.trace_id = sc.trace_id.Hex();

    // Read from the context as it was before this span's labels are added, so these are the
    // enclosing span's. Without any, ending the span clears the thread's labels.
    const ProfilerLabels* before = ProfilerLabelsFromContext(started.ctx);
    ProfilerLabels restore = before != nullptr ? *before : ProfilerLabels{};
    // Must come before the labels are moved into the context.
    SetCurrentThreadProfilerLabels(labels);
    out = out.WithValue(kLabelsKey, std::move(labels));
    return {std::move(out),
            std::make_shared<LabelledSpan>(std::move(started.span), std::move(restore))};
  }

 private:
  std::shared_ptr<backend::tracing::Tracer> tracer_;
  Scope name_scope_;
  Scope id_scope_;
};

}  // namespace

// Null when no labelled span encloses the context.
const ProfilerLabels* ProfilerLabelsFromContext(const base::Context& ctx) {
  return ctx.Value(kLabelsKey);
}

ProfilingTracerProvider::ProfilingTracerProvider(
    std::shared_ptr<backend::tracing::SdkTracerProvider> provider, Scope span_name_scope,
    Scope span_id_scope)
    : provider_(std::move(provider)),
      span_name_scope_(span_name_scope),
      span_id_scope_(span_id_scope) {}

std::shared_ptr<backend::tracing::Tracer> ProfilingTracerProvider::GetTracer(
    std::string_view name, std::string_view version) {
  return std::make_shared<ProfilingTracer>(provider_->GetTracer(name, version), span_name_scope_,
                                           span_id_scope_);
}

base::Error ProfilingTracerProvider::Shutdown(const base::Context& ctx) {
  return provider_->Shutdown(ctx);
}

}  // namespace internal::tracerprovider
