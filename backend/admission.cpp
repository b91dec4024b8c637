/*
 * A switch with no default names the three known operations, so a number cast in from outside
 * them, such as 7, falls past it and comes back as "7".
 */
#include "backend/admission.h"

namespace backend {

std::string AdmissionRequestOperationText(AdmissionRequestOperation op) {
  switch (op) {
    case AdmissionRequestOperation::kCreate:
      return "CREATE";
    case AdmissionRequestOperation::kUpdate:
      return "UPDATE";
    case AdmissionRequestOperation::kDelete:
      return "DELETE";
  }
  return std::to_string(static_cast<int32_t>(op));
}

}  // namespace backend
