// The information options and the command line, on the real executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build/buildinfo/buildinfo.h"
#include "tools/testhost/testhost.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::testhost::ExitStatus;
using tools::testhost::Run;
using tools::testhost::StartOptions;

// The executable prints the record that the build embedded (buildinfo's own test checks the
// record against the project's version and the build time).
std::string BuildInfoLine() {
  auto info = build::buildinfo::GetInfo();
  EXPECT_TRUE(info.ok()) << info.error().Message();
  // After a failed GetInfo an empty Info is used, so the helper never dereferences an error; the
  // failure is already recorded above.
  auto json = build::buildinfo::Marshal(info.ok() ? *info : build::buildinfo::Info{});
  // The executable ends its output with a newline, and the test compares the whole text.
  return (json.ok() ? *json : "") + "\n";
}

// Records no failure of its own: the one test that calls it also calls BuildInfoLine, which does.
std::string VersionLine() {
  auto info = build::buildinfo::GetInfo();
  return (info.ok() ? info->Version : "") + "\n";
}

// Returns a value and so cannot use ASSERT. After a failed run the caller gets a default result,
// and its own checks go on with that.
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
  const Case cases[] = {
      {{"-version"}, VersionLine()},
      {{"-buildinfo"}, BuildInfoLine()},
      {{"-buildinfo", "-version"}, VersionLine()},  // version wins
      {{"--version=true"}, VersionLine()},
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
  // The error comes before the usage text. The match stops at "Usage of ", so the program name
  // that follows is left open.
  EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -nope\nUsage of "));
  EXPECT_THAT(r.err, HasSubstr("  -buildinfo\n    \tprint build info and exit\n"));
  EXPECT_THAT(r.err, HasSubstr("  -standalone\n    \tshould this run standalone\n"));
  EXPECT_THAT(r.err, HasSubstr("  -version\n    \tprint version and exit\n"));
}

TEST(InformationTest, HelpPrintsUsageAndExitsWithZero) {
  for (const char* arg : {"-h", "-help"}) {
    auto r = MustRun({arg});
    // Help that was asked for ends with 0, where an unknown option ends with 2, but the text goes
    // to standard error in both cases.
    EXPECT_EQ(r.status, (ExitStatus{0, 0})) << arg;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Usage of ")) << arg;
    EXPECT_THAT(r.err, HasSubstr("print version and exit")) << arg;
  }
}

}  // namespace
