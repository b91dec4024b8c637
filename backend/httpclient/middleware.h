// Outgoing-request middlewares: wrappers around the round-tripper of a client, and the list of
// them that request middlewares attach to a request context, to be applied to the outgoing calls
// made while serving that request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/httpclient/options.h"
#include "backend/httpclient/round_tripper.h"
#include "base/context.h"

namespace backend::httpclient {

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual RoundTripperPtr CreateMiddleware(const Options& opts, RoundTripperPtr next) const = 0;
  // The name under which the middleware is known; empty for an unnamed one.
  virtual std::string MiddlewareName() const { return {}; }
};

using MiddlewareFunc = std::function<RoundTripperPtr(const Options&, RoundTripperPtr)>;

// A middleware made from a function, without a name.
MiddlewarePtr MakeMiddleware(MiddlewareFunc fn);
// A middleware made from a function and known by a name.
MiddlewarePtr NamedMiddlewareFunc(std::string name, MiddlewareFunc fn);
// The middleware under a name of its own.
MiddlewarePtr NamedMiddleware(std::string name, MiddlewarePtr middleware);

// The round-tripper that runs the middlewares in list order (the first one sees the request
// first) and then final.
RoundTripperPtr RoundTripperFromMiddlewares(const Options& opts,
                                            const std::vector<MiddlewarePtr>& middlewares,
                                            RoundTripperPtr final);

// A derived context whose outgoing-request middleware list is the existing one followed by
// these.
base::Context WithContextualMiddleware(const base::Context& ctx,
                                       std::vector<MiddlewarePtr> middlewares);
// The context's outgoing-request middleware list; empty when none was attached.
std::vector<MiddlewarePtr> ContextualMiddlewareFromContext(const base::Context& ctx);

inline constexpr std::string_view kContextualMiddlewareName = "contextual-middleware";

// A middleware that applies, to each request, the middlewares attached to that request's context.
MiddlewarePtr ContextualMiddleware();
// The same for the attached middlewares with one of these names only.
MiddlewarePtr ContextualMiddlewareNamed(std::vector<std::string> names);

}  // namespace backend::httpclient
