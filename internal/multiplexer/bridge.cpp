/*
 * Connects each multiplexed stream to a gRPC server through a socket of its own and keeps a pump
 * running between the two. A Dialer supplies the socket, either from a socket pair or by
 * connecting to a Unix path, and Serve joins it with the stream in a new Pump. ServeListener
 * repeats this for accepted streams and waits while too many pumps are active. The pump list and
 * the stopped flag are shared between threads and guarded by one mutex; finished pumps are removed
 * when another operation looks at the list.
 */
#include "internal/multiplexer/bridge.h"

#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/mutex.h"

namespace internal::multiplexer {
namespace {

base::Error SystemError(std::string_view what, int err) {
  return base::Errorf("%s: %s", what, std::strerror(err));
}

}  // namespace

// Each call of the returned dialer makes a new pair: fds[1] goes to the server and fds[0] to the
// caller.
Dialer ServerSocketPair(grpc::Server* server) {
  return [server]() -> base::Result<UniqueFd> {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return SystemError("socketpair", errno);
    }
    // The server's poller expects a non-blocking descriptor and takes ownership of it.
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(server, fds[1]);
    return UniqueFd(fds[0]);
  };
}

Dialer UnixSocket(std::string path) {
  return [path = std::move(path)]() -> base::Result<UniqueFd> {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison keeps one byte for the terminating zero: with the 108-byte sun_path of Linux,
    // 107 characters fit and 108 are refused. The zeroed addr supplies that terminator after the
    // memcpy.
    if (path.size() >= sizeof(addr.sun_path)) {
      return base::Errorf("dial unix %s: path too long", path);
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return SystemError("socket", errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      return base::Errorf("dial unix %s: %s", path, std::strerror(errno));
    }
    return fd;
  };
}

// Creates only the directory; the socket appears when a server listens on the path. mkdtemp
// replaces the XXXXXX in place, so pattern then holds the real directory name.
base::Result<PrivateSocketPath> PrivateSocketPath::Make() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "plugin-mux-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return SystemError("mkdtemp", errno);
  // mkdtemp already creates it 0700; say so explicitly, the socket's safety rests on it.
  if (::chmod(pattern.c_str(), 0700) != 0) {
    // Saved first because rmdir may overwrite errno.
    const int err = errno;
    ::rmdir(pattern.c_str());
    return SystemError("chmod", err);
  }
  std::string path = pattern + "/grpc.sock";
  return PrivateSocketPath(std::move(pattern), std::move(path));
}

PrivateSocketPath::PrivateSocketPath(PrivateSocketPath&& other) noexcept
    : dir_(std::move(other.dir_)), path_(std::move(other.path_)) {
  // A moved-from string has no guaranteed content. Clearing it makes the destructor of the source
  // return early and leave the directory to the new owner.
  other.dir_.clear();
  other.path_.clear();
}

PrivateSocketPath::~PrivateSocketPath() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

StreamBridge::StreamBridge(Dialer dial, backend::log::Logger logger, size_t max_active)
    : dial_(std::move(dial)), logger_(std::move(logger)), max_active_(max_active) {}

StreamBridge::~StreamBridge() { Stop(); }

// Dials before taking the lock, so a slow connect does not hold up Stop or Active. The limit
// max_active_ is not checked here; only WaitForRoom applies it.
base::Error StreamBridge::Serve(std::shared_ptr<Stream> stream) {
  base::Result<UniqueFd> local = dial_();
  if (!local.ok()) {
    (void)stream->Reset();
    return base::Prefix("connecting a stream to the server", local.error());
  }
  std::lock_guard<base::Mutex> lock(mu_);
  if (stopped_) {
    (void)stream->Reset();
    return base::NewError("stream bridge stopped");
  }
  ReapLocked();
  pumps_.push_back(std::make_unique<Pump>(std::move(stream), std::move(*local)));
  return {};
}

// Room is awaited before Accept, so at the limit the next stream is left with the listener. A
// stream that cannot be served is logged and the loop goes on. Stop does not wake a blocked
// Accept; the loop sees it once Accept returns.
base::Error StreamBridge::ServeListener(Listener& listener) {
  for (;;) {
    if (!WaitForRoom()) return base::NewError("stream bridge stopped");
    base::Result<std::shared_ptr<Stream>> stream = listener.Accept();
    if (!stream.ok()) return stream.error();
    if (base::Error err = Serve(std::move(*stream))) {
      logger_.Error("failed to hand a multiplexed connection to the server", "error", err);
    }
  }
}

// With a limit of 256, 255 live pumps return at once, while 256 log one warning and then wait.
bool StreamBridge::WaitForRoom() {
  std::unique_lock<base::Mutex> lock(mu_);
  ReapLocked();
  if (pumps_.size() < max_active_) return !stopped_;
  logger_.Warn("too many multiplexed connections, waiting for one to end", "active", pumps_.size());
  // Pumps do not report their end; at the limit, looking again now and then is cheap enough.
  while (!stopped_) {
    // Only Stop notifies room_; the end of a pump is noticed when this timeout expires. The lock
    // is released during the wait.
    room_.wait_for(lock, std::chrono::milliseconds(10));
    ReapLocked();
    if (pumps_.size() < max_active_) break;
  }
  return !stopped_;
}

// Setting the flag and emptying the list under one lock means Serve cannot add a pump that Stop
// would miss. A second call finds an empty list, so the destructor may follow an explicit Stop.
void StreamBridge::Stop() {
  std::list<std::unique_ptr<Pump>> pumps;
  {
    std::lock_guard<base::Mutex> lock(mu_);
    stopped_ = true;
    pumps.swap(pumps_);
    room_.notify_all();
  }
  // Runs without the lock, and tells every pump to stop before waiting for the first, so they wind
  // down side by side.
  for (auto& pump : pumps) pump->Stop();
  pumps.clear();  // waits for each
}

size_t StreamBridge::Active() {
  std::lock_guard<base::Mutex> lock(mu_);
  ReapLocked();
  return pumps_.size();
}

// The caller must hold mu_.
void StreamBridge::ReapLocked() {
  pumps_.remove_if([](const std::unique_ptr<Pump>& pump) { return pump->Done(); });
}

}  // namespace internal::multiplexer
