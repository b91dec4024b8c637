// The values every request carries: who calls (organisation, user), which plugin and which
// configured app or data source it is for, the host configuration and the host's user agent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "backend/useragent/user_agent.h"
#include "base/time.h"
#include "config/orvane_cfg.h"

namespace backend {

struct User {
  std::string Login;
  std::string Name;
  std::string Email;
  std::string Role;
};

struct AppInstanceSettings {
  std::string JSONData;  // raw JSON, parsed by the app
  std::map<std::string, std::string> DecryptedSecureJSONData;
  base::Time Updated;
  std::string APIVersion;
};

struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID;
  std::string Type;  // the plugin ID of the enclosing plugin context
  std::string Name;
  std::string URL;
  std::string User;
  std::string Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string JSONData;  // raw JSON, parsed by the data source
  // The data source's secrets, already decrypted by the host; never log them.
  std::map<std::string, std::string> DecryptedSecureJSONData;
  base::Time Updated;
  std::string APIVersion;
};

struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID;
  std::string PluginVersion;
  std::optional<backend::User> User;
  std::optional<backend::AppInstanceSettings> AppInstanceSettings;
  std::optional<backend::DataSourceInstanceSettings> DataSourceInstanceSettings;
  config::OrvaneCfg OrvaneConfig;
  std::optional<useragent::UserAgent> UserAgent;
  std::string APIVersion;
  std::string Namespace;
};

}  // namespace backend
