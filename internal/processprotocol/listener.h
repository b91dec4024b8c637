// The Unix-domain socket the host connects to: a fresh "plugin..." name in the socket directory,
// and the optional group that may use it.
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

}  // namespace internal::processprotocol
