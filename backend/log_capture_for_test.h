// For tests: captures the records of the process-wide logger. The logger keeps its own copy of
// the standard error it finds when it is first used, so the capture points standard error at a
// temporary file just while that copy is made and restores it afterwards.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "backend/log/logger.h"
#include "base/temp_for_test.h"

namespace backend {

class DefaultLogCapture {
 public:
  // Must run before anything has logged through the default logger; declare a namespace-scope
  // `[[maybe_unused]] const bool kCapture = DefaultLogCapture::Install();` in the test file.
  static bool Install() {
    Instance();
    return true;
  }
  static DefaultLogCapture& Instance() {
    static DefaultLogCapture* capture = new DefaultLogCapture();
    return *capture;
  }

  // The number of bytes written so far; pass it to LinesSince to see only later records.
  size_t Mark() const { return Read().size(); }
  std::vector<std::string> LinesSince(size_t mark) const {
    std::string all = Read();
    std::vector<std::string> lines;
    size_t pos = std::min(mark, all.size());
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      if (nl == std::string::npos) nl = all.size();
      lines.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }

 private:
  DefaultLogCapture() {
    std::string name;
    fd_ = base::MakeTempFile("ov-log-capture", &name);
    unlink(name.c_str());
    int saved = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
    backend::log::Default();
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  std::string Read() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  int fd_ = -1;
};

}  // namespace backend
