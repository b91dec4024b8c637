/*
 * Routes each plugin request to the instance that the instance manager returns for the request's
 * plugin context. The public methods share one path through Forward: get the instance, test
 * whether it implements the needed handler interface, then run the caller's lambda on it. The two
 * ways of not reaching a handler stay apart: a failed lookup goes through a callback that the
 * method may replace, while a missing interface gives the unimplemented error. Only QueryData and
 * CheckHealth replace that callback, to turn some or all lookup failures into ordinary results.
 */
#include "internal/automanagement/manager.h"

#include <utility>

#include "backend/grpc_status.h"
#include "experimental/status/error_with_source.h"

namespace internal::automanagement {

using backend::instancemgmt::Instance;
using backend::instancemgmt::InstanceManager;

namespace {

// Hands the call to the request's instance when it offers Handler; a call the instance does not
// offer is unimplemented. An instance that cannot be had answers with on_no_instance (the error).
template <class Handler, class Request, class Call, class OnNoInstance>
auto Forward(InstanceManager& instances, const base::Context& ctx, const Request& req, Call&& call,
             OnNoInstance&& on_no_instance) {
  using Answer = decltype(call(std::declval<Handler&>()));
  auto instance = instances.Get(ctx, req.PluginContext);
  if (!instance.ok()) return Answer(on_no_instance(instance.error()));
  // The instance's dynamic type decides what it supports, so a data source opts in to a call just
  // by deriving from that handler interface. The raw pointer is used only while the local instance
  // above is still in scope.
  auto* handler = dynamic_cast<Handler*>(instance->get());
  if (handler == nullptr) return Answer(Unimplemented());
  return call(*handler);
}

// Default for methods with no special failure answer: the lookup error is returned as it is.
template <class Handler, class Request, class Call>
auto Forward(InstanceManager& instances, const base::Context& ctx, const Request& req,
             Call&& call) {
  return Forward<Handler>(instances, ctx, req, std::forward<Call>(call),
                          [](const base::Error& err) { return err; });
}

}  // namespace

base::Error Unimplemented() {
  return backend::StatusError(grpc::StatusCode::UNIMPLEMENTED, "unimplemented");
}

Manager::Manager(std::shared_ptr<backend::instancemgmt::InstanceManager> instances)
    : instances_(std::move(instances)) {
  // Tests the member because the parameter has already been moved from. The methods dereference
  // instances_ without a check and rely on this one.
  if (!instances_) base::ThrowPanic("instance manager cannot be nil");
}

backend::QueryDataResult Manager::QueryData(const base::Context& ctx,
                                            const backend::QueryDataRequest& req) {
  return Forward<backend::QueryDataHandler>(
      *instances_, ctx, req, [&](auto& handler) { return handler.QueryData(ctx, req); },
      [&](const base::Error& err) -> backend::QueryDataResult {
        // A failure whose source is known is that query's result, so the host shows it against
        // the query rather than as a failed call.
        const auto* with_source = experimental::status::FindErrorWithSource(err);
        // Without a query there is no RefID to file the error under, so the call itself fails, as
        // it does for an error with no known source.
        if (req.Queries.empty() || with_source == nullptr) return err;
        auto resp = std::make_unique<backend::QueryDataResponse>();
        // Only the first query gets an entry: for queries A and B, the response holds the error
        // under A and nothing under B.
        backend::DataResponse& r = resp->Responses[req.Queries.front().RefID];
        r.Error = err;
        r.ErrorSource = with_source->ErrorSource();
        return resp;
      });
}

// Unlike QueryData, a lookup error that carries a source is still returned as the call's error.
base::Error Manager::QueryChunkedData(const base::Context& ctx,
                                      const backend::QueryChunkedDataRequest& req,
                                      backend::ChunkedDataWriter& writer) {
  return Forward<backend::QueryChunkedDataHandler>(*instances_, ctx, req, [&](auto& handler) {
    return handler.QueryChunkedData(ctx, req, writer);
  });
}

// An instance without a health handler still yields the unimplemented error, since the callback
// below covers only failed lookups.
base::Result<backend::CheckHealthResult> Manager::CheckHealth(
    const base::Context& ctx, const backend::CheckHealthRequest& req) {
  return Forward<backend::CheckHealthHandler>(
      *instances_, ctx, req, [&](auto& handler) { return handler.CheckHealth(ctx, req); },
      [](const base::Error& err) {
        // The host shows a data source it cannot make as unhealthy, not as a failed check.
        return backend::CheckHealthResult{backend::HealthStatus::kError, err.Message(), ""};
      });
}

base::Error Manager::CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                                  backend::CallResourceResponseSender& sender) {
  return Forward<backend::CallResourceHandler>(
      *instances_, ctx, req, [&](auto& handler) { return handler.CallResource(ctx, req, sender); });
}

// Subscribe, publish and run all look for the same StreamHandler interface, so an instance offers
// the three together or none of them.
base::Result<backend::SubscribeStreamResponse> Manager::SubscribeStream(
    const base::Context& ctx, const backend::SubscribeStreamRequest& req) {
  return Forward<backend::StreamHandler>(
      *instances_, ctx, req, [&](auto& handler) { return handler.SubscribeStream(ctx, req); });
}

base::Result<backend::PublishStreamResponse> Manager::PublishStream(
    const base::Context& ctx, const backend::PublishStreamRequest& req) {
  return Forward<backend::StreamHandler>(
      *instances_, ctx, req, [&](auto& handler) { return handler.PublishStream(ctx, req); });
}

base::Error Manager::RunStream(const base::Context& ctx, const backend::RunStreamRequest& req,
                               backend::StreamSender& sender) {
  return Forward<backend::StreamHandler>(
      *instances_, ctx, req, [&](auto& handler) { return handler.RunStream(ctx, req, sender); });
}

}  // namespace internal::automanagement
