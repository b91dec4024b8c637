#include "backend/grpc_context.h"

#include "backend/tracing/grpc_server_tracing.h"
#include "base/metadata.h"

namespace backend {

namespace {

base::IncomingMetadata MetadataOf(const grpc::ServerContextBase& call) {
  base::IncomingMetadata md;
  const auto& client = call.client_metadata();
  md.entries.reserve(client.size());
  for (const auto& [key, value] : client) {
    md.entries.emplace_back(std::string(key.data(), key.size()),
                            std::string(value.data(), value.size()));
  }
  return md;
}

std::optional<base::SteadyClock::time_point> SteadyDeadline(const grpc::ServerContextBase& call) {
  auto deadline = call.deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return std::nullopt;
  auto left = deadline - std::chrono::system_clock::now();
  return base::SteadyClock::now() + std::chrono::duration_cast<base::SteadyClock::duration>(left);
}

}  // namespace

CallCancellationWatcher::~CallCancellationWatcher() {
  {
    std::lock_guard<base::Mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

uint64_t CallCancellationWatcher::Watch(Entry entry) {
  std::lock_guard<base::Mutex> lock(mu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  uint64_t id = ++next_id_;
  calls_.emplace(id, std::move(entry));
  if (asleep_) cv_.notify_all();
  return id;
}

void CallCancellationWatcher::Unwatch(uint64_t id) {
  std::lock_guard<base::Mutex> lock(mu_);
  calls_.erase(id);
}

void CallCancellationWatcher::End(const Entry& entry) {
  // A call that ran out of time reports that, not a plain cancellation. The call's own
  // deadline is compared too, on the clock it is given in: the steady one was derived from
  // two clock readings, and a thread preempted between them sets it a little late.
  const auto& deadline = entry.deadline;
  if (deadline && (base::SteadyClock::now() >= *deadline ||
                   entry.call->deadline() <= std::chrono::system_clock::now())) {
    entry.cancel.CancelWith(base::DeadlineExceeded());
  } else {
    entry.cancel();
  }
}

void CallCancellationWatcher::Run() {
  std::unique_lock<base::Mutex> lock(mu_);
  int idle_polls = 0;
  while (!stopping_) {
    if (calls_.empty() && ++idle_polls > kIdlePolls) {
      asleep_ = true;
      cv_.wait(lock, [&] { return stopping_ || !calls_.empty(); });
      asleep_ = false;
      idle_polls = 0;
      continue;
    }
    if (!calls_.empty()) idle_polls = 0;
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (!it->second.call->IsCancelled()) {
        ++it;
        continue;
      }
      End(it->second);
      it = calls_.erase(it);
    }
    cv_.wait_for(lock, kPollInterval);
  }
}

GrpcCallContext::GrpcCallContext(grpc::ServerContextBase& call, CallCancellationWatcher& watcher)
    : watcher_(watcher) {
  base::Context ctx =
      base::WithIncomingMetadata(tracing::ServerCallContext(call), MetadataOf(call));
  std::tie(ctx, cancel_) = base::WithCancel(ctx);
  auto deadline = SteadyDeadline(call);
  if (deadline) std::tie(ctx, deadline_cancel_) = base::WithDeadline(ctx, *deadline);
  ctx_ = ctx;
  // A call may wait for a server thread; cancelled meanwhile, it must not reach anything.
  // The watcher would notice too, but only after its thread has run, and a busy server gives
  // a handler time enough to send its first request before.
  CallCancellationWatcher::Entry entry{&call, cancel_, deadline};
  if (call.IsCancelled()) {
    CallCancellationWatcher::End(entry);
    return;
  }
  watch_id_ = watcher_.Watch(std::move(entry));
}

GrpcCallContext::~GrpcCallContext() {
  if (watch_id_ != 0) watcher_.Unwatch(watch_id_);
  cancel_();
  deadline_cancel_();
}

}  // namespace backend
