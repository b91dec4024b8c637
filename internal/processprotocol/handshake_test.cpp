#include "internal/processprotocol/handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace internal::processprotocol {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NegotiateVersionTest, PicksTheHighestCommonVersionOrFallsBackToTheLowest) {
  struct Case {
    std::string host_list;
    std::vector<int> offered;
    int want;
  };
  const Case cases[] = {
      {"", {2}, 2},     // a host that sends no list gets the only version
      {"1,3", {2}, 2},  // nothing in common: the lowest offered version anyway
      {"2", {2}, 2},         {"1,2,3", {1, 2, 3}, 3},
      {"1,2", {1, 2, 3}, 2}, {"5", {1, 2, 3}, 1},  // fallback is the lowest, not the highest
      {"+2", {2}, 2},
  };
  for (const Case& c : cases) {
    VersionChoice choice = NegotiateVersion(c.host_list, c.offered);
    EXPECT_EQ(choice.version, c.want) << c.host_list;
    EXPECT_THAT(choice.invalid_pieces, IsEmpty()) << c.host_list;
  }
}

TEST(NegotiateVersionTest, ReportsPiecesThatAreNotIntegersAndSkipsThem) {
  VersionChoice choice = NegotiateVersion("x,2", {1, 2});
  EXPECT_EQ(choice.version, 2);
  EXPECT_THAT(choice.invalid_pieces, ElementsAre("x"));

  // Blanks are not trimmed, and an empty piece is no version either.
  choice = NegotiateVersion(" 2,,3", {2, 3});
  EXPECT_EQ(choice.version, 3);
  EXPECT_THAT(choice.invalid_pieces, ElementsAre(" 2", ""));
}

TEST(FormatHandshakeLineTest, SixFieldsAndTheOptionalSeventh) {
  HandshakeLine line;
  line.app_version = 2;
  line.network = "unix";
  line.address = "/tmp/plugin123";
  line.protocol = "grpc";
  EXPECT_EQ(FormatHandshakeLine(line), "1|2|unix|/tmp/plugin123|grpc|");

  line.server_cert = "MIIB";
  line.multiplex_field = true;
  EXPECT_EQ(FormatHandshakeLine(line), "1|2|unix|/tmp/plugin123|grpc|MIIB|true");
}

}  // namespace
}  // namespace internal::processprotocol
