#include "pkg/plugin/datasource.h"

namespace pkg::plugin {

Datasource::Datasource() = default;
Datasource::~Datasource() = default;

void Datasource::Dispose() {}

base::Result<std::shared_ptr<backend::instancemgmt::Instance>> NewDatasource(
    const base::Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  return std::shared_ptr<backend::instancemgmt::Instance>(std::make_shared<Datasource>());
}

}  // namespace pkg::plugin
