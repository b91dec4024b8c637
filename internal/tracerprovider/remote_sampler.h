// The "remote" sampler: fetches the service's sampling strategy from a Jaeger remote-sampling
// endpoint (GET <url>?service=<name>), first when it is created and then at every poll
// interval, on a thread of its own. Until a strategy arrives it samples by trace-ID ratio with
// the initial fraction; a fetch that fails (no answer, status 400 or above, or an answer that is
// not a strategy) keeps the current one. Probabilistic, rate-limiting and per-operation
// strategies are understood.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend/tracing/sampler.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace internal::tracerprovider {

struct RemoteSamplerOptions {
  std::string service_name;
  // The strategy endpoint, as configured.
  std::string url;
  double initial_fraction = 1.0;
  base::Duration poll_interval = std::chrono::seconds(60);
  base::Duration request_timeout = std::chrono::seconds(10);
};

// Builds the sampler of a strategy answer; fails when the text is not a strategy.
base::Result<std::shared_ptr<backend::tracing::Sampler>> SamplerFromStrategy(std::string_view json);

// The strategy URL: url with service=<name> added to its query.
std::string StrategyURL(std::string_view url, std::string_view service_name);

class RemoteSampler final : public backend::tracing::Sampler {
 public:
  explicit RemoteSampler(RemoteSamplerOptions options);
  ~RemoteSampler() override;
  RemoteSampler(const RemoteSampler&) = delete;
  RemoteSampler& operator=(const RemoteSampler&) = delete;

  backend::tracing::SamplingResult ShouldSample(
      const backend::tracing::SamplingParameters& params) override;
  // JaegerRemoteSampler{<the current strategy's description>}
  std::string Description() const override;

  // Fetches the strategy once, now; the error when the current one was kept.
  base::Error Update();
  // Completed fetches, successful or not.
  uint64_t fetches() const { return fetches_.load(); }

 private:
  void Poll();

  RemoteSamplerOptions options_;
  std::string strategy_url_;
  std::string last_strategy_;
  std::mutex update_mu_;
  std::atomic<std::shared_ptr<backend::tracing::Sampler>> current_;
  std::atomic<uint64_t> fetches_{0};

  // Ends a fetch in flight when the sampler goes.
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread poller_;
};

}  // namespace internal::tracerprovider
