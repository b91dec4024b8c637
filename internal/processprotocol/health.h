// The standard health service: a table of serving statuses by service name, with Check, List and
// Watch. The process protocol marks the whole server ("") and "plugin" as serving.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/mutex.h"
#include "genproto/pluginv2/health.pb.h"
#include "internal/processprotocol/call_gate.h"

namespace internal::processprotocol {

class HealthStatuses {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  void Set(const std::string& service, ServingStatus status);
  std::optional<ServingStatus> Get(const std::string& service) const;
  std::map<std::string, ServingStatus> All() const;
  // Ends every Watch call.
  void Shutdown();

  // The service object to register; it keeps a reference to this table and to the gate.
  std::unique_ptr<grpc::Service> NewService(const CallGate& gate);

 private:
  friend class HealthService;
  mutable std::shared_mutex mu_;
  std::map<std::string, ServingStatus> statuses_;
  // Watchers wait on this; guarded by watch_mu_ so that a change is never missed.
  base::Mutex watch_mu_;
  base::CondVar changed_;
  uint64_t generation_ = 0;
  bool shutdown_ = false;
};

}  // namespace internal::processprotocol
