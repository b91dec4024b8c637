/*
 * Runs a node script over Arrow files and returns its JSON output as parsed values. Both public
 * functions go through Dump, which finds the script, writes the inputs to a scratch directory,
 * runs node with its output redirected to files there, and parses the result. The directory lives
 * until Dump returns, so the files must be read before then. Failures come back as errors with a
 * common prefix.
 */
#include "internal/arrowipc/arrow_reader_peer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/source_tree_for_test.h"

// POSIX leaves this declaration to the program; it passes the test's own environment on to node.
extern char** environ;

namespace internal::arrowipc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScript = "tools/testpeers/arrow-dump.mjs";
// A reader handed a broken file can loop instead of failing; a test must not hang on it.
constexpr auto kPeerTimeout = std::chrono::seconds(60);

base::Result<fs::path> FindScript() {
  base::Result<fs::path> script = base::FindInSourceTree(kScript, OV_SOURCE_DIR);
  if (!script.ok()) return base::Errorf("arrow reader peer: %s", script.error().Message());
  return script;
}

// A private directory for the files of one call, removed with everything in it.
class ScratchDir {
 public:
  static base::Result<ScratchDir> Make() {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string;
    // afterwards pattern holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "arrow-peer-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return base::Errorf("arrow reader peer: cannot create a temporary directory: %s",
                          std::strerror(errno));
    }
    return ScratchDir(pattern);
  }
  // The source's path is cleared because a moved-from path has no guaranteed value, and its
  // destructor could otherwise delete the directory that now belongs to the new object.
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

base::Error WriteBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a late write failure shows in the stream state tested
  // next.
  out.close();
  if (!out) return base::Errorf("arrow reader peer: cannot write %s", path.string());
  return {};
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs node on the script with the given files, its output going to out and err; the exit status.
base::Result<int> RunNode(const fs::path& script, const std::vector<fs::path>& files,
                          const fs::path& out, const fs::path& err) {
  std::vector<std::string> args = {"node", script.string()};
  for (const fs::path& f : files) args.push_back(f.string());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay alive and unchanged until the
  // spawn call. That is why args is filled completely before this loop.
  for (std::string& a : args) argv.push_back(a.data());
  // The argument array has to end with a null pointer.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so the child cannot wait for terminal input. Output goes to files
  // rather than pipes, so a large dump cannot fill a pipe and block node while this process only
  // polls for its exit.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // Looks node up in PATH. The error number is the return value, which is why the message below
  // uses spawn_error and not errno.
  const int spawn_error = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    return base::Errorf("arrow reader peer: cannot start node: %s", std::strerror(spawn_error));
  }

  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
  int status = 0;
  for (;;) {
    // With WNOHANG the call returns 0 while node is still running, and the loop sleeps briefly
    // before asking again.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // An interrupted wait is not a failure; it is tried again on the next round.
    if (done < 0 && errno != EINTR) {
      return base::Errorf("arrow reader peer: waiting for node: %s", std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Waits for the killed child so that it does not remain as a zombie.
      waitpid(pid, &status, 0);
      return base::Errorf("arrow reader peer: no answer from the reader within %v", kPeerTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // WEXITSTATUS has a meaning only after a normal exit; otherwise a signal ended the process.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return base::Errorf("arrow reader peer: node ended by signal %d", WTERMSIG(status));
}

// Runs the reader on the files and parses its output.
base::Result<base::json::Value> Dump(std::span<const std::string_view> files) {
  auto script = FindScript();
  if (!script.ok()) return script.error();
  std::error_code ec;
  // Checked before node starts, so a missing package gives an instruction instead of a module
  // error from the script.
  if (!fs::exists(script->parent_path() / "node_modules" / "apache-arrow", ec)) {
    return base::Errorf(
        "arrow reader peer: apache-arrow is not installed in %s; run scripts/test-peers",
        (script->parent_path() / "node_modules").string());
  }
  auto dir = ScratchDir::Make();
  if (!dir.ok()) return dir.error();
  std::vector<fs::path> paths;
  for (size_t i = 0; i < files.size(); ++i) {
    // The index keeps names distinct and paths in input order: the first file is file0.arrow, the
    // second file1.arrow.
    paths.push_back(dir->path() / base::Format("file%d.arrow", i));
    if (base::Error err = WriteBytes(paths.back(), files[i])) return err;
  }
  const fs::path out = dir->path() / "out.json";
  const fs::path err = dir->path() / "err.txt";
  auto exit_code = RunNode(*script, paths, out, err);
  if (!exit_code.ok()) return exit_code.error();
  // A non-zero exit means the script itself failed; its standard error text becomes part of the
  // message.
  if (*exit_code != 0) {
    return base::Errorf("arrow reader peer: reader failed (exit %d): %s", *exit_code,
                        ReadText(err));
  }
  auto parsed = base::json::Parse(ReadText(out));
  if (!parsed.ok()) return base::Prefix("arrow reader peer: unreadable output", parsed.error());
  return parsed;
}

}  // namespace

base::Result<base::json::Value> ReadWithPeer(std::string_view arrow_bytes) {
  return Dump(std::span<const std::string_view>(&arrow_bytes, 1));
}

base::Result<std::vector<base::json::Value>> ReadAllWithPeer(std::span<const std::string> files) {
  // No files means no dumps, and node is not started.
  if (files.empty()) return std::vector<base::json::Value>{};
  std::vector<std::string_view> views(files.begin(), files.end());
  auto dumped = Dump(views);
  if (!dumped.ok()) return dumped.error();
  // For a single file the output is the dump itself, not an array of one, so it is wrapped here.
  if (files.size() == 1) return std::vector<base::json::Value>{std::move(dumped).value()};
  // Several files must give an array with one dump per file; a different count would pair dumps
  // with the wrong inputs.
  if (!dumped->is_array() || dumped->as_array().size() != files.size()) {
    return base::Errorf("arrow reader peer: expected %d dumps", files.size());
  }
  return dumped->as_array();
}

}  // namespace internal::arrowipc
