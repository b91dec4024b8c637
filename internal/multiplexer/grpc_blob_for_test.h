// For tests and benchmarks of gRPC connections carried as streams: a listening Unix socket, a
// generic service that answers a call with as many bytes as it was asked for, and one unary call
// through the generic stub.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "internal/multiplexer/unique_fd.h"

namespace internal::multiplexer {

// A Unix socket bound to path and listening; an invalid descriptor when either step fails.
inline UniqueFd ListenUnixForTest(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return UniqueFd();
  if (::listen(fd.get(), 16) != 0) return UniqueFd();
  return fd;
}

// Answers a call of any method, whose request is a decimal byte count (empty for none), with
// body(count); a call without a request fails.
class BlobService : public grpc::CallbackGenericService {
 public:
  using Body = std::function<std::string(size_t)>;
  explicit BlobService(Body body) : body_(std::move(body)) {}

 private:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(const Body& body) : body_(body) { StartRead(&request_); }
      void OnReadDone(bool ok) override {
        if (!ok) return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        std::vector<grpc::Slice> slices;
        (void)request_.Dump(&slices);
        std::string text;
        for (const grpc::Slice& s : slices) text.append(s.begin(), s.end());
        grpc::Slice slice(body_(std::stoul(text.empty() ? "0" : text)));
        response_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      const Body& body_;
      grpc::ByteBuffer request_;
      grpc::ByteBuffer response_;
    };
    return new Reactor(body_);
  }

  Body body_;
};

// One unary call with the request's bytes, waited for; the response lands in receive.
inline grpc::Status UnaryCall(grpc::GenericStub& stub, const std::string& method,
                              const std::string& request, grpc::ByteBuffer& receive,
                              std::optional<std::chrono::system_clock::time_point> deadline = {}) {
  grpc::ClientContext context;
  if (deadline) context.set_deadline(*deadline);
  grpc::Slice slice(request);
  grpc::ByteBuffer send(&slice, 1);
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &send, &receive,
                 [&](grpc::Status status) { done.set_value(std::move(status)); });
  return done.get_future().get();
}

}  // namespace internal::multiplexer
