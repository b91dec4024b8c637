// The settings of one multiplexed session. The defaults are the ones the host's side expects;
// tests shorten the times.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/time.h"

namespace internal::multiplexer {

struct SessionConfig {
  // Streams the peer opened that may wait for Accept; a further one is reset.
  int accept_backlog = 256;
  bool enable_keepalive = true;
  base::Duration keepalive_interval = std::chrono::seconds(30);
  // A write to the connection that makes no progress for this long ends the session; a ping
  // waits this long for its answer.
  base::Duration connection_write_timeout = std::chrono::seconds(10);
  // The receive window of every stream, in bytes; streams also start with this send window.
  uint32_t max_stream_window = 262144;
  // After our FIN, how long the peer has to close its side before the stream is reset.
  base::Duration stream_close_timeout = std::chrono::seconds(300);
  // After our SYN, how long the peer has to acknowledge the stream before it is reset.
  base::Duration stream_open_timeout = std::chrono::seconds(75);
};

}  // namespace internal::multiplexer
