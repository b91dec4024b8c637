/*
 * Carries what is written to two pipes into gRPC streams, by way of one slot per stream. Each
 * detached copy task reads its pipe, fills its slot and waits until Next, called from the
 * StreamStdio handlers, has emptied it; when nobody reads, the pipe fills up and the writing side
 * blocks. The slots, the turn and the shutdown flag sit in Shared under one mutex and one
 * condition variable. The copy tasks co-own that state, so it can outlive the relay object.
 * Shutdown ends the Next calls but not the copy tasks.
 */
#include "internal/processprotocol/stdio_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "genproto/pluginv2/grpc_stdio.grpc.pb.h"

namespace internal::processprotocol {

namespace {
// The longest that Next sleeps before it asks `cancelled` again. A cancelled call does not signal
// the condition variable, so this bounds how late its stream notices.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

int SlotOf(plugin::StdioData::Channel channel) {
  return channel == plugin::StdioData::STDOUT ? 0 : 1;
}
}  // namespace

struct StdioRelay::Shared {
  base::Mutex mu;
  base::CondVar cv;
  // One chunk per stream at most: a copy task hands its chunk over and waits until it is taken.
  std::optional<std::string> slots[2];
  // Which stream goes first when both have a chunk, so neither starves the other.
  int next_slot = 0;
  bool shutdown = false;
};

base::Result<std::shared_ptr<StdioRelay>> StdioRelay::Create(backend::log::Logger logger) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return base::NewError(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // The two closes may overwrite errno, so the reason why the second pipe failed is saved first.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return base::NewError(std::string("pipe: ") + std::strerror(e));
  }
  return std::shared_ptr<StdioRelay>(new StdioRelay(std::move(logger), out, err));
}

StdioRelay::StdioRelay(backend::log::Logger logger, const int out[2], const int err[2])
    : logger_(std::move(logger)), shared_(std::make_shared<Shared>()) {
  stdout_pipe_[0] = out[0];
  stdout_pipe_[1] = out[1];
  stderr_pipe_[0] = err[0];
  stderr_pipe_[1] = err[1];
}

StdioRelay::~StdioRelay() = default;

void StdioRelay::Start() {
  // The copy tasks outlive every caller: they end only when their pipe does, at process exit.
  auto run = [logger = logger_, shared = shared_](int fd, plugin::StdioData::Channel channel) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, kMaxChunk);
      if (n < 0 && errno == EINTR) continue;
      // End of file comes only after every write end is closed, including the relay's own and the
      // copies that RedirectStandardStreams puts on descriptors 1 and 2.
      if (n == 0) {
        logger.Debug("stdio EOF, exiting copy loop");
        return;
      }
      if (n < 0) {
        logger.Warn("error copying stdio data, stopping copy", "err",
                    base::Format("read: %s", std::strerror(errno)));
        return;
      }
      int slot = SlotOf(channel);
      std::unique_lock<base::Mutex> lock(shared->mu);
      shared->cv.wait(lock, [&] { return !shared->slots[slot].has_value(); });
      shared->slots[slot] = std::string(buf, static_cast<size_t>(n));
      shared->cv.notify_all();
      // The task waits for its chunk to be taken before it reads again, so unread output stays in
      // the pipe and memory holds at most one chunk per stream.
      shared->cv.wait(lock, [&] { return !shared->slots[slot].has_value(); });
    }
  };
  std::thread(run, stdout_pipe_[0], plugin::StdioData::STDOUT).detach();
  std::thread(run, stderr_pipe_[0], plugin::StdioData::STDERR).detach();
}

base::Error StdioRelay::RedirectStandardStreams() {
  // Text still buffered goes to the original descriptors; flushed after the dup2 calls, it would
  // land in the pipes.
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(stdout_pipe_[1], STDOUT_FILENO) < 0 || ::dup2(stderr_pipe_[1], STDERR_FILENO) < 0) {
    return base::NewError(std::string("dup2: ") + std::strerror(errno));
  }
  // Plain output now goes into a pipe; lines should reach the host as they are written.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  return {};
}

// Moves a chunk out under the lock, so each chunk reaches exactly one caller even when several
// streams wait at once.
std::optional<StdioRelay::Chunk> StdioRelay::Next(const std::function<bool()>& cancelled) {
  std::unique_lock<base::Mutex> lock(shared_->mu);
  for (;;) {
    if (shared_->shutdown || cancelled()) return std::nullopt;
    for (int i = 0; i < 2; ++i) {
      // With next_slot 1 and both slots full, i = 0 picks slot 1 (stderr) and next_slot becomes 0,
      // so stdout goes first next time. If only slot 0 is full, i = 1 finds it.
      int slot = (shared_->next_slot + i) % 2;
      if (!shared_->slots[slot]) continue;
      Chunk chunk{slot == 0 ? plugin::StdioData::STDOUT : plugin::StdioData::STDERR,
                  std::move(*shared_->slots[slot])};
      shared_->slots[slot].reset();
      shared_->next_slot = (slot + 1) % 2;
      shared_->cv.notify_all();
      return chunk;
    }
    shared_->cv.wait_for(lock, kCancelPoll);
  }
}

void StdioRelay::Shutdown() {
  std::lock_guard<base::Mutex> lock(shared_->mu);
  shared_->shutdown = true;
  shared_->cv.notify_all();
}

namespace {

class StdioService : public plugin::GRPCStdio::Service {
 public:
  StdioService(StdioRelay& relay, const CallGate& gate) : relay_(relay), gate_(gate) {}

  grpc::Status StreamStdio(grpc::ServerContext* sc, const google::protobuf::Empty*,
                           grpc::ServerWriter<plugin::StdioData>* writer) override {
    return gate_.RunStatus(*sc, [&](const base::Context& ctx) {
      plugin::StdioData data;
      for (;;) {
        auto chunk = relay_.Next([&] { return sc->IsCancelled() || ctx.Done(); });
        if (!chunk) return grpc::Status::OK;
        if (chunk->data.empty()) continue;
        data.set_channel(chunk->channel);
        data.set_data(std::move(chunk->data));
        if (!writer->Write(data)) {
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send stdio data");
        }
      }
    });
  }

 private:
  // Both are held by reference, so the relay and the gate must outlive the service and its running
  // calls.
  StdioRelay& relay_;
  const CallGate& gate_;
};

}  // namespace

std::unique_ptr<grpc::Service> StdioRelay::NewService(const CallGate& gate) {
  return std::make_unique<StdioService>(*this, gate);
}

}  // namespace internal::processprotocol
