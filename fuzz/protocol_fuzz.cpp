// The protocol messages of every method of the plugin's services, as the host's bytes: parsed,
// converted by the service adapters, run through the standard middleware chain to the product's
// handler (instance management over the Cube data source, whose Cube answers from a fixed
// script by path; admission and conversion through small stateless handlers) and converted
// back. Each answer must serialise.
//
// Input: the first byte picks the method, the rest is the request message.
#include "backend/admission_adapter.h"
#include "backend/conversion_adapter.h"
#include "backend/data_adapter.h"
#include "backend/default_middlewares.h"
#include "backend/diagnostics_adapter.h"
#include "backend/instancemgmt/instance_manager_selector.h"
#include "backend/resource_adapter.h"
#include "backend/serve.h"
#include "backend/stream_adapter.h"
#include "backend/testplugin/stateless_handlers.h"
#include "fuzz/fuzz_support.h"
#include "internal/automanagement/manager.h"
#include "internal/metrics/registry.h"
#include "pkg/plugin/datasource.h"

namespace {

namespace pv2 = pluginv2;

// Cube's answers by path: the meta, load, SQL and playground operations answer as a small
// deployment would, everything else is not found.
backend::httpclient::RoundTripperPtr FixedCube() {
  return backend::httpclient::MakeRoundTripper([](const backend::httpclient::Request& req)
                                                   -> base::Result<backend::httpclient::Response> {
    backend::httpclient::Response resp;
    resp.status_code = 200;
    resp.status = "200 OK";
    resp.header.Set("Content-Type", "application/json");
    const std::string& url = req.url;
    if (url.find("/v1/meta") != std::string::npos) {
      resp.body =
          R"({"cubes":[{"name":"orders","type":"view","dimensions":[{"name":"orders.status","type":"string"},)"
          R"({"name":"orders.createdAt","type":"time"}],"measures":[{"name":"orders.count","type":"number"}]}]})";
    } else if (url.find("/v1/load") != std::string::npos) {
      resp.body =
          R"({"query":{},"data":[{"orders.status":"done","orders.count":"3","orders.createdAt":"2024-01-02T00:00:00.000"}],)"
          R"("annotation":{"dimensions":{"orders.status":{"type":"string"}},"measures":{"orders.count":{"type":"number"}},)"
          R"("timeDimensions":{"orders.createdAt":{"type":"time"}}}})";
    } else if (url.find("/v1/sql") != std::string::npos) {
      resp.body = R"({"sql":{"sql":["SELECT 1",[]]}})";
    } else if (url.find("/playground/") != std::string::npos) {
      resp.body = R"({"files":[],"tablesSchema":{}})";
    } else {
      resp.status_code = 404;
      resp.status = "404 Not Found";
      resp.body = R"({"error":"not found"})";
    }
    return resp;
  });
}

// FUZZ_VERBOSE=1 shows the replies, for writing seeds and reading findings.
bool Verbose() {
  static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
  return verbose;
}

template <class Message>
class Collect : public backend::grpcplugin::ServerStream<Message> {
 public:
  base::Error Send(const Message& message) override {
    std::string bytes;
    fuzz::Check(message.SerializeToString(&bytes), "a reply message serialises");
    if (Verbose()) std::fprintf(stderr, "sent %s\n", message.ShortDebugString().c_str());
    // A stream the host reads forever must end: a caller stops reading after a few messages.
    if (++sent > 16) return base::NewError("stream closed");
    return {};
  }
  int sent = 0;
};

template <class Message>
bool Parse(Message& message, std::string_view bytes) {
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

template <class Result>
void CheckReply(const Result& result) {
  if (!result.ok()) {
    if (Verbose()) std::fprintf(stderr, "error: %s\n", result.error().Message().c_str());
    return;
  }
  std::string bytes;
  fuzz::Check(result->SerializeToString(&bytes), "a reply message serialises");
  if (Verbose()) std::fprintf(stderr, "%s\n", result->ShortDebugString().c_str());
}

struct Services {
  Services() {
    backend::log::Logger logger = fuzz::QuietLogger();
    auto instances = backend::instancemgmt::NewInstanceManager(
        [logger](const base::Context&, const backend::DataSourceInstanceSettings&)
            -> base::Result<std::shared_ptr<backend::instancemgmt::Instance>> {
          std::shared_ptr<backend::instancemgmt::Instance> instance =
              std::make_shared<pkg::plugin::Datasource>(pkg::plugin::DatasourceOptions{
                  .maxNetworkRetries = 0, .logger = logger, .httpClient = FixedCube()});
          return instance;
        },
        // Without the periodic sweep: a pending sweep keeps the memory of a manager's cache
        // for its interval (two hours) after the manager is gone, and there is one per input.
        backend::instancemgmt::ManagerOptions{.ttl = {.sweep = false}});
    auto handler = std::make_shared<internal::automanagement::Manager>(instances);
    backend::ServeOpts serve;
    serve.CheckHealthHandler = handler;
    serve.CallResourceHandler = handler;
    serve.QueryDataHandler = handler;
    serve.QueryChunkedDataHandler = handler;
    serve.StreamHandler = handler;
    serve.AdmissionHandler = std::make_shared<testplugin::Admission>();
    serve.ConversionHandler = std::make_shared<testplugin::Conversion>();
    serve.QueryConversionHandler = std::make_shared<testplugin::QueryConversion>();
    serve.HandlerMiddlewares = backend::DefaultHandlerMiddlewares(registry, logger);
    auto opts = backend::GRPCServeOpts(serve);
    fuzz::Check(opts.ok(), "the services build");
    servers = std::move(opts).value();
  }

  internal::metrics::Registry registry;
  backend::grpcplugin::ServeOpts servers;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietDefaultLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::Text(data + 1, size - 1);
  // Fresh services for each input: instances and metrics of one input do not carry over.
  Services s;
  const base::Context ctx = base::Context::Background();
  auto& o = s.servers;
  switch (data[0] % 11) {
    case 0: {
      pv2::CheckHealthRequest req;
      if (Parse(req, bytes)) CheckReply(o.DiagnosticsServer->CheckHealth(ctx, req));
      break;
    }
    case 1: {
      pv2::CollectMetricsRequest req;
      if (Parse(req, bytes)) CheckReply(o.DiagnosticsServer->CollectMetrics(ctx, req));
      break;
    }
    case 2: {
      pv2::CallResourceRequest req;
      Collect<pv2::CallResourceResponse> stream;
      if (Parse(req, bytes)) (void)o.ResourceServer->CallResource(ctx, req, stream);
      break;
    }
    case 3: {
      pv2::QueryDataRequest req;
      if (Parse(req, bytes)) CheckReply(o.DataServer->QueryData(ctx, req));
      break;
    }
    case 4: {
      pv2::QueryChunkedDataRequest req;
      Collect<pv2::QueryChunkedDataResponse> stream;
      if (Parse(req, bytes)) (void)o.DataServer->QueryChunkedData(ctx, req, stream);
      break;
    }
    case 5: {
      pv2::SubscribeStreamRequest req;
      if (Parse(req, bytes)) CheckReply(o.StreamServer->SubscribeStream(ctx, req));
      break;
    }
    case 6: {
      pv2::PublishStreamRequest req;
      if (Parse(req, bytes)) CheckReply(o.StreamServer->PublishStream(ctx, req));
      break;
    }
    case 7: {
      pv2::RunStreamRequest req;
      Collect<pv2::StreamPacket> stream;
      if (Parse(req, bytes)) (void)o.StreamServer->RunStream(ctx, req, stream);
      break;
    }
    case 8: {
      pv2::AdmissionRequest req;
      if (Parse(req, bytes)) CheckReply(o.AdmissionServer->ValidateAdmission(ctx, req));
      break;
    }
    case 9: {
      pv2::AdmissionRequest req;
      if (Parse(req, bytes)) CheckReply(o.AdmissionServer->MutateAdmission(ctx, req));
      break;
    }
    case 10: {
      pv2::ConversionRequest req;
      if (Parse(req, bytes)) CheckReply(o.ConversionServer->ConvertObjects(ctx, req));
      break;
    }
  }
  return 0;
}
