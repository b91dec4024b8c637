#include "pkg/plugin/datasource.h"

#include "backend/httpclient/url.h"

namespace pkg::plugin {

Datasource::Datasource(DatasourceOptions options) : cube_(std::move(options)) {}
Datasource::~Datasource() = default;

void Datasource::Dispose() {}

std::string redactedURL(std::string_view url) { return backend::httpclient::RedactedURL(url); }

base::Result<std::shared_ptr<backend::instancemgmt::Instance>> NewDatasource(
    const base::Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  return std::shared_ptr<backend::instancemgmt::Instance>(std::make_shared<Datasource>());
}

}  // namespace pkg::plugin
