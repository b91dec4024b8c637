/*
 * Spawns a program, collects its standard output through a pipe until end of file, then reaps it
 * and turns its wait status into a result. The order matters: a child that writes more than the
 * pipe holds would block and never exit if the parent waited for it before reading.
 */
#include "internal/standalone/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/spawn_attributes.h"

extern char** environ;

namespace internal::standalone {

base::Result<std::string> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::NewError("no command");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return base::NewError(base::Format("pipe: %s", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the child's descriptor 1 without close-on-exec, while the original pipe ends carry
  // the flag and disappear at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The command starts with default signal handling, whatever this process blocks or catches.
  base::DefaultSignalsSpawnAttributes attr;

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // posix_spawnp returns the error number, so the message is made from rc and not from errno.
    return base::NewError(base::Format("exec: %q: %s", argv[0], std::strerror(rc)));
  }

  // The parent has closed its own write end above; with that still open, the loop would never see
  // end of file.
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::NewError(base::Format("wait: %s", std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  if (WIFEXITED(status)) return base::NewError(base::Format("exit status %d", WEXITSTATUS(status)));
  return base::NewError(base::Format("signal: %d", WTERMSIG(status)));
}

}  // namespace internal::standalone
