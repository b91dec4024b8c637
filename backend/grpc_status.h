// Errors that carry a gRPC status (code, message, details), and the conversion at the gRPC
// boundary: an error becomes UNKNOWN with its text unless its chain carries a status.
#pragma once

#include <google/protobuf/any.pb.h>
#include <grpcpp/support/status.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace backend {

class GrpcStatusError : public base::ErrorValue {
 public:
  GrpcStatusError(grpc::StatusCode code, std::string message,
                  std::vector<google::protobuf::Any> details = {})
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}

  // "rpc error: code = Unimplemented desc = unimplemented", as the host's logs know it.
  std::string Message() const override;
  std::optional<int> GrpcCode() const override { return static_cast<int>(code_); }
  std::string_view TypeName() const override { return "*status.Error"; }

  grpc::StatusCode code() const { return code_; }
  // The status message alone.
  const std::string& message() const { return message_; }
  const std::vector<google::protobuf::Any>& details() const { return details_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
  std::vector<google::protobuf::Any> details_;
};

// An error carrying this status.
base::Error StatusError(grpc::StatusCode code, std::string message,
                        std::vector<google::protobuf::Any> details = {});
// The error form of a status received or produced elsewhere; no error for OK.
base::Error ErrorFromStatus(const grpc::Status& status);

// The status sent back for a handler's error. An error that is itself a status is sent as it is;
// one that wraps a status keeps that status's code and details with the whole error's text;
// anything else is UNKNOWN with the error's text. Details travel as a serialized
// google.rpc.Status whose code and message equal the call's.
grpc::Status ToGrpcStatus(const base::Error& err);

}  // namespace backend
