// For tests and benchmarks: scratch folders and files below TMPDIR (/tmp when it is unset), so
// that a run writes only where whoever started it allows.
#pragma once

#include <stdlib.h>

#include <string>
#include <string_view>

namespace base {

// TMPDIR, or /tmp when it is unset or empty.
inline std::string TempRoot() {
  const char* dir = ::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A fresh folder (mode 0700) named prefix and a random suffix below TempRoot(); empty when it
// cannot be made.
inline std::string MakeTempDir(std::string_view prefix) {
  std::string pattern = TempRoot() + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// A fresh file named like MakeTempDir's folders, open for reading and writing; its descriptor
// (-1 when it cannot be made) and its path in *path.
inline int MakeTempFile(std::string_view prefix, std::string* path) {
  std::string pattern = TempRoot() + "/" + std::string(prefix) + "-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd >= 0) *path = std::move(pattern);
  return fd;
}

}  // namespace base
