// One stream of a multiplexed session: an ordered, flow-controlled byte stream in each direction,
// half-closed with FIN and aborted with RST. The session routes the peer's frames to it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/timer.h"
#include "internal/multiplexer/frame.h"

namespace internal::multiplexer {

class SessionCore;

// The payload of one received data frame, handed on without copying.
struct Segment {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  // Bytes already consumed by Read.
  size_t offset = 0;

  std::span<const uint8_t> bytes() const { return {data.get() + offset, size - offset}; }
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  uint32_t id() const { return id_; }

  // Blocks until data is there; returns at least one byte. ErrEof once the peer closed its side
  // and everything was read, ErrStreamReset after a reset (buffered data is dropped), and
  // ErrSessionShutdown once the session ended and everything was read.
  base::Result<size_t> Read(std::span<uint8_t> out);
  // Like Read, but hands over the next received chunk as it is, without copying.
  base::Result<Segment> ReadSegment();
  // Blocks until all of data was handed to the connection, waiting for the peer's window as
  // needed. ErrStreamClosed after Close, ErrStreamReset after a reset.
  base::Error Write(std::span<const uint8_t> data);
  // Half-closes: sends FIN; reading goes on until the peer closes its side too. When the peer
  // has not done so within the stream close time-out, the stream is reset.
  base::Error Close();
  // Aborts both directions: sends RST and drops what was not read.
  base::Error Reset();

 private:
  friend class SessionCore;

  enum class State {
    kInit,
    kSynSent,
    kSynReceived,
    kEstablished,
    kLocalClose,
    kRemoteClose,
    kClosed,
    kReset,
  };

  Stream(std::shared_ptr<SessionCore> core, uint32_t id, State state, uint32_t window);

  // Called by the session's reader for the frames of this stream.
  base::Error ProcessFlags(uint16_t flags);
  base::Error IncreaseSendWindow(const FrameHeader& header);
  // Takes length bytes from the receive window; false when the peer overran it.
  bool ReserveReceiveWindow(uint32_t length, uint32_t& remaining);
  // A data frame's payload and flags, taken in together.
  base::Error ReceiveData(Segment segment, uint16_t flags);
  void OnSessionClosed();

  // Sends a window update when the window has room for half its size or a flag is due (the
  // ACK of an accepted stream, the SYN of an opened one).
  base::Error SendWindowUpdate();
  // The SYN or ACK that the next frame of this stream must carry, advancing the state.
  uint16_t TakeSendFlagsLocked();
  void StartOpenTimer();
  void StopTimers();
  enum class Deadline { kOpen, kClose };
  // Resets without waiting for the connection, for the timers.
  void ResetFromTimer(Deadline deadline);
  bool ReceivingLocked() const;

  const std::shared_ptr<SessionCore> core_;
  const uint32_t id_;
  const uint32_t max_window_;

  base::Mutex mu_;
  base::CondVar cv_;
  State state_;
  bool session_closed_ = false;
  uint32_t recv_window_;
  // Wider than the increments, so that a peer's oversized updates cannot wrap it.
  uint64_t send_window_;
  std::deque<Segment> received_;
  size_t buffered_ = 0;
  base::Timer open_timer_;
  base::Timer close_timer_;
};

}  // namespace internal::multiplexer
