// The plugin's side of a multiplexed socket: the first connection accepted on the listening
// socket becomes a server session, and every stream the host opens in it is handed out as one
// connection, to the plugin's own server or, after a knock, to a brokered listener.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend/log/logger.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "internal/multiplexer/config.h"
#include "internal/multiplexer/session.h"
#include "internal/multiplexer/stream.h"
#include "internal/multiplexer/unique_fd.h"

namespace internal::multiplexer {

struct ListenerOptions {
  SessionConfig session;
  // How long Accept waits for the host's connection before it gives up.
  base::Duration establish_wait = std::chrono::seconds(5);
};

class BrokeredListener;

class Listener {
 public:
  // Starts waiting, on a task of its own, for the first connection on listening_fd, which the
  // caller keeps owning and must keep open until Close. The listener's own messages go to
  // logger, the session's lines to logger.Named("mux").
  static std::unique_ptr<Listener> Start(int listening_fd, backend::log::Logger logger,
                                         ListenerOptions options = {});
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The next stream for the plugin's own server. Fails with "timed out waiting for connection
  // to be established" when no session came up within the wait, with the setup error when
  // accepting the connection failed, with "no connection established and no error received"
  // when the listener closed before a session came up, and with ErrSessionShutdown once the
  // session has ended.
  base::Result<std::shared_ptr<Stream>> Accept();

  // A listener for the streams that knocks for this ID announce.
  std::unique_ptr<BrokeredListener> ListenBrokered(uint32_t id);
  // Sends the next stream the host opens to the brokered listener of this ID; fails with
  // "received knock on ID %d that doesn't have a listener" when there is none.
  base::Error Knock(uint32_t id);

  // Stops waiting for a connection, closes the session and ends every Accept.
  void Close();
  // The listening socket's address.
  const std::string& Addr() const { return addr_; }

 private:
  friend class BrokeredListener;
  struct Routes;

  Listener(int listening_fd, backend::log::Logger logger, ListenerOptions options);
  void Run();
  base::Error AcceptConnection(UniqueFd& conn);
  void Dispatch(Session& session);

  const int listening_fd_;
  const backend::log::Logger logger_;
  const ListenerOptions options_;
  const std::string addr_;
  UniqueFd wake_fd_;
  std::shared_ptr<Routes> routes_;
  std::thread task_;
};

// The streams routed to one brokered ID.
class BrokeredListener {
 public:
  BrokeredListener(const BrokeredListener&) = delete;
  BrokeredListener& operator=(const BrokeredListener&) = delete;
  ~BrokeredListener();

  uint32_t id() const { return id_; }
  // The next stream that came after a knock for this ID; ErrSessionShutdown once the listener
  // or the session has ended.
  base::Result<std::shared_ptr<Stream>> Accept();

 private:
  friend class Listener;
  BrokeredListener(std::shared_ptr<Listener::Routes> routes, uint32_t id)
      : routes_(std::move(routes)), id_(id) {}

  std::shared_ptr<Listener::Routes> routes_;
  uint32_t id_;
};

}  // namespace internal::multiplexer
