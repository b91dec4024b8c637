#include "backend/http_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "config/orvane_cfg.h"

namespace backend {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

HTTPSettings Parse(std::string_view json, const SecureSettings& secure = {}) {
  auto s = parseHTTPSettings(json, secure);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : HTTPSettings{};
}

TEST(HTTPSettings, DurationsAndLimitsFollowPresenceAndTypeRules) {
  constexpr base::Duration kCentury = seconds(int64_t{100} * 365 * 24 * 3600);
  constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string json;
    base::Duration timeout;
    int64_t max_idle;
  } cases[] = {
      {"{}", seconds(30), 100},
      {R"({"timeout":0,"httpMaxIdleConns":0})", seconds(0), 0},
      {R"({"timeout":"10","httpMaxIdleConns":"7"})", seconds(0), 0},
      {R"({"timeout":2.9,"httpMaxIdleConns":7.8})", seconds(2), 7},
      {R"({"timeout":null})", seconds(0), 100},
      // Beyond the ranges: a century at most, the ends of int64_t (no overflow).
      {R"({"timeout":1e10,"httpMaxIdleConns":9223372036854775807})", kCentury, kInt64Max},
      {R"({"timeout":1e300,"httpMaxIdleConns":1e300})", kCentury, kInt64Max},
      {R"({"timeout":-1e300,"httpMaxIdleConns":-1e300})", -kCentury, kInt64Min},
      {R"({"timeout":3153600000,"httpMaxIdleConns":-9223372036854775808})", kCentury, kInt64Min},
      {"", seconds(30), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    HTTPSettings s = Parse(c.json);
    EXPECT_EQ(s.Timeout, c.timeout);
    EXPECT_EQ(s.MaxIdleConns, c.max_idle);
    EXPECT_EQ(s.DialTimeout, seconds(10));
    EXPECT_EQ(s.KeepAlive, seconds(30));
    EXPECT_EQ(s.TLSHandshakeTimeout, seconds(10));
    EXPECT_EQ(s.ExpectContinueTimeout, seconds(1));
    EXPECT_EQ(s.MaxConnsPerHost, 0);
    EXPECT_EQ(s.MaxIdleConnsPerHost, 100);
    EXPECT_EQ(s.IdleConnTimeout, seconds(90));
    EXPECT_EQ(s.Access, "proxy");
  }
  HTTPSettings all = Parse(
      R"({"dialTimeout":1,"httpKeepAlive":2,"httpTLSHandshakeTimeout":3,
          "httpExpectContinueTimeout":4,"httpMaxConnsPerHost":5,"httpMaxIdleConnsPerHost":6,
          "httpIdleConnTimeout":7,"access":"direct","url":"http://cube"})");
  EXPECT_EQ(all.DialTimeout, seconds(1));
  EXPECT_EQ(all.KeepAlive, seconds(2));
  EXPECT_EQ(all.TLSHandshakeTimeout, seconds(3));
  EXPECT_EQ(all.ExpectContinueTimeout, seconds(4));
  EXPECT_EQ(all.MaxConnsPerHost, 5);
  EXPECT_EQ(all.MaxIdleConnsPerHost, 6);
  EXPECT_EQ(all.IdleConnTimeout, seconds(7));
  EXPECT_EQ(all.Access, "direct");
  EXPECT_EQ(all.URL, "http://cube");
}

TEST(HTTPSettings, FlagsCountOnlyAsBooleansAndGateTheirValues) {
  SecureSettings secure = {{"basicAuthPassword", "pw"}, {"tlsCACert", "ca"},
                           {"tlsClientCert", "cert"},   {"tlsClientKey", "key"},
                           {"sigV4SecretKey", "sk"},    {"sigV4AccessKey", "ak"}};
  HTTPSettings off = Parse(
      R"({"basicAuth":"true","basicAuthUser":"u","tlsAuth":1,"serverName":"s",
          "sigV4Auth":"yes","sigV4Region":"r"})",
      secure);
  EXPECT_FALSE(off.BasicAuthEnabled);
  EXPECT_EQ(off.BasicAuthUser, "");
  EXPECT_EQ(off.BasicAuthPassword, "");
  EXPECT_FALSE(off.TLSClientAuth);
  EXPECT_EQ(off.TLSServerName, "");
  EXPECT_EQ(off.TLSCACert, "");
  EXPECT_FALSE(off.SigV4Auth);
  EXPECT_EQ(off.SigV4Region, "");
  EXPECT_FALSE(off.HTTPClientOptions().BasicAuth);
  EXPECT_FALSE(off.HTTPClientOptions().TLS);
  EXPECT_FALSE(off.HTTPClientOptions().SigV4);

  HTTPSettings on = Parse(
      R"({"basicAuth":true,"basicAuthUser":"u","tlsAuthWithCACert":true,"serverName":"s",
          "sigV4Auth":true,"sigV4Region":"r","sigV4AssumeRoleArn":"arn"})",
      secure);
  httpclient::Options o = on.HTTPClientOptions();
  ASSERT_TRUE(o.BasicAuth);
  EXPECT_EQ(o.BasicAuth->User, "u");
  EXPECT_EQ(o.BasicAuth->Password, "pw");
  ASSERT_TRUE(o.TLS);
  EXPECT_EQ(o.TLS->CACertificate, "ca");
  EXPECT_EQ(o.TLS->ClientCertificate, "cert");
  EXPECT_EQ(o.TLS->ClientKey, "key");
  EXPECT_EQ(o.TLS->ServerName, "s");
  EXPECT_FALSE(o.TLS->InsecureSkipVerify);
  ASSERT_TRUE(o.SigV4);
  EXPECT_EQ(o.SigV4->Region, "r");
  EXPECT_EQ(o.SigV4->AssumeRoleARN, "arn");
  EXPECT_EQ(o.SigV4->AccessKey, "ak");
  EXPECT_EQ(o.SigV4->SecretKey, "sk");
  EXPECT_EQ(o.SigV4->Service, "");

  // Skip-verify alone creates the TLS options, without the certificates.
  httpclient::Options skip = Parse(R"({"tlsSkipVerify":true})", secure).HTTPClientOptions();
  ASSERT_TRUE(skip.TLS);
  EXPECT_TRUE(skip.TLS->InsecureSkipVerify);
  EXPECT_EQ(skip.TLS->CACertificate, "");
}

TEST(HTTPSettings, CustomHeadersStopAtTheFirstGapInCanonicalForm) {
  HTTPSettings s = Parse(
      R"({"httpHeaderName1":"x-custom-id","httpHeaderName2":"X-CUSTOM-ID",
          "httpHeaderName3":"no-value","httpHeaderName4":"Authorization",
          "httpHeaderName6":"after-gap"})",
      {{"httpHeaderValue1", "a"},
       {"httpHeaderValue2", "b"},
       {"httpHeaderValue4", "Bearer t"},
       {"httpHeaderValue6", "lost"}});
  EXPECT_EQ(s.Header.entries(), (httpclient::Header::Map{{"X-Custom-Id", {"a", "b"}},
                                                         {"Authorization", {"Bearer t"}}}));
  HTTPSettings gap = Parse(R"({"httpHeaderName1":"a","httpHeaderName3":"c"})",
                           {{"httpHeaderValue1", "1"}, {"httpHeaderValue3", "3"}});
  EXPECT_EQ(gap.Header.entries(), (httpclient::Header::Map{{"A", {"1"}}}));
}

TEST(HTTPSettings, RejectsBadJSONAndTextKeysOfAnotherKind) {
  for (std::string_view json :
       {"{", "[1]", R"({"url":5})", R"({"access":true})", R"({"httpHeaderName1":{}})",
        R"({"tlsAuth":true,"serverName":1})", R"({"basicAuth":true,"basicAuthUser":[]})"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(parseHTTPSettings(json, {}).ok());
  }
  EXPECT_THAT(parseHTTPSettings(R"({"url":5})", {}).error().Message(),
              HasSubstr("\"url\" must be a string, not a number"));
}

base::Context WithHostConfig(config::OrvaneCfg::Map m) {
  return config::WithOrvaneConfig(base::Context::Background(), config::OrvaneCfg(std::move(m)));
}

TEST(HTTPClientOptions, DataSourceLabelsBasicAuthOverrideAndCustomOptions) {
  DataSourceInstanceSettings ds;
  ds.UID = "uid1";
  ds.Name = "Cube";
  ds.Type = "orvane-cube-datasource";
  ds.User = "admin";
  ds.JSONData = R"({"basicAuth":true,"basicAuthUser":"json-user"})";
  ds.DecryptedSecureJSONData = {{"password", "pw"}, {"basicAuthPassword", "bpw"}};
  auto r = HTTPClientOptions(base::Context::Background(), ds);
  ASSERT_FALSE(r.error) << r.error.Message();
  ASSERT_TRUE(r.options.BasicAuth);
  EXPECT_EQ(r.options.BasicAuth->User, "admin");
  EXPECT_EQ(r.options.BasicAuth->Password, "pw");
  EXPECT_EQ(r.options.Labels,
            (std::map<std::string, std::string>{{"datasource_name", "Cube"},
                                                {"datasource_uid", "uid1"},
                                                {"datasource_type", "orvane-cube-datasource"}}));
  ASSERT_EQ(r.options.CustomOptions.count("orvaneData"), 1u);
  EXPECT_EQ(r.options.CustomOptions["orvaneData"].Find("basicAuthUser")->as_string(), "json-user");
  ASSERT_EQ(r.options.CustomOptions.count("orvaneSecureData"), 1u);
  EXPECT_FALSE(r.options.TLS);
  EXPECT_FALSE(r.options.ProxyOptions);

  ds.BasicAuthEnabled = true;
  ds.BasicAuthUser = "instance-user";
  r = HTTPClientOptions(base::Context::Background(), ds);
  EXPECT_EQ(r.options.BasicAuth->User, "instance-user");
  EXPECT_EQ(r.options.BasicAuth->Password, "bpw");
}

TEST(HTTPClientOptions, ForceTLS13ToggleAndAppsWithoutProxy) {
  base::Context ctx = WithHostConfig({{"OV_INSTANCE_FEATURE_TOGGLES_ENABLE", "a,pluginsForceTls13"},
                                      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "p:1"}});
  DataSourceInstanceSettings ds;
  auto r = HTTPClientOptions(ctx, ds);
  ASSERT_TRUE(r.options.TLS);
  EXPECT_EQ(r.options.TLS->MinVersion, 0x0304);
  EXPECT_EQ(r.options.TLS->MaxVersion, 0x0304);
  EXPECT_TRUE(r.options.CustomOptions.empty());

  AppInstanceSettings app;
  app.JSONData = R"({"enableSecureSocksProxy":true,"tlsSkipVerify":true})";
  auto a = HTTPClientOptions(ctx, app);
  ASSERT_FALSE(a.error);
  EXPECT_FALSE(a.options.ProxyOptions);
  EXPECT_TRUE(a.options.Labels.empty());
  ASSERT_TRUE(a.options.TLS);
  EXPECT_TRUE(a.options.TLS->InsecureSkipVerify);
  EXPECT_EQ(a.options.TLS->MinVersion, 0x0304);
}

TEST(ProxyOptions, EnabledOnlyByABooleanWithDefaultsAndHostConfiguration) {
  DataSourceInstanceSettings ds;
  ds.UID = "uid1";
  ds.Name = "Cube";
  ds.Type = "cube";
  ds.JSONData = R"({"enableSecureSocksProxy":"true"})";
  auto off = ProxyOptions(ds, std::nullopt);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());

  ds.JSONData = R"({"enableSecureSocksProxy":true,"timeout":5})";
  ds.DecryptedSecureJSONData = {{"secureSocksProxyPassword", "pw"}};
  base::Context ctx = WithHostConfig({{"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "p:1"},
                                      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy"}});
  auto on = ProxyOptionsFromContext(ctx, ds);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  ASSERT_TRUE(on->has_value());
  const proxy::Options& p = **on;
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.DatasourceName, "Cube");
  EXPECT_EQ(p.DatasourceType, "cube");
  EXPECT_EQ(p.Auth->Username, "uid1");
  EXPECT_EQ(p.Auth->Password, "pw");
  EXPECT_EQ(p.Timeouts->Timeout, seconds(5));
  EXPECT_EQ(p.Timeouts->KeepAlive, seconds(30));
  ASSERT_TRUE(p.ClientCfg);
  EXPECT_EQ(p.ClientCfg->ProxyAddress, "p:1");
  EXPECT_EQ(p.ClientCfg->ServerName, "proxy");

  ds.JSONData = R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":"named"})";
  auto named = HTTPClientOptions(ctx, ds);
  ASSERT_FALSE(named.error);
  ASSERT_TRUE(named.options.ProxyOptions);
  EXPECT_EQ(named.options.ProxyOptions->Auth->Username, "named");

  // A host configuration that does not parse comes back with the options built so far.
  auto bad = HTTPClientOptions(
      WithHostConfig({{"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                      {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "yes"}}),
      ds);
  EXPECT_THAT(bad.error.Message(), HasSubstr("value must be a boolean"));
  EXPECT_EQ(bad.options.Labels.at("datasource_uid"), "uid1");
  EXPECT_FALSE(bad.options.ProxyOptions);

  ds.JSONData = R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":3})";
  EXPECT_FALSE(ProxyOptions(ds, std::nullopt).ok());
}

}  // namespace
}  // namespace backend
