// A multiplexed session over one connected socket: many streams in both directions, each with
// its own flow control, plus keep-alive pings and go-away. The plugin runs it in server mode;
// client mode exists for tests and benchmarks that play the host.
#pragma once

#include <memory>
#include <thread>

#include "backend/log/logger.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "internal/multiplexer/config.h"
#include "internal/multiplexer/stream.h"
#include "internal/multiplexer/unique_fd.h"

namespace internal::multiplexer {

class SessionCore;

class Session {
 public:
  // Server mode opens even stream IDs from 2 and accepts the peer's odd ones; client mode the
  // other way round. Session lines go to logger, their levels taken from the lines' tags.
  static std::unique_ptr<Session> Server(UniqueFd conn, SessionConfig config,
                                         backend::log::Logger logger);
  static std::unique_ptr<Session> Client(UniqueFd conn, SessionConfig config,
                                         backend::log::Logger logger);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the session and waits for its tasks.
  ~Session();

  // The next stream that the peer opened; ErrSessionShutdown once the session has ended.
  base::Result<std::shared_ptr<Stream>> Accept();
  base::Result<std::shared_ptr<Stream>> Open();
  // The round-trip time of one ping; ErrTimeout without an answer in the write time-out.
  base::Result<base::Duration> Ping();
  // Refuses further streams from the peer and tells it so.
  base::Error GoAway();
  // Sends a normal go-away, ends every stream and closes the connection.
  void Close();

  bool IsClosed() const;
  // Why the session ended (ErrSessionShutdown after Close); empty while it runs.
  base::Error CloseError() const;
  // Blocks until the session has ended.
  void Wait() const;
  size_t NumStreams() const;

 private:
  Session(UniqueFd conn, bool client, SessionConfig config, backend::log::Logger logger);

  std::shared_ptr<SessionCore> core_;
  std::thread reader_;
  std::thread keepalive_;
};

}  // namespace internal::multiplexer
