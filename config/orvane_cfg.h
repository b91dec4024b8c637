// The host configuration that travels with every request: a map of texts read through typed
// accessors with fixed defaults and error texts. Immutable once built, so copies share the map.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/proxy/client_cfg.h"
#include "base/context.h"
#include "base/result.h"
#include "experimental/featuretoggles/feature_toggles.h"

namespace config {

inline constexpr std::string_view kAppURL = "OV_APP_URL";
inline constexpr std::string_view kConcurrentQueryCount = "OV_CONCURRENT_QUERY_COUNT";
inline constexpr std::string_view kSQLMaxOpenConnsDefault = "OV_SQL_MAX_OPEN_CONNS_DEFAULT";
inline constexpr std::string_view kSQLMaxIdleConnsDefault = "OV_SQL_MAX_IDLE_CONNS_DEFAULT";
inline constexpr std::string_view kSQLMaxConnLifetimeSecondsDefault =
    "OV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT";
inline constexpr std::string_view kSQLRowLimit = "OV_SQL_ROW_LIMIT";
inline constexpr std::string_view kUserFacingDefaultError = "OV_USER_FACING_DEFAULT_ERROR";
inline constexpr std::string_view kResponseLimit = "OV_RESPONSE_LIMIT";
inline constexpr std::string_view kAppClientSecret = "OV_PLUGIN_APP_CLIENT_SECRET";
inline constexpr std::string_view kFeatureToggles = "OV_INSTANCE_FEATURE_TOGGLES_ENABLE";
inline constexpr std::string_view kProxyEnabled = "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
inline constexpr std::string_view kProxyAllowInsecure =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
inline constexpr std::string_view kProxyClientCert = "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT";
inline constexpr std::string_view kProxyClientCertVal =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL";
inline constexpr std::string_view kProxyClientKey = "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY";
inline constexpr std::string_view kProxyClientKeyVal =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";
inline constexpr std::string_view kProxyRootCACert =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT";
inline constexpr std::string_view kProxyRootCACertVals =
    "OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS";
inline constexpr std::string_view kProxyAddress = "OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS";
inline constexpr std::string_view kProxyServerName = "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME";

struct SQLConfig {
  int64_t RowLimit = 0;
  int64_t DefaultMaxOpenConns = 0;
  int64_t DefaultMaxIdleConns = 0;
  int64_t DefaultMaxConnLifetimeSeconds = 0;

  friend bool operator==(const SQLConfig&, const SQLConfig&) = default;
};

struct Proxy {
  std::optional<backend::proxy::ClientCfg> ClientCfg;
};

class OrvaneCfg {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  // An empty configuration.
  OrvaneCfg() = default;
  explicit OrvaneCfg(Map config) : config_(std::make_shared<const Map>(std::move(config))) {}

  const Map& Config() const;
  // The value under key, or empty text.
  std::string Get(std::string_view key) const;

  bool Equal(const OrvaneCfg& other) const;
  // The keys present in one map only or with different values; order unspecified.
  std::vector<std::string> Diff(const OrvaneCfg& other) const;

  base::Result<std::string> AppURL() const;
  base::Result<int64_t> ConcurrentQueryCount() const;
  base::Result<SQLConfig> SQL() const;
  base::Result<std::string> UserFacingDefaultError() const;
  // 0 (no limit) when absent or not a number.
  int64_t ResponseLimit() const;
  base::Result<std::string> PluginAppClientSecret() const;
  experimental::featuretoggles::FeatureToggles FeatureToggles() const;
  base::Result<config::Proxy> Proxy() const;
  // A short fingerprint of the proxy client key; part of the data source instance key.
  std::string ProxyHash() const;

 private:
  const std::string* Find(std::string_view key) const;

  std::shared_ptr<const Map> config_;
};

// Null-aware comparisons: a null configuration equals only another null one; against a null
// one, every key of the other side differs.
bool Equal(const OrvaneCfg* a, const OrvaneCfg* b);
std::vector<std::string> Diff(const OrvaneCfg* a, const OrvaneCfg* b);

base::Context WithOrvaneConfig(const base::Context& ctx, OrvaneCfg cfg);
// The configuration stored in the context, or an empty one.
OrvaneCfg OrvaneConfigFromContext(const base::Context& ctx);

}  // namespace config
