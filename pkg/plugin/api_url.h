// Addresses of Cube's REST API, built from the data source's settings of one request.
#pragma once

#include <string>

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

}  // namespace pkg::plugin
