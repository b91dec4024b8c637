/*
 * Counts gRPC server calls and their messages and times them, through an interceptor created once
 * per call. The factory gives each interceptor a shared pointer to one set of metric families,
 * which the interceptor updates from construction until the status is sent or the call is torn
 * down. Describe turns the method path and call type into the three labels that these families
 * share, and the handled counter adds a code name from GrpcCodeName. RegisterWith exposes the
 * families through a registry, and DefaultGrpcServerMetrics does so once for the process-wide
 * instance.
 */
#include "internal/metrics/grpc_server_metrics.h"

#include <chrono>

namespace internal::metrics {

namespace {

using Hook = grpc::experimental::InterceptionHookPoints;

class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  // The clock starts here, before the handler runs, so the handling time includes interceptor and
  // receive work. The steady clock keeps durations unaffected by wall-clock changes.
  MetricsInterceptor(std::shared_ptr<GrpcServerMetrics> metrics,
                     grpc::experimental::ServerRpcInfo* info)
      : metrics_(std::move(metrics)),
        unary_(info->type() == grpc::experimental::ServerRpcInfo::Type::UNARY),
        start_(std::chrono::steady_clock::now()) {
    auto call =
        GrpcServerMetrics::Describe(info->method() ? info->method() : "",
                                    static_cast<grpc::internal::RpcMethod::RpcType>(info->type()));
    labels_ = std::move(call);
    // These views point into labels_, so labels_ must be filled first and stay unchanged while
    // they are in use.
    std::string_view l[] = {labels_.type, labels_.service, labels_.method};
    metrics_->started().WithLabelValues(l).Inc();
    // Looking the series up once spares a hash and a shard lock per message. The pointers stay
    // valid because series are never erased and metrics_ keeps the families alive.
    received_ = &metrics_->received().WithLabelValues(l);
    sent_ = &metrics_->sent().WithLabelValues(l);
  }

  ~MetricsInterceptor() override {
    // A call torn down before its status went out ended by cancellation.
    if (!finished_) Finish(grpc::StatusCode::CANCELLED);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(Hook::POST_RECV_MESSAGE)) received_->Inc();
    // Unary replies are left to the status hook below; counting them here too would give a
    // successful unary call two sent messages.
    if (!unary_ && methods->QueryInterceptionHookPoint(Hook::PRE_SEND_MESSAGE)) sent_->Inc();
    if (methods->QueryInterceptionHookPoint(Hook::PRE_SEND_STATUS)) {
      // A unary call counts its reply once its handler returned, failed or not.
      if (unary_) sent_->Inc();
      Finish(methods->GetSendStatus().error_code());
    }
    // The batch goes no further until Proceed is called, so every path must reach it. Counting
    // first means a client that has seen the status can rely on the call being in the metrics.
    methods->Proceed();
  }

 private:
  // Reached from the status hook or, failing that, from the destructor; setting finished_ stops
  // the destructor from recording the same call again.
  void Finish(grpc::StatusCode code) {
    finished_ = true;
    std::string name = GrpcCodeName(static_cast<int>(code));
    metrics_->handled()
        .WithLabelValues({labels_.type, labels_.service, labels_.method, name})
        .Inc();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    metrics_->handling_seconds()
        .WithLabelValues({labels_.type, labels_.service, labels_.method})
        .Observe(seconds);
  }

  std::shared_ptr<GrpcServerMetrics> metrics_;
  bool unary_;
  std::chrono::steady_clock::time_point start_;
  GrpcServerMetrics::Call labels_;
  CounterValue* received_ = nullptr;
  CounterValue* sent_ = nullptr;
  bool finished_ = false;
};

class MetricsInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MetricsInterceptorFactory(std::shared_ptr<GrpcServerMetrics> metrics)
      : metrics_(std::move(metrics)) {}
  // gRPC takes ownership of the returned raw pointer and deletes it with the call, which is what
  // runs the destructor's cancellation path.
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new MetricsInterceptor(metrics_, info);
  }

 private:
  std::shared_ptr<GrpcServerMetrics> metrics_;
};

// Label values must be passed in this same order: type, service, method. The lookup checks only
// how many there are, so swapped values would be recorded under the wrong labels without an error.
const std::vector<std::string> kCallLabels = {"grpc_type", "grpc_service", "grpc_method"};

}  // namespace

std::string GrpcCodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The array index is the numeric code, so the order of kNames matters. Code 16 gives
  // "Unauthenticated", while 17 and -1 fall outside and give "Code(17)" and "Code(-1)".
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

GrpcServerMetrics::GrpcServerMetrics()
    : started_(std::make_shared<CounterVec>(
          Opts{"", "", "grpc_server_started_total", "Total number of RPCs started on the server."},
          kCallLabels)),
      handled_(std::make_shared<CounterVec>(
          Opts{"", "", "grpc_server_handled_total",
               "Total number of RPCs completed on the server, regardless of success or failure."},
          std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method", "grpc_code"})),
      received_(std::make_shared<CounterVec>(
          Opts{"", "", "grpc_server_msg_received_total",
               "Total number of RPC stream messages received on the server."},
          kCallLabels)),
      sent_(std::make_shared<CounterVec>(
          Opts{"", "", "grpc_server_msg_sent_total",
               "Total number of gRPC stream messages sent by the server."},
          kCallLabels)),
      handling_seconds_(std::make_shared<HistogramVec>(
          HistogramOpts{{"", "", "grpc_server_handling_seconds",
                         "Histogram of response latency (seconds) of gRPC that had been "
                         "application-level handled by the server."},
                        DefBuckets()},
          kCallLabels)) {}

// The registry gets the same collectors that the interceptors update, so series first used after
// registration still appear in later gathers.
void GrpcServerMetrics::RegisterWith(Registry& registry) const {
  registry.MustRegister(started_);
  registry.MustRegister(handled_);
  registry.MustRegister(received_);
  registry.MustRegister(sent_);
  registry.MustRegister(handling_seconds_);
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
GrpcServerMetrics::NewInterceptorFactory() {
  // shared_from_this needs the object to be owned by a shared_ptr already; on a plain stack
  // instance it throws std::bad_weak_ptr.
  return std::make_unique<MetricsInterceptorFactory>(shared_from_this());
}

GrpcServerMetrics::Call GrpcServerMetrics::Describe(std::string_view full_method,
                                                    grpc::internal::RpcMethod::RpcType type) {
  Call call;
  switch (type) {
    case grpc::internal::RpcMethod::NORMAL_RPC:
      call.type = "unary";
      break;
    case grpc::internal::RpcMethod::CLIENT_STREAMING:
      call.type = "client_stream";
      break;
    case grpc::internal::RpcMethod::SERVER_STREAMING:
      call.type = "server_stream";
      break;
    default:
      call.type = "bidi_stream";
      break;
  }
  std::string_view name = full_method;
  // Splits at the first slash after the leading one: "/pluginv2.Data/QueryData" gives service
  // "pluginv2.Data" and method "QueryData". Without such a slash, "/Ping" gives service "unknown"
  // and method "Ping", and an empty path leaves the method empty.
  if (name.starts_with('/')) name.remove_prefix(1);
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) {
    call.service = "unknown";
    call.method = std::string(name);
  } else {
    call.service = std::string(name.substr(0, slash));
    call.method = std::string(name.substr(slash + 1));
  }
  return call;
}

const std::shared_ptr<GrpcServerMetrics>& DefaultGrpcServerMetrics() {
  // A function-local static is initialised once even under concurrent first calls, so the families
  // are registered a single time.
  static const std::shared_ptr<GrpcServerMetrics> metrics = [] {
    auto m = std::make_shared<GrpcServerMetrics>();
    m->RegisterWith(DefaultRegistry());
    return m;
  }();
  return metrics;
}

}  // namespace internal::metrics
