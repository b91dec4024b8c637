// The handler of the whole plugin protocol: one object offering every operation, which each
// middleware of the chain implements; HandlerOperations, which writes the operations once for
// handlers that treat them alike; and Handlers, the innermost element of the chain, which
// forwards every operation to the handler given for it.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "backend/admission.h"
#include "backend/chunked_data.h"
#include "backend/conversion.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/request_context.h"
#include "backend/resource.h"
#include "backend/stream.h"

namespace backend {

class Handler : public QueryDataHandler,
                public QueryChunkedDataHandler,
                public CheckHealthHandler,
                public CollectMetricsHandler,
                public CallResourceHandler,
                public StreamHandler,
                public AdmissionHandler,
                public ConversionHandler {};

// Implements every operation by handing it to the derived class's
//   template <class Service, class Call>
//   auto Dispatch(std::string_view endpoint, const base::Context& ctx,
//                 const PluginContext& pctx, Call&& call);
// Service is the interface that offers the operation, endpoint its name, pctx the request's
// plugin context, and call(Service& target, const base::Context& ctx) runs the operation on
// target with that context and returns its result. Base is the class the overrides go into.
template <class Derived, class Base = Handler>
class HandlerOperations : public Base {
 public:
  using Base::Base;

  QueryDataResult QueryData(const base::Context& ctx, const QueryDataRequest& req) override {
    return Forward<backend::QueryDataHandler>(
        kEndpointQueryData, ctx, req.PluginContext,
        [&](backend::QueryDataHandler& h, const base::Context& c) { return h.QueryData(c, req); });
  }
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& writer) override {
    return Forward<backend::QueryChunkedDataHandler>(
        kEndpointQueryChunkedData, ctx, req.PluginContext,
        [&](backend::QueryChunkedDataHandler& h, const base::Context& c) {
          return h.QueryChunkedData(c, req, writer);
        });
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                              const CheckHealthRequest& req) override {
    return Forward<backend::CheckHealthHandler>(
        kEndpointCheckHealth, ctx, req.PluginContext,
        [&](backend::CheckHealthHandler& h, const base::Context& c) {
          return h.CheckHealth(c, req);
        });
  }
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest& req) override {
    return Forward<backend::CollectMetricsHandler>(
        kEndpointCollectMetrics, ctx, req.PluginContext,
        [&](backend::CollectMetricsHandler& h, const base::Context& c) {
          return h.CollectMetrics(c, req);
        });
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    return Forward<backend::CallResourceHandler>(
        kEndpointCallResource, ctx, req.PluginContext,
        [&](backend::CallResourceHandler& h, const base::Context& c) {
          return h.CallResource(c, req, sender);
        });
  }
  base::Result<SubscribeStreamResponse> SubscribeStream(
      const base::Context& ctx, const SubscribeStreamRequest& req) override {
    return Forward<backend::StreamHandler>(kEndpointSubscribeStream, ctx, req.PluginContext,
                                           [&](backend::StreamHandler& h, const base::Context& c) {
                                             return h.SubscribeStream(c, req);
                                           });
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                    const PublishStreamRequest& req) override {
    return Forward<backend::StreamHandler>(
        kEndpointPublishStream, ctx, req.PluginContext,
        [&](backend::StreamHandler& h, const base::Context& c) { return h.PublishStream(c, req); });
  }
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req,
                        StreamSender& sender) override {
    return Forward<backend::StreamHandler>(kEndpointRunStream, ctx, req.PluginContext,
                                           [&](backend::StreamHandler& h, const base::Context& c) {
                                             return h.RunStream(c, req, sender);
                                           });
  }
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                     const AdmissionRequest& req) override {
    return Forward<backend::AdmissionHandler>(
        kEndpointValidateAdmission, ctx, req.PluginContext,
        [&](backend::AdmissionHandler& h, const base::Context& c) {
          return h.ValidateAdmission(c, req);
        });
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx,
                                                 const AdmissionRequest& req) override {
    return Forward<backend::AdmissionHandler>(
        kEndpointMutateAdmission, ctx, req.PluginContext,
        [&](backend::AdmissionHandler& h, const base::Context& c) {
          return h.MutateAdmission(c, req);
        });
  }
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                  const ConversionRequest& req) override {
    return Forward<backend::ConversionHandler>(
        kEndpointConvertObjects, ctx, req.PluginContext,
        [&](backend::ConversionHandler& h, const base::Context& c) {
          return h.ConvertObjects(c, req);
        });
  }

 private:
  template <class Service, class Call>
  auto Forward(std::string_view endpoint, const base::Context& ctx, const PluginContext& pctx,
               Call&& call) {
    return static_cast<Derived&>(*this).template Dispatch<Service>(endpoint, ctx, pctx,
                                                                   std::forward<Call>(call));
  }
};

// Absent handlers answer with a failed call rather than crash: the serving layer only exposes the
// services whose handlers it was given, so reaching one is a wiring fault of the caller.
class Handlers final : public HandlerOperations<Handlers> {
 public:
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CollectMetricsHandler> CollectMetricsHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;

 private:
  friend HandlerOperations;

  template <class Service, class Call>
  auto Dispatch(std::string_view, const base::Context& ctx, const PluginContext&, Call&& call)
      -> decltype(call(std::declval<Service&>(), ctx)) {
    auto [target, name] = Given(std::type_identity<Service>());
    if (!target) return Missing(name);
    return call(*target, ctx);
  }

  static base::Error Missing(const char* name);

  // The handler given for a service, and its name in the error when there is none.
  auto Given(std::type_identity<backend::QueryDataHandler>) const {
    return std::pair(QueryDataHandler.get(), "query data");
  }
  auto Given(std::type_identity<backend::QueryChunkedDataHandler>) const {
    return std::pair(QueryChunkedDataHandler.get(), "chunked query data");
  }
  auto Given(std::type_identity<backend::CheckHealthHandler>) const {
    return std::pair(CheckHealthHandler.get(), "check health");
  }
  auto Given(std::type_identity<backend::CollectMetricsHandler>) const {
    return std::pair(CollectMetricsHandler.get(), "collect metrics");
  }
  auto Given(std::type_identity<backend::CallResourceHandler>) const {
    return std::pair(CallResourceHandler.get(), "call resource");
  }
  auto Given(std::type_identity<backend::StreamHandler>) const {
    return std::pair(StreamHandler.get(), "stream");
  }
  auto Given(std::type_identity<backend::AdmissionHandler>) const {
    return std::pair(AdmissionHandler.get(), "admission");
  }
  auto Given(std::type_identity<backend::ConversionHandler>) const {
    return std::pair(ConversionHandler.get(), "conversion");
  }
};

}  // namespace backend
