/*
 * Checks the parser through ParseCommandLine alone, with "plugin" as the program's name, so
 * nothing is printed and no test ends the process. One table covers accepted arguments, another
 * the errors, and a short loop the help options. Error and help outputs are compared with the full
 * usage text.
 */
#include "backend/command_line.h"

#include <gtest/gtest.h>

namespace backend {
namespace {

using Outcome = ParsedCommandLine::Outcome;

// Compared byte for byte, so a change to an option's name, help text or order must be repeated
// here.
constexpr const char* kUsage =
    "Usage of plugin:\n"
    "  -buildinfo\n    \tprint build info and exit\n"
    "  -standalone\n    \tshould this run standalone\n"
    "  -version\n    \tprint version and exit\n";

TEST(CommandLineTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    CommandLine want;
  };
  // The wanted values follow the field order of CommandLine: buildinfo, version, standalone. An
  // empty pair of braces means all three are false.
  const Case cases[] = {
      {{}, {}},
      {{"-version"}, {false, true, false}},
      {{"--buildinfo", "-version"}, {true, true, false}},
      {{"-standalone=true"}, {false, false, true}},
      {{"-version=false"}, {}},
      {{"-version=1", "-version=0"}, {}},  // the last one given counts
      // Parsing stops at the first argument that is not an option, and after "--".
      {{"extra", "-version"}, {}},
      {{"--", "-version"}, {}},
      {{"-", "-version"}, {}},
  };
  for (const Case& c : cases) {
    ParsedCommandLine got = ParseCommandLine("plugin", c.args);
    // Stops the test at the first case that fails to parse, showing the parser's own message.
    ASSERT_EQ(got.outcome, Outcome::kOk) << got.output;
    EXPECT_EQ(got.options.buildinfo, c.want.buildinfo);
    EXPECT_EQ(got.options.version, c.want.version);
    EXPECT_EQ(got.options.standalone, c.want.standalone);
  }
}

TEST(CommandLineTest, ErrorsPrintTheirLineAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The error names an unknown option with one dash and without its value, however it was typed:
  // "--nope=1" is reported as -nope.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-version", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
  };
  for (const Case& c : cases) {
    ParsedCommandLine got = ParseCommandLine("plugin", c.args);
    EXPECT_EQ(got.outcome, Outcome::kError);
    EXPECT_EQ(got.output, c.line + "\n" + kUsage);
  }
}

TEST(CommandLineTest, HelpPrintsTheUsageAlone) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    ParsedCommandLine got = ParseCommandLine("plugin", {arg});
    EXPECT_EQ(got.outcome, Outcome::kHelp) << arg;
    EXPECT_EQ(got.output, kUsage);
  }
}

}  // namespace
}  // namespace backend
