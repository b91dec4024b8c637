/*
 * Drives the relay through its pipes' write ends, without redirecting the test's own output. One
 * test checks order and chunk size, the other that a waiting Next returns when cancelled or shut
 * down.
 */
#include "internal/processprotocol/stdio_relay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace internal::processprotocol {
namespace {

class NullSink : public backend::log::Sink {
 public:
  void Write(std::string_view) override {}
};

backend::log::Logger QuietLogger() {
  backend::log::Options options;
  options.sink = std::make_shared<NullSink>();
  return backend::log::Logger(options);
}

TEST(StdioRelayTest, OutputArrivesInOrderInChunksOfAtMost1024Bytes) {
  auto relay = StdioRelay::Create(QuietLogger());
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  (*relay)->Start();

  std::string out(3000, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    ASSERT_EQ(::write((*relay)->stdout_write_fd(), out.data(), out.size()),
              static_cast<ssize_t>(out.size()));
    ASSERT_EQ(::write((*relay)->stderr_write_fd(), "err", 3), 3);
  });

  std::string got_out, got_err;
  auto never = [] { return false; };
  // Chunks of the two streams may interleave, so each is added to its own stream's text and order
  // is checked per stream.
  while (got_out.size() < out.size() || got_err.size() < 3) {
    auto chunk = (*relay)->Next(never);
    ASSERT_TRUE(chunk);
    ASSERT_FALSE(chunk->data.empty());
    EXPECT_LE(chunk->data.size(), StdioRelay::kMaxChunk);
    (chunk->channel == plugin::StdioData::STDOUT ? got_out : got_err) += chunk->data;
  }
  writer.join();
  EXPECT_EQ(got_out, out);
  EXPECT_EQ(got_err, "err");
}

TEST(StdioRelayTest, AWaitingCallerLeavesWhenCancelledOrShutDown) {
  auto relay = StdioRelay::Create(QuietLogger());
  ASSERT_TRUE(relay.ok());
  (*relay)->Start();
  bool asked = false;
  // The first question is answered false and the second true, so Next has to wait through one poll
  // before it leaves.
  EXPECT_FALSE((*relay)->Next([&] { return std::exchange(asked, true); }));

  std::thread stopper([&] {
    // Longer than one poll interval, so Shutdown normally finds Next already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (*relay)->Shutdown();
  });
  EXPECT_FALSE((*relay)->Next([] { return false; }));
  stopper.join();
}

}  // namespace
}  // namespace internal::processprotocol
