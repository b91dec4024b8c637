// The shared state of one session, used by the session's own tasks and by its streams. Only
// session.cpp and stream.cpp include this; users see Session and Stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "backend/log/logger.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "internal/multiplexer/config.h"
#include "internal/multiplexer/frame.h"
#include "internal/multiplexer/stream.h"
#include "internal/multiplexer/unique_fd.h"

namespace internal::multiplexer {

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(UniqueFd conn, bool client, SessionConfig config, backend::log::Logger logger);
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // The bodies of the session's two tasks; each returns once the session has ended.
  void RecvLoop();
  void KeepaliveLoop();

  base::Result<std::shared_ptr<Stream>> Accept();
  base::Result<std::shared_ptr<Stream>> Open();
  base::Result<base::Duration> Ping();
  base::Error GoAway();
  // Tells the peer with a normal go-away, then ends the session.
  void Close();
  bool IsClosed() const;
  base::Error CloseError() const;
  size_t NumStreams() const;
  void WaitClosed() const;

  // Writes one frame and waits until it went out (or failed).
  base::Error SendFrame(const FrameHeader& header, std::span<const uint8_t> payload = {});
  // Queues a frame without payload; whoever writes next sends it.
  void SendControl(const FrameHeader& header);
  // Removes the stream from the session and hands back the session's reference, for the caller
  // to drop when it holds no lock of the stream. A stream calls it under its own lock as it
  // reaches its end, so that nobody sees the end while the session still counts the stream
  // (streams lock themselves, then the session; the session never calls a stream under its lock).
  [[nodiscard]] std::shared_ptr<Stream> TakeStream(uint32_t id);
  const SessionConfig& config() const { return config_; }
  void Log(const std::string& line) const;

 private:
  struct WriteWaiter {
    bool done = false;
    base::Error err;
  };
  struct OutFrame {
    EncodedHeader header;
    const uint8_t* data = nullptr;
    size_t size = 0;
    WriteWaiter* waiter = nullptr;
  };

  // Reading.
  base::Error RecvFrames();
  base::Error ReadFull(uint8_t* out, size_t n, bool frame_start);
  base::Error Discard(size_t n);
  base::Error HandleStreamMessage(const FrameHeader& header);
  base::Error HandlePing(const FrameHeader& header);
  base::Error HandleGoAway(const FrameHeader& header);
  base::Error IncomingStream(uint32_t id);
  // Tells the peer with a go-away that it broke the protocol; returns err.
  base::Error ProtocolFailure(const base::Error& err);
  // After that go-away: reads and drops what the peer sends until it closes its side, or for
  // the write time-out at most.
  void Linger();

  // Writing: whoever finds no writer at work writes everything queued, its own frame included.
  void FlushLocked(std::unique_lock<base::Mutex>& lock);
  base::Error WriteFrames(std::span<const OutFrame> frames);

  // Ends the session with this error (the first one counts). With keep_reading only our
  // sending side of the connection is shut down; the reader shuts down the rest.
  void Exit(const base::Error& err, bool keep_reading = false);

  const UniqueFd conn_;
  const bool client_;
  const SessionConfig config_;
  const backend::log::Logger logger_;

  // Only the reader task touches these.
  std::vector<uint8_t> read_buffer_;
  size_t read_pos_ = 0;
  size_t read_end_ = 0;
  // A protocol go-away went out.
  bool told_peer_ = false;

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  bool shutdown_ = false;
  base::Error close_error_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  uint32_t next_stream_id_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> accept_queue_;
  uint32_t next_ping_id_ = 0;
  // Pings waiting for their answer, and whether it came.
  std::map<uint32_t, bool> pings_;

  base::Mutex write_mu_;
  base::CondVar write_cv_;
  std::vector<OutFrame> write_queue_;
  bool flushing_ = false;
  base::Error write_error_;
};

}  // namespace internal::multiplexer
