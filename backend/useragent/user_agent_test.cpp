/*
 * Checks that accepted texts split into the expected parts and print back unchanged, and that near
 * misses fail with the fixed error text.
 */
#include "backend/useragent/user_agent.h"

#include <gtest/gtest.h>

namespace backend::useragent {
namespace {

TEST(UserAgentTest, ParsesAndPrintsBack) {
  struct Case {
    std::string text, version, os, arch;
  } cases[] = {
      {"Orvane/10.4.0-pre (linux; amd64)", "10.4.0-pre", "linux", "amd64"},
      {"Orvane/7.0.0 (darwin; arm64)", "7.0.0", "darwin", "arm64"},
      {"Orvane/1.2.3+build.5 (windows; 386)", "1.2.3+build.5", "windows", "386"},
  };
  for (const auto& c : cases) {
    auto ua = UserAgent::Parse(c.text);
    ASSERT_TRUE(ua.ok()) << c.text;
    EXPECT_EQ(ua->OrvaneVersion(), c.version);
    EXPECT_EQ(ua->OS(), c.os);
    EXPECT_EQ(ua->Arch(), c.arch);
    EXPECT_FALSE(ua->IsUnknown());
    // Printing must give the parsed text exactly, so the pattern in Parse and the format in String
    // have to change together.
    EXPECT_EQ(ua->String(), c.text);
  }
}

TEST(UserAgentTest, RejectsOtherForms) {
  // Apart from the empty text, each entry departs from the form in one place, so a failure points
  // to the rule that was loosened.
  for (const char* text : {
           "orvane/10.4.0 (linux; amd64)",   // product word in lower case
           "Orvane/10.4.0 (linux; x86_64)",  // underscore in the architecture
           "Orvane/10.4 (linux; amd64)",     // two-part version
           "Orvane/10.4.0 (linux; amd64) extra",
           "Orvane/10.4.0 x (linux; amd64)",
           "",
       }) {
    auto ua = UserAgent::Parse(text);
    ASSERT_FALSE(ua.ok()) << text;
    EXPECT_EQ(ua.error().Message(), "invalid user agent format");
  }
}

}  // namespace
}  // namespace backend::useragent
