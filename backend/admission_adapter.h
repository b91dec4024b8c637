// Serves the admission service: validation and mutation requests go through the handler chain;
// the handler's answer goes back as it is.
#pragma once

#include <memory>

#include "backend/admission.h"
#include "backend/grpcplugin/servers.h"

namespace backend {

class AdmissionAdapter : public grpcplugin::AdmissionServer {
 public:
  explicit AdmissionAdapter(std::shared_ptr<AdmissionHandler> admissionHandler)
      : admissionHandler_(std::move(admissionHandler)) {}

  base::Result<pluginv2::ValidationResponse> ValidateAdmission(
      const base::Context& ctx, const pluginv2::AdmissionRequest& req) override;
  base::Result<pluginv2::MutationResponse> MutateAdmission(
      const base::Context& ctx, const pluginv2::AdmissionRequest& req) override;

 private:
  std::shared_ptr<AdmissionHandler> admissionHandler_;
};

}  // namespace backend
