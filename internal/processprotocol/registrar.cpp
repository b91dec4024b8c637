/*
 * Registers each service on the server builder once per name and owns it afterwards.
 */
#include "internal/processprotocol/registrar.h"

#include "base/format.h"

namespace internal::processprotocol {

base::Error Registrar::RegisterService(std::string full_name,
                                       std::unique_ptr<grpc::Service> service) {
  std::lock_guard<base::Mutex> lock(mu_);
  // Checked first, so a duplicate does not reach the builder and is destroyed on return.
  if (!names_.insert(full_name).second) {
    return base::Errorf("duplicate service registration for %q", full_name);
  }
  builder_.RegisterService(service.get());
  // The builder keeps only the raw pointer.
  services_.push_back(std::move(service));
  return {};
}

std::vector<std::string> Registrar::Names() const {
  std::lock_guard<base::Mutex> lock(mu_);
  return {names_.begin(), names_.end()};
}

}  // namespace internal::processprotocol
