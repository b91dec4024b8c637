/*
 * Checks address building through buildAPIURL, so that trimming, the scheme and host checks and
 * the joining run together with settings loading. A table covers addresses taken from the
 * settings, each with an expected address or an exact error text. A second test covers the
 * overriding address and settings that fail to load.
 */
#include "pkg/plugin/api_url.h"

#include <gtest/gtest.h>

namespace pkg::plugin {
namespace {

// The default JSON is enough for the settings to load, so a failure with it comes from the
// address.
backend::PluginContext WithURL(std::string url,
                               std::string json = R"({"deploymentType":"cloud"})") {
  backend::PluginContext pc;
  backend::DataSourceInstanceSettings s;
  s.URL = std::move(url);
  s.JSONData = std::move(json);
  pc.DataSourceInstanceSettings = s;
  return pc;
}

TEST(BuildAPIURLTest, AddressesAndMessages) {
  struct Case {
    std::string url, endpoint, want, error;
  };
  const Case cases[] = {
      {"http://cube:4000", "load", "http://cube:4000/cubejs-api/v1/load", ""},
      {"http://cube:4000/", "load", "http://cube:4000/cubejs-api/v1/load", ""},
      {"http://cube:4000///", "meta", "http://cube:4000/cubejs-api/v1/meta", ""},
      {"  https://x.cloud/prefix/path/ \t", "sql", "https://x.cloud/prefix/path/cubejs-api/v1/sql",
       ""},
      {"HTTPS://Cube.Example.com", "load", "HTTPS://Cube.Example.com/cubejs-api/v1/load", ""},
      {"http://cube", "", "http://cube/cubejs-api/v1/", ""},
      {"", "load", "", "Cube API URL is required"},
      {"   ", "load", "", "Cube API URL is required"},
      {"ftp://cube", "load", "",
       "invalid Cube API URL format: invalid protocol scheme \"ftp\" (must be http:// or "
       "https://)"},
      {"FTP://cube", "load", "",
       "invalid Cube API URL format: invalid protocol scheme \"ftp\" (must be http:// or "
       "https://)"},
      {"localhost:4000", "load", "",
       "invalid Cube API URL format: missing protocol scheme (http:// or https://)"},
      {"cube.example.com", "load", "",
       "invalid Cube API URL format: missing protocol scheme (http:// or https://)"},
      {"http://", "load", "", "invalid Cube API URL format: missing host"},
      {"https:///path", "load", "", "invalid Cube API URL format: missing host"},
      {"http://cube:port", "load", "",
       "invalid Cube API URL format: parse \"http://cube:port\": invalid port \":port\" after "
       "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = buildAPIURL(c.endpoint, WithURL(c.url), "");
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so later rows would not run; a failed EXPECT lets
      // the loop go on.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->URL.String(), c.want);
    EXPECT_EQ(r->Config.DeploymentType, "cloud");
  }
}

TEST(BuildAPIURLTest, InstanceBaseURLAndSettingsFailures) {
  // The ftp address would be rejected if it were looked at, so success shows that the override
  // replaces it before any check.
  auto r = buildAPIURL("load", WithURL("ftp://ignored"), " http://127.0.0.1:9999/ ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->URL.String(), "http://127.0.0.1:9999/cubejs-api/v1/load");

  auto bad = buildAPIURL("load", WithURL("http://cube", R"({"networkErrorRetries":1.5})"), "");
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 can match only at the start, so the decoder's own wording
  // after the prefix is left open.
  EXPECT_EQ(bad.error().Message().rfind(
                "failed to load plugin settings: could not unmarshal PluginSettings json: ", 0),
            0u);
  // A request without data source settings is answered, not crashed on.
  auto none = buildAPIURL("load", backend::PluginContext{}, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message().rfind("failed to load plugin settings: ", 0), 0u);
}

}  // namespace
}  // namespace pkg::plugin
