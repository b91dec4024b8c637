/*
 * Turns the host's Shutdown call into a run of the given callback, inside the call gate, and
 * answers OK once it returns.
 */
#include "internal/processprotocol/controller.h"

#include "genproto/pluginv2/grpc_controller.grpc.pb.h"

namespace internal::processprotocol {

namespace {

class ControllerService : public plugin::GRPCController::Service {
 public:
  ControllerService(std::function<void()> stop, const CallGate& gate)
      : stop_(std::move(stop)), gate_(gate) {}

  grpc::Status Shutdown(grpc::ServerContext* sc, const plugin::Empty*, plugin::Empty*) override {
    return gate_.RunStatus(*sc, [&](const base::Context&) {
      // Runs on the call's own thread, so a callback waiting for the server's calls to finish
      // would wait for itself.
      stop_();
      return grpc::Status::OK;
    });
  }

 private:
  std::function<void()> stop_;
  const CallGate& gate_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewControllerService(std::function<void()> stop,
                                                    const CallGate& gate) {
  return std::make_unique<ControllerService>(std::move(stop), gate);
}

}  // namespace internal::processprotocol
