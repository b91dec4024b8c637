// The expiring instance manager: like the standard one, but an instance not used for its
// lifetime (1 hour) is evicted by the next sweep (every 2 hours). An instance that leaves the
// cache, replaced or evicted, is disposed after a delay, as with the standard manager, because
// calls that obtained it just before may still be running on it.
#pragma once

#include <memory>

#include "backend/instancemgmt/expiring_cache.h"
#include "backend/instancemgmt/instance_manager.h"
#include "backend/instancemgmt/locker.h"

namespace backend::instancemgmt {

struct TTLManagerOptions {
  base::Duration lifetime = std::chrono::seconds(3600);
  base::Duration sweepInterval = std::chrono::seconds(7200);
  // How long an instance that left the cache lives on before Dispose.
  base::Duration disposeTTL = std::chrono::seconds(5);
  // The clock of expiry; the steady clock when empty.
  ExpiringCache::Clock clock;
  // Whether to start the periodic sweep; tests sweep by hand.
  bool sweep = true;
};

class TTLInstanceManager : public InstanceManager {
 public:
  explicit TTLInstanceManager(std::shared_ptr<const InstanceProvider> provider,
                              TTLManagerOptions options = {});

  base::Result<std::shared_ptr<Instance>> Get(const base::Context& ctx,
                                              const PluginContext& pctx) override;
  ExpiringCache& cache() { return *cache_; }

 private:
  std::shared_ptr<const InstanceProvider> provider_;
  Locker locker_;
  std::shared_ptr<ExpiringCache> cache_;
};

}  // namespace backend::instancemgmt
