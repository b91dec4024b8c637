/*
 * Waits on a background thread for one connection to a listening socket, runs a server session
 * over it and hands out the session's streams. Each stream goes to the default queue, unless a
 * knock has claimed the next one for a brokered listener's queue. Threads meet in a shared Routes
 * object, whose mutex covers the queues and the state flags. Knock needs the brokered listener to
 * exist first, and must come before its stream is dispatched. Close wakes the waiters, stops the
 * thread and resets default streams nobody took.
 */
#include "internal/multiplexer/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/mutex.h"
#include "internal/multiplexer/errors.h"

namespace internal::multiplexer {
namespace {

// The text of a Unix-domain address: its path, "@" before an abstract name, "@" alone for an
// unnamed peer.
std::string UnixAddressText(const sockaddr_un& addr, socklen_t len) {
  // The length counts the bytes before sun_path too: on Linux, "/tmp/a" with its NUL gives 9 - 2 =
  // 7, and an unnamed socket gives 2 - 2 = 0.
  const size_t path_len = len > offsetof(sockaddr_un, sun_path)
                              ? static_cast<size_t>(len) - offsetof(sockaddr_un, sun_path)
                              : 0;
  if (path_len == 0) return "@";
  std::string text(addr.sun_path, strnlen(addr.sun_path, path_len));
  if (addr.sun_path[0] == '\0') {
    text = "@" + std::string(addr.sun_path + 1, path_len - 1);
    // An abstract name bound with the full structure size is padded with NULs. The leading "@"
    // guarantees a match, so the search can't return npos.
    text.erase(text.find_last_not_of('\0') + 1);
  }
  return text;
}

// Works with getsockname or getpeername; a failed call or another address family yields an empty
// text.
template <class GetName>
std::string AddressText(int fd, GetName get_name) {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (get_name(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return "";
  if (storage.ss_family != AF_UNIX) return "";
  return UnixAddressText(reinterpret_cast<const sockaddr_un&>(storage), len);
}

}  // namespace

// Held by shared_ptr, so a brokered listener can outlive the Listener. Waiters with different
// conditions share cv, which is why changes use notify_all: notify_one could wake the wrong one.
struct Listener::Routes {
  base::Mutex mu;
  base::CondVar cv;
  bool established = false;
  bool closed = false;
  bool session_ended = false;
  base::Error setup_error;
  std::unique_ptr<Session> session;
  std::deque<std::shared_ptr<Stream>> default_queue;
  std::map<uint32_t, std::deque<std::shared_ptr<Stream>>> brokered;
  std::deque<uint32_t> knocks;
};

Listener::Listener(int listening_fd, backend::log::Logger logger, ListenerOptions options)
    : listening_fd_(listening_fd),
      logger_(std::move(logger)),
      options_(options),
      addr_(AddressText(listening_fd, ::getsockname)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC)),
      routes_(std::make_shared<Routes>()) {}

std::unique_ptr<Listener> Listener::Start(int listening_fd, backend::log::Logger logger,
                                          ListenerOptions options) {
  std::unique_ptr<Listener> listener(new Listener(listening_fd, std::move(logger), options));
  Listener* self = listener.get();
  // Started only once the object is fully built. The raw pointer stays good because the destructor
  // joins the thread through Close().
  listener->task_ = std::thread([self] { self->Run(); });
  return listener;
}

Listener::~Listener() {
  Close();
  // Close() has joined the thread that used the session. Brokered listeners may still hold Routes,
  // so the session is ended here rather than with the last of them.
  routes_->session.reset();
}

void Listener::Run() {
  logger_.Debug("accepting initial connection", "addr", addr_);
  UniqueFd conn;
  if (base::Error err = AcceptConnection(conn)) {
    std::lock_guard<base::Mutex> lock(routes_->mu);
    // A failure after Close() is not recorded; Accept then reports that no connection was
    // established.
    if (!routes_->closed) routes_->setup_error = err;
    routes_->cv.notify_all();
    return;
  }
  if (!conn.valid()) return;  // closed while waiting
  logger_.Debug("initial server connection accepted", "addr",
                AddressText(conn.get(), ::getpeername));
  std::unique_ptr<Session> session =
      Session::Server(std::move(conn), options_.session, logger_.Named("mux"));
  Session* running = session.get();
  bool closed = false;
  {
    std::lock_guard<base::Mutex> lock(routes_->mu);
    // Storing the session and reading closed under one lock leaves no gap: either Close() finds
    // the session, or this thread sees closed and closes it itself.
    routes_->session = std::move(session);
    closed = routes_->closed;
    routes_->established = !closed;
    routes_->cv.notify_all();
  }
  // Close() came before there was a session to close.
  if (closed) return running->Close();
  Dispatch(*running);
}

// Polls the socket together with the eventfd that Close() writes to. The wake-up is checked first
// and returns no error with conn left empty, so callers must test conn.valid().
base::Error Listener::AcceptConnection(UniqueFd& conn) {
  if (!wake_fd_.valid()) return base::Errorf("eventfd: %s", std::strerror(errno));
  for (;;) {
    pollfd fds[2] = {{listening_fd_, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("error accepting initial connection: poll: %s", std::strerror(errno));
    }
    if (fds[1].revents != 0) return {};
    const int fd = ::accept4(listening_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      conn.Reset(fd);
      return {};
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
      continue;
    }
    return base::Errorf("error accepting initial connection: %w",
                        base::Errorf("accept %s: %s", addr_, std::strerror(errno)));
  }
}

void Listener::Dispatch(Session& session) {
  Routes& routes = *routes_;
  for (;;) {
    base::Result<std::shared_ptr<Stream>> stream = session.Accept();
    std::unique_lock<base::Mutex> lock(routes.mu);
    if (!stream.ok()) {
      routes.session_ended = true;
      routes.cv.notify_all();
      return;
    }
    // Knocks are matched to streams in order, one each: after Knock(7), the next stream goes to
    // listener 7 and the one after it to the default queue. If listener 7 is gone by then, the
    // knock is used up and its stream goes to the default queue.
    if (!routes.knocks.empty()) {
      const uint32_t id = routes.knocks.front();
      routes.knocks.pop_front();
      if (auto it = routes.brokered.find(id); it != routes.brokered.end()) {
        logger_.Debug("sending conn to brokered listener", "id", id);
        it->second.push_back(std::move(*stream));
        routes.cv.notify_all();
        continue;
      }
    }
    // With the default backlog of 256, the 257th untaken stream is held here, and dispatch to
    // brokered listeners pauses too until Accept makes room.
    routes.cv.wait(lock, [&] {
      return routes.closed ||
             routes.default_queue.size() < static_cast<size_t>(options_.session.accept_backlog);
    });
    if (routes.closed) {
      lock.unlock();
      (void)(*stream)->Reset();
      return;
    }
    logger_.Debug("sending conn to default listener");
    routes.default_queue.push_back(std::move(*stream));
    routes.cv.notify_all();
  }
}

base::Result<std::shared_ptr<Stream>> Listener::Accept() {
  Routes& routes = *routes_;
  std::unique_lock<base::Mutex> lock(routes.mu);
  if (!routes.established) {
    const bool settled = routes.cv.wait_for(lock, options_.establish_wait, [&] {
      return routes.established || routes.setup_error || routes.closed;
    });
    if (!settled) return base::NewError("timed out waiting for connection to be established");
    if (!routes.established) {
      if (routes.setup_error) return routes.setup_error;
      return base::NewError("no connection established and no error received");
    }
  }
  // Streams already queued are still handed out after the session ends; the shutdown error comes
  // only once the queue is empty.
  routes.cv.wait(
      lock, [&] { return !routes.default_queue.empty() || routes.session_ended || routes.closed; });
  if (routes.default_queue.empty()) return ErrSessionShutdown();
  std::shared_ptr<Stream> stream = std::move(routes.default_queue.front());
  routes.default_queue.pop_front();
  // Wakes Dispatch, which may be waiting for room in the queue.
  routes.cv.notify_all();
  return stream;
}

std::unique_ptr<BrokeredListener> Listener::ListenBrokered(uint32_t id) {
  std::lock_guard<base::Mutex> lock(routes_->mu);
  // The entry made here is what Knock and Dispatch look up; a second listener for a live ID
  // panics.
  if (!routes_->brokered.try_emplace(id).second) {
    base::ThrowPanic(base::Format("a brokered listener for ID %d already exists", id));
  }
  return std::unique_ptr<BrokeredListener>(new BrokeredListener(routes_, id));
}

base::Error Listener::Knock(uint32_t id) {
  std::lock_guard<base::Mutex> lock(routes_->mu);
  if (!routes_->brokered.contains(id)) {
    return base::Errorf("received knock on ID %d that doesn't have a listener", id);
  }
  routes_->knocks.push_back(id);
  return {};
}

void Listener::Close() {
  Session* session = nullptr;
  {
    std::lock_guard<base::Mutex> lock(routes_->mu);
    routes_->closed = true;
    session = routes_->session.get();
    routes_->cv.notify_all();
  }
  if (wake_fd_.valid()) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof(one));
  }
  if (session != nullptr) session->Close();
  // Joined without the mutex, which the thread needs in order to finish. A repeated call, such as
  // the destructor's, finds nothing to join.
  if (task_.joinable()) task_.join();
  // Streams nobody took end here.
  std::deque<std::shared_ptr<Stream>> left;
  {
    std::lock_guard<base::Mutex> lock(routes_->mu);
    left.swap(routes_->default_queue);
  }
  // Brokered queues are left alone, as each BrokeredListener resets its own leftovers.
  for (auto& stream : left) (void)stream->Reset();
}

BrokeredListener::~BrokeredListener() {
  std::deque<std::shared_ptr<Stream>> left;
  {
    std::lock_guard<base::Mutex> lock(routes_->mu);
    if (auto it = routes_->brokered.find(id_); it != routes_->brokered.end()) {
      left.swap(it->second);
      // Frees the ID for a new ListenBrokered.
      routes_->brokered.erase(it);
    }
  }
  for (auto& stream : left) (void)stream->Reset();
}

base::Result<std::shared_ptr<Stream>> BrokeredListener::Accept() {
  Listener::Routes& routes = *routes_;
  std::unique_lock<base::Mutex> lock(routes.mu);
  // The reference survives the wait, because map entries stay put when other IDs come and go.
  auto& queue = routes.brokered[id_];
  routes.cv.wait(lock, [&] { return !queue.empty() || routes.session_ended || routes.closed; });
  if (queue.empty()) return ErrSessionShutdown();
  std::shared_ptr<Stream> stream = std::move(queue.front());
  // No notification is needed, since brokered queues have no limit and nobody waits for room in
  // them.
  queue.pop_front();
  return stream;
}

}  // namespace internal::multiplexer
