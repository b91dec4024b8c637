#include "backend/http_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "config/orvane_cfg.h"

namespace backend {

namespace {

// Settings numbers are doubles; converting one beyond the target's range would be undefined
// (a typo like 1e300, or 1e10 seconds, which overflows nanoseconds). Durations stop at a century
// either way, as good as never, so that sums and deadlines made from them cannot overflow either;
// integers stop at the ends of int64_t.
constexpr double kCenturySeconds = 100.0 * 365 * 24 * 3600;

base::Duration WholeSeconds(double v) {
  const double s = std::trunc(v);
  if (std::isnan(s)) return base::Duration{0};
  return std::chrono::seconds(
      static_cast<int64_t>(std::clamp(s, -kCenturySeconds, kCenturySeconds)));
}

int64_t WholeNumber(double v) {
  const double t = std::trunc(v);
  if (std::isnan(t)) return 0;
  if (t >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (t < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

const httpclient::TimeoutOptions kDefaultTimeouts;
const proxy::TimeoutOptions kDefaultProxyTimeouts;

// The settings object; empty JSON and null read as an empty object.
base::Result<base::json::Value> DecodeSettings(std::string_view json_data) {
  if (base::TrimSpace(json_data).empty()) return base::json::Value(base::json::Object{});
  auto v = base::json::Parse(json_data);
  if (!v.ok()) return v.error();
  if (v->is_null()) return base::json::Value(base::json::Object{});
  if (!v->is_object()) {
    return base::Errorf("json: cannot unmarshal %s into the settings object",
                        base::json::TypeName(*v));
  }
  return std::move(v).value();
}

// Reads the settings keys with the shared presence and type rules.
class SettingsReader {
 public:
  explicit SettingsReader(const base::json::Value& obj) : obj_(obj) {}

  // Seconds, truncated (within a century); the default when absent, zero when not a number.
  base::Duration Seconds(std::string_view key, base::Duration fallback) const {
    const base::json::Value* v = obj_.Find(key);
    if (v == nullptr) return fallback;
    if (!v->is_number()) return base::Duration{0};
    return WholeSeconds(v->as_number());
  }
  int64_t Integer(std::string_view key, int64_t fallback) const {
    const base::json::Value* v = obj_.Find(key);
    if (v == nullptr) return fallback;
    if (!v->is_number()) return 0;
    return WholeNumber(v->as_number());
  }
  bool Flag(std::string_view key) const {
    const base::json::Value* v = obj_.Find(key);
    return v != nullptr && v->is_bool() && v->as_bool();
  }
  bool Has(std::string_view key) const { return obj_.Find(key) != nullptr; }
  // Absent and null read as empty text; another kind of value is an error.
  base::Error Text(std::string_view key, std::string& out) const {
    const base::json::Value* v = obj_.Find(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) {
      return base::Errorf("invalid settings: %q must be a string, not a %s", key,
                          base::json::TypeName(*v));
    }
    out = v->as_string();
    return {};
  }

 private:
  const base::json::Value& obj_;
};

std::string SecureValue(const SecureSettings& secure, std::string_view key) {
  auto it = secure.find(std::string(key));
  return it == secure.end() ? std::string() : it->second;
}

base::json::Value SecureAsJSON(const SecureSettings& secure) {
  base::json::Object obj;
  for (const auto& [k, v] : secure) obj.emplace_back(k, base::json::Value(v));
  return base::json::Value(std::move(obj));
}

void ForceTLS13(const base::Context& ctx, httpclient::Options& opts) {
  if (!config::OrvaneConfigFromContext(ctx).FeatureToggles().IsEnabled(kForceTLS13Toggle)) return;
  if (!opts.TLS) opts.TLS.emplace();
  opts.TLS->MinVersion = kTLSVersion13;
  opts.TLS->MaxVersion = kTLSVersion13;
}

void SetCustomOptions(const HTTPSettings& s, bool has_json, httpclient::Options& opts) {
  opts.CustomOptions.clear();
  if (has_json) opts.CustomOptions["orvaneData"] = s.JSONData;
  if (!s.SecureJSONData.empty()) {
    opts.CustomOptions["orvaneSecureData"] = SecureAsJSON(s.SecureJSONData);
  }
}

}  // namespace

base::Result<HTTPSettings> parseHTTPSettings(std::string_view json_data,
                                             const SecureSettings& secure) {
  auto decoded = DecodeSettings(json_data);
  if (!decoded.ok()) return decoded.error();
  SettingsReader r(*decoded);
  HTTPSettings s;
  s.Access = "proxy";
  if (auto err = r.Text("access", s.Access)) return err;
  if (auto err = r.Text("url", s.URL)) return err;

  s.BasicAuthEnabled = r.Flag("basicAuth");
  if (s.BasicAuthEnabled) {
    if (auto err = r.Text("basicAuthUser", s.BasicAuthUser)) return err;
    s.BasicAuthPassword = SecureValue(secure, "basicAuthPassword");
  }

  const httpclient::TimeoutOptions& d = kDefaultTimeouts;
  s.Timeout = r.Seconds("timeout", d.Timeout);
  s.DialTimeout = r.Seconds("dialTimeout", d.DialTimeout);
  s.KeepAlive = r.Seconds("httpKeepAlive", d.KeepAlive);
  s.TLSHandshakeTimeout = r.Seconds("httpTLSHandshakeTimeout", d.TLSHandshakeTimeout);
  s.ExpectContinueTimeout = r.Seconds("httpExpectContinueTimeout", d.ExpectContinueTimeout);
  s.MaxConnsPerHost = r.Integer("httpMaxConnsPerHost", d.MaxConnsPerHost);
  s.MaxIdleConns = r.Integer("httpMaxIdleConns", d.MaxIdleConns);
  s.MaxIdleConnsPerHost = r.Integer("httpMaxIdleConnsPerHost", d.MaxIdleConnsPerHost);
  s.IdleConnTimeout = r.Seconds("httpIdleConnTimeout", d.IdleConnTimeout);

  s.TLSClientAuth = r.Flag("tlsAuth");
  s.TLSAuthWithCACert = r.Flag("tlsAuthWithCACert");
  s.TLSSkipVerify = r.Flag("tlsSkipVerify");
  if (s.TLSClientAuth || s.TLSAuthWithCACert) {
    if (auto err = r.Text("serverName", s.TLSServerName)) return err;
    s.TLSCACert = SecureValue(secure, "tlsCACert");
    s.TLSClientCert = SecureValue(secure, "tlsClientCert");
    s.TLSClientKey = SecureValue(secure, "tlsClientKey");
  }

  s.SigV4Auth = r.Flag("sigV4Auth");
  if (s.SigV4Auth) {
    for (auto [key, field] : {std::pair{"sigV4Region", &s.SigV4Region},
                              std::pair{"sigV4AssumeRoleArn", &s.SigV4AssumeRoleARN},
                              std::pair{"sigV4AuthType", &s.SigV4AuthType},
                              std::pair{"sigV4ExternalId", &s.SigV4ExternalID},
                              std::pair{"sigV4Profile", &s.SigV4Profile}}) {
      if (auto err = r.Text(key, *field)) return err;
    }
    s.SigV4AccessKey = SecureValue(secure, "sigV4AccessKey");
    s.SigV4SecretKey = SecureValue(secure, "sigV4SecretKey");
    s.SigV4SessionToken = SecureValue(secure, "sigV4SessionToken");
  }

  // A gap in the numbering ends the list; a name without a secure value is skipped.
  for (int n = 1;; ++n) {
    std::string name_key = base::Format("httpHeaderName%d", n);
    if (!r.Has(name_key)) break;
    std::string name;
    if (auto err = r.Text(name_key, name)) return err;
    auto value = secure.find(base::Format("httpHeaderValue%d", n));
    if (value == secure.end()) continue;
    s.Header.Add(name, value->second);
  }

  s.JSONData = std::move(decoded).value();
  s.SecureJSONData = secure;
  return s;
}

httpclient::Options HTTPSettings::HTTPClientOptions() const {
  httpclient::Options o;
  o.Timeouts = httpclient::TimeoutOptions{Timeout,
                                          DialTimeout,
                                          KeepAlive,
                                          TLSHandshakeTimeout,
                                          ExpectContinueTimeout,
                                          MaxConnsPerHost,
                                          MaxIdleConns,
                                          MaxIdleConnsPerHost,
                                          IdleConnTimeout};
  o.Header = Header;
  if (BasicAuthEnabled)
    o.BasicAuth = httpclient::BasicAuthOptions{BasicAuthUser, BasicAuthPassword};
  if (TLSClientAuth || TLSAuthWithCACert || TLSSkipVerify) {
    httpclient::TLSOptions tls;
    tls.CACertificate = TLSCACert;
    tls.ClientCertificate = TLSClientCert;
    tls.ClientKey = TLSClientKey;
    tls.InsecureSkipVerify = TLSSkipVerify;
    tls.ServerName = TLSServerName;
    o.TLS = std::move(tls);
  }
  if (SigV4Auth) {
    httpclient::SigV4Config sig;
    sig.AuthType = SigV4AuthType;
    sig.Profile = SigV4Profile;
    sig.AccessKey = SigV4AccessKey;
    sig.SecretKey = SigV4SecretKey;
    sig.SessionToken = SigV4SessionToken;
    sig.AssumeRoleARN = SigV4AssumeRoleARN;
    sig.ExternalID = SigV4ExternalID;
    sig.Region = SigV4Region;
    o.SigV4 = std::move(sig);
  }
  return o;
}

HTTPClientOptionsResult HTTPClientOptions(const base::Context& ctx,
                                          const DataSourceInstanceSettings& settings) {
  auto parsed = parseHTTPSettings(settings.JSONData, settings.DecryptedSecureJSONData);
  if (!parsed.ok()) return {httpclient::Options{}, parsed.error()};
  HTTPSettings& s = *parsed;
  if (settings.BasicAuthEnabled) {
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = settings.BasicAuthUser;
    s.BasicAuthPassword = SecureValue(settings.DecryptedSecureJSONData, "basicAuthPassword");
  } else if (!settings.User.empty()) {
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = settings.User;
    s.BasicAuthPassword = SecureValue(settings.DecryptedSecureJSONData, "password");
  }
  HTTPClientOptionsResult out{s.HTTPClientOptions(), {}};
  out.options.Labels = {{"datasource_name", settings.Name},
                        {"datasource_uid", settings.UID},
                        {"datasource_type", settings.Type}};
  SetCustomOptions(s, !base::TrimSpace(settings.JSONData).empty(), out.options);
  ForceTLS13(ctx, out.options);

  auto host_proxy = config::OrvaneConfigFromContext(ctx).Proxy();
  if (!host_proxy.ok()) {
    out.error = host_proxy.error();
    return out;
  }
  auto proxy_opts = ProxyOptions(settings, host_proxy->ClientCfg);
  if (!proxy_opts.ok()) {
    out.error = proxy_opts.error();
    return out;
  }
  out.options.ProxyOptions = std::move(proxy_opts).value();
  return out;
}

HTTPClientOptionsResult HTTPClientOptions(const base::Context& ctx,
                                          const AppInstanceSettings& settings) {
  auto parsed = parseHTTPSettings(settings.JSONData, settings.DecryptedSecureJSONData);
  if (!parsed.ok()) return {httpclient::Options{}, parsed.error()};
  HTTPClientOptionsResult out{parsed->HTTPClientOptions(), {}};
  SetCustomOptions(*parsed, !base::TrimSpace(settings.JSONData).empty(), out.options);
  ForceTLS13(ctx, out.options);
  return out;
}

base::Result<std::optional<proxy::Options>> ProxyOptions(
    const DataSourceInstanceSettings& settings, const std::optional<proxy::ClientCfg>& client_cfg) {
  auto decoded = DecodeSettings(settings.JSONData);
  if (!decoded.ok()) return decoded.error();
  SettingsReader r(*decoded);
  if (!r.Flag("enableSecureSocksProxy")) return std::optional<proxy::Options>();
  proxy::Options o;
  o.Enabled = true;
  o.DatasourceName = settings.Name;
  o.DatasourceType = settings.Type;
  proxy::AuthOptions auth;
  if (auto err = r.Text("secureSocksProxyUsername", auth.Username)) return err;
  if (auth.Username.empty()) auth.Username = settings.UID;
  auth.Password = SecureValue(settings.DecryptedSecureJSONData, "secureSocksProxyPassword");
  o.Auth = std::move(auth);
  o.Timeouts = proxy::TimeoutOptions{r.Seconds("timeout", kDefaultProxyTimeouts.Timeout),
                                     r.Seconds("keepAlive", kDefaultProxyTimeouts.KeepAlive)};
  o.ClientCfg = client_cfg;
  return std::optional<proxy::Options>(std::move(o));
}

base::Result<std::optional<proxy::Options>> ProxyOptionsFromContext(
    const base::Context& ctx, const DataSourceInstanceSettings& settings) {
  auto host_proxy = config::OrvaneConfigFromContext(ctx).Proxy();
  if (!host_proxy.ok()) return host_proxy.error();
  return ProxyOptions(settings, host_proxy->ClientCfg);
}

}  // namespace backend
