// Shared by the tests of this folder: a captured logger, settings and plugin contexts, and a
// development server on loopback.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/common.h"
#include "backend/log/capture_sink_for_test.h"
#include "backend/log/logger.h"
#include "base/json_value.h"
#include "pkg/plugin/datasource.h"
#include "tools/cube-devserver/dev_server.h"

namespace pkg::plugin::testing {

using backend::log::CaptureSink;

inline backend::PluginContext PluginContextFor(std::string url, std::string json,
                                               std::map<std::string, std::string> secrets = {}) {
  backend::PluginContext pc;
  pc.PluginID = "orvane-cube-datasource";
  backend::DataSourceInstanceSettings s;
  s.UID = "cube-1";
  s.Name = "Cube";
  s.URL = std::move(url);
  s.JSONData = std::move(json);
  s.DecryptedSecureJSONData = std::move(secrets);
  pc.DataSourceInstanceSettings = std::move(s);
  return pc;
}

inline models::PluginSettings DevSettings() {
  models::PluginSettings s;
  s.DeploymentType = "self-hosted-dev";
  return s;
}

// The options with records going to the sink and, unless they set one, retry delays a hundredth
// of the real ones.
inline DatasourceOptions CapturedOptions(std::shared_ptr<CaptureSink> sink,
                                         DatasourceOptions options = {}) {
  backend::log::Options log_options;
  log_options.sink = std::move(sink);
  options.logger = backend::log::Logger(log_options);
  if (options.networkRetryBackoffBase == base::Duration::zero()) {
    options.networkRetryBackoffBase = std::chrono::milliseconds(5);
  }
  return options;
}

// A data source made with CapturedOptions.
struct CapturedDatasource {
  explicit CapturedDatasource(DatasourceOptions options = {})
      : ds(CapturedOptions(sink, std::move(options))) {}

  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  Datasource ds;
};

}  // namespace pkg::plugin::testing
