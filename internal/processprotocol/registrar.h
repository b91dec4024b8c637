// The service registrar of a server under construction: registers each service on the builder
// once, keeps it alive for the server's lifetime and knows the names for server reflection.
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "internal/processprotocol/plugin.h"

namespace internal::processprotocol {

// Must outlive the server built from the builder.
class Registrar : public ServiceRegistrar {
 public:
  Registrar(grpc::ServerBuilder& builder, const CallGate& gate) : builder_(builder), gate_(gate) {}

  base::Error RegisterService(std::string full_name,
                              std::unique_ptr<grpc::Service> service) override;
  const CallGate& gate() const override { return gate_; }

  std::vector<std::string> Names() const;

 private:
  grpc::ServerBuilder& builder_;
  const CallGate& gate_;
  mutable base::Mutex mu_;
  std::set<std::string> names_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
};

}  // namespace internal::processprotocol
