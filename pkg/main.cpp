// The plugin executable: the Cube data source served to the host.
#include "backend/datasource/manage.h"
#include "backend/log/logger.h"
#include "pkg/memory_settings.h"
#include "pkg/plugin/datasource.h"

int main() {
  pkg::SetMemorySettings();
  base::Error err = backend::datasource::Manage(
      "orvane-cube-datasource", pkg::plugin::NewDatasource, backend::datasource::EntryOptions{});
  if (err) {
    backend::log::Default().Error(err.Message());
    return 1;
  }
  return 0;
}
