// Addresses of Cube's REST API, built from the data source's settings of one request.
#pragma once

#include <string>
#include <string_view>

#include "backend/common.h"
#include "base/result.h"
#include "pkg/models/settings.h"

namespace pkg::plugin {

// A full Cube API address.
struct CubeAPIURL {
  std::string url;
  const std::string& String() const { return url; }
};

// The address of one operation and the settings it was built from.
struct APIRequestContext {
  CubeAPIURL URL;
  models::PluginSettings Config;
};

// The address of one Cube API operation ("load", "meta", "sql"; empty to validate only), built
// from the request's settings and BaseURL when that is non-empty.
base::Result<APIRequestContext> buildAPIURL(std::string_view endpoint,
                                            const backend::PluginContext& plugin_context,
                                            std::string_view BaseURL);
// The validated base address without trailing slashes.
base::Result<std::string> baseAPIURL(const models::PluginSettings& settings,
                                     std::string_view BaseURL);

}  // namespace pkg::plugin
