// Hands the streams of a session to a gRPC server, one server connection per stream: each
// stream is pumped to a fresh socket connection of the server. The server's transport security
// (TLS with client certificates) therefore runs inside the stream, as it would on the socket.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "backend/log/logger.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "internal/multiplexer/listener.h"
#include "internal/multiplexer/pump.h"
#include "internal/multiplexer/stream.h"
#include "internal/multiplexer/unique_fd.h"

namespace grpc {
class Server;
}

namespace internal::multiplexer {

// Makes one new connection to the server and returns our end of it.
using Dialer = std::function<base::Result<UniqueFd>()>;

// A socket pair whose other end the server adopts as a plaintext connection: nothing on the
// file system, nothing another process could reach. The server must outlive the dialer's use.
Dialer ServerSocketPair(grpc::Server* server);
// A connection to a Unix-domain socket the server listens on (with its own credentials).
Dialer UnixSocket(std::string path);

// A directory only this user can enter, holding the path of a socket for the server to listen
// on privately; removed with what is in it when this goes away.
class PrivateSocketPath {
 public:
  static base::Result<PrivateSocketPath> Make();
  PrivateSocketPath(PrivateSocketPath&& other) noexcept;
  PrivateSocketPath& operator=(PrivateSocketPath&&) = delete;
  ~PrivateSocketPath();

  const std::string& path() const { return path_; }
  // The address for grpc::ServerBuilder::AddListeningPort.
  std::string uri() const { return "unix:" + path_; }

 private:
  PrivateSocketPath(std::string dir, std::string path)
      : dir_(std::move(dir)), path_(std::move(path)) {}
  std::string dir_;
  std::string path_;
};

class StreamBridge {
 public:
  // Connections pumped at once by ServeListener at most. Each one holds a server connection,
  // two tasks and a stream's window of buffered bytes, so a host that opens streams without
  // end must not get more: further streams wait in the listener's and the session's backlogs,
  // and beyond those the session resets them.
  static constexpr size_t kDefaultMaxActive = 256;

  StreamBridge(Dialer dial, backend::log::Logger logger, size_t max_active = kDefaultMaxActive);
  StreamBridge(const StreamBridge&) = delete;
  StreamBridge& operator=(const StreamBridge&) = delete;
  // Stops every pump.
  ~StreamBridge();

  // Connects the stream to the server and pumps it until both sides have ended. When the
  // server cannot be reached the stream is reset and the error returned.
  base::Error Serve(std::shared_ptr<Stream> stream);
  // Serves every stream the listener hands out until its Accept fails; returns that error, or
  // "stream bridge stopped" after Stop. Takes the next stream only while fewer than max_active
  // connections are pumped.
  base::Error ServeListener(Listener& listener);
  // Ends every connection now.
  void Stop();
  // Connections being pumped.
  size_t Active();

 private:
  void ReapLocked();
  // Waits until a connection may be added; false once stopped.
  bool WaitForRoom();

  const Dialer dial_;
  const backend::log::Logger logger_;
  const size_t max_active_;
  base::Mutex mu_;
  base::CondVar room_;
  bool stopped_ = false;
  std::list<std::unique_ptr<Pump>> pumps_;
};

}  // namespace internal::multiplexer
