// The outcome of one handled request, derived the same way by the logging, tracing and metrics
// middlewares.
#pragma once

#include <string_view>

#include "backend/data.h"
#include "base/error.h"
#include "base/result.h"

namespace backend {

// Ordered: a larger value is worse.
enum class RequestStatus : int {
  kOK = 0,
  kCancelled = 1,
  kError = 2,
};

// "ok", "cancelled", "error"; empty text for any other value.
std::string_view RequestStatusText(RequestStatus status);

// "cancelled" for a cancellation, "error" otherwise.
RequestStatus RequestStatusFromError(const base::Error& err);
// The call's error decides when there is one; otherwise the worst status of the failed entries.
RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp,
                                                 const base::Error& err);

// The status of an operation's result as the logging and metrics middlewares see it; for a
// query, an absent response without an error counts as an error.
RequestStatus CallStatus(const QueryDataResult& result);
template <class T>
RequestStatus CallStatus(const base::Result<T>& result) {
  return result.ok() ? RequestStatus::kOK : RequestStatusFromError(result.error());
}
inline RequestStatus CallStatus(const base::Error& err) {
  return err ? RequestStatusFromError(err) : RequestStatus::kOK;
}

inline constexpr std::string_view kNilResponseError =
    "both response and error are nil, but one must be provided";

}  // namespace backend
