// What the instance managers need to know about data sources: the cache key of a request, when
// a cached instance must be rebuilt, and how to build one.
#pragma once

#include <memory>
#include <string>

#include "backend/common.h"
#include "backend/instancemgmt/instance.h"
#include "base/context.h"
#include "base/result.h"

namespace backend::instancemgmt {

struct CachedInstance {
  backend::PluginContext PluginContext;
  std::shared_ptr<Instance> instance;
};

class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual base::Result<std::string> GetKey(const base::Context& ctx,
                                           const PluginContext& pctx) const = 0;
  virtual bool NeedsUpdate(const base::Context& ctx, const PluginContext& pctx,
                           const CachedInstance& cached) const = 0;
  virtual base::Result<std::shared_ptr<Instance>> NewInstance(const base::Context& ctx,
                                                              const PluginContext& pctx) const = 0;
};

// The provider of data-source instances. Key: "<ID>#<tenant>#<proxy hash>". An instance is
// rebuilt when the settings' update time or the host configuration changed.
std::shared_ptr<const InstanceProvider> NewDataSourceInstanceProvider(InstanceFactoryFunc fn);

}  // namespace backend::instancemgmt
