// Serves the stream service: subscribe, publish and run go through the handler chain; the
// packets of a running stream become messages of the call's reply stream, in the order sent.
#pragma once

#include <memory>

#include "backend/grpcplugin/servers.h"
#include "backend/stream.h"

namespace backend {

class StreamAdapter : public grpcplugin::StreamServer {
 public:
  explicit StreamAdapter(std::shared_ptr<StreamHandler> streamHandler)
      : streamHandler_(std::move(streamHandler)) {}

  base::Result<pluginv2::SubscribeStreamResponse> SubscribeStream(
      const base::Context& ctx, const pluginv2::SubscribeStreamRequest& req) override;
  base::Result<pluginv2::PublishStreamResponse> PublishStream(
      const base::Context& ctx, const pluginv2::PublishStreamRequest& req) override;
  base::Error RunStream(const base::Context& ctx, const pluginv2::RunStreamRequest& req,
                        grpcplugin::ServerStream<pluginv2::StreamPacket>& stream) override;

 private:
  std::shared_ptr<StreamHandler> streamHandler_;
};

}  // namespace backend
