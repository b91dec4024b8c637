/*
 * Settles who is at fault for a failed call. QueryData runs the next handler first; a failed
 * result then goes to RecordErrorSource, and a response goes to ClassifyQueryDataResponse, which
 * works entry by entry. Both write to the context only for downstream failures, and if that write
 * fails, its error is what the caller gets.
 */
#include "backend/error_source_middleware.h"

#include "backend/status_from_error.h"
#include "base/format.h"
#include "experimental/status/classify.h"
#include "experimental/status/source_context.h"

namespace backend {

using experimental::status::Source;

base::Error RecordErrorSource(const base::Context& ctx, base::Error err) {
  if (!err || !experimental::status::IsDownstreamError(err)) return err;
  if (base::Error set_err = experimental::status::WithSource(ctx, Source::Downstream())) {
    // The original error is joined in, so that it is still reported when the source cannot be
    // recorded.
    return base::Errorf("failed to set downstream error source: %w", base::Join({set_err, err}));
  }
  return err;
}

base::Error ClassifyQueryDataResponse(const base::Context& ctx, QueryDataResponse& resp) {
  bool any_error = false;
  bool all_downstream = true;
  for (auto& [ref_id, r] : resp.Responses) {
    if (!r.Error) continue;
    any_error = true;
    // A valid source set by the handler is kept, and it counts in the verdict below: one
    // downstream and one plugin entry leave the call unmarked.
    if (!r.ErrorSource.IsValid()) {
      r.ErrorSource = experimental::status::IsDownstreamError(r.Error) ? Source::Downstream()
                                                                       : Source::Plugin();
    }
    if (!r.Status.IsValid()) r.Status = StatusFromError(r.Error);
    if (!r.ErrorSource.IsDownstream()) all_downstream = false;
  }
  if (any_error && all_downstream) {
    if (base::Error err = experimental::status::WithSource(ctx, Source::Downstream())) {
      return base::Errorf("failed to set downstream status source: %w", err);
    }
  }
  return {};
}

QueryDataResult ErrorSourceMiddleware::QueryData(const base::Context& ctx,
                                                 const QueryDataRequest& req) {
  QueryDataResult result = next().QueryData(ctx, req);
  if (!result.ok()) return RecordErrorSource(ctx, result.error());
  // A successful result can hold a null response, which has no entries to classify.
  if (!*result) return result;
  // Without a holder the response cannot be classified for the call; the entries still are.
  if (base::Error err = ClassifyQueryDataResponse(ctx, **result)) return err;
  return result;
}

std::shared_ptr<HandlerMiddleware> NewErrorSourceMiddleware() {
  return MiddlewareOf<ErrorSourceMiddleware>();
}

}  // namespace backend
