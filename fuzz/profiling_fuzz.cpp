// The profiling endpoint's parameters: requests with the input's method, target (path and query)
// and body reach a profiling server on loopback, which must answer each one and keep serving.
// The CPU profile and trace routes are left out: they sample for as long as their "seconds"
// parameter says.
//
// Input: the method, a newline, the target (printable ASCII is kept), a newline, the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "profiling/profiler.h"

namespace {

struct Server {
  Server() {
    auto listening = profiling::ProfileServer::Listen("");
    fuzz::Check(listening.ok(), "the profiling server listens");
    server = std::move(listening).value();
    thread = std::thread([this] { (void)server->Serve(); });
  }
  std::unique_ptr<profiling::ProfileServer> server;
  std::thread thread;
};

// The whole answer to one request on a connection of its own.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzz::Check(fd >= 0, "a socket");
  // Closed by us with a reset once the answer is in, so that no connection waits in TIME_WAIT;
  // and from a different loopback address each time, for the answers after which the server
  // closes first.
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  static uint32_t next_source = 0;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7f000000u | (2 + next_source++ % 0xfff0u));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    std::fprintf(stderr, "bind: %s\n", std::strerror(errno));
    fuzz::Check(false, "a loopback source address");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refusal is a finding; the reason is printed with it. A connect that a thread-stack
  // profile's signal interrupts goes on by itself: wait for it.
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (connected != 0 && errno == EINTR) {
    pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
    while (::poll(&ready, 1, 10000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    connected = error == 0 ? 0 : -1;
    errno = error;
  }
  if (connected != 0) {
    std::fprintf(stderr, "connect from %s: %s\n", inet_ntoa(source.sin_addr), std::strerror(errno));
    fuzz::Check(false, "the profiling server accepts connections");
  }
  for (size_t at = 0; at < request.size();) {
    ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  // Read up to the end of the answer's body: after some malformed requests the server answers
  // and then waits for its read time-out before closing.
  std::string answer;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The thread stack profiles signal every thread of the process, this one too.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    const size_t head = answer.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    const size_t field = answer.find("Content-Length: ");
    if (field == std::string::npos || field > head) continue;
    const size_t start = field + 16;
    auto body =
        base::ParseInt(std::string_view(answer).substr(start, answer.find('\r', start) - start));
    if (body.ok() && answer.size() >= head + 4 + static_cast<size_t>(*body)) break;
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietDefaultLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();
  const std::string_view input = fuzz::Text(data, size);
  const std::string method = fuzz::Line(input, 0) == "POST" ? "POST" : "GET";
  std::string target;
  for (char c : fuzz::Line(input, 1)) {
    if (c > ' ' && c < 0x7f) target += c;
  }
  if (target.empty() || target.front() != '/') target.insert(0, "/debug/pprof/");
  for (std::string_view slow : {"/debug/pprof/profile", "/debug/pprof/trace"}) {
    if (target.starts_with(slow)) return 0;
  }
  const std::string_view body = fuzz::AfterLines(input, 2);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = Exchange(server->server->port(), request);
  if (!answer.starts_with("HTTP/1.1 ")) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::fprintf(stderr, "request:\n%s\nanswer after %lld ms (%zu bytes, errno %d):\n%s\n",
                 request.c_str(), static_cast<long long>(ms.count()), answer.size(), errno,
                 answer.c_str());
  }
  fuzz::Check(answer.starts_with("HTTP/1.1 "), "every request is answered");
  return 0;
}
