// The Cube data source: one instance per configured data source, shared by every request for
// it. It keeps no settings (each request brings them); only its options, the signed-token cache,
// the HTTP client with its connections and the answer parsers' buffers live as long as the
// instance.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/instancemgmt/instance.h"
#include "backend/log/logger.h"
#include "backend/resource.h"
#include "base/context.h"
#include "base/result.h"
#include "pkg/plugin/cube_meta.h"
#include "pkg/plugin/cubeclient.h"
#include "pkg/plugin/options.h"
#include "pkg/plugin/parser_pool.h"
#include "pkg/plugin/resource_types.h"

namespace pkg::plugin {

class Datasource : public backend::instancemgmt::Instance,
                   public backend::instancemgmt::InstanceDisposer,
                   public backend::QueryDataHandler,
                   public backend::CheckHealthHandler,
                   public backend::CallResourceHandler {
 public:
  explicit Datasource(DatasourceOptions options = {});
  ~Datasource() override;

  // Answers every query of the request, one after another; never fails as a whole (query.cpp).
  backend::QueryDataResult QueryData(const base::Context& ctx,
                                     const backend::QueryDataRequest& req) override;
  // Whether the settings, the credentials and Cube's meta operation work; always a result,
  // never an error (health.cpp).
  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context& ctx, const backend::CheckHealthRequest& req) override;
  // The editor's resource calls, routed by path and answered through the sender
  // (resources.cpp); returns the sender's error.
  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override;
  // Nothing to release: connections and cached tokens go with the instance.
  void Dispose() override;

 private:
  // One query's frame, or its error with the status the host shows.
  backend::DataResponse query(const base::Context& ctx,
                              const backend::PluginContext& plugin_context,
                              const backend::DataQuery& q);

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

  const backend::log::Logger& logger() const { return cube_.logger(); }

  // Every request to Cube goes through this one client.
  CubeClient cube_;
  // The parsers of the load answers, reused across queries.
  ParserPool parsers_;
};

// The instance factory handed to the runtime: reads nothing from the settings, never fails.
base::Result<std::shared_ptr<backend::instancemgmt::Instance>> NewDatasource(
    const base::Context& ctx, const backend::DataSourceInstanceSettings& settings);

// The address with the password of its user info hidden, for log records.
std::string redactedURL(std::string_view url);

}  // namespace pkg::plugin
