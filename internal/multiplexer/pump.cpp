/*
 * Joins a multiplexed stream and a local socket with two threads, one for each direction. An
 * orderly end is passed on as a half-close, so the opposite direction can finish; a failure resets
 * the stream or shuts the socket both ways, which also ends the other thread's loop.
 */
#include "internal/multiplexer/pump.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "internal/multiplexer/errors.h"

namespace internal::multiplexer {
namespace {

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished reader into an error return instead of a SIGPIPE that could
    // end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Pump::Pump(std::shared_ptr<Stream> stream, UniqueFd local)
    : stream_(std::move(stream)), local_(std::move(local)) {
  inbound_ = std::thread([this] { Inbound(); });
  outbound_ = std::thread([this] { Outbound(); });
}

Pump::~Pump() {
  // Wait alone could block for as long as both ends stay open, so a running pump is stopped first.
  if (!Done()) Stop();
  Wait();
}

void Pump::Stop() {
  (void)stream_->Reset();
  ::shutdown(local_.get(), SHUT_RDWR);
}

void Pump::Wait() {
  if (inbound_.joinable()) inbound_.join();
  if (outbound_.joinable()) outbound_.join();
}

void Pump::Inbound() {
  for (;;) {
    base::Result<Segment> segment = stream_->ReadSegment();
    if (!segment.ok()) {
      // A clean end lets the server finish its answer; anything else aborts the connection.
      ::shutdown(local_.get(), base::Is(segment.error(), ErrEof()) ? SHUT_WR : SHUT_RDWR);
      break;
    }
    if (!WriteAll(local_.get(), segment->bytes())) {
      (void)stream_->Reset();
      ::shutdown(local_.get(), SHUT_RDWR);
      break;
    }
  }
  // Each direction adds one on leaving its loop, whatever the cause.
  finished_.fetch_add(1);
}

void Pump::Outbound() {
  std::vector<uint8_t> buffer(kChunkSize);
  for (;;) {
    const ssize_t n = ::recv(local_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the local side has finished sending; Inbound keeps delivering until the stream
    // ends as well.
    if (n == 0) {
      (void)stream_->Close();
      break;
    }
    if (n < 0) {
      (void)stream_->Reset();
      break;
    }
    if (stream_->Write(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)))) {
      ::shutdown(local_.get(), SHUT_RDWR);
      break;
    }
  }
  finished_.fetch_add(1);
}

}  // namespace internal::multiplexer
