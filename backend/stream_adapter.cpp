/*
 * Turns each protobuf request into its backend form, calls the stream handler with it and converts
 * a good result back; a handler's error is returned unchanged. Without a handler a call ends in
 * UNIMPLEMENTED before its request is converted. What a running stream's handler sends passes
 * through StreamSender and PacketStream to the reply stream while the handler is still at work.
 */
#include "backend/stream_adapter.h"

#include "backend/convert_from_protobuf.h"
#include "backend/convert_to_protobuf.h"
#include "backend/grpc_status.h"

namespace backend {

namespace {

base::Error NotImplemented() {
  return StatusError(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
}

// Keeps only a reference, so it must not outlive the reply stream it was made with.
class PacketStream : public StreamPacketSender {
 public:
  explicit PacketStream(grpcplugin::ServerStream<pluginv2::StreamPacket>& stream)
      : stream_(stream) {}
  base::Error Send(const StreamPacket& packet) override {
    pluginv2::StreamPacket msg;
    msg.set_data(packet.Data);
    return stream_.Send(msg);
  }

 private:
  grpcplugin::ServerStream<pluginv2::StreamPacket>& stream_;
};

}  // namespace

base::Result<pluginv2::SubscribeStreamResponse> StreamAdapter::SubscribeStream(
    const base::Context& ctx, const pluginv2::SubscribeStreamRequest& req) {
  if (!streamHandler_) return NotImplemented();
  auto result = streamHandler_->SubscribeStream(ctx, SubscribeStreamRequestFromProto(req));
  if (!result.ok()) return result.error();
  return SubscribeStreamResponseToProto(*result);
}

base::Result<pluginv2::PublishStreamResponse> StreamAdapter::PublishStream(
    const base::Context& ctx, const pluginv2::PublishStreamRequest& req) {
  if (!streamHandler_) return NotImplemented();
  auto result = streamHandler_->PublishStream(ctx, PublishStreamRequestFromProto(req));
  if (!result.ok()) return result.error();
  return PublishStreamResponseToProto(*result);
}

base::Error StreamAdapter::RunStream(const base::Context& ctx,
                                     const pluginv2::RunStreamRequest& req,
                                     grpcplugin::ServerStream<pluginv2::StreamPacket>& stream) {
  if (!streamHandler_) return NotImplemented();
  // Both objects live in this call's frame, so a handler must not use its sender after RunStream
  // returns.
  PacketStream packets(stream);
  StreamSender sender(packets);
  return streamHandler_->RunStream(ctx, RunStreamRequestFromProto(req), sender);
}

}  // namespace backend
