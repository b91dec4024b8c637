#include "backend/status_from_error.h"

namespace backend {

Status StatusFromError(const base::Error& err) {
  // Outermost first; the first error that says more than "internal" decides.
  for (const base::ErrorValue* e : base::Chain(err)) {
    uint32_t traits = e->Traits();
    if (traits & base::kTraitTimeout) return StatusTimeout;
    if (traits & base::kTraitPermission) return StatusUnauthorized;
    if (traits & (base::kTraitURLError | base::kTraitNetworkOp | base::kTraitConnRefused)) {
      return StatusBadGateway;
    }
  }
  return StatusInternal;
}

}  // namespace backend
