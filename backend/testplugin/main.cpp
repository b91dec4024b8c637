// A data source for the end-to-end tests of the request road: served by the real serving layer,
// it answers each query as its JSON asks, so that the tests can show through the real socket
// what the product's data source never does on purpose (a refused connection, frames without a
// refId, a factory that fails).
//
// Query JSON: {"answer": "frames" | "refused" | "refused-call" | "plugin-call" | "nothing" |
// "panic"}.
// Settings JSON: {"failFactory": "<message>"} makes the factory fail with that message.
//
// It also implements every other operation of the protocol, so that their adapters, the chunked
// writer and the stream sender run end to end:
// - chunked queries: per query, frame "values" written twice (frame ID "f1") and frame "names"
//   once ("f2"); a query whose JSON asks {"answer": "error"} gets a 400 error chunk instead;
// - streams: subscribe to "initial" (OK with initial data), "empty" (OK without), "denied"
//   (permission denied), anything else not found; publish echoes its data; run sends, in rounds
//   until the caller cancels, a frame (data only after the first round), the JSON {"round": n}
//   and the bytes "raw-n"; an invalid JSON packet is refused before the first round, and its
//   error text is sent as bytes;
// - admission and conversion through stateless_handlers.h.
#include <cerrno>

#include "backend/chunked_data.h"
#include "backend/datasource/manage.h"
#include "backend/diagnostics.h"
#include "backend/httpclient/transport_error.h"
#include "backend/instancemgmt/instance.h"
#include "backend/log/logger.h"
#include "backend/stream.h"
#include "backend/testplugin/stateless_handlers.h"
#include "base/json_value.h"
#include "data/field.h"
#include "experimental/status/error_with_source.h"

namespace {

std::string Member(const std::string& json, const char* key) {
  auto doc = base::json::Parse(json.empty() ? "{}" : json);
  if (!doc.ok()) return "";
  const base::json::Value* v = doc->Find(key);
  return v && v->is_string() ? v->as_string() : "";
}

base::Error RefusedConnection() {
  return base::MakeError<backend::httpclient::URLError>(
      "Post", "http://127.0.0.1:1/cubejs-api/v1/load",
      base::MakeError<backend::httpclient::OpError>(
          "dial", "tcp", "", "127.0.0.1:1",
          base::MakeError<backend::httpclient::SyscallError>("connect", ECONNREFUSED)));
}

class TestDatasource : public backend::instancemgmt::Instance,
                       public backend::instancemgmt::InstanceDisposer,
                       public backend::QueryDataHandler,
                       public backend::QueryChunkedDataHandler,
                       public backend::CheckHealthHandler,
                       public backend::StreamHandler {
 public:
  backend::QueryDataResult QueryData(const base::Context&,
                                     const backend::QueryDataRequest& req) override {
    auto resp = std::make_unique<backend::QueryDataResponse>();
    for (const auto& q : req.Queries) {
      std::string answer = Member(q.JSON, "answer");
      if (answer == "refused-call") {
        return base::Prefix("failed to make API request",
                            experimental::status::DownstreamError(RefusedConnection()));
      }
      if (answer == "plugin-call") {
        return experimental::status::PluginError(base::NewError("broken query builder"));
      }
      if (answer == "nothing") return std::unique_ptr<backend::QueryDataResponse>();
      if (answer == "panic") base::ThrowPanic("query handler exploded");
      backend::DataResponse& r = resp->Responses[q.RefID];
      if (answer == "refused") {
        r.Error = base::Prefix("failed to make API request", RefusedConnection());
        continue;
      }
      // Two frames without a refId: the conversion gives them the query's.
      r.Frames.push_back(data::NewFrame(
          "response", data::NewField("value", std::nullopt, std::vector<int64_t>{1, 2, 3})));
      r.Frames.push_back(data::NewFrame(
          "second", data::NewField("name", std::nullopt, std::vector<std::string>{"a"})));
    }
    return resp;
  }

  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context&, const backend::CheckHealthRequest&) override {
    return backend::CheckHealthResult{backend::HealthStatus::kOk, "Data source is working", ""};
  }

  base::Error QueryChunkedData(const base::Context& ctx,
                               const backend::QueryChunkedDataRequest& req,
                               backend::ChunkedDataWriter& writer) override {
    for (const auto& q : req.Queries) {
      if (Member(q.JSON, "answer") == "error") {
        if (auto err = writer.WriteError(ctx, q.RefID, backend::StatusBadRequest,
                                         base::NewError("query " + q.RefID + " is not valid"))) {
          return err;
        }
        continue;
      }
      for (int64_t round = 1; round <= 2; ++round) {
        auto values = data::NewFrame(
            "values", data::NewField("value", std::nullopt, std::vector<int64_t>{round, -round}));
        if (auto err = writer.WriteFrame(ctx, q.RefID, "f1", *values)) return err;
      }
      auto names = data::NewFrame(
          "names", data::NewField("name", std::nullopt, std::vector<std::string>{"a", "b"}));
      if (auto err = writer.WriteFrame(ctx, q.RefID, "f2", *names)) return err;
    }
    return {};
  }

  base::Result<backend::SubscribeStreamResponse> SubscribeStream(
      const base::Context&, const backend::SubscribeStreamRequest& req) override {
    backend::SubscribeStreamResponse resp;
    if (req.Path == "initial") {
      resp.InitialData = R"({"path":"initial"})";
    } else if (req.Path == "denied") {
      resp.Status = backend::SubscribeStreamStatus::kPermissionDenied;
    } else if (req.Path != "empty") {
      resp.Status = backend::SubscribeStreamStatus::kNotFound;
    }
    return resp;
  }

  base::Result<backend::PublishStreamResponse> PublishStream(
      const base::Context&, const backend::PublishStreamRequest& req) override {
    return backend::PublishStreamResponse{backend::PublishStreamStatus::kOk, req.Data};
  }

  base::Error RunStream(const base::Context& ctx, const backend::RunStreamRequest&,
                        backend::StreamSender& sender) override {
    if (base::Error refused = sender.SendJSON("{not json")) {
      if (auto err = sender.SendBytes(refused.Message())) return err;
    }
    for (int64_t round = 1; !ctx.Done(); ++round) {
      auto frame = data::NewFrame(
          "ticks", data::NewField("round", std::nullopt, std::vector<int64_t>{round}));
      auto include =
          round == 1 ? data::FrameInclude::kIncludeAll : data::FrameInclude::kIncludeDataOnly;
      if (auto err = sender.SendFrame(*frame, include)) return err;
      if (auto err = sender.SendJSON(R"({"round":)" + std::to_string(round) + "}")) return err;
      if (auto err = sender.SendBytes("raw-" + std::to_string(round))) return err;
      // Paced, so that a stream the caller never cancels does not flood it.
      (void)ctx.Sleep(std::chrono::milliseconds(20));
    }
    return ctx.Err();
  }

  void Dispose() override {}
};

base::Result<std::shared_ptr<backend::instancemgmt::Instance>> NewTestDatasource(
    const base::Context&, const backend::DataSourceInstanceSettings& settings) {
  std::string fail = Member(settings.JSONData, "failFactory");
  if (!fail.empty()) return base::NewError(fail);
  return std::shared_ptr<backend::instancemgmt::Instance>(std::make_shared<TestDatasource>());
}

}  // namespace

int main() {
  backend::datasource::EntryOptions options;
  options.AdmissionHandler = std::make_shared<testplugin::Admission>();
  options.ConversionHandler = std::make_shared<testplugin::Conversion>();
  options.QueryConversionHandler = std::make_shared<testplugin::QueryConversion>();
  base::Error err =
      backend::datasource::Manage("road-test-datasource", NewTestDatasource, std::move(options));
  if (err) {
    backend::log::Default().Error(err.Message());
    return 1;
  }
  return 0;
}
