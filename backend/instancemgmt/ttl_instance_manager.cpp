#include "backend/instancemgmt/ttl_instance_manager.h"

#include <mutex>

#include "backend/instancemgmt/instance_metrics.h"
#include "backend/log/logger.h"

namespace backend::instancemgmt {

namespace {

// Disposal waits like the standard manager's: the instance leaves the cache at once, so no new
// call gets it, and calls already running on it have the delay to finish.
ExpiringCache::EvictFn Evict(base::Duration disposeTTL) {
  return [disposeTTL](const std::string& key, CachedInstance evicted) {
    log::Default().Debug("Evicted instance", "key", key);
    ScheduleDisposal(std::move(evicted.instance), disposeTTL);
  };
}

}  // namespace

TTLInstanceManager::TTLInstanceManager(std::shared_ptr<const InstanceProvider> provider,
                                       TTLManagerOptions options)
    : provider_(std::move(provider)),
      cache_(std::make_shared<ExpiringCache>(options.lifetime, options.clock,
                                             Evict(options.disposeTTL))) {
  if (!provider_) base::ThrowPanic("provider cannot be nil");
  if (options.sweep) cache_->StartSweeping(options.sweepInterval);
}

base::Result<std::shared_ptr<Instance>> TTLInstanceManager::Get(const base::Context& ctx,
                                                                const PluginContext& pctx) {
  auto key = provider_->GetKey(ctx, pctx);
  if (!key.ok()) return key.error();
  auto fresh = [&](const CachedInstance& cached) {
    return !provider_->NeedsUpdate(ctx, pctx, cached);
  };
  std::shared_mutex& key_lock = locker_.Mutex(*key);
  {
    // The read lock keeps a concurrent replacement from disposing the entry between the lookup
    // and the restart of its lifetime.
    std::shared_lock read(key_lock);
    if (auto instance = cache_->TouchIf(*key, fresh)) return instance;
  }

  std::unique_lock write(key_lock);
  // A caller that held the exclusive lock first may have stored a fresh instance already; without
  // this second lookup it would be replaced at once.
  if (auto instance = cache_->TouchIf(*key, fresh)) return instance;
  if (cache_->Contains(*key)) cache_->Delete(*key);

  // The stale entry is already gone here, so a failure leaves the key empty and the next Get tries
  // again.
  auto created = provider_->NewInstance(ctx, pctx);
  if (!created.ok()) return created.error();
  cache_->Set(*key, CachedInstance{pctx, *created});
  DefaultInstanceMetrics().ActiveInstances->Inc();
  return *created;
}

}  // namespace backend::instancemgmt
