#include "backend/instancemgmt/instance_manager_selector.h"

#include "backend/instancemgmt/instance_metrics.h"

namespace backend::instancemgmt {

InstanceManagerSelector::InstanceManagerSelector(std::shared_ptr<const InstanceProvider> provider,
                                                 ManagerOptions options)
    : provider_(provider),
      standard_(provider, options.standard),
      ttl_(provider, std::move(options.ttl)) {}

InstanceManager& InstanceManagerSelector::ManagerFor(const PluginContext& pctx) {
  if (pctx.OrvaneConfig.FeatureToggles().IsEnabled(kTTLInstanceManagerToggle)) return ttl_;
  return standard_;
}

base::Result<std::shared_ptr<Instance>> InstanceManagerSelector::Get(const base::Context& ctx,
                                                                     const PluginContext& pctx) {
  return ManagerFor(pctx).Get(ctx, pctx);
}

std::shared_ptr<InstanceManager> NewInstanceManager(InstanceFactoryFunc fn,
                                                    ManagerOptions options) {
  auto provider = NewDataSourceInstanceProvider(std::move(fn));
  DefaultInstanceMetrics();
  return std::make_shared<InstanceManagerSelector>(std::move(provider), std::move(options));
}

}  // namespace backend::instancemgmt
