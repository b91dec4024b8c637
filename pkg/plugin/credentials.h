// How requests to Cube are authorised: the deployment type decides between an API key (Cube
// Cloud), an HS256-signed token made from the API secret (self-hosted Cube) and nothing (a
// development deployment).
#pragma once

#include "base/error.h"
#include "pkg/models/settings.h"

namespace pkg::plugin {

inline constexpr char kDeploymentCloud[] = "cloud";
inline constexpr char kDeploymentSelfHosted[] = "self-hosted";
inline constexpr char kDeploymentSelfHostedDev[] = "self-hosted-dev";

// Whether the deployment type is known and its credential present.
base::Error validateCredentials(const models::PluginSettings& settings);

}  // namespace pkg::plugin
