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
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/httpclient/client.h"
#include "backend/httpclient/request.h"
#include "backend/instancemgmt/instance.h"
#include "backend/log/logger.h"
#include "backend/resource.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/models/settings.h"
#include "pkg/plugin/api_url.h"
#include "pkg/plugin/cube_meta.h"
#include "pkg/plugin/resource_types.h"

namespace pkg::plugin {

struct jwtCacheEntry {
  std::string token;
  base::Time expiration;  // not reused from this instant on
};

class Datasource : public backend::instancemgmt::Instance,
                   public backend::instancemgmt::InstanceDisposer,
                   public backend::QueryDataHandler,
                   public backend::CheckHealthHandler,
                   public backend::CallResourceHandler {
 public:
  Datasource();
  ~Datasource() override;

  // Answers every query of the request, one after another; never fails as a whole.
  backend::QueryDataResult QueryData(const base::Context& ctx,
                                     const backend::QueryDataRequest& req) override;
  // Whether the settings, the credentials and Cube's meta operation work; always a result,
  // never an error.
  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context& ctx, const backend::CheckHealthRequest& req) override;
  // One query's frame, or its error with the status the host shows.
  backend::DataResponse query(const base::Context& ctx,
                              const backend::PluginContext& plugin_context,
                              const backend::DataQuery& q);

  // The editor's resource calls, routed by path and answered through the sender
  // (resources.cpp); returns the sender's error.
  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override;
  base::Error handleMetadata(const base::Context& ctx, const backend::CallResourceRequest& req,
                             backend::CallResourceResponseSender& sender);
  base::Error handleTagValues(const base::Context& ctx, const backend::CallResourceRequest& req,
                              backend::CallResourceResponseSender& sender);
  base::Error handleSQLCompilation(const base::Context& ctx,
                                   const backend::CallResourceRequest& req,
                                   backend::CallResourceResponseSender& sender);
  base::Error handleModelFiles(const base::Context& ctx, const backend::CallResourceRequest& req,
                               backend::CallResourceResponseSender& sender);
  base::Error handleDbSchema(const base::Context& ctx, const backend::CallResourceRequest& req,
                             backend::CallResourceResponseSender& sender);
  base::Error handleGenerateSchema(const base::Context& ctx,
                                   const backend::CallResourceRequest& req,
                                   backend::CallResourceResponseSender& sender);
  base::Result<CubeMetaResponse> fetchCubeMetadata(const base::Context& ctx,
                                                   const backend::PluginContext& plugin_context);
  // The dimension and the measure options of the views, each name once (the first view wins).
  std::pair<std::vector<SelectOption>, std::vector<SelectOption>> extractMetadataFromResponse(
      const CubeMetaResponse& meta) const;
  base::Result<std::string> fetchCubeSQL(const base::Context& ctx, std::string_view query_json,
                                         const backend::PluginContext& plugin_context);
  base::Result<ModelFilesResponse> fetchCubeModelFiles(
      const base::Context& ctx, const backend::PluginContext& plugin_context);
  base::Result<DbSchemaResponse> fetchCubeDbSchema(const base::Context& ctx,
                                                   const backend::PluginContext& plugin_context);
  base::Result<GenerateSchemaResponse> fetchCubeGenerateSchema(
      const base::Context& ctx, const GenerateSchemaRequest& request,
      const backend::PluginContext& plugin_context);

  // Nothing to release: connections and cached tokens go with the instance.
  void Dispose() override;

  // Sets the Authorization header the deployment type asks for, or fails without touching
  // the request when the settings lack their credential.
  base::Error addAuthHeaders(backend::httpclient::Request& req,
                             const models::PluginSettings& settings);
  // A token signed with the secret, reused for 55 minutes; signings never overlap.
  base::Result<std::string> generateJWT(const std::string& secret);
  // The address of one Cube API operation ("load", "meta", "sql"; empty to validate only).
  base::Result<APIRequestContext> buildAPIURL(std::string_view endpoint,
                                              const backend::PluginContext& plugin_context) const;
  // The validated base address without trailing slashes.
  base::Result<std::string> baseAPIURL(const models::PluginSettings& settings) const;

  // Sends one Cube query to the load operation and returns the final answer's body.
  base::Result<std::string> doCubeLoadRequest(const base::Context& ctx, const std::string& load_url,
                                              std::string_view query_json,
                                              const models::PluginSettings& settings);
  // The delay before the retry that follows `retries` earlier ones.
  base::Duration retryBackoff(int64_t retries) const;

  // Replaces the configured URL when non-empty (tests point instances at local servers).
  std::string BaseURL;
  // Replaces the "networkErrorRetries" setting when present.
  std::optional<int64_t> maxNetworkRetries;
  // First retry delay; zero selects 500 ms.
  base::Duration networkRetryBackoffBase{0};
  // The wall clock that token lifetimes are measured with.
  std::function<base::Time()> clock = base::Now;
  // Where the data source's records go: the process-wide logger.
  backend::log::Logger logger = backend::log::Default();
  // Sends every request to Cube: one client per instance, so the requests of a data source
  // reuse its connections. Replaceable, so tests can watch or steer what goes out.
  backend::httpclient::RoundTripperPtr httpClient =
      std::make_shared<const backend::httpclient::Client>();

 private:
  std::optional<std::map<std::string, jwtCacheEntry>> jwtCache;
  mutable std::shared_mutex jwtCacheMutex;
};

// The instance factory handed to the runtime: reads nothing from the settings, never fails.
base::Result<std::shared_ptr<backend::instancemgmt::Instance>> NewDatasource(
    const base::Context& ctx, const backend::DataSourceInstanceSettings& settings);

// The address with the password of its user info hidden, for log records.
std::string redactedURL(std::string_view url);

}  // namespace pkg::plugin
