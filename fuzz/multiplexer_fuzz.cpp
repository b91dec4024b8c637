// The multiplexed session as the host's bytes reach it: the input goes raw into one end of a
// socket pair whose other end runs a server session, which echoes what its accepted streams
// carry and closes them. Once the input ends (the peer closes its side), the session must end,
// and everything it wrote must be frames of the protocol.
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/multiplexer/errors.h"
#include "internal/multiplexer/frame.h"
#include "internal/multiplexer/session.h"

namespace mux = internal::multiplexer;

namespace {

// Echoes a stream until it ends, then closes it.
void Echo(std::shared_ptr<mux::Stream> stream) {
  uint8_t buf[512];
  for (;;) {
    auto n = stream->Read(buf);
    if (!n.ok()) break;
    if (stream->Write(std::span<const uint8_t>(buf, *n))) break;
  }
  (void)stream->Close();
}

// Reads everything the session writes until it closes the connection, checking that it is a
// sequence of whole frames.
void DrainFrames(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  size_t at = 0;
  while (at + mux::kHeaderSize <= out.size()) {
    auto header = mux::DecodeHeader(std::span<const uint8_t, mux::kHeaderSize>(
        reinterpret_cast<const uint8_t*>(out.data() + at), mux::kHeaderSize));
    fuzz::Check(header.version == mux::kProtocolVersion, "the session writes version 0");
    fuzz::Check(header.type <= mux::kMaxFrameType, "the session writes known frame types");
    at += mux::kHeaderSize;
    if (header.type == mux::kTypeData) at += header.length;
  }
  fuzz::Check(at == out.size(), "the session writes whole frames");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietDefaultLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socket pair");
  mux::SessionConfig config;
  config.enable_keepalive = false;
  config.connection_write_timeout = std::chrono::milliseconds(500);
  config.stream_close_timeout = std::chrono::milliseconds(200);
  config.stream_open_timeout = std::chrono::milliseconds(200);
  config.accept_backlog = 8;
  auto session = mux::Session::Server(mux::UniqueFd(fds[0]), config, fuzz::QuietLogger());
  const int peer = fds[1];
  std::thread drainer(DrainFrames, peer);
  std::thread acceptor([&] {
    std::vector<std::thread> echoes;
    for (;;) {
      auto stream = session->Accept();
      if (!stream.ok()) break;
      if (echoes.size() >= 8) {
        (void)(*stream)->Reset();
        continue;
      }
      echoes.emplace_back(Echo, *stream);
    }
    for (auto& t : echoes) t.join();
  });
  for (size_t at = 0; at < size;) {
    ssize_t n = ::write(peer, data + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::shutdown(peer, SHUT_WR);
  session->Wait();
  acceptor.join();
  session.reset();
  drainer.join();
  ::close(peer);
  return 0;
}
