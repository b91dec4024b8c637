// The HTTP-like status a failed query is shown with when its handler gave none: 504 for
// time-outs, 401 for permission errors, 502 for failed requests and connections, 500 otherwise.
#pragma once

#include "backend/status.h"
#include "base/error.h"

namespace backend {

Status StatusFromError(const base::Error& err);

}  // namespace backend
