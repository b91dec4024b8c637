#include "backend/httpclient/middleware.h"

#include <algorithm>

namespace backend::httpclient {

namespace {

class FuncMiddleware : public Middleware {
 public:
  FuncMiddleware(std::string name, MiddlewareFunc fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  RoundTripperPtr CreateMiddleware(const Options& opts, RoundTripperPtr next) const override {
    return fn_(opts, std::move(next));
  }
  std::string MiddlewareName() const override { return name_; }

 private:
  std::string name_;
  MiddlewareFunc fn_;
};

using MiddlewareList = std::vector<MiddlewarePtr>;
// The key is visible only here, so the stored list is reached through WithContextualMiddleware and
// ContextualMiddlewareFromContext alone.
inline const base::ContextKey<MiddlewareList> kContextualMiddlewareKey;

}  // namespace

MiddlewarePtr MakeMiddleware(MiddlewareFunc fn) {
  return std::make_shared<const FuncMiddleware>(std::string(), std::move(fn));
}

MiddlewarePtr NamedMiddlewareFunc(std::string name, MiddlewareFunc fn) {
  return std::make_shared<const FuncMiddleware>(std::move(name), std::move(fn));
}

MiddlewarePtr NamedMiddleware(std::string name, MiddlewarePtr middleware) {
  // The new wrapper shares ownership of the wrapped middleware and hides its name. The pointer
  // must not be null: it is dereferenced when a chain is built, and the null check in
  // RoundTripperFromMiddlewares sees only the wrapper.
  return NamedMiddlewareFunc(std::move(name), [middleware = std::move(middleware)](
                                                  const Options& opts, RoundTripperPtr next) {
    return middleware->CreateMiddleware(opts, std::move(next));
  });
}

RoundTripperPtr RoundTripperFromMiddlewares(const Options& opts,
                                            const std::vector<MiddlewarePtr>& middlewares,
                                            RoundTripperPtr final) {
  RoundTripperPtr next = std::move(final);
  // Walking backwards makes the list order the request order: for {A, B} and final F it builds
  // B(F), then A(B(F)). Null entries are skipped, and an empty list yields final itself.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    if (*it) next = (*it)->CreateMiddleware(opts, std::move(next));
  }
  return next;
}

base::Context WithContextualMiddleware(const base::Context& ctx,
                                       std::vector<MiddlewarePtr> middlewares) {
  MiddlewareList list;
  // The inherited list is copied before it grows, so the parent context keeps its own list.
  if (const MiddlewareList* existing = ctx.Value(kContextualMiddlewareKey)) list = *existing;
  for (auto& m : middlewares) list.push_back(std::move(m));
  return ctx.WithValue(kContextualMiddlewareKey, std::move(list));
}

std::vector<MiddlewarePtr> ContextualMiddlewareFromContext(const base::Context& ctx) {
  if (const MiddlewareList* list = ctx.Value(kContextualMiddlewareKey)) return *list;
  return {};
}

namespace {

// Applies the context's middlewares that keep passes (all of them when keep is empty).
MiddlewarePtr ContextualMiddlewareKeeping(std::vector<std::string> keep) {
  return NamedMiddlewareFunc(
      std::string(kContextualMiddlewareName), [keep](const Options& opts, RoundTripperPtr next) {
        return MakeRoundTripper([opts, next, keep](const Request& req) -> base::Result<Response> {
          std::vector<MiddlewarePtr> attached = ContextualMiddlewareFromContext(req.context);
          if (!keep.empty()) {
            std::erase_if(attached, [&](const MiddlewarePtr& m) {
              return !m || std::find(keep.begin(), keep.end(), m->MiddlewareName()) == keep.end();
            });
          }
          if (attached.empty()) return next->RoundTrip(req);
          return RoundTripperFromMiddlewares(opts, attached, next)->RoundTrip(req);
        });
      });
}

}  // namespace

MiddlewarePtr ContextualMiddleware() { return ContextualMiddlewareKeeping({}); }

MiddlewarePtr ContextualMiddlewareNamed(std::vector<std::string> names) {
  // An empty list keeps none, not all.
  if (names.empty()) names.push_back(std::string());
  return ContextualMiddlewareKeeping(std::move(names));
}

}  // namespace backend::httpclient
