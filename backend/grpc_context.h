// The request context of one gRPC call: a base::Context made from the call's server context that
// carries the call's incoming metadata, server span and deadline and ends as soon as the call is
// cancelled (by the client, by its deadline, or by the server stopping).
#pragma once

#include <grpcpp/server_context.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"

namespace backend {

// Watches the calls in flight and ends their contexts when they are cancelled. Neither the
// synchronous server nor a callback call's default reactor announces cancellation, so one task asks
// every watched call in turn, every kPollInterval, and sleeps once nothing has been watched for
// kIdlePolls rounds. Only a call that finds it asleep wakes it: waking it for every call cost each
// call a thread switch.
class CallCancellationWatcher {
 public:
  static constexpr base::Duration kPollInterval = std::chrono::milliseconds(10);
  static constexpr int kIdlePolls = 50;

  CallCancellationWatcher() = default;
  ~CallCancellationWatcher();
  CallCancellationWatcher(const CallCancellationWatcher&) = delete;
  CallCancellationWatcher& operator=(const CallCancellationWatcher&) = delete;

 private:
  friend class GrpcCallContext;
  struct Entry {
    grpc::ServerContextBase* call;
    base::CancelFunc cancel;
    std::optional<base::SteadyClock::time_point> deadline;
  };
  // Ends the call's context as cancelled, or as past its deadline when it is.
  static void End(const Entry& entry);
  uint64_t Watch(Entry entry);
  void Unwatch(uint64_t id);
  void Run();

  base::Mutex mu_;
  base::CondVar cv_;
  std::unordered_map<uint64_t, Entry> calls_;
  uint64_t next_id_ = 0;
  bool stopping_ = false;
  bool asleep_ = false;
  std::thread thread_;
};

// Lives for the duration of one handler. When it goes, the context ends too (Canceled), so
// that work the handler left behind stops.
class GrpcCallContext {
 public:
  GrpcCallContext(grpc::ServerContextBase& call, CallCancellationWatcher& watcher);
  ~GrpcCallContext();
  GrpcCallContext(const GrpcCallContext&) = delete;
  GrpcCallContext& operator=(const GrpcCallContext&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  CallCancellationWatcher& watcher_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::CancelFunc deadline_cancel_;
  uint64_t watch_id_ = 0;
};

}  // namespace backend
