/*
 * Runs a Listener on a real Unix socket in a temporary directory while a RawPeer plays the host
 * frame by frame. The tests call Start, connect a host and open streams with Syn, then check which
 * Accept hands out each stream and which error ends it. A CaptureSink shared with the listener's
 * logger keeps the log records, so the tests can also check text, level and logger name.
 */
#include "internal/multiplexer/listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <future>

#include "base/temp_for_test.h"
#include "internal/multiplexer/errors.h"
#include "internal/multiplexer/raw_peer_for_test.h"

namespace internal::multiplexer {
namespace {

using namespace std::chrono_literals;

// The socket is bound and listening before Start, so Connect succeeds as soon as SetUp is done:
// the kernel queues the connection until the listener accepts it.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTempDir("mux-listener");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/plugin.sock";
    listen_fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = Address();
    ASSERT_EQ(::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listen_fd_.get(), 16), 0);
  }
  // The listener goes first because it uses listen_fd_, which must stay open until it has closed.
  // The error code overload keeps a failed removal from throwing.
  void TearDown() override {
    listener_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  sockaddr_un Address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and one byte is left out of the copy, so the path stays terminated even
    // when it has to be cut.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
  }
  void Start(base::Duration wait = 5s) {
    SessionConfig session;
    // Keeps the session from sending pings of its own.
    session.enable_keepalive = false;
    listener_ = Listener::Start(listen_fd_.get(), TestLogger(sink_),
                                ListenerOptions{.session = session, .establish_wait = wait});
  }
  std::unique_ptr<RawPeer> Connect() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = Address();
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return std::make_unique<RawPeer>(std::move(fd));
  }

  std::string dir_;
  std::string path_;
  UniqueFd listen_fd_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, WaitsForTheFirstConnectionOnlySoLong) {
  // Nobody connects within the 50 ms, so this Accept fails, yet the listener's task must go on
  // waiting for the late host below.
  Start(50ms);
  base::Result<std::shared_ptr<Stream>> early = listener_->Accept();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(), "timed out waiting for connection to be established");
  std::vector<base::json::Value> accepting = sink_->Records("accepting initial connection");
  ASSERT_EQ(accepting.size(), 1u);
  EXPECT_EQ(Field(accepting[0], "@level"), "debug");
  EXPECT_EQ(Field(accepting[0], "addr"), path_);

  // A host that connects late is still served.
  std::unique_ptr<RawPeer> host = Connect();
  // The listener's end is the server, so the host opens odd stream IDs.
  host->Syn(1);
  base::Result<std::shared_ptr<Stream>> stream = listener_->Accept();
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  EXPECT_EQ((*stream)->id(), 1u);
  std::vector<base::json::Value> accepted = sink_->Records("initial server connection accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(Field(accepted[0], "@level"), "debug");
  // The host's end of a Unix socket has no name.
  EXPECT_EQ(Field(accepted[0], "addr"), "@");
}

TEST_F(ListenerTest, ClosingBeforeAnyConnectionIsNoError) {
  Start();
  auto accept = std::async(std::launch::async, [&] { return listener_->Accept(); });
  // Gives the other thread time to block in Accept, so that Close has a waiting call to wake.
  std::this_thread::sleep_for(20ms);
  listener_->Close();
  base::Result<std::shared_ptr<Stream>> result = accept.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "no connection established and no error received");
}

TEST_F(ListenerTest, AFailedSetupIsTheAcceptError) {
  // A socket that is not listening cannot accept.
  listen_fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Start();
  base::Result<std::shared_ptr<Stream>> result = listener_->Accept();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Message().starts_with("error accepting initial connection: "))
      << result.error().Message();
  // The cause must stay reachable as a wrapped error, not only as message text.
  EXPECT_FALSE(result.error().get()->Unwrap().empty());
}

TEST_F(ListenerTest, KnocksRouteTheNextStreamToTheirBrokeredListener) {
  Start();
  std::unique_ptr<RawPeer> host = Connect();
  std::unique_ptr<BrokeredListener> brokered = listener_->ListenBrokered(7);
  // A base::Error tests true when it holds a failure, so ASSERT_TRUE expects the knock to be
  // refused and ASSERT_FALSE below expects success.
  base::Error unknown = listener_->Knock(8);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.Message(), "received knock on ID 8 that doesn't have a listener");

  // A knock counts for one stream: stream 1 goes to the brokered listener, and stream 3, opened
  // without another knock, to the default one.
  ASSERT_FALSE(listener_->Knock(7));
  host->Syn(1);
  base::Result<std::shared_ptr<Stream>> knocked = brokered->Accept();
  ASSERT_TRUE(knocked.ok());
  EXPECT_EQ((*knocked)->id(), 1u);
  host->Syn(3);
  base::Result<std::shared_ptr<Stream>> plain = listener_->Accept();
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->id(), 3u);

  std::vector<base::json::Value> to_brokered = sink_->Records("sending conn to brokered listener");
  ASSERT_EQ(to_brokered.size(), 1u);
  EXPECT_EQ(Field(to_brokered[0], "@level"), "debug");
  EXPECT_EQ(to_brokered[0].Find("id")->as_number(), 7);
  EXPECT_EQ(sink_->Records("sending conn to default listener").size(), 1u);

  // Only the first connection becomes a session: a second one gets no answer.
  std::unique_ptr<RawPeer> second = Connect();
  // A session would answer this ping with an ACK, so silence shows that none was started on this
  // connection.
  second->Send(FrameHeader{.type = kTypePing, .flags = kFlagSyn, .length = 1});
  EXPECT_FALSE(second->Next(100ms).has_value());

  // Closing ends every accept.
  auto waiting = std::async(std::launch::async, [&] { return brokered->Accept(); });
  listener_->Close();
  EXPECT_TRUE(base::Is(waiting.get().error(), ErrSessionShutdown()));
  EXPECT_TRUE(base::Is(listener_->Accept().error(), ErrSessionShutdown()));
}

TEST_F(ListenerTest, SessionLinesGoToTheNamedSubLogger) {
  Start();
  std::unique_ptr<RawPeer> host = Connect();
  host->Send(FrameHeader{.type = kTypeData, .stream_id = 5, .length = 3}, "abc");
  // This header is only read as version 2 if exactly the three bytes of "abc" were dropped before
  // it.
  host->Send(FrameHeader{.version = 2});
  // The version line is logged before the session ends, so once Accept has failed both records are
  // in the sink.
  base::Result<std::shared_ptr<Stream>> result = listener_->Accept();
  ASSERT_FALSE(result.ok());
  std::vector<base::json::Value> discarded = sink_->Records("Discarding data for stream: 5");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(Field(discarded[0], "@level"), "warn");
  EXPECT_EQ(Field(discarded[0], "@module"), "mux");
  std::vector<base::json::Value> version = sink_->Records("Invalid protocol version: 2");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(Field(version[0], "@level"), "error");
}

}  // namespace
}  // namespace internal::multiplexer
