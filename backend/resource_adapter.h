// Serves the resource service: each call goes through the handler chain, and every response the
// handler sends becomes one message of the call's reply stream.
#pragma once

#include <memory>

#include "backend/grpcplugin/servers.h"
#include "backend/resource.h"

namespace backend {

class ResourceAdapter : public grpcplugin::ResourceServer {
 public:
  explicit ResourceAdapter(std::shared_ptr<CallResourceHandler> callResourceHandler)
      : callResourceHandler_(std::move(callResourceHandler)) {}

  base::Error CallResource(
      const base::Context& ctx, const pluginv2::CallResourceRequest& req,
      grpcplugin::ServerStream<pluginv2::CallResourceResponse>& stream) override;

 private:
  std::shared_ptr<CallResourceHandler> callResourceHandler_;
};

}  // namespace backend
