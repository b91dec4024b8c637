#include "internal/tracerprovider/rate_limiter.h"

#include <algorithm>

#include "base/format.h"
#include "base/time.h"

namespace internal::tracerprovider {

namespace {

// Only differences of these instants count, so a monotonic reading serves: a step of the wall
// clock neither empties nor fills the bucket.
backend::tracing::SystemTime MonotonicNow() {
  return backend::tracing::SystemTime(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          base::SteadyClock::now().time_since_epoch()));
}

}  // namespace

RateLimiter::RateLimiter(double rps, Clock now)
    : description_("RateLimitingSampler{" + base::FormatFloat(rps, 'g', -1) + "}"),
      rps_(rps),
      balance_(std::max(rps, 1.0)),
      max_balance_(std::max(rps, 1.0)),
      now_(now ? std::move(now) : Clock(MonotonicNow)) {
  last_tick_ = now_();
}

bool RateLimiter::Allow() {
  std::lock_guard<std::mutex> lock(mu_);
  if (balance_ >= 1) {
    balance_ -= 1;
    return true;
  }
  backend::tracing::SystemTime now = now_();
  // An injected clock that goes back gives no credit, and takes none.
  double elapsed = std::max(0.0, std::chrono::duration<double>(now - last_tick_).count());
  last_tick_ = now;
  balance_ = std::min(max_balance_, balance_ + elapsed * rps_);
  if (balance_ >= 1) {
    balance_ -= 1;
    return true;
  }
  return false;
}

backend::tracing::SamplingResult RateLimiter::ShouldSample(
    const backend::tracing::SamplingParameters& params) {
  return backend::tracing::Decide(params, Allow());
}

}  // namespace internal::tracerprovider
