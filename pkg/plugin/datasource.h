// The Cube data source: one instance per configured data source, shared by every request for
// it. It keeps no settings (each request brings them); only the signed-token cache and the HTTP
// client with its connections live as long as the instance.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "backend/common.h"
#include "backend/httpclient/client.h"
#include "backend/instancemgmt/instance.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace pkg::plugin {

struct jwtCacheEntry {
  std::string token;
  base::Time expiration;  // not reused from this instant on
};

class Datasource : public backend::instancemgmt::Instance,
                   public backend::instancemgmt::InstanceDisposer {
 public:
  Datasource();
  ~Datasource() override;

  // Nothing to release: connections and cached tokens go with the instance.
  void Dispose() override;

  // Replaces the configured URL when non-empty (tests point instances at local servers).
  std::string BaseURL;
  // Replaces the "networkErrorRetries" setting when present.
  std::optional<int64_t> maxNetworkRetries;
  // First retry delay; zero selects 500 ms.
  base::Duration networkRetryBackoffBase{0};
  // The wall clock that token lifetimes are measured with.
  std::function<base::Time()> clock = base::Now;

 private:
  std::optional<std::map<std::string, jwtCacheEntry>> jwtCache;
  mutable std::shared_mutex jwtCacheMutex;
  // One client per instance, so the requests of a data source reuse its connections.
  backend::httpclient::Client httpClient;
};

// The instance factory handed to the runtime: reads nothing from the settings, never fails.
base::Result<std::shared_ptr<backend::instancemgmt::Instance>> NewDatasource(
    const base::Context& ctx, const backend::DataSourceInstanceSettings& settings);

}  // namespace pkg::plugin
