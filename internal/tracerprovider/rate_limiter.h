// The "rateLimiting" sampler: a token bucket that samples at most rps new traces per second,
// holding at most max(rps, 1) spans of credit. Its clock is monotonic and replaceable, so tests
// can move time.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "backend/tracing/sampler.h"

namespace internal::tracerprovider {

class RateLimiter final : public backend::tracing::Sampler {
 public:
  using Clock = std::function<backend::tracing::SystemTime()>;

  explicit RateLimiter(double rps, Clock now = nullptr);

  backend::tracing::SamplingResult ShouldSample(
      const backend::tracing::SamplingParameters& params) override;
  // RateLimitingSampler{<rps in its shortest form>}
  std::string Description() const override { return description_; }

  // Takes one span of credit when there is one, refilling it first by the time since the last
  // refill.
  bool Allow();

 private:
  std::mutex mu_;
  std::string description_;
  double rps_;
  double balance_;
  double max_balance_;
  backend::tracing::SystemTime last_tick_;
  Clock now_;
};

}  // namespace internal::tracerprovider
