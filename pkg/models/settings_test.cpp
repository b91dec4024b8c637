/*
 * Feeds JSON texts through LoadPluginSettings, first ones that must load, then ones that must fail
 * with the common prefix.
 */
#include "pkg/models/settings.h"

#include <gtest/gtest.h>

namespace pkg::models {
namespace {

backend::DataSourceInstanceSettings Instance(std::string json) {
  backend::DataSourceInstanceSettings s;
  // The spaces and the final slash show that the URL is passed on exactly as given.
  s.URL = " http://cube:4000/ ";
  s.JSONData = std::move(json);
  s.DecryptedSecureJSONData = {{"apiKey", "key-1"}, {"apiSecret", "secret-1"}, {"other", "x"}};
  return s;
}

TEST(LoadPluginSettingsTest, ReadsTheKnownKeysAndTheSecrets) {
  // The nested "editorOnly" object is an unknown key and must not disturb the load.
  auto s = LoadPluginSettings(Instance(
      R"({"deploymentType":"cloud","exploreSqlDatasourceUid":"sql-1","networkErrorRetries":5,)"
      R"("editorOnly":{"x":[1,2]}})"));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->URL, " http://cube:4000/ ");
  EXPECT_EQ(s->DeploymentType, "cloud");
  EXPECT_EQ(s->ExploreSqlDatasourceUid, "sql-1");
  EXPECT_EQ(s->NetworkErrorRetries, 5);
  EXPECT_EQ(s->Secrets.ApiKey, "key-1");
  EXPECT_EQ(s->Secrets.ApiSecret, "secret-1");

  backend::DataSourceInstanceSettings bare;
  // An explicit null counts as not set, for a text as for the number.
  bare.JSONData = R"({"networkErrorRetries":null,"deploymentType":null})";
  auto b = LoadPluginSettings(bare);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_FALSE(b->NetworkErrorRetries.has_value());
  EXPECT_EQ(b->DeploymentType, "");
  EXPECT_EQ(b->Secrets.ApiKey, "");
  EXPECT_EQ(b->Secrets.ApiSecret, "");

  // Negative numbers load unchanged; no range is enforced here.
  auto negative = LoadPluginSettings(Instance(R"({"networkErrorRetries":-2})"));
  ASSERT_TRUE(negative.ok());
  EXPECT_EQ(negative->NetworkErrorRetries, -2);
}

TEST(LoadPluginSettingsTest, UndecodableSettingsFailWithThePrefix) {
  // Number forms are strict: 1e2 is refused although its value is whole, and the twenty nines do
  // not fit into 64 bits. Empty text and text after the document fail as well.
  const char* cases[] = {
      "",
      "{",
      R"({"deploymentType":"cloud"} trailing)",
      R"({"networkErrorRetries":2.5})",
      R"({"networkErrorRetries":1e2})",
      R"({"networkErrorRetries":"3"})",
      R"({"networkErrorRetries":99999999999999999999})",
      R"({"deploymentType":7})",
      R"(["cloud"])",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    auto s = LoadPluginSettings(Instance(json));
    ASSERT_FALSE(s.ok());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(s.error().Message().rfind("could not unmarshal PluginSettings json: ", 0), 0u)
        << s.error().Message();
  }
  auto s = LoadPluginSettings(Instance(R"({"networkErrorRetries":2.5})"));
  EXPECT_EQ(s.error().Message(),
            "could not unmarshal PluginSettings json: cannot decode number 2.5 into integer "
            "\"networkErrorRetries\"");
}

}  // namespace
}  // namespace pkg::models
