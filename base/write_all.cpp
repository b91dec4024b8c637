#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace base {

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes for a non-empty text would repeat forever; it counts as a failure.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace base
