/*
 * Tests the broker directly, without a gRPC stream: messages go in through Receive or Send and
 * come out through the Take methods, NextOutgoing or the knock handler. Each test builds its own
 * broker, so service IDs can repeat between tests.
 */
#include "internal/processprotocol/broker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace internal::processprotocol {
namespace {

using namespace std::chrono_literals;

// With both flags false the knock field stays unset, which makes the message a plain dial.
plugin::ConnInfo Info(uint32_t id, std::string address, bool knock = false, bool ack = false) {
  plugin::ConnInfo info;
  info.set_service_id(id);
  info.set_address(std::move(address));
  if (knock || ack) {
    info.mutable_knock()->set_knock(knock);
    info.mutable_knock()->set_ack(ack);
  }
  return info;
}

TEST(BrokerTest, KnocksWaitForAListenerAndEverythingElseForADial) {
  Broker broker;
  broker.Receive(Info(1, "knock", /*knock=*/true));
  // The same ID as the knock above shows that the two tables are separate: neither message
  // displaces the other.
  broker.Receive(Info(1, "dial"));
  broker.Receive(Info(2, "ack", /*knock=*/true, /*ack=*/true));  // an answer, not a knock

  auto server = broker.TakeServerPending(1);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->address(), "knock");
  EXPECT_FALSE(broker.TakeServerPending(2));
  EXPECT_EQ(broker.TakeClientPending(1)->address(), "dial");
  EXPECT_EQ(broker.TakeClientPending(2)->address(), "ack");
  EXPECT_FALSE(broker.TakeClientPending(1));
}

TEST(BrokerTest, EveryKnockAndNothingElseReachesTheKnockHandler) {
  Broker broker;
  std::vector<uint32_t> knocked;
  broker.OnKnock([&](uint32_t id) { knocked.push_back(id); });
  broker.Receive(Info(7, "knock", /*knock=*/true));
  broker.Receive(Info(7, "again", /*knock=*/true));  // the entry is full, the stream still comes
  broker.Receive(Info(8, "dial"));
  broker.Receive(Info(9, "ack", /*knock=*/true, /*ack=*/true));
  broker.Receive(Info(10, "not a knock", /*knock=*/false, /*ack=*/true));
  EXPECT_EQ(knocked, (std::vector<uint32_t>{7, 7}));
  // The handler ran twice, yet the entry kept the first message.
  EXPECT_EQ(broker.TakeServerPending(7)->address(), "knock");
}

TEST(BrokerTest, AnEntryHoldsOneMessageAndFurtherOnesAreDropped) {
  Broker broker;
  broker.Receive(Info(3, "first", true));
  broker.Receive(Info(3, "second", true));
  EXPECT_EQ(broker.TakeServerPending(3)->address(), "first");
  // The first take emptied the entry, and "second" was dropped on arrival, not queued behind it.
  EXPECT_FALSE(broker.TakeServerPending(3));
}

TEST(BrokerTest, DialEntriesExpire) {
  Broker broker(20ms);
  broker.Receive(Info(4, "late"));
  broker.Receive(Info(5, "knock", true));
  // Far longer than the 20 ms expiry, to leave a slow timer room.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(broker.TakeClientPending(4));
  // Listener entries stay: a listener takes knocks as long as it lives.
  EXPECT_TRUE(broker.TakeServerPending(5));
}

TEST(BrokerTest, SendsGoOutInOrderUntilClosed) {
  Broker broker;
  // An error converts to true when it is set, so false means the message was queued.
  ASSERT_FALSE(broker.Send(Info(1, "a")));
  ASSERT_FALSE(broker.Send(Info(2, "b")));
  EXPECT_EQ(broker.NextOutgoing(10ms)->address(), "a");
  EXPECT_EQ(broker.NextOutgoing(10ms)->address(), "b");
  // Here the queue is empty but open, so this is the timeout case; the last check below covers the
  // closed one.
  EXPECT_FALSE(broker.NextOutgoing(1ms));
  broker.Close();
  EXPECT_TRUE(broker.closed());
  base::Error err = broker.Send(Info(3, "c"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "broker closed");
  EXPECT_FALSE(broker.NextOutgoing(1ms));
}

}  // namespace
}  // namespace internal::processprotocol
