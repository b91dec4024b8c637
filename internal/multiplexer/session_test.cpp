/*
 * Checks the server session frame by frame: a raw peer on the other end of a socket pair writes
 * hand-made frames and compares each answer with what the protocol expects. The fixture builds the
 * pair, the session and a log sink, and its helpers open a stream from the peer's side or check
 * how the session ended. Since a session works through its input in order, many tests send a ping
 * last and take the pong as proof that the frames before it were handled. Calls that block run in
 * a second thread while the test thread plays the peer. One last test joins a real client to a
 * real server.
 */
#include "internal/multiplexer/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <numeric>
#include <thread>

#include "internal/multiplexer/errors.h"
#include "internal/multiplexer/raw_peer_for_test.h"

namespace internal::multiplexer {
namespace {

using namespace std::chrono_literals;

// The factor 31 is odd, so the bytes run through all 256 values before they repeat, and lost,
// doubled or swapped data shows up in a comparison unless it is shifted by a multiple of 256. With
// seed 3 the text starts 3, 34, 65.
std::string Pattern(size_t n, uint8_t seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

// Only a view: the string must outlive its use. A temporary as in Write(Bytes("late")) lasts until
// the whole call has returned, which is enough for a Write that blocks.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A server session on one end of a socket pair, the raw peer on the other.
class RawSessionTest : public ::testing::Test {
 protected:
  // The ASSERT leaves only this helper, not the test that called it. A test that calls it again
  // must first drop the old session, because peer_ is replaced before session_ is.
  void Start(SessionConfig config = Quiet()) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = std::make_unique<RawPeer>(UniqueFd(fds[1]));
    session_ = Session::Server(UniqueFd(fds[0]), config, Logger());
  }
  // Without keep-alive no ping of the session's own gets between the frames that a test expects in
  // a fixed order.
  static SessionConfig Quiet() {
    SessionConfig config;
    config.enable_keepalive = false;
    return config;
  }
  backend::log::Logger Logger() { return TestLogger(sink_, "mux"); }
  // Opens stream `id` from the peer's side and accepts it, checking the ACK that answers.
  std::shared_ptr<Stream> OpenFromPeer(uint32_t id) {
    // Accept blocks until the reader has handled the SYN, so no sleep is needed. The ACK is read
    // here to keep it out of the way of the caller's next peer_->Next().
    peer_->Syn(id);
    base::Result<std::shared_ptr<Stream>> stream = session_->Accept();
    EXPECT_TRUE(stream.ok()) << stream.error().Message();
    std::optional<RawFrame> ack = peer_->Next();
    EXPECT_TRUE(ack.has_value());
    if (ack) {
      EXPECT_EQ(ack->header,
                (FrameHeader{
                    .type = kTypeWindowUpdate, .flags = kFlagAck, .stream_id = id, .length = 0}));
    }
    // The EXPECTs above do not stop the test, so callers have to check for null before they use
    // the stream.
    return stream.ok() ? *stream : nullptr;
  }
  void ExpectEnded(const base::Error& why) {
    // CloseError stays empty while the session runs, so the wait has to come first. Whatever the
    // reason for the end, Accept reports ErrSessionShutdown; only CloseError tells the cause.
    session_->Wait();
    EXPECT_TRUE(base::Is(session_->CloseError(), why)) << session_->CloseError().Message();
    base::Result<std::shared_ptr<Stream>> next = session_->Accept();
    ASSERT_FALSE(next.ok());
    EXPECT_TRUE(base::Is(next.error(), ErrSessionShutdown()));
  }

  // Members are destroyed from the last to the first, so the session closes and waits for its
  // tasks while the peer's socket is still open.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::unique_ptr<RawPeer> peer_;
  std::unique_ptr<Session> session_;
};

TEST_F(RawSessionTest, PingIsAnsweredWithTheSameValueOnStreamZero) {
  Start();
  // The ping's value travels in the length field and must not be taken for a payload size. Zero
  // and all ones are the limits, and 0x01020304 has four different bytes, so a mistake in the byte
  // order would show.
  for (uint32_t value : {0u, 1u, 0x01020304u, 0xffffffffu}) {
    peer_->Send(FrameHeader{.type = kTypePing, .flags = kFlagSyn, .stream_id = 0, .length = value});
    std::optional<RawFrame> pong = peer_->Next();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->header,
              (FrameHeader{.type = kTypePing, .flags = kFlagAck, .stream_id = 0, .length = value}));
  }
}

TEST_F(RawSessionTest, OwnPingMeasuresTheRoundTrip) {
  Start();
  // Ping blocks until its answer comes. If an ASSERT below leaves the test early, the future's
  // destructor waits for Ping, which gives up after the write time-out.
  auto rtt = std::async(std::launch::async, [&] { return session_->Ping(); });
  std::optional<RawFrame> ping = peer_->Next();
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->header.type, kTypePing);
  EXPECT_EQ(ping->header.flags, kFlagSyn);
  // The answer has to repeat the value of the ping, as that is how the session finds the waiting
  // call.
  peer_->Send(FrameHeader{.type = kTypePing, .flags = kFlagAck, .length = ping->header.length});
  base::Result<base::Duration> result = rtt.get();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_GE(result->count(), 0);
}

// One way for the peer to end the session, with everything that must follow from it. An empty log
// skips the check of the log line, and go_away = false only means that no go-away is looked for,
// not that its absence is checked.
struct BadInputCase {
  std::string name;
  // Writes what the session must refuse.
  std::function<void(RawPeer&)> send;
  // A function that the test body calls, so that filling the table does not evaluate the error.
  const base::Error& (*error)();
  // Whether the session tells the peer with a protocol-error go-away before it closes.
  bool go_away;
  // The start of the error line the session logs.
  std::string log;
};

// Test names carry the case's name, not the bytes of the case.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadInputTest : public RawSessionTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, EndsTheSessionCleanly) {
  const BadInputCase& c = GetParam();
  Start();
  // A stream in use must end with the session rather than hang.
  std::shared_ptr<Stream> open = OpenFromPeer(1);
  ASSERT_NE(open, nullptr);
  // This read normally blocks, since nothing has been sent on stream 1 yet. The buffer lives in
  // the lambda and only the result comes out, so up to 16 bytes of the case's data may be taken
  // here.
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[16];
    return open->Read(buf);
  });
  c.send(*peer_);
  ExpectEnded(c.error());
  if (c.go_away) {
    // The go-away was sent before the session ended and waits in the socket, so it can still be
    // read after ExpectEnded.
    std::optional<RawFrame> frame = peer_->NextNonPing();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header, (FrameHeader{.type = kTypeGoAway, .length = kGoAwayProtocolError}));
  }
  EXPECT_TRUE(peer_->ClosedWithin());
  // Reads end: what had arrived may still be read, then the stream reports the end.
  base::Result<size_t> read = reader.get();
  // Large enough for what any case leaves behind: the two-frame case delivers 200000 bytes before
  // its second frame is refused. The loop then runs until Read returns an error.
  std::vector<uint8_t> buf(1 << 20);
  while (read.ok()) read = open->Read(buf);
  // The write has to name the end of the session even where the peer had half-closed the stream
  // before, as in SecondFin.
  EXPECT_TRUE(base::Is(open->Write(Bytes("late")), ErrSessionShutdown()));
  if (!c.log.empty()) {
    EXPECT_EQ(sink_->LevelOf(c.log), "error") << c.log;
  }
}

// Gives the encoded header as a string that can be cut short or joined to others. The size is
// passed along because a header contains zero bytes, at which a plain C string would end.
std::string HeaderBytes(const FrameHeader& header) {
  const EncodedHeader raw = EncodeHeader(header);
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// Stream 1 is already open and accepted when a case runs. DuplicateSyn and SecondFin depend on
// that, and so do the data cases, which would otherwise hit an unknown stream and merely be
// discarded.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadInputTest,
    ::testing::Values(
        BadInputCase{"WrongVersion",
                     [](RawPeer& p) {
                       // Apart from the version this is an ordinary ping, which would be answered,
                       // so the version alone must cause the refusal.
                       p.Send(FrameHeader{.version = 1, .type = kTypePing, .flags = kFlagSyn});
                     },
                     ErrInvalidVersion, true, "Invalid protocol version: 1"},
        BadInputCase{"UnknownType",
                     [](RawPeer& p) { p.Send(FrameHeader{.type = 4, .stream_id = 1}); },
                     ErrInvalidMsgType, true, "Invalid message type: 4"},
        BadInputCase{"TruncatedHeader",
                     [](RawPeer& p) {
                       // Five bytes are less than a header. Only the peer's sending side is closed
                       // after them, so the test can still read from the session and see it close.
                       p.SendBytes(HeaderBytes(FrameHeader{.type = kTypePing}).substr(0, 5));
                       p.CloseWrite();
                     },
                     ErrUnexpectedEof, false, "Failed to read header: unexpected EOF"},
        BadInputCase{"TruncatedPayload",
                     [](RawPeer& p) {
                       // The header promises 100 bytes but 10 follow, so the end comes in the
                       // middle of the payload.
                       p.Send(FrameHeader{.type = kTypeData, .stream_id = 1, .length = 100},
                              std::string(10, 'x'));
                       p.CloseWrite();
                     },
                     ErrUnexpectedEof, false, "Failed to read stream data"},
        BadInputCase{"LengthBeyondTheWindow",
                     [](RawPeer& p) {
                       // One byte more than the initial window of 262144. No payload follows, so
                       // the session must refuse on the header alone; one that waited for the data
                       // would hang here.
                       p.Send(FrameHeader{.type = kTypeData, .stream_id = 1, .length = 262145});
                     },
                     ErrRecvWindowExceeded, true, "receive window exceeded"},
        BadInputCase{
            "DataBeyondTheWindowInTwoFrames",
            [](RawPeer& p) {
              // Each frame fits the window by itself, but not both: 262144 - 200000 leaves 62144,
              // less than the second 200000. The reader's 16 bytes do not raise the remainder, as
              // the expected log line shows.
              const std::string chunk(200000, 'a');
              p.Send(FrameHeader{.type = kTypeData, .stream_id = 1, .length = 200000}, chunk);
              p.Send(FrameHeader{.type = kTypeData, .stream_id = 1, .length = 200000}, chunk);
            },
            ErrRecvWindowExceeded, true,
            "receive window exceeded (stream: 1, remain: 62144, recv: 200000)"},
        BadInputCase{"HugeLength",
                     [](RawPeer& p) {
                       // The largest length the field can hold. Adding even one byte to it in 32
                       // bits would wrap to 0 and seem to fit the window.
                       p.Send(FrameHeader{.type = kTypeData, .stream_id = 1, .length = 0xffffffff});
                     },
                     ErrRecvWindowExceeded, true, "receive window exceeded"},
        BadInputCase{"DuplicateSyn", [](RawPeer& p) { p.Syn(1); }, ErrDuplicateStream, true,
                     "duplicate stream declared"},
        BadInputCase{"SynWithTheServersParity", [](RawPeer& p) { p.Syn(2); }, ErrInvalidStreamId,
                     true, "stream ID 2 cannot be opened by the remote end"},
        BadInputCase{"SynOnStreamZero", [](RawPeer& p) { p.Syn(0); }, ErrInvalidStreamId, true,
                     "stream ID 0"},
        BadInputCase{"SecondFin",
                     [](RawPeer& p) {
                       // The first FIN is legal and half-closes the stream, which stays in the
                       // session because our side is still open. Only the second one breaks the
                       // protocol.
                       const FrameHeader fin{
                           .type = kTypeWindowUpdate, .flags = kFlagFin, .stream_id = 1};
                       p.Send(fin);
                       p.Send(fin);
                     },
                     ErrUnexpectedFlag, true, "unexpected FIN flag"},
        BadInputCase{"ProtocolErrorGoAway",
                     [](RawPeer& p) {
                       // An error code in the peer's go-away ends the session with the matching
                       // error, whereas a normal go-away, as in GoAwayInBothDirections, leaves it
                       // running.
                       p.Send(FrameHeader{.type = kTypeGoAway, .length = kGoAwayProtocolError});
                     },
                     ErrRemoteProtocolError, false, "received protocol error go away"},
        BadInputCase{"InternalErrorGoAway",
                     [](RawPeer& p) {
                       p.Send(FrameHeader{.type = kTypeGoAway, .length = kGoAwayInternalError});
                     },
                     ErrRemoteInternalError, false, "received internal error go away"},
        BadInputCase{"PeerClosed", [](RawPeer& p) { p.CloseWrite(); }, ErrEof, false, ""}),
    [](const auto& info) { return info.param.name; });

// After a protocol failure the peer may still be writing while our go-away travels to it. A
// write that failed then would end a peer that gives up on failed writes before it reads why
// the session ended; so it keeps writing until it closes, or for the write time-out at most.
TEST_F(RawSessionTest, AfterAProtocolErrorThePeerCanWriteUntilItHasReadTheGoAway) {
  SessionConfig config = Quiet();
  // Bounds how long the session goes on taking the peer's data, so that the cut-off below comes
  // soon.
  config.connection_write_timeout = 300ms;
  Start(config);
  peer_->Send(FrameHeader{.version = 1, .type = kTypePing, .flags = kFlagSyn});
  std::optional<RawFrame> frame = peer_->Next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header, (FrameHeader{.type = kTypeGoAway, .length = kGoAwayProtocolError}));
  // Our sending side has ended ...
  EXPECT_TRUE(peer_->ClosedWithin());
  // The session counts as ended although its reader is still taking data: Wait and CloseError do
  // not wait for the peer to close.
  ExpectEnded(ErrInvalidVersion());
  // ... and the peer's late frames are still taken (and dropped).
  const std::string ping = HeaderBytes(FrameHeader{.type = kTypePing, .flags = kFlagSyn});
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would kill
  // the test process.
  EXPECT_EQ(::send(peer_->fd(), ping.data(), ping.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(ping.size()))
      << std::strerror(errno);
  // A peer that never closes its side is cut off after the write time-out.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() < deadline) {
    // A successful send leaves errno as it was, so the result has to be tested first. The pings
    // sent until then are dropped unanswered.
    cut = ::send(peer_->fd(), ping.data(), ping.size(), MSG_NOSIGNAL) < 0 && errno == EPIPE;
    if (!cut) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cut);
}

TEST_F(RawSessionTest, ClosingTheSessionEndsTheWaitForThePeerAfterAProtocolError) {
  Start();  // the default write time-out of ten seconds
  peer_->Send(FrameHeader{.version = 1, .type = kTypePing, .flags = kFlagSyn});
  ASSERT_TRUE(peer_->ClosedWithin());
  const auto start = std::chrono::steady_clock::now();
  // The destructor waits for the reader, which is still waiting for this peer to close. It must
  // interrupt that wait: the limit of two seconds is far below the ten-second time-out.
  session_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const std::string ping = HeaderBytes(FrameHeader{.type = kTypePing, .flags = kFlagSyn});
  // Once the destructor has returned the connection is fully closed, so the first send must fail,
  // with no retries as in the test above.
  EXPECT_LT(::send(peer_->fd(), ping.data(), ping.size(), MSG_NOSIGNAL), 0);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(RawSessionTest, SynFloodBeyondTheBacklogResetsOnlyTheExtraStreams) {
  Start();
  // Has to match the session's default backlog, because Start changes only the keep-alive setting.
  // The 266 streams get the odd IDs 1 to 531: those up to 511 fit, and 513 to 531 are refused.
  constexpr uint32_t kBacklog = 256;
  constexpr uint32_t kExtra = 10;
  std::string flood;
  for (uint32_t i = 0; i < kBacklog + kExtra; ++i) {
    flood += HeaderBytes(
        FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagSyn, .stream_id = 2 * i + 1});
  }
  // Nothing is accepted until the whole flood has been handled, so no place in the backlog becomes
  // free in between.
  peer_->SendBytes(flood);
  // The resets must be the first frames to arrive. Streams in the backlog get no ACK before they
  // are accepted; an earlier one would turn up here or in place of the pong below.
  for (uint32_t i = 0; i < kExtra; ++i) {
    std::optional<RawFrame> rst = peer_->Next();
    ASSERT_TRUE(rst.has_value());
    EXPECT_EQ(rst->header, (FrameHeader{.type = kTypeWindowUpdate,
                                        .flags = kFlagRst,
                                        .stream_id = 2 * (kBacklog + i) + 1}));
  }
  EXPECT_EQ(sink_->LevelOf("backlog exceeded"), "warn");
  // Still alive, and every stream within the backlog can be taken.
  peer_->Send(FrameHeader{.type = kTypePing, .flags = kFlagSyn, .length = 7});
  std::optional<RawFrame> pong = peer_->Next();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->header.length, 7u);
  for (uint32_t i = 0; i < kBacklog; ++i) {
    base::Result<std::shared_ptr<Stream>> stream = session_->Accept();
    ASSERT_TRUE(stream.ok());
    // Streams are handed out in the order in which the peer opened them.
    EXPECT_EQ((*stream)->id(), 2 * i + 1);
  }
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(RawSessionTest, DataForUnknownStreamsIsReadAndDiscarded) {
  Start();
  // The payload looks like a frame header: parsing it would end the session.
  std::string payload = HeaderBytes(FrameHeader{.version = 9}) + std::string(1000, 'z');
  peer_->Send(
      FrameHeader{
          .type = kTypeData, .stream_id = 99, .length = static_cast<uint32_t>(payload.size())},
      payload);
  // A window update for an unknown stream has no payload to skip and is ignored without an answer.
  peer_->Send(FrameHeader{.type = kTypeWindowUpdate, .stream_id = 77, .length = 5});
  peer_->Send(FrameHeader{.type = kTypePing, .flags = kFlagSyn, .length = 42});
  std::optional<RawFrame> pong = peer_->Next();
  ASSERT_TRUE(pong.has_value());
  // The pong is the first frame back, which shows that exactly the 1000-odd payload bytes were
  // skipped: one too many or too few would have shifted the next header.
  EXPECT_EQ(pong->header.length, 42u);
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_EQ(sink_->LevelOf("Discarding data for stream: 99"), "warn");
}

TEST_F(RawSessionTest, WritesStopAtThePeersWindowUntilItGrowsAgain) {
  Start();
  std::shared_ptr<Stream> stream = OpenFromPeer(1);
  ASSERT_NE(stream, nullptr);
  const std::string data = Pattern(1 << 20);
  // Write blocks whenever the window is used up, so it needs its own thread while the test reads
  // and grants more.
  auto writer = std::async(std::launch::async, [&] { return stream->Write(Bytes(data)); });
  std::string received;
  // The initial window. With three grants of 300000 the limit goes 262144, 562144, 862144,
  // 1162144, and the last one covers the 1048576 bytes.
  uint64_t granted = 262144;
  while (received.size() < data.size()) {
    // The writer has to use the window to the last byte for this to become true; if it stopped
    // short, the Next below would time out.
    if (received.size() == granted) {
      // Nothing more may come before the window grows.
      EXPECT_FALSE(peer_->Next(50ms).has_value());
      peer_->Send(FrameHeader{.type = kTypeWindowUpdate, .stream_id = 1, .length = 300000});
      granted += 300000;
    }
    std::optional<RawFrame> frame = peer_->Next();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->header.type, kTypeData);
    EXPECT_EQ(frame->header.stream_id, 1u);
    EXPECT_EQ(frame->header.flags, 0);
    received += frame->payload;
    ASSERT_LE(received.size(), granted);
  }
  // An empty error converts to false, so this expects that the write succeeded.
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(received, data);
}

TEST_F(RawSessionTest, ReadingGivesTheWindowBackToThePeer) {
  Start();
  std::shared_ptr<Stream> stream = OpenFromPeer(1);
  ASSERT_NE(stream, nullptr);
  const std::string data = Pattern(262144, 3);
  // A full window in frames of several sizes.
  size_t sent = 0;
  // These add up to 166537 bytes, so the last frame carries the remaining 95607 and fills the
  // window exactly.
  for (size_t size : {1u, 1000u, 65536u, 100000u}) {
    peer_->Send(
        FrameHeader{.type = kTypeData, .stream_id = 1, .length = static_cast<uint32_t>(size)},
        data.substr(sent, size));
    sent += size;
  }
  const size_t rest = data.size() - sent;
  peer_->Send(FrameHeader{.type = kTypeData, .stream_id = 1, .length = static_cast<uint32_t>(rest)},
              data.substr(sent));
  std::string got;
  uint64_t returned = 0;
  // Smaller than the two largest frames, so reading those takes more than one call and the rest of
  // a frame must be kept for the next Read.
  std::vector<uint8_t> buf(70000);
  while (got.size() < data.size()) {
    base::Result<size_t> n = stream->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, data);
  // The session may hold back small amounts, so the test waits only until at least half the
  // window, 131072 bytes, has come back.
  while (returned < data.size() / 2) {
    std::optional<RawFrame> update = peer_->Next();
    ASSERT_TRUE(update.has_value());
    ASSERT_EQ(update->header.type, kTypeWindowUpdate);
    EXPECT_EQ(update->header.flags, 0);
    returned += update->header.length;
  }
  // Giving back more than was read would let the peer send beyond the buffer that the window
  // stands for.
  EXPECT_LE(returned, data.size());
  // The window given back can be used at once.
  peer_->Send(
      FrameHeader{.type = kTypeData, .stream_id = 1, .length = static_cast<uint32_t>(returned)},
      std::string(returned, 'q'));
  peer_->Send(FrameHeader{.type = kTypePing, .flags = kFlagSyn, .length = 1});
  ASSERT_TRUE(peer_->Next().has_value());
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(RawSessionTest, TheGoAwayOfAProtocolErrorWaitsForAWriterInTheMiddleOfItsFlush) {
  Start();
  std::shared_ptr<Stream> stream = OpenFromPeer(1);
  ASSERT_NE(stream, nullptr);
  // More than the socket holds, for a peer that does not read yet: the writer stays in its
  // flush, and the go-away has to queue behind it.
  const std::string data = Pattern(8 << 20);
  // Together with the initial window this is more than the data, so flow control cannot stop the
  // writer; only the full socket can.
  peer_->Send(FrameHeader{.type = kTypeWindowUpdate, .stream_id = 1, .length = 8 << 20});
  auto writer = std::async(std::launch::async, [&] { return stream->Write(Bytes(data)); });
  // Gives the writer time to fill the socket. The second pause lets the session meet the bad frame
  // while that flush is still stuck.
  std::this_thread::sleep_for(50ms);
  peer_->Send(FrameHeader{.version = 1, .type = kTypePing, .flags = kFlagSyn});
  std::this_thread::sleep_for(50ms);
  size_t received = 0;
  bool go_away = false;
  // Reading frees the socket and lets the flush go on. The loop ends when the connection closes or
  // nothing comes for two seconds, and it remembers the go-away because data frames may surround
  // it.
  while (std::optional<RawFrame> frame = peer_->Next(2000ms)) {
    received += frame->payload.size();
    go_away |= frame->header.type == kTypeGoAway && frame->header.length == kGoAwayProtocolError;
  }
  EXPECT_TRUE(go_away);
  EXPECT_GT(received, 0u);
  ExpectEnded(ErrInvalidVersion());
  // The writer's frames after the go-away, if any, were refused.
  (void)writer.get();
}

TEST_F(RawSessionTest, FinAndResetFromThePeer) {
  Start();
  std::shared_ptr<Stream> closing = OpenFromPeer(1);
  std::shared_ptr<Stream> resetting = OpenFromPeer(3);
  ASSERT_TRUE(closing && resetting);
  // A FIN may come with data: the five bytes must be readable before the stream reports its end.
  peer_->Send(FrameHeader{.type = kTypeData, .flags = kFlagFin, .stream_id = 1, .length = 5},
              "hello");
  peer_->Send(FrameHeader{.type = kTypeData, .stream_id = 3, .length = 3}, "abc");
  peer_->Send(FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagRst, .stream_id = 3});

  uint8_t buf[16];
  base::Result<size_t> n = closing->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
  n = closing->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), ErrEof()));
  // Half-closed by the peer: our side can still answer, then close.
  EXPECT_FALSE(closing->Write(Bytes("bye")));
  EXPECT_FALSE(closing->Close());
  std::optional<RawFrame> reply = peer_->Next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->payload, "bye");
  std::optional<RawFrame> fin = peer_->Next();
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->header,
            (FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagFin, .stream_id = 1}));

  // Whether "abc" can still be read depends on whether the reset arrives first, so both are
  // accepted and only the final error counts.
  for (;;) {
    n = resetting->Read(buf);
    if (!n.ok()) break;
  }
  EXPECT_TRUE(base::Is(n.error(), ErrStreamReset()));
  EXPECT_TRUE(base::Is(resetting->Write(Bytes("x")), ErrStreamReset()));
  // Stream 1 ended with the FINs of both sides and stream 3 with the reset. No wait is needed,
  // because a stream leaves the session before its end becomes visible.
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(RawSessionTest, OurCloseAndResetReachThePeer) {
  SessionConfig config = Quiet();
  // Short, so that the reset of the stream that the peer never closes comes soon.
  config.stream_close_timeout = 50ms;
  Start(config);
  std::shared_ptr<Stream> a = OpenFromPeer(1);
  std::shared_ptr<Stream> b = OpenFromPeer(3);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->Close());
  std::optional<RawFrame> fin = peer_->Next();
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->header,
            (FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagFin, .stream_id = 1}));
  EXPECT_TRUE(base::Is(a->Write(Bytes("x")), ErrStreamClosed()));
  // The peer never closes its side: the stream is reset after the close time-out.
  std::optional<RawFrame> rst = peer_->Next();
  ASSERT_TRUE(rst.has_value());
  EXPECT_EQ(rst->header,
            (FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagRst, .stream_id = 1}));

  // Unlike Close, Reset sends its RST at once and ends reading too, without waiting for the peer.
  EXPECT_FALSE(b->Reset());
  rst = peer_->Next();
  ASSERT_TRUE(rst.has_value());
  EXPECT_EQ(rst->header,
            (FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagRst, .stream_id = 3}));
  uint8_t buf[4];
  EXPECT_TRUE(base::Is(b->Read(buf).error(), ErrStreamReset()));
  // Frames that were under way for the reset stream are dropped quietly.
  peer_->Send(FrameHeader{.type = kTypeData, .stream_id = 3, .length = 4}, "late");
  peer_->Send(FrameHeader{.type = kTypePing, .flags = kFlagSyn, .length = 5});
  // The pong must be the very next frame: late data for the reset stream brings neither another
  // reset nor a go-away.
  std::optional<RawFrame> pong = peer_->Next();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->header.type, kTypePing);
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(RawSessionTest, OpenedStreamsUseEvenIdsAndAreResetWithoutAck) {
  constexpr std::chrono::milliseconds kOpenTimeout = 200ms;
  SessionConfig config = Quiet();
  config.stream_open_timeout = kOpenTimeout;
  // The ACK for the second stream must be read before its open timer is due. A machine that
  // stalls for longer than the time-out cannot show the difference, so such a round is played
  // again (the ping answered behind the ACK tells when the ACK was read).
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 5) << "the ACK never arrived within the open time-out";
    // Ends the previous round's session before Start replaces the peer, and with it any timers
    // still due.
    session_.reset();
    Start(config);
    // Taken before the streams open, so the measured time is never shorter than what their timers
    // have run. If it is below 200 ms, neither stream was due for its reset.
    const auto start = std::chrono::steady_clock::now();
    // Open returns without waiting for the ACK; nothing has been read or answered by the peer yet.
    base::Result<std::shared_ptr<Stream>> first = session_->Open();
    base::Result<std::shared_ptr<Stream>> second = session_->Open();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ((*first)->id(), 2u);
    EXPECT_EQ((*second)->id(), 4u);
    for (uint32_t id : {2u, 4u}) {
      std::optional<RawFrame> syn = peer_->Next();
      ASSERT_TRUE(syn.has_value());
      EXPECT_EQ(syn->header,
                (FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagSyn, .stream_id = id}));
    }
    peer_->Send(FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagAck, .stream_id = 4});
    peer_->Send(FrameHeader{.type = kTypePing, .flags = kFlagSyn, .length = 7});
    // In a stalled round resets may come before the pong, and they are skipped here. In a valid
    // round none can have been sent yet, so the reset of stream 2 is still to be read below.
    std::optional<RawFrame> frame = peer_->Next();
    while (frame && frame->header.type != kTypePing) frame = peer_->Next();
    ASSERT_TRUE(frame.has_value());
    if (std::chrono::steady_clock::now() - start >= kOpenTimeout) continue;
    // Only the stream that got no ACK is reset.
    std::optional<RawFrame> rst = peer_->Next();
    ASSERT_TRUE(rst.has_value());
    EXPECT_EQ(rst->header,
              (FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagRst, .stream_id = 2}));
    // Stream 4 was opened right after stream 2, so after another full time-out its reset would
    // have arrived if the ACK had not stopped it.
    EXPECT_FALSE(peer_->Next(kOpenTimeout).has_value());
    EXPECT_FALSE((*second)->Write(Bytes("ok")));
    std::optional<RawFrame> data = peer_->Next();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->payload, "ok");
    return;
  }
}

TEST_F(RawSessionTest, GoAwayInBothDirections) {
  Start();
  peer_->Send(FrameHeader{.type = kTypeGoAway, .length = kGoAwayNormal});
  peer_->Send(FrameHeader{.type = kTypePing, .flags = kFlagSyn, .length = 1});
  // The pong proves that the go-away was handled; without it Open might still run first and
  // succeed.
  ASSERT_TRUE(peer_->Next().has_value());
  base::Result<std::shared_ptr<Stream>> opened = session_->Open();
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(base::Is(opened.error(), ErrRemoteGoAway()));

  EXPECT_FALSE(session_->GoAway());
  std::optional<RawFrame> away = peer_->Next();
  ASSERT_TRUE(away.has_value());
  EXPECT_EQ(away->header, (FrameHeader{.type = kTypeGoAway, .length = kGoAwayNormal}));
  // After our go-away a new stream is answered with a reset rather than an ACK, and the session
  // goes on.
  peer_->Syn(1);
  std::optional<RawFrame> rst = peer_->Next();
  ASSERT_TRUE(rst.has_value());
  EXPECT_EQ(rst->header,
            (FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagRst, .stream_id = 1}));

  session_->Close();
  // Close sends its own go-away even though one went out before.
  away = peer_->Next();
  ASSERT_TRUE(away.has_value());
  EXPECT_EQ(away->header, (FrameHeader{.type = kTypeGoAway, .length = kGoAwayNormal}));
  EXPECT_TRUE(peer_->ClosedWithin());
  EXPECT_TRUE(base::Is(session_->CloseError(), ErrSessionShutdown()));
}

TEST_F(RawSessionTest, KeepaliveEndsTheSessionWhenPingsGoUnanswered) {
  SessionConfig config;
  // A ping goes out about every 20 ms, and each may wait for its answer as long as the write
  // time-out, here 100 ms.
  config.keepalive_interval = 20ms;
  config.connection_write_timeout = 100ms;
  Start(config);
  for (int i = 0; i < 3; ++i) {
    std::optional<RawFrame> ping = peer_->Next();
    ASSERT_TRUE(ping.has_value());
    ASSERT_EQ(ping->header.type, kTypePing);
    ASSERT_EQ(ping->header.flags, kFlagSyn);
    // Three answers show that the session survives its pings. After the loop the peer falls
    // silent, and the next ping must run into the time-out.
    peer_->Send(FrameHeader{.type = kTypePing, .flags = kFlagAck, .length = ping->header.length});
  }
  // Answered pings keep it alive; silence ends it.
  ExpectEnded(ErrKeepAliveTimeout());
  EXPECT_EQ(sink_->LevelOf("keepalive failed"), "error");
}

TEST_F(RawSessionTest, AStuckConnectionEndsTheSessionAfterTheWriteTimeout) {
  SessionConfig config = Quiet();
  config.connection_write_timeout = 100ms;
  Start(config);
  std::shared_ptr<Stream> stream = OpenFromPeer(1);
  ASSERT_NE(stream, nullptr);
  // The window of 64 MiB is twice the data, so the writer can be held up only by the connection
  // itself and not by flow control.
  peer_->Send(FrameHeader{.type = kTypeWindowUpdate, .stream_id = 1, .length = 64 << 20});
  // The peer grants a huge window but never reads.
  const std::string data = Pattern(32 << 20);
  base::Error err = stream->Write(Bytes(data));
  EXPECT_TRUE(base::Is(err, ErrConnectionWriteTimeout())) << err.Message();
  // A write that times out ends the whole session, not only its stream, since all streams share
  // the connection.
  ExpectEnded(ErrConnectionWriteTimeout());
}

TEST(SessionPairTest, ClientAndServerCarryManyStreamsBothWays) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto sink = std::make_shared<CaptureSink>();
  backend::log::Logger logger = TestLogger(sink);
  auto server = Session::Server(UniqueFd(fds[0]), SessionConfig{}, logger);
  auto client = Session::Client(UniqueFd(fds[1]), SessionConfig{}, logger);
  constexpr int kStreams = 8;
  // 3 MiB is twelve times the initial window, so every stream depends on window updates in both
  // directions.
  const std::string data = Pattern(3 << 20, 9);
  // The server echoes every stream.
  std::vector<std::thread> echoes;
  // Only this thread adds to echoes; the test thread touches the vector after joining it.
  std::thread acceptor([&] {
    for (int i = 0; i < kStreams; ++i) {
      base::Result<std::shared_ptr<Stream>> s = server->Accept();
      ASSERT_TRUE(s.ok());
      // The copy of the shared pointer keeps the stream alive, because the local s is gone after
      // each round.
      echoes.emplace_back([s = *s] {
        std::vector<uint8_t> buf(50000);
        for (;;) {
          base::Result<size_t> n = s->Read(buf);
          // The client's Close arrives as an end of stream. Closing in return lets the client's
          // read loop finish and removes the stream on both sides.
          if (!n.ok()) break;
          if (s->Write(std::span<const uint8_t>(buf.data(), *n))) break;
        }
        (void)s->Close();
      });
    }
  });
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kStreams; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      base::Result<std::shared_ptr<Stream>> s = client->Open();
      if (!s.ok()) return std::string("open failed");
      // Writing and reading must overlap. If all 3 MiB were written first, the unread echo would
      // use up the window, the server would stop reading, and both sides would wait for ever.
      std::thread writer([&] {
        (void)(*s)->Write(Bytes(data));
        (void)(*s)->Close();
      });
      std::string got;
      for (;;) {
        base::Result<Segment> seg = (*s)->ReadSegment();
        if (!seg.ok()) break;
        // The bytes are copied while the segment is still held, as the view belongs to it.
        got.append(reinterpret_cast<const char*>(seg->bytes().data()), seg->bytes().size());
      }
      writer.join();
      return got;
    }));
  }
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
  for (auto& r : results) EXPECT_TRUE(r.get() == data);
  acceptor.join();
  for (auto& t : echoes) t.join();
  EXPECT_FALSE(client->IsClosed());
  EXPECT_TRUE(client->Ping().ok());
  // Both sides closed every stream, so none is left.
  EXPECT_EQ(server->NumStreams(), 0u);
  EXPECT_EQ(client->NumStreams(), 0u);
}

}  // namespace
}  // namespace internal::multiplexer
