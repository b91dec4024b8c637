/*
 * Implements the samplers as small classes that are handed out through factory functions. They
 * turn a yes or no into a result through one shared helper, which also passes on the parent's
 * trace state. No sampler changes its state after construction, so concurrent calls need no lock.
 */
#include "backend/tracing/sampler.h"

#include <cmath>

#include "base/format.h"

namespace backend::tracing {

namespace {

class ConstSampler final : public Sampler {
 public:
  explicit ConstSampler(bool sample) : sample_(sample) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override { return Decide(p, sample_); }
  std::string Description() const override {
    return sample_ ? "AlwaysOnSampler" : "AlwaysOffSampler";
  }

 private:
  bool sample_;
};

class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double fraction)
      : upper_bound_(static_cast<uint64_t>(fraction * 9223372036854775808.0)),
        description_("TraceIDRatioBased{" + base::FormatFloat(fraction, 'g', -1) + "}") {}

  SamplingResult ShouldSample(const SamplingParameters& p) override {
    uint64_t x = 0;
    // Reads bytes 8 to 15 as a big-endian number. The shift below drops its lowest bit, which
    // leaves a value under 2^63 to compare. For 0.5 the bound is 2^62, so 0x7fffffffffffffff,
    // shifted to 2^62 - 1, is sampled and 0x8000000000000000, shifted to 2^62, is not.
    for (int i = 8; i < 16; ++i) x = x << 8 | p.trace_id.bytes[i];
    return Decide(p, (x >> 1) < upper_bound_);
  }
  std::string Description() const override { return description_; }

 private:
  uint64_t upper_bound_;
  std::string description_;
};

class ParentBasedSampler final : public Sampler {
 public:
  explicit ParentBasedSampler(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}

  SamplingResult ShouldSample(const SamplingParameters& p) override {
    // Only a span without a valid parent reaches the root sampler; otherwise the parent's flag
    // decides, so a trace is not cut in the middle.
    if (!p.parent.IsValid()) return root_->ShouldSample(p);
    return Decide(p, p.parent.IsSampled());
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:AlwaysOffSampler,"
           "localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}";
  }

 private:
  std::shared_ptr<Sampler> root_;
};

}  // namespace

SamplingResult Decide(const SamplingParameters& params, bool sample) {
  return {sample ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop,
          params.parent.trace_state};
}

std::shared_ptr<Sampler> AlwaysSample() {
  // One shared instance is enough, since the sampler holds nothing but a constant.
  static const auto sampler = std::make_shared<ConstSampler>(true);
  return sampler;
}

std::shared_ptr<Sampler> NeverSample() {
  static const auto sampler = std::make_shared<ConstSampler>(false);
  return sampler;
}

std::shared_ptr<Sampler> TraceIDRatioBased(double fraction) {
  if (fraction >= 1) return AlwaysSample();
  // Written as a negation so that NaN, which fails every comparison, also becomes 0.
  if (!(fraction > 0)) fraction = 0;
  return std::make_shared<RatioSampler>(fraction);
}

std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root) {
  return std::make_shared<ParentBasedSampler>(std::move(root));
}

}  // namespace backend::tracing
