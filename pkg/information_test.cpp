// The information options and the command line, on the real executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/testhost/testhost.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::testhost::ExitStatus;
using tools::testhost::Run;
using tools::testhost::StartOptions;

// Compared byte for byte with the output, so a change of build time, plugin ID or version has to
// be made here as well.
constexpr const char* kBuildInfo =
    R"({"time":1787324906875,"pluginID":"orvane-cube-datasource","version":"0.6.5"})"
    "\n";

// On failure it records the error and returns a default result, so the caller's checks still run.
tools::testhost::RunResult MustRun(std::vector<std::string> args) {
  StartOptions options;
  options.args = std::move(args);
  auto result = Run(options);
  EXPECT_TRUE(result.ok()) << result.error().Message();
  return result.ok() ? *result : tools::testhost::RunResult{};
}

TEST(InformationTest, VersionAndBuildInfoPrintAndExitWithoutAHandshake) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The last case shows that two dashes and an explicit "=true" are accepted too.
  const Case cases[] = {
      {{"-version"}, "0.6.5\n"},
      {{"-buildinfo"}, kBuildInfo},
      {{"-buildinfo", "-version"}, "0.6.5\n"},  // version wins
      {{"--version=true"}, "0.6.5\n"},
  };
  for (const Case& c : cases) {
    auto r = MustRun(c.args);
    EXPECT_EQ(r.status, (ExitStatus{0, 0})) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

TEST(InformationTest, UnknownOptionPrintsUsageAndExitsWithTwo) {
  auto r = MustRun({"-nope"});
  EXPECT_EQ(r.status, (ExitStatus{2, 0}));
  EXPECT_EQ(r.out, "");
  // The complaint must come before the usage text. The match stops at "Usage of " because the
  // program name that follows is not fixed here.
  EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -nope\nUsage of "));
  EXPECT_THAT(r.err, HasSubstr("  -buildinfo\n    \tprint build info and exit\n"));
  EXPECT_THAT(r.err, HasSubstr("  -standalone\n    \tshould this run standalone\n"));
  EXPECT_THAT(r.err, HasSubstr("  -version\n    \tprint version and exit\n"));
}

TEST(InformationTest, HelpPrintsUsageAndExitsWithZero) {
  for (const char* arg : {"-h", "-help"}) {
    auto r = MustRun({arg});
    // Help that was asked for ends with status 0, while the same usage text after an unknown
    // option ends with 2; both go to standard error.
    EXPECT_EQ(r.status, (ExitStatus{0, 0})) << arg;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Usage of ")) << arg;
    EXPECT_THAT(r.err, HasSubstr("print version and exit")) << arg;
  }
}

}  // namespace
