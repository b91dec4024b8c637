/*
 * Converts between grpc::Status and base::Error in both directions, with details packed as a
 * serialized google.rpc.Status in the binary error_details field.
 */
#include "backend/grpc_status.h"

#include "base/format.h"
#include "genproto/pluginv2/rpc_status.pb.h"
#include "internal/metrics/grpc_server_metrics.h"

namespace backend {

std::string GrpcStatusError::Message() const {
  return base::Format("rpc error: code = %s desc = %s",
                      internal::metrics::GrpcCodeName(static_cast<int>(code_)), message_);
}

base::Error StatusError(grpc::StatusCode code, std::string message,
                        std::vector<google::protobuf::Any> details) {
  return base::MakeError<GrpcStatusError>(code, std::move(message), std::move(details));
}

base::Error ErrorFromStatus(const grpc::Status& status) {
  if (status.ok()) return {};
  std::vector<google::protobuf::Any> details;
  if (!status.error_details().empty()) {
    google::rpc::Status proto;
    // Details that do not parse are dropped, while the code and message are still kept.
    if (proto.ParseFromString(status.error_details())) {
      details.assign(proto.details().begin(), proto.details().end());
    }
  }
  return StatusError(status.error_code(), status.error_message(), std::move(details));
}

grpc::Status ToGrpcStatus(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  // Searches the whole chain, so a status under added context is found too.
  const auto* status = base::As<GrpcStatusError>(err);
  if (!status) {
    // Other kinds may carry a code without the rest of a status.
    auto code = base::GrpcCodeOf(err).value_or(static_cast<int>(grpc::StatusCode::UNKNOWN));
    return grpc::Status(static_cast<grpc::StatusCode>(code), err.Message());
  }
  // An outermost status gives its bare message, since Message() would repeat the "rpc error: code
  // = ..." prefix inside the status text. For a wrapped one the full text is used, which keeps the
  // added context along with that prefix.
  std::string message = status == err.get() ? status->message() : err.Message();
  if (status->details().empty()) return grpc::Status(status->code(), message);
  google::rpc::Status proto;
  proto.set_code(static_cast<int>(status->code()));
  proto.set_message(message);
  for (const auto& d : status->details()) *proto.add_details() = d;
  return grpc::Status(status->code(), message, proto.SerializeAsString());
}

}  // namespace backend
