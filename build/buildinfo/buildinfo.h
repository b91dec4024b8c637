// The build information fixed into the executable at build time: when it was built, the plugin's
// ID and its version. The information options print it; tracing names its service after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace build::buildinfo {

struct Info {
  // Milliseconds since the Unix epoch.
  int64_t Time = 0;
  std::string PluginID;
  std::string Version;
};

// The record embedded in this build; "build info was not set when this was compiled" when the
// build embedded none.
base::Result<Info> GetInfo();
// The record of an embedded text (empty when none was embedded).
base::Result<Info> InfoFromJSON(std::string_view embedded);

// The JSON text of the record: "time", "pluginID", "version" in that order, each left out when
// empty or zero.
base::Result<std::string> Marshal(const Info& info);

}  // namespace build::buildinfo
