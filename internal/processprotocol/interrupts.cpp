#include "internal/processprotocol/interrupts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace internal::processprotocol {

namespace {

std::atomic<int> g_wake_fd{-1};

// Only async-signal-safe work here: the logging happens on the task below.
void OnInterrupt(int) {
  int saved = errno;
  int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

void IgnoreInterrupts(backend::log::Logger logger) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Without the wake-up pipe interrupts are still ignored, just not logged.
    ::signal(SIGINT, SIG_IGN);
    return;
  }
  g_wake_fd.store(fds[1]);
  std::thread([logger = std::move(logger), fd = fds[0]] {
    int64_t count = 0;
    char buf[64];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        ++count;
        logger.Trace("plugin received interrupt signal, ignoring", "count", count);
      }
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace internal::processprotocol
