#include "experimental/status/source_context.h"

#include <memory>
#include <mutex>

#include "base/mutex.h"

namespace experimental::status {

namespace {

// The holder is written by the task that runs the call; the lock only keeps a stray reader on
// another task (a stream handler's helper) from seeing a torn text.
class SourceHolder {
 public:
  Source Get() const {
    std::lock_guard lock(mu_);
    return source_;
  }
  void Set(Source s) {
    std::lock_guard lock(mu_);
    source_ = std::move(s);
  }

 private:
  mutable base::Mutex mu_;
  Source source_ = Source::Plugin();
};

const base::ContextKey<std::shared_ptr<SourceHolder>> kHolderKey;

}  // namespace

base::Context InitSource(const base::Context& ctx) {
  return ctx.WithValue(kHolderKey, std::make_shared<SourceHolder>());
}

Source ErrorSourceFromContext(const base::Context& ctx) {
  const auto* holder = ctx.Value(kHolderKey);
  if (holder == nullptr) return Source::Plugin();
  return (*holder)->Get();
}

base::Error WithSource(const base::Context& ctx, Source source) {
  const auto* holder = ctx.Value(kHolderKey);
  if (holder == nullptr)
    return base::NewError("the provided context does not have a status source");
  (*holder)->Set(std::move(source));
  return {};
}

}  // namespace experimental::status
