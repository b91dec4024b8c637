// For tests: the far end of a session driven frame by frame, for input that a well-behaved
// peer never sends, and a log sink that keeps every record.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/log/capture_sink_for_test.h"
#include "backend/log/logger.h"
#include "base/json_value.h"
#include "internal/multiplexer/frame.h"
#include "internal/multiplexer/unique_fd.h"

namespace internal::multiplexer {

struct RawFrame {
  FrameHeader header;
  std::string payload;
};

class RawPeer {
 public:
  explicit RawPeer(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  void SendBytes(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Send(const FrameHeader& header, std::string_view payload = {}) {
    const EncodedHeader raw = EncodeHeader(header);
    SendBytes(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    SendBytes(payload);
  }
  void Syn(uint32_t id) {
    Send(FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagSyn, .stream_id = id});
  }
  void CloseWrite() { ::shutdown(fd_.get(), SHUT_WR); }

  // The next frame (with its payload for data frames), or nothing when the session closed the
  // connection or sent nothing for that long.
  std::optional<RawFrame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    uint8_t raw[kHeaderSize];
    if (!ReadFull(raw, kHeaderSize, timeout)) return std::nullopt;
    RawFrame frame;
    frame.header = DecodeHeader(std::span<const uint8_t, kHeaderSize>(raw, kHeaderSize));
    if (frame.header.type == kTypeData && frame.header.length > 0) {
      frame.payload.resize(frame.header.length);
      if (!ReadFull(reinterpret_cast<uint8_t*>(frame.payload.data()), frame.header.length,
                    timeout)) {
        return std::nullopt;
      }
    }
    return frame;
  }
  // The next frame that is not a keep-alive ping.
  std::optional<RawFrame> NextNonPing(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    for (;;) {
      std::optional<RawFrame> frame = Next(timeout);
      if (!frame || frame->header.type != kTypePing) return frame;
    }
  }
  // Reads and drops frames until the session closes the connection; false on a time-out.
  bool ClosedWithin(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool ReadFull(uint8_t* out, size_t n, std::chrono::milliseconds timeout) {
    size_t got = 0;
    while (got < n) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
      const ssize_t r = ::recv(fd_.get(), out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  UniqueFd fd_;
};

using backend::log::CaptureSink;

// A logger at level trace writing to the sink.
inline backend::log::Logger TestLogger(std::shared_ptr<CaptureSink> sink, std::string name = "") {
  backend::log::Options options;
  options.level = backend::log::Level::kTrace;
  options.name = std::move(name);
  options.sink = std::move(sink);
  return backend::log::Logger(std::move(options));
}

inline std::string Field(const base::json::Value& record, std::string_view key) {
  const base::json::Value* v = record.Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

}  // namespace internal::multiplexer
