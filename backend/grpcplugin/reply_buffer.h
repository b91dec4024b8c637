// A data query's reply as the bytes of its gRPC message, written as protobuf writes them but with
// the frames handed over instead of copied: a reply of a million rows carries tens of megabytes of
// Arrow, and the serializer would copy all of it into fresh buffers once more on every call.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <optional>

#include "genproto/pluginv2/backend.pb.h"

namespace backend::grpcplugin {

// Frames from this size on are referenced by the buffer; smaller ones are copied together with
// the metadata around them, where a slice of their own would cost more than the copy.
inline constexpr size_t kReferencedFrameBytes = size_t{16} << 10;

// The message bytes of reply, the same bytes reply.SerializeAsString() gives (the responses in
// the map's order). The frames of kReferencedFrameBytes and more move out of reply into the
// buffer's slices, which free them once the transport has let go of the last one; the rest of
// reply stays as it was. Null when the message would exceed protobuf's limit of 2 GiB.
std::optional<grpc::ByteBuffer> QueryDataReplyBuffer(pluginv2::QueryDataResponse& reply);

}  // namespace backend::grpcplugin
