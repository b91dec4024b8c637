// Keeps one instance per configured data source and reuses it across requests: created on first
// use, replaced when the provider says so, the replaced one disposed after a delay that lets the
// calls still running on it finish.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "backend/instancemgmt/instance_provider.h"
#include "backend/instancemgmt/locker.h"
#include "base/time.h"

namespace backend::instancemgmt {

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  virtual base::Result<std::shared_ptr<Instance>> Get(const base::Context& ctx,
                                                      const PluginContext& pctx) = 0;
  // Get, then fn with the instance; an absent fn is a programming error ("fn cannot be nil").
  base::Error Do(const base::Context& ctx, const PluginContext& pctx,
                 const std::function<void(const std::shared_ptr<Instance>&)>& fn);
};

struct StandardManagerOptions {
  // How long a replaced instance lives on before Dispose.
  base::Duration disposeTTL = std::chrono::seconds(5);
};

// The standard manager. A replaced instance leaves the cache as soon as its successor is stored
// and is disposed exactly once, disposeTTL later; a failed replacement keeps the current entry
// cached and schedules nothing, so an instance is never disposed while the cache still hands it
// out, and the active-instances gauge counts every instance once.
class StandardInstanceManager : public InstanceManager {
 public:
  explicit StandardInstanceManager(std::shared_ptr<const InstanceProvider> provider,
                                   StandardManagerOptions options = {});

  base::Result<std::shared_ptr<Instance>> Get(const base::Context& ctx,
                                              const PluginContext& pctx) override;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, CachedInstance, StringHash, std::equal_to<>> entries;
  };
  static constexpr size_t kShards = 32;

  // The cached instance when there is one that needs no update.
  std::shared_ptr<Instance> Fresh(const base::Context& ctx, const std::string& key,
                                  const PluginContext& pctx) const;
  void Store(const std::string& key, CachedInstance cached, std::shared_ptr<Instance>* replaced);
  Shard& ShardOf(std::string_view key) const;

  std::shared_ptr<const InstanceProvider> provider_;
  StandardManagerOptions options_;
  Locker locker_;
  mutable std::array<Shard, kShards> shards_;
};

// Disposes the instance (when it offers Dispose) after the delay and then decrements the
// active-instances gauge; without Dispose the gauge goes down at once.
void ScheduleDisposal(std::shared_ptr<Instance> instance, base::Duration delay);

}  // namespace backend::instancemgmt
