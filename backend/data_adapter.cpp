/*
 * Answers data queries by converting the protocol request, calling the handler and converting its
 * result back. Plain queries return one reply, and large results are handed to the releaser
 * afterwards; chunked queries write to the stream through a writer while the handler runs.
 */
#include "backend/data_adapter.h"

#include "backend/chunked_data_writer.h"
#include "backend/convert_from_protobuf.h"
#include "backend/convert_to_protobuf.h"
#include "backend/error_source_details.h"
#include "backend/request_status.h"

namespace backend {

namespace {

// Answers of this many cells are freed beside the reply.
constexpr int64_t kReleaseAsideCells = 200000;

int64_t Cells(const QueryDataResponse& resp) {
  int64_t cells = 0;
  for (const auto& [ref_id, r] : resp.Responses) {
    for (const auto& frame : r.Frames) {
      // Absent frames are skipped because the count also runs after a conversion that refused one.
      // Widening both factors keeps the product in 64 bits.
      if (frame) cells += int64_t{frame->Rows()} * static_cast<int64_t>(frame->Fields.size());
    }
  }
  return cells;
}

}  // namespace

base::Result<pluginv2::QueryDataResponse> DataAdapter::QueryData(
    const base::Context& ctx, const pluginv2::QueryDataRequest& req) {
  auto converted = QueryDataRequestFromProto(req);
  if (!converted.ok()) return converted.error();
  auto result = queryDataHandler_->QueryData(ctx, *converted);
  if (!result.ok()) return WithErrorSourceDetail(result.error());
  if (!*result) return base::NewError(std::string(kNilResponseError));
  // The request's format decides the encoding, not the one in the response.
  auto reply = QueryDataResponseToProto(**result, converted->Format);
  // Must follow the conversion, which reads the frames being moved away. For example, 50000 rows
  // by 4 fields gives 200000 cells and just reaches the limit.
  if (Cells(**result) >= kReleaseAsideCells) releaser_->Release(std::move(*result));
  return reply;
}

base::Error DataAdapter::QueryChunkedData(
    const base::Context& ctx, const pluginv2::QueryChunkedDataRequest& req,
    grpcplugin::ServerStream<pluginv2::QueryChunkedDataResponse>& stream) {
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
