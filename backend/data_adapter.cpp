/*
 * Each call converts the protocol request, runs the handler and sends the outcome back. Errors
 * from the handler pass through WithErrorSourceDetail, whereas conversion errors are returned as
 * they are. Plain queries answer with one message, chunked ones through a writer on the stream.
 */
#include "backend/data_adapter.h"

#include "backend/chunked_data_writer.h"
#include "backend/convert_from_protobuf.h"
#include "backend/convert_to_protobuf.h"
#include "backend/error_source_details.h"
#include "backend/request_status.h"

namespace backend {

base::Result<pluginv2::QueryDataResponse> DataAdapter::QueryData(
    const base::Context& ctx, const pluginv2::QueryDataRequest& req) {
  auto converted = QueryDataRequestFromProto(req);
  if (!converted.ok()) return converted.error();
  auto result = queryDataHandler_->QueryData(ctx, *converted);
  if (!result.ok()) return WithErrorSourceDetail(result.error());
  // A successful result can still hold a null pointer, so this comes before the dereference. The
  // encoding follows the request's format, not the response's own Format field.
  if (!*result) return base::NewError(std::string(kNilResponseError));
  return QueryDataResponseToProto(**result, converted->Format);
}

base::Error DataAdapter::QueryChunkedData(
    const base::Context& ctx, const pluginv2::QueryChunkedDataRequest& req,
    grpcplugin::ServerStream<pluginv2::QueryChunkedDataResponse>& stream) {
  // The chunked handler is optional: without it the client gets a message with status 501, and the
  // call fails only if sending does.
  if (!queryChunkedDataHandler_) {
    pluginv2::QueryChunkedDataResponse reply;
    reply.set_status(501);
    return stream.Send(reply);
  }
  auto converted = QueryChunkedDataRequestFromProto(req);
  if (!converted.ok()) return converted.error();
  ChunkedDataStreamWriter writer(converted->Format, stream);
  return WithErrorSourceDetail(queryChunkedDataHandler_->QueryChunkedData(ctx, *converted, writer));
}

}  // namespace backend
