#include "pkg/plugin/datasource.h"

#include "backend/httpclient/url.h"
#include "pkg/plugin/cube_http_client.h"

namespace pkg::plugin {

Datasource::Datasource(DatasourceOptions options) : cube_(std::move(options)) {}
Datasource::~Datasource() = default;

void Datasource::Dispose() {}

std::string redactedURL(std::string_view url) { return backend::httpclient::RedactedURL(url); }

base::Result<std::shared_ptr<backend::instancemgmt::Instance>> NewDatasource(
    const base::Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  // The client follows the settings and the host's proxy configuration of the request that
  // creates the instance; a change of either makes a new instance.
  DatasourceOptions options;
  options.httpClient = newCubeHTTPClient(ctx, settings);
  return std::shared_ptr<backend::instancemgmt::Instance>(
      std::make_shared<Datasource>(std::move(options)));
}

}  // namespace pkg::plugin
