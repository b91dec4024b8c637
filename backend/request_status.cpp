/*
 * Reduces errors and query responses to one ordered status. A call's own error decides first; only
 * without one are the entries of the response examined.
 */
#include "backend/request_status.h"

#include "experimental/status/classify.h"

namespace backend {

std::string_view RequestStatusText(RequestStatus status) {
  switch (status) {
    case RequestStatus::kOK:
      return "ok";
    case RequestStatus::kCancelled:
      return "cancelled";
    case RequestStatus::kError:
      return "error";
  }
  return "";
}

// Never yields kOK, so callers must first check that there is an error.
RequestStatus RequestStatusFromError(const base::Error& err) {
  return experimental::status::IsCancelledError(err) ? RequestStatus::kCancelled
                                                     : RequestStatus::kError;
}

RequestStatus CallStatus(const QueryDataResult& result) {
  if (!result.ok()) return RequestStatusFromError(result.error());
  // This check must come before the delegation below, which treats a null response without an
  // error as kOK.
  if (!*result) return RequestStatus::kError;
  return RequestStatusFromQueryDataResponse(result->get(), {});
}

RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp,
                                                 const base::Error& err) {
  if (err) return RequestStatusFromError(err);
  if (resp == nullptr) return RequestStatus::kOK;
  RequestStatus status = RequestStatus::kOK;
  for (const auto& [ref_id, r] : resp->Responses) {
    if (!r.Error) continue;
    RequestStatus s = RequestStatusFromError(r.Error);
    // Keeps the worst status: a cancelled entry followed by a failed one goes from 1 to 2, and the
    // loop stops because nothing ranks higher.
    if (s > status) status = s;
    if (status == RequestStatus::kError) break;
  }
  return status;
}

}  // namespace backend
