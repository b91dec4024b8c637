/*
 * Checks the conversion between errors and gRPC statuses: a table of single errors, a round trip
 * of a status with a detail, and the text form of an error.
 */
#include "backend/grpc_status.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "genproto/pluginv2/rpc_status.pb.h"

namespace backend {
namespace {

// Carries a code but is not a GrpcStatusError, so it reaches the branch of ToGrpcStatus that asks
// GrpcCodeOf. The 14 is UNAVAILABLE in gRPC's numbering, as the table expects.
class CodeOnlyError : public base::ErrorValue {
 public:
  std::string Message() const override { return "busy"; }
  std::optional<int> GrpcCode() const override { return 14; }
};

TEST(GrpcStatusTest, ErrorsBecomeUnknownUnlessTheyCarryAStatus) {
  struct Case {
    const char* name;
    base::Error err;
    grpc::StatusCode code;
    std::string message;
  };
  // Used by two rows, bare and wrapped, so that only the wrapping accounts for their different
  // messages.
  base::Error unimplemented = StatusError(grpc::StatusCode::UNIMPLEMENTED, "unimplemented");
  const Case cases[] = {
      {"none", {}, grpc::StatusCode::OK, ""},
      {"plain", base::NewError("boom"), grpc::StatusCode::UNKNOWN, "boom"},
      {"cancelled", base::Canceled(), grpc::StatusCode::UNKNOWN, "context canceled"},
      {"status", unimplemented, grpc::StatusCode::UNIMPLEMENTED, "unimplemented"},
      // Wrapped: the status's code with the whole error's text.
      {"wrapped", base::Prefix("query", unimplemented), grpc::StatusCode::UNIMPLEMENTED,
       "query: rpc error: code = Unimplemented desc = unimplemented"},
      {"code only", base::MakeError<CodeOnlyError>(), grpc::StatusCode::UNAVAILABLE, "busy"},
  };
  for (const Case& c : cases) {
    grpc::Status status = ToGrpcStatus(c.err);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    // None of the rows has details, so nothing may be serialized, even for the status errors.
    EXPECT_TRUE(status.error_details().empty()) << c.name;
  }
}

TEST(GrpcStatusTest, DetailsTravelAsAStatusWithTheCallsCodeAndMessage) {
  google::rpc::ErrorInfo info;
  info.set_reason("downstream");
  google::protobuf::Any any;
  any.PackFrom(info);
  // The prefix makes the status an inner error, so its code and details must be found through the
  // chain while the message becomes the whole text.
  base::Error err =
      base::Prefix("outer", StatusError(grpc::StatusCode::FAILED_PRECONDITION, "not ready", {any}));

  grpc::Status status = ToGrpcStatus(err);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  google::rpc::Status details;
  ASSERT_TRUE(details.ParseFromString(status.error_details()));
  EXPECT_EQ(details.code(), static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION));
  // The copy inside the details must hold the wrapped text as well, not the bare "not ready".
  EXPECT_EQ(details.message(), status.error_message());
  ASSERT_EQ(details.details_size(), 1);
  EXPECT_EQ(details.details(0).type_url(), "type.googleapis.com/google.rpc.ErrorInfo");

  // Back into an error, as a status from elsewhere arrives.
  base::Error back = ErrorFromStatus(status);
  const auto* carried = base::As<GrpcStatusError>(back);
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->code(), grpc::StatusCode::FAILED_PRECONDITION);
  ASSERT_EQ(carried->details().size(), 1u);
  google::rpc::ErrorInfo unpacked;
  ASSERT_TRUE(carried->details()[0].UnpackTo(&unpacked));
  EXPECT_EQ(unpacked.reason(), "downstream");
  // OK maps to an empty error, which tests false.
  EXPECT_FALSE(ErrorFromStatus(grpc::Status::OK));
}

TEST(GrpcStatusTest, MessageNamesTheCode) {
  EXPECT_EQ(StatusError(grpc::StatusCode::NOT_FOUND, "unknown service").Message(),
            "rpc error: code = NotFound desc = unknown service");
  // CANCELLED is 1 in gRPC's numbering.
  EXPECT_EQ(base::GrpcCodeOf(StatusError(grpc::StatusCode::CANCELLED, "x")), 1);
}

}  // namespace
}  // namespace backend
