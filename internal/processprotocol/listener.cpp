/*
 * Finds a free path for a Unix-domain socket, listens there and removes the file when the listener
 * closes. A caller takes a directory from SocketDirectory and a name from UniqueSocketPath, then
 * binds it through UnixListener::Listen or another server. SetGroupWritable changes the file
 * itself, so it has to come after the bind.
 */
#include "internal/processprotocol/listener.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace internal::processprotocol {

namespace {

// System error texts in the lower-case form that the rest of the system's messages use.
std::string ErrnoText(int err) {
  // "Address already in use" becomes "address already in use". The cast matters because tolower is
  // undefined for negative char values.
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error PathError(std::string_view op, const std::string& path, int err) {
  return base::NewError(base::Format("%s %s: %s", op, path, ErrnoText(err)));
}

// Starts with 4096 bytes and doubles on ERANGE; after eight doublings (1 MiB) ERANGE is returned
// as an error. ENOENT counts as an unknown group, not as a failed lookup.
base::Result<std::string> LookupGroupID(const std::string& name) {
  std::vector<char> buf(4096);
  for (;;) {
    struct group grp {};
    struct group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 && rc != ENOENT) return base::NewError("group: " + ErrnoText(rc));
    if (!found) return base::NewError("group: unknown group " + name);
    return std::to_string(grp.gr_gid);
  }
}

}  // namespace

std::string SocketDirectory(std::string_view dir) {
  if (!dir.empty()) return std::string(dir);
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

base::Result<std::string> UniqueSocketPath(const std::string& dir) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "pluginXXXXXX";
  std::vector<char> name(path.begin(), path.end());
  // mkstemp fills in the X's in place, so it needs a writable, terminated buffer.
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return PathError("open", path, errno);
  ::close(fd);
  std::string taken(name.data());
  if (::unlink(taken.c_str()) != 0) return PathError("remove", taken, errno);
  return taken;
}

base::Error SetGroupWritable(const std::string& path, std::string_view group, mode_t mode) {
  std::string text(group);
  // The number is tried first: a group named "1000" is taken as the ID 1000.
  auto gid = base::ParseInt(text);
  if (!gid.ok()) {
    auto looked_up = LookupGroupID(text);
    if (!looked_up.ok())
      return base::Errorf("failed to find gid from %q: %w", text, looked_up.error());
    gid = base::ParseInt(*looked_up);
    if (!gid.ok()) {
      return base::Errorf("failed to parse %q group's gid as an integer: %w", text, gid.error());
    }
  }
  int rc;
  do {
    // An owner of -1 leaves the owner unchanged.
    rc = ::lchown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*gid));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return PathError("lchown", path, errno);
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return {};
}

base::Result<UnixListener> UnixListener::Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte stays free for the terminating zero, which the zeroed addr supplies after the copy.
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::NewError(base::Format("listen unix %s: bind: %s", path, ErrnoText(EINVAL)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return PathError("listen unix", path, errno);
  auto fail = [&](std::string_view op) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::NewError(base::Format("listen unix %s: %s: %s", path, op, ErrnoText(err)));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind");
  // Here the bind has already created the file, so it is removed. After a failed bind it must
  // stay, as it may belong to another listener.
  if (::listen(fd, SOMAXCONN) != 0) {
    base::Error err = fail("listen");
    ::unlink(path.c_str());
    return err;
  }
  return UnixListener(fd, path);
}

UnixListener::UnixListener(UnixListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  // A moved-from string has an unspecified value; clearing makes path() predictably empty.
  other.path_.clear();
}

void UnixListener::Close() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  ::unlink(path_.c_str());
}

}  // namespace internal::processprotocol
