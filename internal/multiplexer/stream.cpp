#include "internal/multiplexer/stream.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/mutex.h"
#include "internal/multiplexer/errors.h"
#include "internal/multiplexer/session_core.h"

namespace internal::multiplexer {

Stream::Stream(std::shared_ptr<SessionCore> core, uint32_t id, State state, uint32_t window)
    : core_(std::move(core)),
      id_(id),
      max_window_(window),
      state_(state),
      recv_window_(window),
      send_window_(window) {}

Stream::~Stream() { StopTimers(); }

base::Result<size_t> Stream::Read(std::span<uint8_t> out) {
  size_t n = 0;
  {
    std::unique_lock<base::Mutex> lock(mu_);
    for (;;) {
      if (state_ == State::kReset) return ErrStreamReset();
      if (!received_.empty() || out.empty()) break;
      if (state_ == State::kRemoteClose || state_ == State::kClosed) return ErrEof();
      if (session_closed_) return ErrSessionShutdown();
      cv_.wait(lock);
    }
    while (n < out.size() && !received_.empty()) {
      Segment& front = received_.front();
      const std::span<const uint8_t> bytes = front.bytes();
      const size_t take = std::min(bytes.size(), out.size() - n);
      std::memcpy(out.data() + n, bytes.data(), take);
      n += take;
      front.offset += take;
      if (front.offset == front.size) received_.pop_front();
    }
    buffered_ -= n;
  }
  if (base::Error err = SendWindowUpdate()) return err;
  return n;
}

base::Result<Segment> Stream::ReadSegment() {
  Segment segment;
  {
    std::unique_lock<base::Mutex> lock(mu_);
    for (;;) {
      if (state_ == State::kReset) return ErrStreamReset();
      if (!received_.empty()) break;
      if (state_ == State::kRemoteClose || state_ == State::kClosed) return ErrEof();
      if (session_closed_) return ErrSessionShutdown();
      cv_.wait(lock);
    }
    segment = std::move(received_.front());
    received_.pop_front();
    buffered_ -= segment.size - segment.offset;
  }
  if (base::Error err = SendWindowUpdate()) return err;
  return segment;
}

base::Error Stream::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    FrameHeader header{.type = kTypeData, .stream_id = id_};
    {
      std::unique_lock<base::Mutex> lock(mu_);
      for (;;) {
        if (state_ == State::kLocalClose || state_ == State::kClosed) return ErrStreamClosed();
        if (state_ == State::kReset) return ErrStreamReset();
        if (session_closed_) return ErrSessionShutdown();
        if (send_window_ > 0) break;
        cv_.wait(lock);
      }
      header.length = static_cast<uint32_t>(std::min<uint64_t>(send_window_, data.size()));
      send_window_ -= header.length;
      header.flags = TakeSendFlagsLocked();
    }
    if (base::Error err = core_->SendFrame(header, data.first(header.length))) return err;
    data = data.subspan(header.length);
  }
  return {};
}

base::Error Stream::Close() {
  bool forget = false;
  std::shared_ptr<Stream> taken;
  uint16_t flags = 0;
  {
    std::lock_guard<base::Mutex> lock(mu_);
    switch (state_) {
      case State::kInit:
      case State::kSynSent:
      case State::kSynReceived:
      case State::kEstablished:
        flags = TakeSendFlagsLocked();
        state_ = State::kLocalClose;
        break;
      case State::kRemoteClose:
        flags = TakeSendFlagsLocked();
        state_ = State::kClosed;
        forget = true;
        taken = core_->TakeStream(id_);
        break;
      case State::kLocalClose:
      case State::kClosed:
      case State::kReset:
        return {};
    }
    cv_.notify_all();
  }
  base::Error err = core_->SendFrame(FrameHeader{
      .type = kTypeWindowUpdate, .flags = uint16_t(flags | kFlagFin), .stream_id = id_});
  if (forget) {
    StopTimers();
    return err;
  }
  std::weak_ptr<Stream> weak = weak_from_this();
  base::Timer timer = base::AfterFunc(core_->config().stream_close_timeout, [weak] {
    if (auto self = weak.lock()) self->ResetFromTimer(Deadline::kClose);
  });
  {
    std::lock_guard<base::Mutex> lock(mu_);
    close_timer_ = std::move(timer);
    // The peer may have closed its side while the FIN went out.
    if (state_ != State::kLocalClose) close_timer_.Stop();
  }
  return err;
}

base::Error Stream::Reset() {
  std::shared_ptr<Stream> taken;
  {
    std::lock_guard<base::Mutex> lock(mu_);
    if (state_ == State::kReset || state_ == State::kClosed) return {};
    state_ = State::kReset;
    taken = core_->TakeStream(id_);
    cv_.notify_all();
  }
  StopTimers();
  return core_->SendFrame(
      FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagRst, .stream_id = id_});
}

void Stream::ResetFromTimer(Deadline deadline) {
  const bool opening = deadline == Deadline::kOpen;
  std::shared_ptr<Stream> taken;
  {
    std::lock_guard<base::Mutex> lock(mu_);
    const bool due = opening ? state_ == State::kSynSent : state_ == State::kLocalClose;
    if (!due) return;
    state_ = State::kReset;
    taken = core_->TakeStream(id_);
    cv_.notify_all();
  }
  core_->Log(
      base::Format("[ERR] stream %d %s timed out, resetting it", id_, opening ? "open" : "close"));
  core_->SendControl(FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagRst, .stream_id = id_});
}

void Stream::StartOpenTimer() {
  std::weak_ptr<Stream> weak = weak_from_this();
  base::Timer timer = base::AfterFunc(core_->config().stream_open_timeout, [weak] {
    if (auto self = weak.lock()) self->ResetFromTimer(Deadline::kOpen);
  });
  std::lock_guard<base::Mutex> lock(mu_);
  open_timer_ = std::move(timer);
  if (state_ != State::kSynSent) open_timer_.Stop();
}

void Stream::StopTimers() {
  std::lock_guard<base::Mutex> lock(mu_);
  open_timer_.Stop();
  close_timer_.Stop();
}

// The caller must hold mu_ and send the returned flag, because the state advances here and a
// second call returns 0.
uint16_t Stream::TakeSendFlagsLocked() {
  switch (state_) {
    case State::kInit:
      state_ = State::kSynSent;
      return kFlagSyn;
    case State::kSynReceived:
      state_ = State::kEstablished;
      return kFlagAck;
    default:
      return 0;
  }
}

bool Stream::ReceivingLocked() const {
  return !session_closed_ &&
         (state_ == State::kSynSent || state_ == State::kSynReceived ||
          state_ == State::kEstablished || state_ == State::kLocalClose || state_ == State::kInit);
}

base::Error Stream::SendWindowUpdate() {
  FrameHeader header{.type = kTypeWindowUpdate, .stream_id = id_};
  {
    std::lock_guard<base::Mutex> lock(mu_);
    if (!ReceivingLocked()) return {};
    header.flags = TakeSendFlagsLocked();
    const uint64_t held = uint64_t{buffered_} + recv_window_;
    const uint32_t delta = held >= max_window_ ? 0 : static_cast<uint32_t>(max_window_ - held);
    if (delta < max_window_ / 2 && header.flags == 0) return {};
    recv_window_ += delta;
    header.length = delta;
  }
  return core_->SendFrame(header);
}

// The empty segment queues nothing, so only the flags take effect.
base::Error Stream::ProcessFlags(uint16_t flags) { return ReceiveData(Segment{}, flags); }

base::Error Stream::ReceiveData(Segment segment, uint16_t flags) {
  bool forget = false;
  std::shared_ptr<Stream> taken;  // dropped after the lock
  {
    std::lock_guard<base::Mutex> lock(mu_);
    // The payload goes in before a FIN takes effect, so that no reader sees the end first.
    if (segment.size > 0 && state_ != State::kReset && !session_closed_) {
      buffered_ += segment.size;
      received_.push_back(std::move(segment));
    }
    if ((flags & kFlagAck) && state_ == State::kSynSent) {
      state_ = State::kEstablished;
      open_timer_.Stop();
    }
    if (flags & kFlagFin) {
      switch (state_) {
        case State::kSynSent:
        case State::kSynReceived:
        case State::kEstablished:
          state_ = State::kRemoteClose;
          break;
        case State::kLocalClose:
          state_ = State::kClosed;
          close_timer_.Stop();
          forget = true;
          break;
        default:
          core_->Log(
              base::Format("[ERR] unexpected FIN flag in state %d", static_cast<int>(state_)));
          return ErrUnexpectedFlag();
      }
    }
    if (flags & kFlagRst) {
      state_ = State::kReset;
      open_timer_.Stop();
      close_timer_.Stop();
      forget = true;
    }
    if (forget) taken = core_->TakeStream(id_);
    cv_.notify_all();
  }
  return {};
}

base::Error Stream::IncreaseSendWindow(const FrameHeader& header) {
  if (base::Error err = ProcessFlags(header.flags)) return err;
  std::lock_guard<base::Mutex> lock(mu_);
  send_window_ += header.length;
  cv_.notify_all();
  return {};
}

bool Stream::ReserveReceiveWindow(uint32_t length, uint32_t& remaining) {
  std::lock_guard<base::Mutex> lock(mu_);
  remaining = recv_window_;
  if (length > recv_window_) return false;
  recv_window_ -= length;
  return true;
}

void Stream::OnSessionClosed() {
  std::lock_guard<base::Mutex> lock(mu_);
  session_closed_ = true;
  open_timer_.Stop();
  close_timer_.Stop();
  cv_.notify_all();
}

}  // namespace internal::multiplexer
