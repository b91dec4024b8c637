// A data source for the end-to-end tests of the request road: served by the real serving layer,
// it answers each query as its JSON asks, so that the tests can show through the real socket
// what the product's data source never does on purpose (a refused connection, frames without a
// refId, a factory that fails).
//
// Query JSON: {"answer": "frames" | "refused" | "refused-call" | "plugin-call" | "nothing" |
// "panic"}.
// Settings JSON: {"failFactory": "<message>"} makes the factory fail with that message.
#include <cerrno>

#include "backend/datasource/manage.h"
#include "backend/diagnostics.h"
#include "backend/httpclient/transport_error.h"
#include "backend/instancemgmt/instance.h"
#include "backend/log/logger.h"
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
                       public backend::CheckHealthHandler {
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
  base::Error err = backend::datasource::Manage("road-test-datasource", NewTestDatasource,
                                                backend::datasource::EntryOptions{});
  if (err) {
    backend::log::Default().Error(err.Message());
    return 1;
  }
  return 0;
}
