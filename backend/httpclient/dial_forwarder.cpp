#include "backend/httpclient/dial_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace backend::httpclient {

namespace {

constexpr size_t kChunk = 64 * 1024;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

base::Error SystemError(std::string_view call) {
  return base::NewError(base::Format("%s: %s", call, std::string(std::strerror(errno))));
}

// Copies from one socket to the other until the source ends, then ends the destination's
// sending side.
void Copy(std::shared_ptr<base::UniqueFd> from, std::shared_ptr<base::UniqueFd> to) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  while (true) {
    ssize_t n = ::recv(from->get(), buf.get(), kChunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::send(to->get(), buf.get() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::shutdown(from->get(), SHUT_RD);
        ::shutdown(to->get(), SHUT_WR);
        return;
      }
      off += w;
    }
  }
  ::shutdown(to->get(), SHUT_WR);
}

void Join(base::UniqueFd a, base::UniqueFd b) {
  auto left = std::make_shared<base::UniqueFd>(std::move(a));
  auto right = std::make_shared<base::UniqueFd>(std::move(b));
  // Each socket closes when the last copy that uses it has ended.
  std::thread(Copy, left, right).detach();
  std::thread(Copy, right, left).detach();
}

}  // namespace

DialForwarder::DialForwarder() {
  listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(0);
  if (!listener_.valid() ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(listener_.get(), 128) != 0) {
    base::ThrowPanic("dial forwarder: cannot listen on loopback: " +
                     std::string(std::strerror(errno)));
  }
  port_ = LocalPort(listener_.get());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) base::ThrowPanic("dial forwarder: pipe failed");
  wake_read_.Reset(pipe_fds[0]);
  wake_write_.Reset(pipe_fds[1]);
  thread_ = std::thread([this] { Accept(); });
}

DialForwarder::~DialForwarder() {
  char x = 0;
  (void)!::write(wake_write_.get(), &x, 1);
  thread_.join();
}

base::Result<int> DialForwarder::Expect(base::UniqueFd dialled) {
  base::UniqueFd mine(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!mine.valid()) return SystemError("socket");
  sockaddr_in a = Loopback(0);
  if (::bind(mine.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    return SystemError("bind");
  }
  uint16_t port = LocalPort(mine.get());
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiting_[port] = std::move(dialled);
  }
  return mine.Release();
}

void DialForwarder::Accept() {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    base::UniqueFd accepted(
        ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!accepted.valid()) continue;
    base::UniqueFd dialled;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = waiting_.find(ntohs(peer.sin_port));
      if (it == waiting_.end()) continue;  // nobody's: dropped
      dialled = std::move(it->second);
      waiting_.erase(it);
    }
    Join(std::move(accepted), std::move(dialled));
  }
}

}  // namespace backend::httpclient
