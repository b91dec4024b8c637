// Per-method metrics of the gRPC server: calls started and handled (by status code), messages
// received and sent, and handling time. Installed as the outermost server interceptor, so a call
// whose handler failed abruptly is counted with the status the recovery gave it.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/metrics/metric.h"

namespace internal::metrics {

// "OK", "Canceled", ..., "Unauthenticated"; Code(n) for any other value.
std::string GrpcCodeName(int code);

class GrpcServerMetrics : public std::enable_shared_from_this<GrpcServerMetrics> {
 public:
  GrpcServerMetrics();

  void RegisterWith(Registry& registry) const;
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewInterceptorFactory();

  // The labels of one call; the recording operations take them in this order.
  struct Call {
    std::string type;
    std::string service;
    std::string method;
  };
  static Call Describe(std::string_view full_method, grpc::internal::RpcMethod::RpcType type);

  CounterVec& started() { return *started_; }
  CounterVec& handled() { return *handled_; }
  CounterVec& received() { return *received_; }
  CounterVec& sent() { return *sent_; }
  HistogramVec& handling_seconds() { return *handling_seconds_; }

 private:
  std::shared_ptr<CounterVec> started_;
  std::shared_ptr<CounterVec> handled_;
  std::shared_ptr<CounterVec> received_;
  std::shared_ptr<CounterVec> sent_;
  std::shared_ptr<HistogramVec> handling_seconds_;
};

// The instance whose families are registered with DefaultRegistry(); the serving layer installs
// its interceptor factory first in the server's interceptor list.
const std::shared_ptr<GrpcServerMetrics>& DefaultGrpcServerMetrics();

}  // namespace internal::metrics
