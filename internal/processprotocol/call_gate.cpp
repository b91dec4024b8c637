#include "internal/processprotocol/call_gate.h"

namespace internal::processprotocol {

namespace {

class Plain : public CallGate {
 public:
  grpc::Status Run(grpc::ServerContextBase&, const Handler& handler) const override {
    base::Error err = handler(base::Context::Background());
    if (!err) return grpc::Status::OK;
    auto code = base::GrpcCodeOf(err).value_or(grpc::StatusCode::UNKNOWN);
    return grpc::Status(static_cast<grpc::StatusCode>(code), err.Message());
  }
  grpc::Status RunStatus(grpc::ServerContextBase&, const StatusHandler& handler) const override {
    return handler(base::Context::Background());
  }
};

}  // namespace

std::shared_ptr<const CallGate> PlainCallGate() {
  // Built once on first use, thread-safely; sharing it works because Plain has no state.
  static const auto gate = std::make_shared<const Plain>();
  return gate;
}

}  // namespace internal::processprotocol
