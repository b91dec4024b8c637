/*
 * Bridges a resource call from the protocol to the handler, converting the request once and each
 * response as it is sent.
 */
#include "backend/resource_adapter.h"

#include "backend/convert_from_protobuf.h"
#include "backend/convert_to_protobuf.h"

namespace backend {

namespace {

// Holds only a reference to the stream, so it is usable only while the call runs. A failed write
// is returned to the handler.
class ReplyStreamSender : public CallResourceResponseSender {
 public:
  explicit ReplyStreamSender(grpcplugin::ServerStream<pluginv2::CallResourceResponse>& stream)
      : stream_(stream) {}
  base::Error Send(const CallResourceResponse& resp) override {
    return stream_.Send(CallResourceResponseToProto(resp));
  }

 private:
  grpcplugin::ServerStream<pluginv2::CallResourceResponse>& stream_;
};

}  // namespace

base::Error ResourceAdapter::CallResource(
    const base::Context& ctx, const pluginv2::CallResourceRequest& req,
    grpcplugin::ServerStream<pluginv2::CallResourceResponse>& stream) {
  // Without a handler the caller gets an ordinary reply with code 501, and the call itself fails
  // only if that send fails.
  if (!callResourceHandler_) {
    pluginv2::CallResourceResponse reply;
    reply.set_code(501);
    return stream.Send(reply);
  }
  ReplyStreamSender sender(stream);
  return callResourceHandler_->CallResource(ctx, CallResourceRequestFromProto(req), sender);
}

}  // namespace backend
