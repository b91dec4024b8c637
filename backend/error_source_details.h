// The error a failed query call returns to the host: when the failure's source is known, a gRPC
// status UNKNOWN with the error's text and an error-information detail whose metadata holds
// "errorSource", so that the host can tell its users whose fault it was.
#pragma once

#include "base/error.h"

namespace backend {

inline constexpr std::string_view kErrorSourceDetailKey = "errorSource";

base::Error WithErrorSourceDetail(const base::Error& err);

}  // namespace backend
