/*
 * Sorts errors into cancelled and downstream ones; the downstream check falls back on the
 * cancellation check, so a cancelled error counts as downstream too.
 */
#include "experimental/status/classify.h"

#include "experimental/status/error_with_source.h"

namespace experimental::status {

namespace {
constexpr int kGrpcCancelled = 1;
}  // namespace

bool IsCancelledError(const base::Error& err) {
  if (!err) return false;
  if (base::IsCanceled(err)) return true;
  auto code = base::GrpcCodeOf(err);
  // An error without a gRPC code is not cancelled by this rule.
  return code && *code == kGrpcCancelled;
}

bool IsDownstreamError(const base::Error& err) {
  if (!err) return false;
  return HasSource(err, Source::Downstream()) || base::IsNetTimeout(err) ||
         base::HasTrait(err, base::kTraitIODeadline) || IsCancelledError(err);
}

}  // namespace experimental::status
