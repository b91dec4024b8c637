// The settings of one configured Cube data source, read afresh from the host's instance
// settings by every operation that calls Cube.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/common.h"
#include "base/result.h"

namespace pkg::models {

// The decrypted secrets; never log them.
struct SecretPluginSettings {
  std::string ApiKey;     // "apiKey"
  std::string ApiSecret;  // "apiSecret"
};

struct PluginSettings {
  std::string URL;                      // the instance settings' URL
  std::string DeploymentType;           // "deploymentType"
  std::string ExploreSqlDatasourceUid;  // "exploreSqlDatasourceUid"
  SecretPluginSettings Secrets;
  std::optional<int64_t> NetworkErrorRetries;  // "networkErrorRetries"
};

// Decodes the settings JSON (which must be one valid JSON document) and takes the URL and the
// secrets from the instance settings. Fails with "could not unmarshal PluginSettings json: ...".
base::Result<PluginSettings> LoadPluginSettings(const backend::DataSourceInstanceSettings& s);

}  // namespace pkg::models
