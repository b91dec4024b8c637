/*
 * Each operation looks up the instance for the request's PluginContext, casts it to the handler
 * interface it needs, and forwards the same arguments. The lookup result is checked before the
 * cast, and a failed lookup ends differently by operation: QueryData may attach it to a query,
 * CheckHealth reports it as a result, and the others return it as the call's error. The local
 * lookup result holds a shared pointer until the forwarded call returns, so the borrowed handler
 * pointer stays valid throughout.
 */
#include "internal/automanagement/manager.h"

#include "backend/grpc_status.h"
#include "experimental/status/error_with_source.h"

namespace internal::automanagement {

using backend::instancemgmt::Instance;

namespace {

// Casts sideways from Instance to an interface it does not itself derive from, so the answer
// depends on the concrete type at run time. A missing interface and a null instance both give
// nullptr. The pointer is borrowed and must not outlive the shared pointer.
template <class Handler>
Handler* Offers(const std::shared_ptr<Instance>& instance) {
  return dynamic_cast<Handler*>(instance.get());
}

}  // namespace

base::Error Unimplemented() {
  return backend::StatusError(grpc::StatusCode::UNIMPLEMENTED, "unimplemented");
}

Manager::Manager(std::shared_ptr<backend::instancemgmt::InstanceManager> instances)
    : instances_(std::move(instances)) {
  // Tests the member because the parameter has already been moved from. The operations dereference
  // instances_ without checking it again.
  if (!instances_) base::ThrowPanic("instance manager cannot be nil");
}

backend::QueryDataResult Manager::QueryData(const base::Context& ctx,
                                            const backend::QueryDataRequest& req) {
  auto instance = instances_->Get(ctx, req.PluginContext);
  if (!instance.ok()) {
    // A failure whose source is known is that query's result, so the host shows it against the
    // query rather than as a failed call.
    const auto* with_source = experimental::status::FindErrorWithSource(instance.error());
    // This guard also protects front() below, which is undefined on an empty list.
    if (req.Queries.empty() || with_source == nullptr) return instance.error();
    auto resp = std::make_unique<backend::QueryDataResponse>();
    // Only the first query gets an entry: for queries B and C the response holds B alone.
    backend::DataResponse& r = resp->Responses[req.Queries.front().RefID];
    // The outer error is kept whole, so prefixes added around the sourced error stay in the
    // message.
    r.Error = instance.error();
    r.ErrorSource = with_source->ErrorSource();
    return resp;
  }
  auto* handler = Offers<backend::QueryDataHandler>(*instance);
  if (handler == nullptr) return Unimplemented();
  return handler->QueryData(ctx, req);
}

base::Error Manager::QueryChunkedData(const base::Context& ctx,
                                      const backend::QueryChunkedDataRequest& req,
                                      backend::ChunkedDataWriter& writer) {
  auto instance = instances_->Get(ctx, req.PluginContext);
  if (!instance.ok()) return instance.error();
  auto* handler = Offers<backend::QueryChunkedDataHandler>(*instance);
  if (handler == nullptr) return Unimplemented();
  return handler->QueryChunkedData(ctx, req, writer);
}

base::Result<backend::CheckHealthResult> Manager::CheckHealth(
    const base::Context& ctx, const backend::CheckHealthRequest& req) {
  auto instance = instances_->Get(ctx, req.PluginContext);
  if (!instance.ok()) {
    // The caller sees a successful call with an error status, whereas a missing handler below
    // still fails the call.
    return backend::CheckHealthResult{backend::HealthStatus::kError, instance.error().Message(),
                                      ""};
  }
  auto* handler = Offers<backend::CheckHealthHandler>(*instance);
  if (handler == nullptr) return Unimplemented();
  return handler->CheckHealth(ctx, req);
}

base::Error Manager::CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                                  backend::CallResourceResponseSender& sender) {
  auto instance = instances_->Get(ctx, req.PluginContext);
  if (!instance.ok()) return instance.error();
  auto* handler = Offers<backend::CallResourceHandler>(*instance);
  if (handler == nullptr) return Unimplemented();
  return handler->CallResource(ctx, req, sender);
}

base::Result<backend::SubscribeStreamResponse> Manager::SubscribeStream(
    const base::Context& ctx, const backend::SubscribeStreamRequest& req) {
  auto instance = instances_->Get(ctx, req.PluginContext);
  if (!instance.ok()) return instance.error();
  // One interface covers subscribing, publishing and running, so an instance offers all three or
  // none.
  auto* handler = Offers<backend::StreamHandler>(*instance);
  if (handler == nullptr) return Unimplemented();
  return handler->SubscribeStream(ctx, req);
}

base::Result<backend::PublishStreamResponse> Manager::PublishStream(
    const base::Context& ctx, const backend::PublishStreamRequest& req) {
  auto instance = instances_->Get(ctx, req.PluginContext);
  if (!instance.ok()) return instance.error();
  auto* handler = Offers<backend::StreamHandler>(*instance);
  if (handler == nullptr) return Unimplemented();
  return handler->PublishStream(ctx, req);
}

base::Error Manager::RunStream(const base::Context& ctx, const backend::RunStreamRequest& req,
                               backend::StreamSender& sender) {
  auto instance = instances_->Get(ctx, req.PluginContext);
  if (!instance.ok()) return instance.error();
  auto* handler = Offers<backend::StreamHandler>(*instance);
  if (handler == nullptr) return Unimplemented();
  return handler->RunStream(ctx, req, sender);
}

}  // namespace internal::automanagement
