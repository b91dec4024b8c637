/*
 * Reads whole files, and creates and removes the address and pid files in a plugin directory.
 * Creation writes the address before the process ID and takes the address back if the second step
 * fails. Clean-up deletes both files first and only then kills the plugin's other processes, so
 * that a process started in their place no longer finds the old address.
 */
#include "internal/standalone/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "backend/log/logger.h"
#include "base/format.h"
#include "base/write_all.h"
#include "internal/standalone/kill.h"
#include "internal/standalone/settings.h"

namespace internal::standalone {

namespace {

// Replaces the file's content; the file keeps (or gets) mode 0600 even when it existed with
// another mode, since it tells other processes where to connect.
base::Error WriteFile600(const std::string& path, const std::string& text) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
  // link's target is not truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::NewError(base::Format("open %s: %s", path, std::strerror(errno)));
  base::Error err;
  // The mode given to open counts only when the file is created, and the umask can narrow it;
  // fchmod sets it for an existing file too.
  if (::fchmod(fd, 0600) != 0)
    err = base::NewError(base::Format("chmod %s: %s", path, std::strerror(errno)));
  if (!err && !base::WriteAll(fd, text)) {
    err = base::NewError(base::Format("write %s: %s", path, std::strerror(errno)));
  }
  // The descriptor is closed on every path, but a failed close is reported only when no earlier
  // error would be hidden by it.
  if (::close(fd) != 0 && !err) {
    err = base::NewError(base::Format("close %s: %s", path, std::strerror(errno)));
  }
  return err;
}

std::string In(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

void Remove(const std::string& path, const char* message) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    backend::log::Default().Error(
        message, "error",
        base::NewError(base::Format("remove %s: %s", path, std::strerror(errno))));
  }
}

}  // namespace

base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file yields an empty optional, whereas an existing file without content yields an
    // empty string; callers can tell the two apart.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::NewError(base::Format("open %s: %s", path, std::strerror(errno)));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's reason is kept before it.
      int err = errno;
      ::close(fd);
      return base::NewError(base::Format("read %s: %s", path, std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

base::Error CreateStandaloneFiles(const std::string& dir, const std::string& address) {
  backend::log::Default().Info("Creating standalone address and pid files", "dir", dir);
  if (base::Error err = WriteFile600(In(dir, kAddressFile), address)) {
    return base::Errorf("create standalone address file: %w", err);
  }
  if (base::Error err = WriteFile600(In(dir, kPIDFile), std::to_string(::getpid()))) {
    // No clean-up follows this failure, so the address file goes here.
    ::unlink(In(dir, kAddressFile).c_str());
    return base::Errorf("create standalone pid file: %w", err);
  }
  return {};
}

void CleanUpStandaloneFiles(const std::string& dir) {
  backend::log::Default().Info("Cleaning up standalone address and pid files");
  Remove(In(dir, kAddressFile), "Error while cleaning up standalone address file");
  Remove(In(dir, kPIDFile), "Error while cleaning up standalone pid file");
  KillOtherPluginProcesses(dir);
}

}  // namespace internal::standalone
