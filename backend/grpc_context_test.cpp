#include "backend/grpc_context.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "genproto/pluginv2/backend.grpc.pb.h"

namespace backend {
namespace {

using namespace std::chrono_literals;

// A data service served in this process, and a stub that calls it.
struct InProcess {
  explicit InProcess(pluginv2::Data::Service& service) {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    if (server) stub = pluginv2::Data::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  }
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<pluginv2::Data::Stub> stub;
};

// Makes the request context only once the call's end has arrived, as happens to a call that
// waited for a server thread, and keeps what the context said right away.
class LateHandler : public pluginv2::Data::Service {
 public:
  grpc::Status QueryData(grpc::ServerContext* call, const pluginv2::QueryDataRequest*,
                         pluginv2::QueryDataResponse*) override {
    for (int i = 0; i < 500 && !call->IsCancelled(); ++i) std::this_thread::sleep_for(10ms);
    GrpcCallContext context(*call, watcher_);
    done_ = context.ctx().Done();
    deadline_ = base::IsDeadlineExceeded(context.ctx().Err());
    handled_ = true;
    return grpc::Status::OK;
  }

  std::atomic<bool> handled_{false}, done_{false}, deadline_{false};

 private:
  CallCancellationWatcher watcher_;
};

TEST(GrpcCallContextTest, ACallEndedBeforeItsHandlerRanStartsWithItsContextEnded) {
  for (const bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancelled");
    LateHandler service;
    InProcess served(service);
    ASSERT_NE(served.server, nullptr);
    auto& stub = served.stub;

    grpc::ClientContext ctx;
    if (by_deadline) ctx.set_deadline(std::chrono::system_clock::now() + 50ms);
    std::thread canceller;
    if (!by_deadline) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        ctx.TryCancel();
      });
    }
    pluginv2::QueryDataResponse resp;
    (void)stub->QueryData(&ctx, {}, &resp);
    if (canceller.joinable()) canceller.join();
    for (int i = 0; i < 500 && !service.handled_; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(service.handled_);
    // Not later, when the watcher's thread gets to it: the handler could have sent a request
    // meanwhile.
    EXPECT_TRUE(service.done_);
    EXPECT_EQ(service.deadline_, by_deadline);
    served.server->Shutdown();
  }
}

// Makes the request context at once and tells whether it ended within a second of the call's
// cancellation.
class WatchedHandler : public pluginv2::Data::Service {
 public:
  grpc::Status QueryData(grpc::ServerContext* call, const pluginv2::QueryDataRequest*,
                         pluginv2::QueryDataResponse*) override {
    GrpcCallContext context(*call, watcher_);
    ++started_;
    while (!call->IsCancelled()) std::this_thread::sleep_for(1ms);
    const auto cancelled = std::chrono::steady_clock::now();
    while (!context.ctx().Done() && std::chrono::steady_clock::now() - cancelled < 1s) {
      std::this_thread::sleep_for(1ms);
    }
    ended_ += context.ctx().Done() ? 1 : 0;
    return grpc::Status::OK;
  }

  std::atomic<int> started_{0};
  std::atomic<int> ended_{0};

 private:
  CallCancellationWatcher watcher_;
};

TEST(GrpcCallContextTest, ACancelledCallEndsItsContextWhateverTheWatcherWasDoing) {
  // The watcher is woken only from its sleep: a call that comes while it looks at other calls,
  // or while it lingers after the last one, is found by its next look.
  WatchedHandler service;
  InProcess served(service);
  ASSERT_NE(served.server, nullptr);
  auto& stub = served.stub;
  // Cancelled once `started` handlers have made their contexts.
  auto cancelled_call = [&](int started) {
    grpc::ClientContext ctx;
    std::thread canceller([&] {
      while (service.started_ < started) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      ctx.TryCancel();
    });
    pluginv2::QueryDataResponse resp;
    (void)stub->QueryData(&ctx, {}, &resp);
    canceller.join();
  };
  // The first call starts the watcher; the next comes while it lingers; the last after it has
  // gone to sleep.
  cancelled_call(1);
  cancelled_call(2);
  std::this_thread::sleep_for(CallCancellationWatcher::kPollInterval *
                              (CallCancellationWatcher::kIdlePolls + 20));
  cancelled_call(3);
  // Two at once: the second comes while the watcher looks at the first.
  std::thread other(cancelled_call, 5);
  cancelled_call(5);
  other.join();
  for (int i = 0; i < 500 && service.ended_ < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service.ended_, 5);
  served.server->Shutdown();
}

}  // namespace
}  // namespace backend
