/*
 * Turns an error whose source is known into a gRPC status error that carries the source as
 * metadata; other errors pass through unchanged.
 */
#include "backend/error_source_details.h"

#include <google/protobuf/any.pb.h>

#include "backend/grpc_status.h"
#include "experimental/status/classify.h"
#include "experimental/status/error_with_source.h"
#include "genproto/pluginv2/rpc_status.pb.h"

namespace backend {

using experimental::status::Source;

base::Error WithErrorSourceDetail(const base::Error& err) {
  if (!err) return err;
  Source source;
  // Downstream is asked first, so an error that would match both tests is reported as downstream.
  if (experimental::status::IsDownstreamError(err)) {
    source = Source::Downstream();
  } else if (experimental::status::HasSource(err, Source::Plugin())) {
    source = Source::Plugin();
  } else {
    return err;
  }
  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())[std::string(kErrorSourceDetailKey)] = source.Text();
  google::protobuf::Any detail;
  if (!detail.PackFrom(info)) return err;
  return StatusError(grpc::StatusCode::UNKNOWN, err.Message(), {std::move(detail)});
}

}  // namespace backend
