/*
 * Opens a server span when a call's metadata arrives and ends it when its status is sent. gRPC
 * asks the factory for an interceptor per call; that interceptor owns the span and files the
 * started context in a shared table under the address of the server context. The handler's side
 * looks it up there through ServerCallContext, which works only until the span is finished.
 */
#include "backend/tracing/grpc_server_tracing.h"

#include <mutex>
#include <unordered_map>

#include "backend/tracing/global.h"
#include "backend/tracing/grpc_metadata_carrier.h"
#include "backend/tracing/tracer.h"

namespace backend::tracing {

namespace {

using Hook = grpc::experimental::InterceptionHookPoints;
using Metadata = IncomingMetadataCarrier::Metadata;

// The spans of the calls in flight, found by the call gate through the call's server context.
class ServerSpans {
 public:
  void Put(const void* call, base::Context ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    spans_[call] = std::move(ctx);
  }
  // Returns a copy, so the caller's context outlives the entry's removal.
  base::Context Get(const void* call) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = spans_.find(call);
    return it == spans_.end() ? base::Context::Background() : it->second;
  }
  void Erase(const void* call) {
    std::lock_guard<std::mutex> lock(mu_);
    spans_.erase(call);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<const void*, base::Context> spans_;
};

ServerSpans& Spans() {
  static ServerSpans* spans = new ServerSpans();
  return *spans;
}

class TracingInterceptor final : public grpc::experimental::Interceptor {
 public:
  TracingInterceptor(grpc::experimental::ServerRpcInfo* info, std::shared_ptr<Tracer> tracer)
      : call_(info->server_context()),
        method_(info->method() ? info->method() : ""),
        tracer_(std::move(tracer)) {}

  // Finish also removes the table entry, which would otherwise stay behind. CANCELLED is not a
  // server error, so the span's status stays unset.
  ~TracingInterceptor() override {
    // A call that ended without sending a status (cancelled) still ends its span.
    if (span_) Finish(grpc::StatusCode::CANCELLED, "");
  }

  // One batch can report several hook points, so each is tested on its own.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(Hook::POST_RECV_INITIAL_METADATA)) {
      if (const Metadata* md = methods->GetRecvInitialMetadata()) Start(*md);
    }
    if (methods->QueryInterceptionHookPoint(Hook::PRE_SEND_STATUS) && span_) {
      grpc::Status status = methods->GetSendStatus();
      Finish(status.error_code(), status.error_message());
    }
    // The call does not go on without this. Coming after Start, it makes sure that the context is
    // in the table before the handler looks for it.
    methods->Proceed();
  }

 private:
  void Start(const Metadata& md) {
    if (span_) return;
    IncomingMetadataCarrier carrier(md);
    base::Context ctx = GetTextMapPropagator()->Extract(base::Context::Background(), carrier);
    // For "/pkg.Service/Method" the span is named "pkg.Service/Method", the service is
    // "pkg.Service" and the method "Method". Without an inner slash the whole name is the service
    // and the method is empty.
    std::string_view name = method_;
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    std::string_view service = name, method;
    if (size_t slash = name.find('/'); slash != std::string_view::npos) {
      service = name.substr(0, slash);
      method = name.substr(slash + 1);
    }
    SpanStartOptions options;
    options.kind = SpanKind::kServer;
    options.attributes = {{"rpc.system", "grpc"}, {"rpc.service", service}, {"rpc.method", method}};
    StartedSpan started = tracer_->Start(ctx, name, std::move(options));
    span_ = std::move(started.span);
    if (call_ != nullptr) Spans().Put(call_, std::move(started.ctx));
  }

  // Needs a span; both callers check. Moving it out of span_ keeps the destructor from ending it a
  // second time.
  void Finish(grpc::StatusCode code, const std::string& message) {
    std::shared_ptr<Span> span = std::move(span_);
    span_.reset();
    // A later call's server context may get the same address, so the entry must not outlast this
    // call.
    if (call_ != nullptr) Spans().Erase(call_);
    span->SetAttribute({"rpc.grpc.status_code", static_cast<int64_t>(code)});
    if (IsServerErrorCode(code)) span->SetStatus(StatusCode::kError, message);
    span->End();
  }

  const void* call_;
  std::string method_;
  std::shared_ptr<Tracer> tracer_;
  std::shared_ptr<Span> span_;
};

class TracingInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned interceptor.
    return new TracingInterceptor(info, Tracer());
  }

 private:
  // The provider is installed before serving; the tracer follows it should it change.
  std::shared_ptr<backend::tracing::Tracer> Tracer() {
    std::shared_ptr<TracerProvider> provider = GetTracerProvider();
    std::lock_guard<std::mutex> lock(mu_);
    // The tracer is made again only when the provider has changed. provider_ starts null and
    // GetTracerProvider never returns null, so the first call always makes one.
    if (provider != provider_) {
      provider_ = provider;
      tracer_ = provider->GetTracer(kGrpcServerScope);
    }
    return tracer_;
  }

  // Calls can arrive on several threads at once; this keeps provider_ and tracer_ a matching pair.
  std::mutex mu_;
  std::shared_ptr<TracerProvider> provider_;
  std::shared_ptr<backend::tracing::Tracer> tracer_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerTracingInterceptorFactory() {
  return std::make_unique<TracingInterceptorFactory>();
}

base::Context ServerCallContext(const grpc::ServerContextBase& call) { return Spans().Get(&call); }

bool IsServerErrorCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    // The rest, such as NOT_FOUND or CANCELLED, can be the proper answer to a request, so they do
    // not mark the span.
    default:
      return false;
  }
}

}  // namespace backend::tracing
