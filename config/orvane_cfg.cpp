#include "config/orvane_cfg.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cstdlib>

#include "backend/log/logger.h"
#include "base/format.h"
#include "base/strings.h"

namespace config {

namespace {

const OrvaneCfg::Map& EmptyMap() {
  static const OrvaneCfg::Map empty;
  return empty;
}

const base::ContextKey<OrvaneCfg> kOrvaneCfgKey;

// A value that may also come from the environment: a key present in the map wins even when
// its value is empty, because the host sent it on purpose.
base::Result<std::string> MapOrEnv(const std::string* value, const char* env_name,
                                   const char* missing) {
  if (value != nullptr) return *value;
  const char* env = std::getenv(env_name);
  if (env != nullptr && *env != '\0') return std::string(env);
  return base::NewError(missing);
}

char Base64Char(unsigned v) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return kAlphabet[v & 63];
}

struct PemBlock {
  std::string type;
  std::string bytes;
};

// The first PEM block of the text, skipping anything before it.
std::optional<PemBlock> DecodeFirstPem(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<PemBlock> block;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    block =
        PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return block;
}

}  // namespace

const OrvaneCfg::Map& OrvaneCfg::Config() const { return config_ ? *config_ : EmptyMap(); }

const std::string* OrvaneCfg::Find(std::string_view key) const {
  if (!config_) return nullptr;
  auto it = config_->find(key);
  return it == config_->end() ? nullptr : &it->second;
}

std::string OrvaneCfg::Get(std::string_view key) const {
  const std::string* v = Find(key);
  return v ? *v : std::string();
}

bool OrvaneCfg::Equal(const OrvaneCfg& other) const {
  if (config_ == other.config_) return true;
  return Config() == other.Config();
}

std::vector<std::string> OrvaneCfg::Diff(const OrvaneCfg& other) const {
  std::vector<std::string> keys;
  const Map& a = Config();
  const Map& b = other.Config();
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) keys.push_back(k);
  }
  for (const auto& [k, v] : b) {
    if (a.find(k) == a.end()) keys.push_back(k);
  }
  return keys;
}

bool Equal(const OrvaneCfg* a, const OrvaneCfg* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

std::vector<std::string> Diff(const OrvaneCfg* a, const OrvaneCfg* b) {
  std::vector<std::string> keys;
  if (a == nullptr && b == nullptr) return keys;
  if (a == nullptr || b == nullptr) {
    for (const auto& [k, v] : (a ? a : b)->Config()) keys.push_back(k);
    return keys;
  }
  return a->Diff(*b);
}

base::Result<std::string> OrvaneCfg::AppURL() const {
  return MapOrEnv(Find(kAppURL), "OV_APP_URL",
                  "app URL not set in config. A more recent version of Orvane may be required");
}

base::Result<int64_t> OrvaneCfg::ConcurrentQueryCount() const {
  const std::string* v = Find(kConcurrentQueryCount);
  if (v == nullptr) return base::NewError("ConcurrentQueryCount not set in config");
  auto n = base::ParseInt(*v);
  if (!n.ok()) return base::NewError("ConcurrentQueryCount cannot be converted to integer");
  return *n;
}

base::Result<SQLConfig> OrvaneCfg::SQL() const {
  struct Item {
    std::string_view key;
    const char* missing;
    const char* invalid;
    int64_t value = 0;
  };
  Item items[] = {
      {kSQLMaxOpenConnsDefault, "SQLDatasourceMaxOpenConnsDefault not set in config",
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {kSQLMaxIdleConnsDefault, "SQLDatasourceMaxIdleConnsDefault not set in config",
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {kSQLMaxConnLifetimeSecondsDefault, "SQLDatasourceMaxConnLifetimeDefault not set in config",
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"},
      {kSQLRowLimit, "RowLimit not set in config", "RowLimit in config is not a valid integer"},
  };
  for (Item& item : items) {
    const std::string* v = Find(item.key);
    if (v == nullptr) return base::NewError(item.missing);
    auto n = base::ParseInt(*v);
    if (!n.ok()) return base::NewError(item.invalid);
    item.value = *n;
  }
  return SQLConfig{items[3].value, items[0].value, items[1].value, items[2].value};
}

base::Result<std::string> OrvaneCfg::UserFacingDefaultError() const {
  const std::string* v = Find(kUserFacingDefaultError);
  if (v == nullptr) return base::NewError("UserFacingDefaultError not set in config");
  return *v;
}

int64_t OrvaneCfg::ResponseLimit() const {
  const std::string* v = Find(kResponseLimit);
  if (v == nullptr) return 0;
  auto n = base::ParseInt(*v);
  return n.ok() ? *n : 0;
}

base::Result<std::string> OrvaneCfg::PluginAppClientSecret() const {
  return MapOrEnv(Find(kAppClientSecret), "OV_PLUGIN_APP_CLIENT_SECRET",
                  "PluginAppClientSecret not set in config");
}

experimental::featuretoggles::FeatureToggles OrvaneCfg::FeatureToggles() const {
  const std::string* v = Find(kFeatureToggles);
  return experimental::featuretoggles::FeatureToggles::FromList(v ? *v : std::string_view());
}

base::Result<Proxy> OrvaneCfg::Proxy() const {
  const std::string* enabled = Find(kProxyEnabled);
  if (enabled == nullptr || *enabled != "true") return config::Proxy{};

  backend::proxy::ClientCfg cfg;
  std::string insecure = Get(kProxyAllowInsecure);
  if (!insecure.empty()) {
    auto b = base::ParseBool(insecure);
    if (!b.ok()) {
      return base::Errorf("parsing %s, value must be a boolean: %w", kProxyAllowInsecure,
                          b.error());
    }
    cfg.AllowInsecure = *b;
  }
  std::string root_vals = Get(kProxyRootCACertVals);
  if (!root_vals.empty()) cfg.RootCAsVals = base::Split(root_vals, ",");
  cfg.RootCAs = base::Split(Get(kProxyRootCACert), " ");
  cfg.ClientCert = Get(kProxyClientCert);
  cfg.ClientCertVal = Get(kProxyClientCertVal);
  cfg.ClientKey = Get(kProxyClientKey);
  cfg.ClientKeyVal = Get(kProxyClientKeyVal);
  cfg.ProxyAddress = Get(kProxyAddress);
  cfg.ServerName = Get(kProxyServerName);
  return config::Proxy{std::move(cfg)};
}

std::string OrvaneCfg::ProxyHash() const {
  const std::string* key = Find(kProxyClientKeyVal);
  if (key == nullptr || key->empty()) return "";
  auto block = DecodeFirstPem(*key);
  if (!block) {
    backend::log::Default().Warn("ProxyHash(): key contents are not PEM-encoded");
    return "";
  }
  if (block->type != "PRIVATE KEY") {
    backend::log::Default().Warn("ProxyHash(): key contents are not PEM-encoded private key");
    return "";
  }
  if (block->bytes.size() < 3) {
    backend::log::Default().Warn("ProxyHash(): key contents too short");
    return "";
  }
  const auto* tail =
      reinterpret_cast<const unsigned char*>(block->bytes.data()) + block->bytes.size() - 3;
  unsigned v = (unsigned{tail[0]} << 16) | (unsigned{tail[1]} << 8) | unsigned{tail[2]};
  return {Base64Char(v >> 18), Base64Char(v >> 12), Base64Char(v >> 6), Base64Char(v)};
}

base::Context WithOrvaneConfig(const base::Context& ctx, OrvaneCfg cfg) {
  return ctx.WithValue(kOrvaneCfgKey, std::move(cfg));
}

OrvaneCfg OrvaneConfigFromContext(const base::Context& ctx) {
  const OrvaneCfg* cfg = ctx.Value(kOrvaneCfgKey);
  return cfg ? *cfg : OrvaneCfg();
}

}  // namespace config
