/*
 * Translates between the wire messages and the handler's own types for both admission calls. Each
 * method converts the request, calls the handler and converts its answer, and the first step that
 * fails ends the call with its error.
 */
#include "backend/admission_adapter.h"

#include "backend/convert_from_protobuf.h"
#include "backend/convert_to_protobuf.h"

namespace backend {

base::Result<pluginv2::ValidationResponse> AdmissionAdapter::ValidateAdmission(
    const base::Context& ctx, const pluginv2::AdmissionRequest& req) {
  auto converted = AdmissionRequestFromProto(req);
  // A request that does not convert never reaches the handler.
  if (!converted.ok()) return converted.error();
  auto result = admissionHandler_->ValidateAdmission(ctx, *converted);
  if (!result.ok()) return result.error();
  return ValidationResponseToProto(*result);
}

base::Result<pluginv2::MutationResponse> AdmissionAdapter::MutateAdmission(
    const base::Context& ctx, const pluginv2::AdmissionRequest& req) {
  auto converted = AdmissionRequestFromProto(req);
  if (!converted.ok()) return converted.error();
  auto result = admissionHandler_->MutateAdmission(ctx, *converted);
  if (!result.ok()) return result.error();
  return MutationResponseToProto(*result);
}

}  // namespace backend
