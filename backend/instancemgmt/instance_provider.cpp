#include "backend/instancemgmt/instance_provider.h"

#include "backend/instancemgmt/instance_metrics.h"
#include "backend/log/logger.h"
#include "backend/request_context.h"
#include "base/format.h"

namespace backend::instancemgmt {

namespace {

class DataSourceInstanceProvider : public InstanceProvider {
 public:
  explicit DataSourceInstanceProvider(InstanceFactoryFunc fn) : factory_(std::move(fn)) {}

  base::Result<std::string> GetKey(const base::Context& ctx,
                                   const PluginContext& pctx) const override {
    if (!pctx.DataSourceInstanceSettings) {
      return base::NewError("data source instance settings cannot be nil");
    }
    return base::Format("%d#%s#%s", pctx.DataSourceInstanceSettings->ID, TenantIDFromContext(ctx),
                        pctx.OrvaneConfig.ProxyHash());
  }

  bool NeedsUpdate(const base::Context& ctx, const PluginContext& pctx,
                   const CachedInstance& cached) const override {
    const auto& now = pctx.DataSourceInstanceSettings;
    const auto& then = cached.PluginContext.DataSourceInstanceSettings;
    bool settings_changed =
        (now.has_value() != then.has_value()) || (now && then && now->Updated != then->Updated);
    bool config_changed = !pctx.OrvaneConfig.Equal(cached.PluginContext.OrvaneConfig);
    if (settings_changed || config_changed) {
      std::string key = GetKey(ctx, pctx).ok() ? *GetKey(ctx, pctx) : std::string();
      if (settings_changed) {
        log::Default().Debug("Datasource instance needs update: datasource settings changed", "key",
                             key);
      }
      if (config_changed) {
        log::Default().Debug("Datasource instance needs update: config changed", "key", key, "diff",
                             cached.PluginContext.OrvaneConfig.Diff(pctx.OrvaneConfig));
      }
    }
    return settings_changed || config_changed;
  }

  base::Result<std::shared_ptr<Instance>> NewInstance(const base::Context& ctx,
                                                      const PluginContext& pctx) const override {
    if (!pctx.DataSourceInstanceSettings) {
      return base::NewError("data source instance settings cannot be nil");
    }
    DefaultInstanceMetrics().CreatedInstances->Inc();
    auto key = GetKey(ctx, pctx);
    log::Default().Debug("Datasource instance created", "key", key.ok() ? *key : std::string());
    DataSourceInstanceSettings settings = *pctx.DataSourceInstanceSettings;
    auto instance = factory_(ctx, settings);
    if (!instance.ok()) return instance.error();
    if (!*instance) return base::NewError("instance factory returned no instance");
    return instance;
  }

 private:
  InstanceFactoryFunc factory_;
};

}  // namespace

std::shared_ptr<const InstanceProvider> NewDataSourceInstanceProvider(InstanceFactoryFunc fn) {
  if (!fn) base::ThrowPanic("fn cannot be nil");
  return std::make_shared<const DataSourceInstanceProvider>(std::move(fn));
}

}  // namespace backend::instancemgmt
