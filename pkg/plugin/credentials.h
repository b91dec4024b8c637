// How requests to Cube are authorised: the deployment type decides between an API key (Cube
// Cloud), an HS256-signed token made from the API secret (self-hosted Cube) and nothing (a
// development deployment).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "backend/httpclient/request.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/models/settings.h"

namespace pkg::plugin {

inline constexpr char kDeploymentCloud[] = "cloud";
inline constexpr char kDeploymentSelfHosted[] = "self-hosted";
inline constexpr char kDeploymentSelfHostedDev[] = "self-hosted-dev";

// Whether the deployment type is known and its credential present.
base::Error validateCredentials(const models::PluginSettings& settings);

struct jwtCacheEntry {
  std::string token;
  base::Time expiration;  // not reused from this instant on
};

// The signed tokens of one data source, one per API secret. Concurrent requests share it.
class JWTCache {
 public:
  explicit JWTCache(std::function<base::Time()> clock) : clock_(std::move(clock)) {}

  // A token signed with the secret, reused for 55 minutes; signings never overlap.
  base::Result<std::string> generateJWT(const std::string& secret);

 private:
  std::function<base::Time()> clock_;
  std::optional<std::map<std::string, jwtCacheEntry>> jwtCache;
  std::shared_mutex jwtCacheMutex;
};

// Sets the Authorization header the deployment type asks for, or fails without touching the
// request when the settings lack their credential.
base::Error addAuthHeaders(backend::httpclient::Request& req,
                           const models::PluginSettings& settings, JWTCache& tokens);

}  // namespace pkg::plugin
