/*
 * Gives the text of a health status; a number without an enumerator, such as 7, becomes "7".
 */
#include "backend/diagnostics.h"

namespace backend {

std::string HealthStatusText(HealthStatus status) {
  switch (status) {
    case HealthStatus::kUnknown:
      return "UNKNOWN";
    case HealthStatus::kOk:
      return "OK";
    case HealthStatus::kError:
      return "ERROR";
  }
  return std::to_string(static_cast<int32_t>(status));
}

}  // namespace backend
