#include "internal/tracerprovider/rate_limiter.h"

#include <algorithm>

#include "base/format.h"

namespace internal::tracerprovider {

RateLimiter::RateLimiter(double rps, Clock now)
    : description_("RateLimitingSampler{" + base::FormatFloat(rps, 'g', -1) + "}"),
      rps_(rps),
      balance_(std::max(rps, 1.0)),
      max_balance_(std::max(rps, 1.0)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
  last_tick_ = now_();
}

bool RateLimiter::Allow() {
  std::lock_guard<std::mutex> lock(mu_);
  if (balance_ >= 1) {
    balance_ -= 1;
    return true;
  }
  backend::tracing::SystemTime now = now_();
  double elapsed = std::chrono::duration<double>(now - last_tick_).count();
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
