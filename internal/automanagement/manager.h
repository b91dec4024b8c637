// The handler the serving layer calls: finds (or creates) the data-source instance of each
// request and hands the call to it. Operations the instance does not implement end with
// UNIMPLEMENTED "unimplemented".
#pragma once

#include <memory>

#include "backend/chunked_data.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/instancemgmt/instance_manager.h"
#include "backend/resource.h"
#include "backend/stream.h"

namespace internal::automanagement {

class Manager : public backend::QueryDataHandler,
                public backend::QueryChunkedDataHandler,
                public backend::CheckHealthHandler,
                public backend::CallResourceHandler,
                public backend::StreamHandler {
 public:
  explicit Manager(std::shared_ptr<backend::instancemgmt::InstanceManager> instances);

  backend::QueryDataResult QueryData(const base::Context& ctx,
                                     const backend::QueryDataRequest& req) override;
  base::Error QueryChunkedData(const base::Context& ctx,
                               const backend::QueryChunkedDataRequest& req,
                               backend::ChunkedDataWriter& writer) override;
  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context& ctx, const backend::CheckHealthRequest& req) override;
  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override;
  base::Result<backend::SubscribeStreamResponse> SubscribeStream(
      const base::Context& ctx, const backend::SubscribeStreamRequest& req) override;
  base::Result<backend::PublishStreamResponse> PublishStream(
      const base::Context& ctx, const backend::PublishStreamRequest& req) override;
  base::Error RunStream(const base::Context& ctx, const backend::RunStreamRequest& req,
                        backend::StreamSender& sender) override;

 private:
  std::shared_ptr<backend::instancemgmt::InstanceManager> instances_;
};

// The error of an operation the instance does not implement.
base::Error Unimplemented();

}  // namespace internal::automanagement
