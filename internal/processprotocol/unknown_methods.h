// Answers the calls to methods that no registered service offers with UNIMPLEMENTED, through a
// generic service of its own. The server's built-in fallback hides such a call's method from the
// interceptors; through this service they see its full name, so the call metrics name its
// service and method. One task takes the calls from a completion queue of the server.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <thread>

namespace internal::processprotocol {

class UnknownMethods {
 public:
  UnknownMethods() = default;
  UnknownMethods(const UnknownMethods&) = delete;
  UnknownMethods& operator=(const UnknownMethods&) = delete;
  // Stop() when the caller did not.
  ~UnknownMethods();

  // Before the server is built.
  void Install(grpc::ServerBuilder& builder);
  // Once the server has started.
  void Start();
  // After the server's Shutdown, before it is destroyed: ends the task.
  void Stop();

 private:
  void RequestNext();
  void Run();

  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::thread task_;
};

}  // namespace internal::processprotocol
