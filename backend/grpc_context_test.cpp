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
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    auto stub = pluginv2::Data::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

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
    server->Shutdown();
  }
}

}  // namespace
}  // namespace backend
