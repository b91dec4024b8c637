// Carries one stream's bytes to and from a connected local socket until both directions have
// ended: the way a stream reaches a server that only takes socket connections. Received
// segments are written to the socket as they came, without copying them again.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "internal/multiplexer/stream.h"
#include "internal/multiplexer/unique_fd.h"

namespace internal::multiplexer {

class Pump {
 public:
  // Bytes read from the local socket per frame at most.
  static constexpr size_t kChunkSize = 128 * 1024;

  Pump(std::shared_ptr<Stream> stream, UniqueFd local);
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;
  // Stops and waits for both directions.
  ~Pump();

  // Resets the stream and shuts the local socket down; both directions end soon after.
  void Stop();
  // Both directions have ended.
  bool Done() const { return finished_.load() == 2; }
  void Wait();

 private:
  // Stream to socket: the peer's FIN becomes a write shutdown of the socket.
  void Inbound();
  // Socket to stream: the socket's end of file becomes our FIN.
  void Outbound();

  const std::shared_ptr<Stream> stream_;
  const UniqueFd local_;
  std::atomic<int> finished_{0};
  std::thread inbound_;
  std::thread outbound_;
};

}  // namespace internal::multiplexer
