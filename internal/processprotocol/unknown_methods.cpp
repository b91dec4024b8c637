#include "internal/processprotocol/unknown_methods.h"

namespace internal::processprotocol {

namespace {

// One call, from its arrival to its answer; the completion queue's tag for both steps.
struct UnknownCall {
  grpc::GenericServerContext context;
  grpc::GenericServerAsyncReaderWriter stream{&context};
  bool answered = false;
};

}  // namespace

UnknownMethods::~UnknownMethods() { Stop(); }

void UnknownMethods::Install(grpc::ServerBuilder& builder) {
  builder.RegisterAsyncGenericService(&service_);
  queue_ = builder.AddCompletionQueue();
}

void UnknownMethods::Start() {
  if (!queue_ || task_.joinable()) return;
  RequestNext();
  task_ = std::thread([this] { Run(); });
}

void UnknownMethods::Stop() {
  if (!queue_) return;
  queue_->Shutdown();
  if (task_.joinable()) {
    task_.join();
  } else {
    // Never started: drain what the queue still holds.
    void* tag = nullptr;
    bool ok = false;
    while (queue_->Next(&tag, &ok)) delete static_cast<UnknownCall*>(tag);
  }
  queue_.reset();
}

void UnknownMethods::RequestNext() {
  // The queue owns the call until its tag comes back in Run.
  auto call = std::make_unique<UnknownCall>();
  UnknownCall* tag = call.get();
  service_.RequestCall(&tag->context, &tag->stream, queue_.get(), queue_.get(), call.release());
}

void UnknownMethods::Run() {
  void* tag = nullptr;
  bool ok = false;
  while (queue_->Next(&tag, &ok)) {
    std::unique_ptr<UnknownCall> call(static_cast<UnknownCall*>(tag));
    if (call->answered || !ok) continue;  // answered, or the server is shutting down
    RequestNext();
    call->answered = true;
    UnknownCall* again = call.release();
    again->stream.Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), again);
  }
}

}  // namespace internal::processprotocol
