// The instance manager of the plugin: for each request, the expiring manager when the host
// enables the "ttlPluginInstanceManager" toggle, the standard one otherwise. Both live for the
// whole process and neither is cleared when the toggle changes.
#pragma once

#include <memory>

#include "backend/instancemgmt/instance_manager.h"
#include "backend/instancemgmt/ttl_instance_manager.h"

namespace backend::instancemgmt {

inline constexpr std::string_view kTTLInstanceManagerToggle = "ttlPluginInstanceManager";

struct ManagerOptions {
  StandardManagerOptions standard;
  TTLManagerOptions ttl;
};

class InstanceManagerSelector : public InstanceManager {
 public:
  InstanceManagerSelector(std::shared_ptr<const InstanceProvider> provider,
                          ManagerOptions options = {});

  base::Result<std::shared_ptr<Instance>> Get(const base::Context& ctx,
                                              const PluginContext& pctx) override;
  InstanceManager& ManagerFor(const PluginContext& pctx);

  StandardInstanceManager& standard() { return standard_; }
  TTLInstanceManager& ttl() { return ttl_; }

 private:
  std::shared_ptr<const InstanceProvider> provider_;
  StandardInstanceManager standard_;
  TTLInstanceManager ttl_;
};

// The manager over the data-source provider of fn; an absent fn is a programming error.
std::shared_ptr<InstanceManager> NewInstanceManager(InstanceFactoryFunc fn,
                                                    ManagerOptions options = {});

}  // namespace backend::instancemgmt
