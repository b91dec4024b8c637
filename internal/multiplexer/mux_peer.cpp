/*
 * Runs a node script as a child process and talks to it in JSON lines over two pipes. Start builds
 * the command line, spawns the child, launches the reader thread and returns once a "ready" event
 * has arrived. From then on Send writes commands to the child's input, while ReadEvents appends
 * each parsed output line to events_ under mu_ and wakes the waiting calls. Events are never
 * removed, so a wait also finds those that came earlier. The destructor asks the child to quit,
 * kills it if it lingers, and joins the reader last.
 */
#include "internal/multiplexer/mux_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/source_tree_for_test.h"

extern char** environ;

namespace internal::multiplexer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScript = "tools/testpeers/mux-peer.mjs";

base::Result<fs::path> FindScript() {
  base::Result<fs::path> script = base::FindInSourceTree(kScript, OV_SOURCE_DIR);
  if (!script.ok()) return base::Errorf("mux peer: %s", script.error().Message());
  return script;
}

}  // namespace

int64_t IntField(const base::json::Value& event, std::string_view key) {
  const base::json::Value* v = event.Find(key);
  // A value that is not a number also gives -1, and a fraction is cut toward zero: 2.9 becomes 2.
  return v != nullptr && v->is_number() ? static_cast<int64_t>(v->as_number()) : -1;
}

base::Result<std::unique_ptr<MuxPeer>> MuxPeer::Start(const std::string& session_socket,
                                                      Options options) {
  base::Result<fs::path> script = FindScript();
  if (!script.ok()) return script.error();
  std::error_code ec;
  if (!fs::exists(script->parent_path() / "node_modules" / "yamux-js", ec)) {
    return base::Errorf("mux peer: yamux-js is not installed in %s; run scripts/test-peers",
                        (script->parent_path() / "node_modules").string());
  }
  std::vector<std::string> args = {"node", script->string(), session_socket};
  if (!options.offer_path.empty()) {
    args.push_back("--offer");
    args.push_back(options.offer_path);
  }
  if (options.keepalive_ms > 0) {
    args.push_back("--keepalive-ms");
    args.push_back(std::to_string(options.keepalive_ms));
  }
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change or go away before the spawn;
  // the null pointer added below ends the list.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of the child, except for the two copies made by dup2
  // below, which do not inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return base::Errorf("mux peer: pipe: %s", std::strerror(errno));
  }
  std::unique_ptr<MuxPeer> peer(new MuxPeer());
  peer->stdin_.Reset(in[1]);
  peer->stdout_.Reset(out[0]);
  // The parent's copies of the child's ends close when Start returns. From then on the child's
  // exit shows up as end of file in ReadEvents.
  UniqueFd child_in(in[0]), child_out(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
  // posix_spawnp returns the error number instead of setting errno, and it looks for node along
  // PATH.
  const int spawn_error =
      posix_spawnp(&peer->pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    // After a failed spawn the pid is unspecified; -1 keeps the destructor from waiting for it or
    // signalling it.
    peer->pid_ = -1;
    return base::Errorf("mux peer: cannot start node: %s", std::strerror(spawn_error));
  }
  MuxPeer* self = peer.get();
  peer->reader_ = std::thread([self] { self->ReadEvents(); });
  if (!peer->WaitForEvent("ready")) {
    return base::Errorf("mux peer: not ready; events so far: %d", peer->Events().size());
  }
  return peer;
}

MuxPeer::~MuxPeer() {
  if (stdin_.valid()) {
    Send(R"({"op":"quit"})");
    stdin_.Reset();
  }
  if (pid_ > 0) {
    int status = 0;
    // Allows about two seconds, 200 polls 10 ms apart, for a voluntary exit before SIGKILL. Either
    // way waitpid collects the child, so no zombie remains.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // Joined after the child is gone, because the reader leaves its loop only when the output pipe
  // ends or fails.
  if (reader_.joinable()) reader_.join();
}

void MuxPeer::Send(const std::string& json) {
  std::string line = json + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(stdin_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the rest of the command without a report; callers notice only that the
    // expected event does not come.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void MuxPeer::ReadEvents() {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(stdout_.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may hold several lines or part of one. After {"ev":"a"} with its newline and then
    // {"e, the first is parsed and {"e waits in pending for the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      base::Result<base::json::Value> event = base::json::Parse(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      // Output that is not JSON is skipped, so stray text from the script does not end the
      // reading.
      if (!event.ok()) continue;
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(*event));
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Lets a waiting call give up at once instead of sitting out its timeout.
  ended_ = true;
  cv_.notify_all();
}

std::optional<base::json::Value> MuxPeer::WaitFor(
    const std::function<bool(const base::json::Value&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // seen persists across wake-ups, so match runs once per event. It runs with mu_ held and must
    // not call back into methods that lock it, such as Events.
    for (; seen < events_.size(); ++seen) {
      if (match(events_[seen])) return events_[seen];
    }
    if (ended_) return std::nullopt;
    // On a timeout, events that arrived in the meantime are still examined before the call gives
    // up.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == events_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<base::json::Value> MuxPeer::WaitForEvent(
    std::string_view name, const std::function<bool(const base::json::Value&)>& also,
    std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const base::json::Value& event) {
        const base::json::Value* ev = event.Find("ev");
        return ev != nullptr && ev->is_string() && ev->as_string() == name &&
               (!also || also(event));
      },
      timeout);
}

std::vector<base::json::Value> MuxPeer::Events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

}  // namespace internal::multiplexer
