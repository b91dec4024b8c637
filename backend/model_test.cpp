/*
 * Pins small rules of the backend's value types: status codes, health text, stream senders,
 * context values and calls without a handler. The tests share no state. The stream test captures
 * packets through a fake sender, and the context test builds a chain of derived contexts and reads
 * every layer back from the outermost one.
 */
#include <gtest/gtest.h>

#include "backend/diagnostics.h"
#include "backend/handler.h"
#include "backend/request_context.h"
#include "backend/status.h"
#include "backend/stream.h"

namespace backend {
namespace {

// Validity and phrase are separate rules: 599 is valid but has no phrase of its own, so it falls
// back to the text of 500, as the codes outside 100 to 599 do.
TEST(StatusTest, ValidityAndReasonPhrases) {
  struct Case {
    int code;
    bool valid;
    std::string_view text;
  } cases[] = {
      {0, false, "Internal Server Error"},
      {99, false, "Internal Server Error"},
      {100, true, "Continue"},
      {200, true, "OK"},
      {418, true, "I'm a teapot"},
      {502, true, "Bad Gateway"},
      {599, true, "Internal Server Error"},
      {600, false, "Internal Server Error"},
      {42, false, "Internal Server Error"},
      {-1, false, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Status(c.code).IsValid(), c.valid) << c.code;
    EXPECT_EQ(Status(c.code).String(), c.text) << c.code;
  }
}

TEST(HealthStatusTest, Text) {
  EXPECT_EQ(HealthStatusText(HealthStatus::kUnknown), "UNKNOWN");
  EXPECT_EQ(HealthStatusText(HealthStatus::kOk), "OK");
  EXPECT_EQ(HealthStatusText(HealthStatus::kError), "ERROR");
  // A value outside the enum is printed as its number.
  EXPECT_EQ(HealthStatusText(static_cast<HealthStatus>(7)), "7");
}

// Keeps the Data of each packet in send order and reports success, so a test can see exactly what
// got past the StreamSender.
class RecordingPackets : public StreamPacketSender {
 public:
  base::Error Send(const StreamPacket& p) override {
    sent.push_back(p.Data);
    return {};
  }
  std::vector<std::string> sent;
};

TEST(StreamSenderTest, SendJSONRefusesInvalidJSON) {
  RecordingPackets packets;
  StreamSender sender(packets);
  EXPECT_FALSE(sender.SendJSON(R"({"a":1})"));
  auto err = sender.SendJSON("{nope");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid JSON data");
  // SendBytes passes on the same text that SendJSON refused. The refused call sent nothing, so two
  // packets are recorded after three calls.
  EXPECT_FALSE(sender.SendBytes("{nope"));
  EXPECT_EQ(packets.sent, (std::vector<std::string>{R"({"a":1})", "{nope"}));

  data::Frame frame("f");
  ASSERT_FALSE(sender.SendFrame(frame, data::FrameInclude::kIncludeSchemaOnly));
  EXPECT_EQ(packets.sent.back(), *data::FrameToJSON(frame, data::FrameInclude::kIncludeSchemaOnly));
}

TEST(RequestContextTest, ValuesAndDefaults) {
  base::Context bare;
  EXPECT_EQ(EndpointFromContext(bare), "");
  EXPECT_EQ(UserFromContext(bare), nullptr);
  EXPECT_EQ(UserAgentFromContext(bare), nullptr);
  EXPECT_EQ(TenantIDFromContext(bare), "");
  EXPECT_EQ(PluginConfigFromContext(bare).PluginID, "");

  PluginContext pctx;
  pctx.PluginID = "p";
  // Reads from the inside out: endpoint, plugin context, user, tenant.
  auto ctx = WithTenantID(WithUser(WithPluginContext(WithEndpoint(bare, kEndpointQueryData), pctx),
                                   User{"l", "n", "", ""}),
                          "t1");
  EXPECT_EQ(EndpointFromContext(ctx), "queryData");
  EXPECT_EQ(PluginConfigFromContext(ctx).PluginID, "p");
  ASSERT_NE(UserFromContext(ctx), nullptr);
  EXPECT_EQ(UserFromContext(ctx)->Name, "n");
  EXPECT_EQ(TenantIDFromContext(ctx), "t1");
  // Storing nullopt hides the user set earlier in the chain.
  EXPECT_EQ(UserFromContext(WithUser(ctx, std::nullopt)), nullptr);
}

TEST(HandlersTest, AbsentHandlerFailsTheCallInsteadOfCrashing) {
  Handlers h;
  auto r = h.QueryData(base::Context(), QueryDataRequest{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "query data handler not set");
}

}  // namespace
}  // namespace backend
