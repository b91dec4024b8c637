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

// A data source whose records go to a capture, with retry delays a hundredth of the real ones.
struct CapturedDatasource {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  Datasource ds;
  CapturedDatasource() {
    backend::log::Options options;
    options.sink = sink;
    ds.logger = backend::log::Logger(options);
    ds.networkRetryBackoffBase = std::chrono::milliseconds(5);
  }
};

}  // namespace pkg::plugin::testing
