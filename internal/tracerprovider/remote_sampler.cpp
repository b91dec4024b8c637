/*
 * Turns a JSON sampling strategy into a tree of samplers and keeps the newest one in use while
 * spans are being started. A background thread calls Update, which fetches the strategy, parses it
 * and swaps the result into an atomic pointer; sampling only loads that pointer, so it never waits
 * for a fetch. Two mutexes have separate jobs: update_mu_ runs fetches one at a time and guards
 * the last accepted answer, while mu_ guards only the stop flag. Destruction sets that flag,
 * cancels a running fetch, wakes the thread and joins it, in that order.
 */
#include "internal/tracerprovider/remote_sampler.h"

#include <simdjson.h>

#include <map>

#include "backend/httpclient/client.h"
#include "backend/httpclient/url.h"
#include "backend/log/logger.h"
#include "base/format.h"
#include "internal/tracerprovider/rate_limiter.h"

namespace internal::tracerprovider {

namespace {

using backend::tracing::Sampler;
using backend::tracing::SamplingParameters;
using backend::tracing::SamplingResult;

// Operations beyond this many share the default strategy.
constexpr size_t kMaxOperations = 2000;

// Samples by the operation's ratio, and in any case while the lower bound allows (so rare
// operations are still seen).
class GuaranteedThroughput final : public Sampler {
 public:
  // A lower bound of zero or less gets no limiter at all: a RateLimiter starts with at least one
  // span of credit, so even a rate of 0 would let one span through.
  GuaranteedThroughput(double rate, double lower_bound)
      : ratio_(backend::tracing::TraceIDRatioBased(rate)),
        lower_(lower_bound > 0 ? std::make_unique<RateLimiter>(lower_bound) : nullptr),
        description_("GuaranteedThroughput{" + ratio_->Description() + "," +
                     base::FormatFloat(lower_bound, 'g', -1) + "}") {}

  SamplingResult ShouldSample(const SamplingParameters& p) override {
    SamplingResult r = ratio_->ShouldSample(p);
    if (r.decision == backend::tracing::SamplingDecision::kRecordAndSample) {
      // Sampled spans use up the lower bound's credit too, as they count toward it.
      if (lower_) lower_->Allow();
      return r;
    }
    // The ratio said no, so the lower bound decides. With rate 0 and lower bound 0.5 the first
    // span passes on the bucket's initial credit, and after that about one every two seconds.
    return backend::tracing::Decide(p, lower_ && lower_->Allow());
  }
  std::string Description() const override { return description_; }

 private:
  std::shared_ptr<Sampler> ratio_;
  std::unique_ptr<RateLimiter> lower_;
  std::string description_;
};

class PerOperation final : public Sampler {
 public:
  PerOperation(std::map<std::string, std::shared_ptr<Sampler>, std::less<>> operations,
               std::shared_ptr<Sampler> fallback)
      : operations_(std::move(operations)), default_(std::move(fallback)) {}

  // Operations not in the map share the one default sampler, and so share a single lower-bound
  // bucket, while each listed operation has its own. The transparent std::less<> compares keys
  // with the name directly, with no temporary string per span.
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    auto it = operations_.find(p.name);
    return (it == operations_.end() ? default_ : it->second)->ShouldSample(p);
  }
  std::string Description() const override {
    return "PerOperationSampler{default:" + default_->Description() +
           ",operations:" + std::to_string(operations_.size()) + "}";
  }

 private:
  std::map<std::string, std::shared_ptr<Sampler>, std::less<>> operations_;
  std::shared_ptr<Sampler> default_;
};

base::Error NotAStrategy(std::string_view why) {
  return base::Errorf("invalid sampling strategy: %s", why);
}

// A member that is absent or null reads as absent.
bool Member(simdjson::dom::object obj, std::string_view key, simdjson::dom::element& out) {
  if (obj[key].get(out) != simdjson::SUCCESS) return false;
  return !out.is_null();
}

// Leaves out as it was when the member is absent, null or not a number, so callers set their
// default first and may ignore the result. Integers are accepted too: 20 reads as 20.0.
bool Number(simdjson::dom::object obj, std::string_view key, double& out) {
  simdjson::dom::element e;
  if (!Member(obj, key, e)) return false;
  return e.get_double().get(out) == simdjson::SUCCESS;
}

}  // namespace

// Picks the strategy by which member is present, not by strategyType, which is never read.
// Per-operation sampling is tried first because such an answer can also carry
// probabilisticSampling, which would otherwise hide it. A member that is not an object counts as
// missing, and the next kind is tried.
base::Result<std::shared_ptr<Sampler>> SamplerFromStrategy(std::string_view json) {
  // The parser owns the parsed document: elements and string views taken from it are valid only
  // until this function returns, which is why operation names are copied into the map.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) {
    return NotAStrategy("not JSON");
  }
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return NotAStrategy("not an object");

  simdjson::dom::element e;
  simdjson::dom::object sub;
  if (Member(obj, "operationSampling", e) && e.get_object().get(sub) == simdjson::SUCCESS) {
    double default_rate = 0, lower = 0;
    Number(sub, "defaultSamplingProbability", default_rate);
    Number(sub, "defaultLowerBoundTracesPerSecond", lower);
    std::map<std::string, std::shared_ptr<Sampler>, std::less<>> operations;
    simdjson::dom::array list;
    if (Member(sub, "perOperationStrategies", e) && e.get_array().get(list) == simdjson::SUCCESS) {
      for (simdjson::dom::element item : list) {
        simdjson::dom::object op, prob;
        std::string_view name;
        double rate = 0;
        // An entry that is not an object or has no string name is skipped without failing the
        // whole strategy. One with a name but no usable rate stays, with rate 0, and is then
        // sampled by the lower bound alone.
        if (item.get_object().get(op) != simdjson::SUCCESS) continue;
        if (op["operation"].get_string().get(name) != simdjson::SUCCESS) continue;
        if (Member(op, "probabilisticSampling", e) &&
            e.get_object().get(prob) == simdjson::SUCCESS) {
          Number(prob, "samplingRate", rate);
        }
        // The limit counts distinct names. For a repeated name emplace keeps the first entry, and
        // names past the limit fall through to the default sampler.
        if (operations.size() < kMaxOperations) {
          operations.emplace(std::string(name),
                             std::make_shared<GuaranteedThroughput>(rate, lower));
        }
      }
    }
    return std::shared_ptr<Sampler>(std::make_shared<PerOperation>(
        std::move(operations), std::make_shared<GuaranteedThroughput>(default_rate, lower)));
  }
  if (Member(obj, "rateLimitingSampling", e) && e.get_object().get(sub) == simdjson::SUCCESS) {
    double rate = 0;
    Number(sub, "maxTracesPerSecond", rate);
    return std::shared_ptr<Sampler>(std::make_shared<RateLimiter>(rate));
  }
  if (Member(obj, "probabilisticSampling", e) && e.get_object().get(sub) == simdjson::SUCCESS) {
    double rate = 0;
    Number(sub, "samplingRate", rate);
    return backend::tracing::TraceIDRatioBased(rate);
  }
  return NotAStrategy("no strategy in the answer");
}

std::string StrategyURL(std::string_view url, std::string_view service_name) {
  std::string out(url);
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += "service=" + backend::httpclient::QueryEscape(service_name);
  return out;
}

RemoteSampler::RemoteSampler(RemoteSamplerOptions options)
    : options_(std::move(options)),
      strategy_url_(StrategyURL(options_.url, options_.service_name)),
      current_(backend::tracing::TraceIDRatioBased(options_.initial_fraction)) {
  // The context must exist before the thread starts, since the first Update derives its timeout
  // from it at once.
  std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context::Background());
  poller_ = std::thread([this] { Poll(); });
}

RemoteSampler::~RemoteSampler() {
  {
    // Setting the flag under mu_ keeps the poller from checking it, missing the change and then
    // sleeping through the notification for a whole poll interval.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // Without this, the join below could last as long as a fetch in flight, up to the request
  // timeout.
  stop_();
  cv_.notify_all();
  if (poller_.joinable()) poller_.join();
}

SamplingResult RemoteSampler::ShouldSample(const SamplingParameters& params) {
  // The loaded shared_ptr keeps this sampler alive for the whole call, even if Update replaces it
  // meanwhile.
  return current_.load()->ShouldSample(params);
}

std::string RemoteSampler::Description() const {
  return "JaegerRemoteSampler{" + current_.load()->Description() + "}";
}

base::Error RemoteSampler::Update() {
  std::lock_guard<std::mutex> update(update_mu_);
  // Raises the counter on every way out, early returns included. It runs after a new sampler has
  // been stored, so whoever sees the count rise also sees that sampler.
  struct Count {
    std::atomic<uint64_t>& n;
    ~Count() { ++n; }
  } count{fetches_};

  static const backend::httpclient::Client client;
  auto [ctx, cancel] = base::WithTimeout(stop_ctx_, options_.request_timeout);
  auto req = backend::httpclient::NewRequestWithContext(ctx, "GET", strategy_url_);
  if (!req.ok()) return req.error();
  auto resp = client.Do(*req);
  cancel();
  if (!resp.ok()) return resp.error();
  if (resp->status_code >= 400) {
    return base::Errorf("sampling strategy request answered %d", resp->status_code);
  }
  if (resp->body_error) return resp->body_error;
  // An unchanged strategy keeps its sampler, and with it the state of its rate limiters.
  if (resp->body == last_strategy_) return {};
  auto sampler = SamplerFromStrategy(resp->body);
  // Returning here leaves last_strategy_ alone, so it holds only text whose sampler was put in
  // use.
  if (!sampler.ok()) return sampler.error();
  current_.store(*sampler);
  last_strategy_ = resp->body;
  return {};
}

void RemoteSampler::Poll() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // Unlocked during the fetch, so that the destructor can set the flag and cancel it.
    lock.unlock();
    if (base::Error err = Update()) {
      backend::log::Default().Debug("Failed to update sampling strategy", "error", err);
    }
    lock.lock();
    // The predicate also catches a stop that came during the fetch. The interval runs from the end
    // of one fetch to the start of the next: a 10 s fetch with a 60 s interval starts again after
    // 70 s.
    cv_.wait_for(lock, options_.poll_interval, [&] { return stopping_; });
  }
}

}  // namespace internal::tracerprovider
