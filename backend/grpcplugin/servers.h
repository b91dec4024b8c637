// What serves each plugin service: one interface per service of the plugin protocol, taking the
// call's request context and the protocol messages. The serving layer's adapters implement them;
// the plugin types register them on the gRPC server.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "genproto/pluginv2/backend.pb.h"

namespace backend::grpcplugin {

// The reply stream of a server-streaming call. One task at a time.
template <class Message>
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Fails once the call has ended (cancelled, or the connection is gone).
  virtual base::Error Send(const Message& message) = 0;
};

class DiagnosticsServer {
 public:
  virtual ~DiagnosticsServer() = default;
  virtual base::Result<pluginv2::CheckHealthResponse> CheckHealth(
      const base::Context& ctx, const pluginv2::CheckHealthRequest& req) = 0;
  virtual base::Result<pluginv2::CollectMetricsResponse> CollectMetrics(
      const base::Context& ctx, const pluginv2::CollectMetricsRequest& req) = 0;
};

class ResourceServer {
 public:
  virtual ~ResourceServer() = default;
  virtual base::Error CallResource(const base::Context& ctx,
                                   const pluginv2::CallResourceRequest& req,
                                   ServerStream<pluginv2::CallResourceResponse>& stream) = 0;
};

class DataServer {
 public:
  virtual ~DataServer() = default;
  virtual base::Result<pluginv2::QueryDataResponse> QueryData(
      const base::Context& ctx, const pluginv2::QueryDataRequest& req) = 0;
  virtual base::Error QueryChunkedData(
      const base::Context& ctx, const pluginv2::QueryChunkedDataRequest& req,
      ServerStream<pluginv2::QueryChunkedDataResponse>& stream) = 0;
};

class StreamServer {
 public:
  virtual ~StreamServer() = default;
  virtual base::Result<pluginv2::SubscribeStreamResponse> SubscribeStream(
      const base::Context& ctx, const pluginv2::SubscribeStreamRequest& req) = 0;
  virtual base::Result<pluginv2::PublishStreamResponse> PublishStream(
      const base::Context& ctx, const pluginv2::PublishStreamRequest& req) = 0;
  virtual base::Error RunStream(const base::Context& ctx, const pluginv2::RunStreamRequest& req,
                                ServerStream<pluginv2::StreamPacket>& stream) = 0;
};

class AdmissionServer {
 public:
  virtual ~AdmissionServer() = default;
  virtual base::Result<pluginv2::ValidationResponse> ValidateAdmission(
      const base::Context& ctx, const pluginv2::AdmissionRequest& req) = 0;
  virtual base::Result<pluginv2::MutationResponse> MutateAdmission(
      const base::Context& ctx, const pluginv2::AdmissionRequest& req) = 0;
};

class ConversionServer {
 public:
  virtual ~ConversionServer() = default;
  virtual base::Result<pluginv2::ConversionResponse> ConvertObjects(
      const base::Context& ctx, const pluginv2::ConversionRequest& req) = 0;
};

}  // namespace backend::grpcplugin
