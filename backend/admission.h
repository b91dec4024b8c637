// Admission control: validating and mutating objects the host is about to store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/common.h"
#include "base/context.h"
#include "base/result.h"

namespace backend {

// The fixed int32_t base lets a cast carry numbers beyond these three, so code that switches on it
// needs an answer for them.
enum class AdmissionRequestOperation : int32_t { kCreate = 0, kUpdate = 1, kDelete = 2 };

// "CREATE", "UPDATE", "DELETE", or the decimal number of any other value.
std::string AdmissionRequestOperationText(AdmissionRequestOperation op);

struct GroupVersion {
  std::string Group;
  std::string Version;
};

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;
};

struct StatusResult {
  std::string Status;
  std::string Message;
  std::string Reason;
  int32_t Code = 0;
};

struct AdmissionRequest {
  backend::PluginContext PluginContext;
  // A request whose operation is never set reads as a create.
  AdmissionRequestOperation Operation = AdmissionRequestOperation::kCreate;
  GroupVersionKind Kind;
  std::string ObjectBytes;
  std::string OldObjectBytes;
};

// Refuses by default: Allowed stays false until a handler sets it, so an untouched response is a
// denial.
struct ValidationResponse {
  bool Allowed = false;
  // Empty means no status was given, which differs from a present StatusResult whose Code is 0.
  std::optional<StatusResult> Result;
  std::vector<std::string> Warnings;
};

// Refuses by default as ValidationResponse does, and also has room for the object's bytes.
struct MutationResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result;
  std::vector<std::string> Warnings;
  std::string ObjectBytes;
};

// Both methods are pure, so an implementation must supply validation and mutation together. A
// refusal is a successful result with Allowed false; the error side of base::Result is a separate
// outcome.
class AdmissionHandler {
 public:
  virtual ~AdmissionHandler() = default;
  virtual base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                             const AdmissionRequest& req) = 0;
  virtual base::Result<MutationResponse> MutateAdmission(const base::Context& ctx,
                                                         const AdmissionRequest& req) = 0;
};

}  // namespace backend
