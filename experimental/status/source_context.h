// The per-call holder of the error source: created by the chain's entry for every call, set by
// the error-source middleware, read by the metrics and logging middlewares after the call.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "experimental/status/source.h"

namespace experimental::status {

// A derived context with a new holder whose source is "plugin".
base::Context InitSource(const base::Context& ctx);
// The holder's source, or "plugin" when the context has no holder.
Source ErrorSourceFromContext(const base::Context& ctx);
// Sets the holder's source; "the provided context does not have a status source" without one.
base::Error WithSource(const base::Context& ctx, Source source);

}  // namespace experimental::status
