#include "build/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace build::buildinfo {
namespace {

TEST(BuildInfoTest, ThisBuildEmbedsItsRecordAndWritesItBackVerbatim) {
  auto info = GetInfo();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  // The project's version and the time of the last commit (or SOURCE_DATE_EPOCH).
  EXPECT_EQ(info->Time, int64_t{OV_TEST_BUILD_TIME_MS});
  EXPECT_EQ(info->Time % 1000, 0);
  EXPECT_EQ(info->PluginID, "orvane-cube-datasource");
  EXPECT_EQ(info->Version, OV_TEST_PLUGIN_VERSION);
  auto json = Marshal(*info);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"time":)" + std::to_string(OV_TEST_BUILD_TIME_MS) +
                       R"(,"pluginID":"orvane-cube-datasource","version":")" +
                       OV_TEST_PLUGIN_VERSION + R"("})");
}

TEST(BuildInfoTest, RecordOfAFixedRelease) {
  auto info = InfoFromJSON(
      R"({"time":1787324906875,"pluginID":"orvane-cube-datasource","version":"0.6.5"})");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Time, 1787324906875);
  EXPECT_EQ(info->Version, "0.6.5");
  EXPECT_EQ(*Marshal(*info),
            R"({"time":1787324906875,"pluginID":"orvane-cube-datasource","version":"0.6.5"})");
}

TEST(BuildInfoTest, MissingTextAndEmptyFields) {
  auto none = InfoFromJSON("");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "build info was not set when this was compiled");

  EXPECT_FALSE(InfoFromJSON("{").ok());
  EXPECT_FALSE(InfoFromJSON(R"({"time":"soon"})").ok());

  // Empty and zero fields are left out of the text.
  EXPECT_EQ(*Marshal(Info{}), "{}");
  EXPECT_EQ(*Marshal(Info{0, "", "1.0"}), R"({"version":"1.0"})");
}

}  // namespace
}  // namespace build::buildinfo
