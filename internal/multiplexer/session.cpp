/*
 * Runs one session over a connected socket that carries many streams as frames. A reader thread
 * decodes frames and passes them to streams, pings or the go-away state. Senders queue their
 * frames, and a thread that finds nobody writing writes the queue out for the others too. mu_
 * guards streams, accept queue, pings and shutdown state, write_mu_ the outgoing queue; nothing
 * may be sent under mu_, because a failed write calls Exit, which takes it. Exit does its work
 * once, for whichever thread comes first, and wakes the waiting ones. Session owns the threads and
 * joins them.
 */
#include "internal/multiplexer/session.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/mutex.h"
#include "internal/multiplexer/errors.h"
#include "internal/multiplexer/line_log.h"
#include "internal/multiplexer/session_core.h"

namespace internal::multiplexer {
namespace {

// Small frames are read through this buffer; larger payloads go straight into their segment.
constexpr size_t kReadBufferSize = 64 * 1024;
constexpr size_t kDirectReadMin = 16 * 1024;
// Frames written with one call at most (two pieces each).
constexpr size_t kMaxFramesPerWrite = IOV_MAX / 2;

base::Error ErrnoError(std::string_view what, int err) {
  return base::Errorf("%s: %s", what, std::strerror(err));
}

// Whole milliseconds for poll, at least 1: 400 microseconds would become 0, and poll would return
// at once instead of waiting. Longer waits than an int can hold are cut to INT_MAX.
int TimeoutMillis(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX));
}

// A peer that simply went away is not worth an error line.
bool IsOrdinaryEnd(const base::Error& err) {
  return base::Is(err, ErrEof()) || base::Is(err, ErrConnectionReset()) ||
         base::Is(err, ErrSessionShutdown());
}

// A reset gets its own error value so that IsOrdinaryEnd can recognise it; other codes keep their
// system text.
base::Error ReadError(int err) {
  return err == ECONNRESET ? ErrConnectionReset() : ErrnoError("read", err);
}

}  // namespace

SessionCore::SessionCore(UniqueFd conn, bool client, SessionConfig config,
                         backend::log::Logger logger)
    : conn_(std::move(conn)),
      client_(client),
      config_(config),
      logger_(std::move(logger)),
      read_buffer_(kReadBufferSize),
      next_stream_id_(client ? 1 : 2) {
  // The reader blocks in recv; writes ask for non-blocking behaviour per call.
  const int flags = ::fcntl(conn_.get(), F_GETFL);
  // With the flag left on, recv on an idle connection would fail with EAGAIN, which ReadFull
  // returns as a read error, and the session would end.
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(conn_.get(), F_SETFL, flags & ~O_NONBLOCK);
}

// The prefix in brackets sets the level: "[WARN] Discarding data for stream: 5" is recorded at
// level warn without the prefix.
void SessionCore::Log(const std::string& line) const { LogLine(logger_, line); }

// --- Reading ---------------------------------------------------------------------------------

void SessionCore::RecvLoop() {
  base::Error err = RecvFrames();
  // Only ProtocolFailure sets told_peer_. After any other end, such as end of file or a go-away
  // from the peer, both directions are cut at once.
  if (!told_peer_) return Exit(err);
  // The peer may still be writing while our go-away travels to it. Cutting the connection
  // both ways now would fail its next write, and a peer that gives up on a failed write never
  // reads why the session ended. So only our sending side ends at first, and what the peer
  // still sends is read and dropped until it closes too.
  Exit(err, /*keep_reading=*/true);
  Linger();
  ::shutdown(conn_.get(), SHUT_RDWR);
}

void SessionCore::Linger() {
  // As long as the peer would get to take one of our writes.
  const auto deadline = base::SteadyClock::now() + config_.connection_write_timeout;
  for (;;) {
    // Measured against one fixed deadline, so a peer that keeps sending cannot stretch the wait.
    const base::Duration left = deadline - base::SteadyClock::now();
    if (left <= base::Duration::zero()) return;
    pollfd pfd{conn_.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, TimeoutMillis(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    // Frame parsing is over, so the read buffer is free to be overwritten. The socket is in
    // blocking mode; MSG_DONTWAIT keeps a false wake-up from poll from blocking past the deadline.
    const ssize_t r = ::recv(conn_.get(), read_buffer_.data(), read_buffer_.size(), MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) return;
  }
}

// Handles frames in order until one yields an error, which becomes the reason the session ends.
// Each handler must consume exactly its frame's payload, or the next header would be read from the
// middle of it.
base::Error SessionCore::RecvFrames() {
  uint8_t raw[kHeaderSize];
  for (;;) {
    if (base::Error err = ReadFull(raw, kHeaderSize, /*frame_start=*/true)) {
      // Once the session is closed, a failed read is just the effect of Exit shutting the socket
      // down.
      if (!IsClosed() && !IsOrdinaryEnd(err)) Log("[ERR] Failed to read header: " + err.Message());
      return err;
    }
    const FrameHeader header =
        DecodeHeader(std::span<const uint8_t, kHeaderSize>(raw, kHeaderSize));
    if (header.version != kProtocolVersion) {
      Log(base::Format("[ERR] Invalid protocol version: %d", header.version));
      return ProtocolFailure(ErrInvalidVersion());
    }
    base::Error err;
    switch (header.type) {
      case kTypeData:
      case kTypeWindowUpdate:
        err = HandleStreamMessage(header);
        break;
      case kTypePing:
        err = HandlePing(header);
        break;
      case kTypeGoAway:
        err = HandleGoAway(header);
        break;
      default:
        Log(base::Format("[ERR] Invalid message type: %d", header.type));
        return ProtocolFailure(ErrInvalidMsgType());
    }
    if (err) return err;
  }
}

// Fills out completely or fails. Buffered bytes are used up first, then the rest is received. With
// 60000 bytes buffered, a 100000-byte payload copies those and receives the other 40000 directly;
// if only 30000 arrive, the last 10000 come through the buffer, perhaps together with the next
// frames.
base::Error SessionCore::ReadFull(uint8_t* out, size_t n, bool frame_start) {
  size_t got = 0;
  while (got < n) {
    if (read_pos_ < read_end_) {
      const size_t take = std::min(read_end_ - read_pos_, n - got);
      std::memcpy(out + got, read_buffer_.data() + read_pos_, take);
      read_pos_ += take;
      got += take;
      continue;
    }
    // The buffer is empty here, so a direct read cannot overtake older bytes. It asks for no more
    // than is missing, while a buffered read may run into later frames, which wait between
    // read_pos_ and read_end_.
    const bool direct = n - got >= kDirectReadMin;
    uint8_t* dst = direct ? out + got : read_buffer_.data();
    const size_t room = direct ? n - got : read_buffer_.size();
    const ssize_t r = ::recv(conn_.get(), dst, room, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadError(errno);
    }
    // An end of file between two frames is a normal end; after part of a header or inside a
    // payload it means that a frame was cut off.
    if (r == 0) return frame_start && got == 0 ? ErrEof() : ErrUnexpectedEof();
    if (direct) {
      got += static_cast<size_t>(r);
    } else {
      read_pos_ = 0;
      read_end_ = static_cast<size_t>(r);
    }
  }
  return {};
}

// Skips n payload bytes without allocating for them. Whatever the last read brought beyond n stays
// buffered as the start of the next frame.
base::Error SessionCore::Discard(size_t n) {
  while (n > 0) {
    if (read_pos_ == read_end_) {
      const ssize_t r = ::recv(conn_.get(), read_buffer_.data(), read_buffer_.size(), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ReadError(errno);
      }
      if (r == 0) return ErrUnexpectedEof();
      read_pos_ = 0;
      read_end_ = static_cast<size_t>(r);
    }
    const size_t take = std::min(read_end_ - read_pos_, n);
    read_pos_ += take;
    n -= take;
  }
  return {};
}

// A SYN first creates the stream, then the same frame is handled like any other, so an opening
// frame may already carry data or a window update.
base::Error SessionCore::HandleStreamMessage(const FrameHeader& header) {
  const uint32_t id = header.stream_id;
  if (header.flags & kFlagSyn) {
    if (base::Error err = IncomingStream(id)) return err;
  }
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<base::Mutex> lock(mu_);
    // Holding a reference keeps the stream alive after the lock is released, even if TakeStream
    // removes it meanwhile.
    if (auto it = streams_.find(id); it != streams_.end()) stream = it->second;
  }
  if (!stream) {
    // Frames for a stream already taken out land here, and so does the rest of a SYN frame that
    // IncomingStream just refused. Data must still be read off the connection to reach the next
    // header.
    if (header.type == kTypeData && header.length > 0) {
      Log(base::Format("[WARN] Discarding data for stream: %d", id));
      return Discard(header.length);
    }
    Log("[WARN] frame for missing stream: " + HeaderText(header));
    return {};
  }
  if (header.type == kTypeWindowUpdate) {
    if (base::Error err = stream->IncreaseSendWindow(header)) return ProtocolFailure(err);
    return {};
  }
  if (header.length == 0) {
    if (base::Error err = stream->ProcessFlags(header.flags)) return ProtocolFailure(err);
    return {};
  }
  uint32_t remaining = 0;
  // Checked before the allocation, so a peer's length field cannot claim more memory than the
  // stream's window has left.
  if (!stream->ReserveReceiveWindow(header.length, remaining)) {
    Log(base::Format("[ERR] receive window exceeded (stream: %d, remain: %d, recv: %d)", id,
                     remaining, header.length));
    return ProtocolFailure(ErrRecvWindowExceeded());
  }
  Segment segment;
  segment.data = std::make_unique_for_overwrite<uint8_t[]>(header.length);
  segment.size = header.length;
  // The connection itself failed, so unlike the protocol errors around it this sends no go-away.
  if (base::Error err = ReadFull(segment.data.get(), segment.size, /*frame_start=*/false)) {
    Log("[ERR] Failed to read stream data: " + err.Message());
    return err;
  }
  if (base::Error err = stream->ReceiveData(std::move(segment), header.flags)) {
    return ProtocolFailure(err);
  }
  return {};
}

// Registers a stream opened by the peer, or answers with a reset. On a server, ID 5 is acceptable
// and ID 4 ends the session. A refused stream is no session error: the empty result lets the
// reader go on.
base::Error SessionCore::IncomingStream(uint32_t id) {
  // The peer opens the IDs of the other parity: odd for a client, even for a server.
  const bool peer_parity = client_ ? id % 2 == 0 : id % 2 == 1;
  if (id == kSessionStreamId || !peer_parity) {
    Log(base::Format("[ERR] stream ID %d cannot be opened by the remote end", id));
    return ProtocolFailure(ErrInvalidStreamId());
  }
  enum class Verdict { kDuplicate, kRefused };
  Verdict verdict = Verdict::kRefused;
  bool backlog_full = false;
  {
    std::lock_guard<base::Mutex> lock(mu_);
    if (streams_.contains(id)) {
      verdict = Verdict::kDuplicate;
    } else if (!local_goaway_) {
      // Counts only streams that Accept has not fetched yet. With a backlog of 2, a third waiting
      // stream is reset, but after one Accept there is room again.
      backlog_full = accept_queue_.size() >= static_cast<size_t>(config_.accept_backlog);
      if (!backlog_full) {
        auto stream = std::shared_ptr<Stream>(new Stream(
            shared_from_this(), id, Stream::State::kSynReceived, config_.max_stream_window));
        streams_.emplace(id, stream);
        accept_queue_.push_back(std::move(stream));
        // Accept, Ping, the keep-alive loop and WaitClosed share cv_, so waking a single thread
        // could pick one that waits for something else.
        cv_.notify_all();
        return {};
      }
    }
  }
  if (verdict == Verdict::kDuplicate) {
    // Not reset: that would end the stream that already has this ID.
    Log("[ERR] duplicate stream declared");
    return ProtocolFailure(ErrDuplicateStream());
  }
  if (backlog_full) Log("[WARN] backlog exceeded, forcing stream reset");
  SendControl(FrameHeader{.type = kTypeWindowUpdate, .flags = kFlagRst, .stream_id = id});
  return {};
}

// The length field holds the ping's ID and is echoed unchanged. An ACK whose ID is no longer in
// pings_, because Ping gave up on it, is ignored.
base::Error SessionCore::HandlePing(const FrameHeader& header) {
  if (header.flags & kFlagSyn) {
    SendControl(FrameHeader{.type = kTypePing,
                            .flags = kFlagAck,
                            .stream_id = kSessionStreamId,
                            .length = header.length});
    return {};
  }
  if (header.flags & kFlagAck) {
    std::lock_guard<base::Mutex> lock(mu_);
    if (auto it = pings_.find(header.length); it != pings_.end()) {
      it->second = true;
      cv_.notify_all();
    }
  }
  return {};
}

// A normal go-away only makes Open fail from now on; existing streams carry on. The other codes
// end the session with the returned error.
base::Error SessionCore::HandleGoAway(const FrameHeader& header) {
  switch (header.length) {
    case kGoAwayNormal: {
      std::lock_guard<base::Mutex> lock(mu_);
      remote_goaway_ = true;
      return {};
    }
    case kGoAwayProtocolError:
      Log("[ERR] received protocol error go away");
      return ErrRemoteProtocolError();
    case kGoAwayInternalError:
      Log("[ERR] received internal error go away");
      return ErrRemoteInternalError();
    default:
      Log("[ERR] received unexpected go away");
      return ErrUnexpectedGoAway();
  }
}

base::Error SessionCore::ProtocolFailure(const base::Error& err) {
  // Waited for: while a stream's writer is flushing, a queued go-away would still be waiting
  // when the session shuts the connection down right after this.
  (void)SendFrame(FrameHeader{.type = kTypeGoAway, .length = kGoAwayProtocolError}, {});
  // Makes RecvLoop keep reading for a while after the error has travelled up to it. Both run on
  // the reader thread.
  told_peer_ = true;
  return err;
}

// --- Writing ---------------------------------------------------------------------------------

base::Error SessionCore::SendFrame(const FrameHeader& header, std::span<const uint8_t> payload) {
  // Lives on this stack while the queue points to it, and the payload is not copied either. So
  // this must not return before the frame is marked done, whichever thread writes it.
  WriteWaiter waiter;
  std::unique_lock<base::Mutex> lock(write_mu_);
  if (write_error_) return write_error_;
  write_queue_.push_back(OutFrame{EncodeHeader(header), payload.data(), payload.size(), &waiter});
  if (!flushing_) FlushLocked(lock);
  write_cv_.wait(lock, [&] { return waiter.done; });
  return waiter.err;
}

// Queues a frame without payload and reports no result. If another thread is writing, that thread
// sends it and this returns at once; otherwise the caller writes it here.
void SessionCore::SendControl(const FrameHeader& header) {
  std::unique_lock<base::Mutex> lock(write_mu_);
  if (write_error_) return;
  write_queue_.push_back(OutFrame{EncodeHeader(header)});
  if (!flushing_) FlushLocked(lock);
}

// Call with write_mu_ held and flushing_ false; it returns with the lock held again. The lock is
// dropped during the write, so others can queue frames meanwhile, and the loop repeats until the
// queue is empty.
void SessionCore::FlushLocked(std::unique_lock<base::Mutex>& lock) {
  flushing_ = true;
  std::vector<OutFrame> batch;
  base::Error err;
  while (!write_queue_.empty()) {
    batch.swap(write_queue_);
    lock.unlock();
    // After a failure nothing more is written, since a frame may have gone out in part and the
    // peer would take later bytes for its remainder. The remaining waiters get the same error.
    if (!err) err = WriteFrames(batch);
    lock.lock();
    if (err && !write_error_) write_error_ = err;
    for (OutFrame& frame : batch) {
      if (frame.waiter == nullptr) continue;
      // Waiters are touched only under the lock: once it is released, their owners may return and
      // the pointers dangle.
      frame.waiter->done = true;
      frame.waiter->err = err;
    }
    batch.clear();
    write_cv_.notify_all();
  }
  // Cleared under the same lock that saw the queue empty, so a frame queued later finds no writer
  // and starts its own flush.
  flushing_ = false;
  if (err) {
    // Exit takes write_mu_ itself.
    lock.unlock();
    Exit(err);
    lock.lock();
  }
}

// Writes the frames in order, gathering headers and payloads into as few calls as the piece limit
// allows.
base::Error SessionCore::WriteFrames(std::span<const OutFrame> frames) {
  std::vector<iovec> pieces;
  pieces.reserve(std::min(frames.size(), kMaxFramesPerWrite) * 2);
  while (!frames.empty()) {
    const size_t count = std::min(frames.size(), kMaxFramesPerWrite);
    pieces.clear();
    for (const OutFrame& frame : frames.first(count)) {
      pieces.push_back(iovec{const_cast<uint8_t*>(frame.header.data()), kHeaderSize});
      if (frame.size > 0) pieces.push_back(iovec{const_cast<uint8_t*>(frame.data), frame.size});
    }
    frames = frames.subspan(count);
    size_t first = 0;
    while (first < pieces.size()) {
      msghdr message{};
      message.msg_iov = &pieces[first];
      message.msg_iovlen = pieces.size() - first;
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and MSG_DONTWAIT lets
      // the poll below limit the wait.
      const ssize_t n = ::sendmsg(conn_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("write", errno);
        pollfd pfd{conn_.get(), POLLOUT, 0};
        // The limit applies to each stall, not to the whole batch: a slow peer that keeps taking
        // some bytes does not time out.
        const int ready = ::poll(&pfd, 1, TimeoutMillis(config_.connection_write_timeout));
        if (ready < 0 && errno != EINTR) return ErrnoError("poll", errno);
        if (ready == 0) return ErrConnectionWriteTimeout();
        continue;
      }
      size_t written = static_cast<size_t>(n);
      // Skips what was sent in full, then trims the piece that was cut. If 60 bytes of pieces
      // sized 10 and 100 went out, the first is skipped and the second starts 50 bytes in with 50
      // left.
      while (first < pieces.size() && written >= pieces[first].iov_len) {
        written -= pieces[first].iov_len;
        ++first;
      }
      if (written > 0) {
        pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + written;
        pieces[first].iov_len -= written;
      }
    }
  }
  return {};
}

// --- Streams and the session's state ---------------------------------------------------------

base::Result<std::shared_ptr<Stream>> SessionCore::Accept() {
  std::shared_ptr<Stream> stream;
  {
    std::unique_lock<base::Mutex> lock(mu_);
    // Exit empties the queue, so streams still waiting at shutdown are not handed out.
    cv_.wait(lock, [&] { return shutdown_ || !accept_queue_.empty(); });
    if (accept_queue_.empty()) return ErrSessionShutdown();
    stream = std::move(accept_queue_.front());
    accept_queue_.pop_front();
  }
  // The first window update carries the ACK.
  if (base::Error err = stream->SendWindowUpdate()) return err;
  return stream;
}

base::Result<std::shared_ptr<Stream>> SessionCore::Open() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<base::Mutex> lock(mu_);
    if (shutdown_) return ErrSessionShutdown();
    if (remote_goaway_) return ErrRemoteGoAway();
    // IDs grow by 2 to keep their parity. A client's last one is 4294967293; the next value,
    // 4294967295, is refused here, so the counter never wraps round to used IDs.
    if (next_stream_id_ >= UINT32_MAX - 1) return ErrStreamsExhausted();
    const uint32_t id = next_stream_id_;
    next_stream_id_ += 2;
    stream = std::shared_ptr<Stream>(
        new Stream(shared_from_this(), id, Stream::State::kInit, config_.max_stream_window));
    streams_.emplace(id, stream);
  }
  if (base::Error err = stream->SendWindowUpdate()) return err;
  stream->StartOpenTimer();
  return stream;
}

base::Result<base::Duration> SessionCore::Ping() {
  uint32_t id = 0;
  {
    std::lock_guard<base::Mutex> lock(mu_);
    if (shutdown_) return ErrSessionShutdown();
    id = next_ping_id_++;
    // Entered before the ping is sent, so that even an immediate ACK finds it.
    pings_[id] = false;
  }
  const auto start = base::SteadyClock::now();
  SendControl(FrameHeader{.type = kTypePing, .flags = kFlagSyn, .length = id});
  std::unique_lock<base::Mutex> lock(mu_);
  const bool answered =
      cv_.wait_for(lock, config_.connection_write_timeout, [&] { return shutdown_ || pings_[id]; });
  const bool acked = pings_[id];
  pings_.erase(id);
  // An ACK counts even if the session shut down at the same moment. Otherwise a false result means
  // the time ran out, and a true one can only come from the shutdown.
  if (acked) return std::chrono::duration_cast<base::Duration>(base::SteadyClock::now() - start);
  if (!answered) return ErrTimeout();
  return ErrSessionShutdown();
}

// The interval runs from the end of one ping to the start of the next, and a shutdown ends the
// wait early. The lock is released around Ping, which takes it itself.
void SessionCore::KeepaliveLoop() {
  std::unique_lock<base::Mutex> lock(mu_);
  while (!cv_.wait_for(lock, config_.keepalive_interval, [&] { return shutdown_; })) {
    lock.unlock();
    base::Result<base::Duration> rtt = Ping();
    if (!rtt.ok() && !IsClosed()) {
      Log("[ERR] keepalive failed: " + rtt.error().Message());
      Exit(ErrKeepAliveTimeout());
    }
    lock.lock();
  }
}

base::Error SessionCore::GoAway() {
  {
    std::lock_guard<base::Mutex> lock(mu_);
    // Set before the frame goes out, so streams the peer opens from here on are reset. Existing
    // streams and our own Open still work.
    local_goaway_ = true;
  }
  return SendFrame(FrameHeader{.type = kTypeGoAway, .length = kGoAwayNormal});
}

// Tells the peer before shutting the connection down. The go-away's result is ignored, since the
// session ends either way.
void SessionCore::Close() {
  if (IsClosed()) {
    // Ends the reader's wait for the peer after a protocol failure, if it is still waiting.
    ::shutdown(conn_.get(), SHUT_RDWR);
    return;
  }
  (void)SendFrame(FrameHeader{.type = kTypeGoAway, .length = kGoAwayNormal});
  Exit(ErrSessionShutdown());
}

// The first call decides close_error_ and later ones return at once. The streams are moved out
// under mu_ but told only after both locks are released, and the local map keeps them alive until
// then.
void SessionCore::Exit(const base::Error& err, bool keep_reading) {
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  {
    std::lock_guard<base::Mutex> lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    close_error_ = err ? err : ErrSessionShutdown();
    streams.swap(streams_);
    accept_queue_.clear();
    cv_.notify_all();
  }
  {
    std::lock_guard<base::Mutex> lock(write_mu_);
    // Makes later sends fail at once, but keeps an earlier write error, which says more.
    if (!write_error_) write_error_ = ErrSessionShutdown();
  }
  // Wakes the reader and any writer waiting for room; the descriptor stays open until the
  // last stream lets go of the session.
  ::shutdown(conn_.get(), keep_reading ? SHUT_WR : SHUT_RDWR);
  for (auto& [id, stream] : streams) stream->OnSessionClosed();
}

bool SessionCore::IsClosed() const {
  std::lock_guard<base::Mutex> lock(mu_);
  return shutdown_;
}

base::Error SessionCore::CloseError() const {
  std::lock_guard<base::Mutex> lock(mu_);
  return close_error_;
}

size_t SessionCore::NumStreams() const {
  std::lock_guard<base::Mutex> lock(mu_);
  return streams_.size();
}

// Returns as soon as shutdown_ is set; the reader may still be running and streams may not have
// been told yet.
void SessionCore::WaitClosed() const {
  std::unique_lock<base::Mutex> lock(mu_);
  cv_.wait(lock, [&] { return shutdown_; });
}

// Null when the ID is unknown. The map's reference passes to the caller, so a last release does
// not destroy the stream under mu_. Later frames for this ID count as frames for a missing stream.
std::shared_ptr<Stream> SessionCore::TakeStream(uint32_t id) {
  std::shared_ptr<Stream> stream;
  std::lock_guard<base::Mutex> lock(mu_);
  if (auto it = streams_.find(id); it != streams_.end()) {
    stream = std::move(it->second);
    streams_.erase(it);
  }
  return stream;
}

// --- The handle ------------------------------------------------------------------------------

Session::Session(UniqueFd conn, bool client, SessionConfig config, backend::log::Logger logger)
    : core_(std::make_shared<SessionCore>(std::move(conn), client, config, std::move(logger))) {
  // The threads use a plain pointer, which is valid because the destructor joins them before core_
  // is released.
  SessionCore* core = core_.get();
  reader_ = std::thread([core] { core->RecvLoop(); });
  if (config.enable_keepalive) keepalive_ = std::thread([core] { core->KeepaliveLoop(); });
}

std::unique_ptr<Session> Session::Server(UniqueFd conn, SessionConfig config,
                                         backend::log::Logger logger) {
  return std::unique_ptr<Session>(new Session(std::move(conn), false, config, std::move(logger)));
}

std::unique_ptr<Session> Session::Client(UniqueFd conn, SessionConfig config,
                                         backend::log::Logger logger) {
  return std::unique_ptr<Session>(new Session(std::move(conn), true, config, std::move(logger)));
}

// Close must come first: it wakes the reader and the keep-alive loop, which the joins would
// otherwise wait for. Without keep-alive the second thread was never started, hence the check.
Session::~Session() {
  Close();
  if (reader_.joinable()) reader_.join();
  if (keepalive_.joinable()) keepalive_.join();
}

base::Result<std::shared_ptr<Stream>> Session::Accept() { return core_->Accept(); }
base::Result<std::shared_ptr<Stream>> Session::Open() { return core_->Open(); }
base::Result<base::Duration> Session::Ping() { return core_->Ping(); }
base::Error Session::GoAway() { return core_->GoAway(); }
void Session::Close() { core_->Close(); }
bool Session::IsClosed() const { return core_->IsClosed(); }
base::Error Session::CloseError() const { return core_->CloseError(); }
void Session::Wait() const { core_->WaitClosed(); }
size_t Session::NumStreams() const { return core_->NumStreams(); }

}  // namespace internal::multiplexer
