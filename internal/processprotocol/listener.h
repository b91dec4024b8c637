// The Unix-domain socket the host connects to: a fresh "plugin..." name in the socket directory,
// the optional group that may use it, and the listening socket itself where the process protocol
// accepts the host's connection without the gRPC server (a multiplexed session).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace internal::processprotocol {

// The directory for the socket: `dir` when set, else the system's temporary directory.
std::string SocketDirectory(std::string_view dir);

// A unique path beginning with "plugin" in `dir`, taken by creating an empty file there and
// removing it again, so that the socket can be bound at that path.
base::Result<std::string> UniqueSocketPath(const std::string& dir);

// Gives the file at `path` the group `group` (a numeric ID, or else a group name) and `mode`.
base::Error SetGroupWritable(const std::string& path, std::string_view group, mode_t mode);

// A stream socket listening at a path; closing it also removes the socket file.
class UnixListener {
 public:
  static base::Result<UnixListener> Listen(const std::string& path);
  UnixListener(UnixListener&& other) noexcept;
  UnixListener& operator=(UnixListener&&) = delete;
  UnixListener(const UnixListener&) = delete;
  ~UnixListener() { Close(); }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void Close();

 private:
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace internal::processprotocol
