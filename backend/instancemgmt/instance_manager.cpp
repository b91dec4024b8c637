#include "backend/instancemgmt/instance_manager.h"

#include <mutex>

#include "backend/instancemgmt/instance_metrics.h"
#include "base/timer.h"

namespace backend::instancemgmt {

base::Error InstanceManager::Do(const base::Context& ctx, const PluginContext& pctx,
                                const std::function<void(const std::shared_ptr<Instance>&)>& fn) {
  if (!fn) base::ThrowPanic("fn cannot be nil");
  auto instance = Get(ctx, pctx);
  if (!instance.ok()) return instance.error();
  fn(*instance);
  return {};
}

void ScheduleDisposal(std::shared_ptr<Instance> instance, base::Duration delay) {
  if (dynamic_cast<InstanceDisposer*>(instance.get()) == nullptr) {
    DefaultInstanceMetrics().ActiveInstances->Dec();
    return;
  }
  base::AfterFunc(delay, [instance = std::move(instance)] {
    dynamic_cast<InstanceDisposer*>(instance.get())->Dispose();
    DefaultInstanceMetrics().ActiveInstances->Dec();
  });
}

StandardInstanceManager::StandardInstanceManager(std::shared_ptr<const InstanceProvider> provider,
                                                 StandardManagerOptions options)
    : provider_(std::move(provider)), options_(options) {
  if (!provider_) base::ThrowPanic("provider cannot be nil");
}

StandardInstanceManager::Shard& StandardInstanceManager::ShardOf(std::string_view key) const {
  return shards_[StringHash()(key) % kShards];
}

std::shared_ptr<Instance> StandardInstanceManager::Fresh(const base::Context& ctx,
                                                         const std::string& key,
                                                         const PluginContext& pctx) const {
  Shard& shard = ShardOf(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return nullptr;
  if (provider_->NeedsUpdate(ctx, pctx, it->second)) return nullptr;
  return it->second.instance;
}

void StandardInstanceManager::Store(const std::string& key, CachedInstance cached,
                                    std::shared_ptr<Instance>* replaced) {
  Shard& shard = ShardOf(key);
  std::unique_lock lock(shard.mu);
  auto [it, inserted] = shard.entries.try_emplace(key);
  if (!inserted) *replaced = std::move(it->second.instance);
  it->second = std::move(cached);
}

base::Result<std::shared_ptr<Instance>> StandardInstanceManager::Get(const base::Context& ctx,
                                                                     const PluginContext& pctx) {
  auto key = provider_->GetKey(ctx, pctx);
  if (!key.ok()) return key.error();
  std::shared_mutex& key_lock = locker_.Mutex(*key);
  {
    std::shared_lock read(key_lock);
    if (auto instance = Fresh(ctx, *key, pctx)) return instance;
  }

  std::unique_lock write(key_lock);
  // Another call may have created or replaced the instance while this one waited.
  if (auto instance = Fresh(ctx, *key, pctx)) return instance;

  auto created = provider_->NewInstance(ctx, pctx);
  if (!created.ok()) return created.error();

  std::shared_ptr<Instance> replaced;
  Store(*key, CachedInstance{pctx, *created}, &replaced);
  DefaultInstanceMetrics().ActiveInstances->Inc();
  if (replaced) ScheduleDisposal(std::move(replaced), options_.disposeTTL);
  return *created;
}

}  // namespace backend::instancemgmt
