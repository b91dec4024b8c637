// For tests: promtool's verdict on a text exposition, an independent reader of what we write.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/temp_for_test.h"

namespace internal::metrics {

// promtool's exit status and what it printed; -1 and the reason when the exposition could not
// be handed to it.
inline std::pair<int, std::string> Promtool(const std::string& text) {
  std::string path;
  int fd = base::MakeTempFile("ov-metrics", &path);
  if (fd < 0) return {-1, "cannot create the exposition's file"};
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) {
    unlink(path.c_str());
    return {-1, "cannot write the exposition's file"};
  }
  FILE* p = popen((std::string("promtool check metrics < ") + path + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  unlink(path.c_str());
  return {WEXITSTATUS(status), out};
}

}  // namespace internal::metrics
