// The data source's operations against a Cube that answers from the input: every resource route,
// queries (both frame encodings) and the health check, with the settings the input gives.
//
// Input, in sections between "--" lines:
//   1. the call: the operation ("query", "health" or a resource path such as "metadata",
//      "tag-values", "sql", "model-files", "db-schema", "generate-schema"), then the resource
//      URL with its query (or, for "query", the query JSON), the method, the user's role
//      ("-" for no user) and the settings JSON, one a line;
//   2. the resource call's body;
//   3. and on: Cube's answers in order (see ScriptedCube).
#include "backend/common.h"
#include "base/json_value.h"
#include "data/frame.h"
#include "fuzz/fuzz_support.h"
#include "pkg/plugin/datasource.h"

namespace {

class Collect : public backend::CallResourceResponseSender {
 public:
  base::Error Send(const backend::CallResourceResponse& resp) override {
    sent.push_back(resp);
    return {};
  }
  std::vector<backend::CallResourceResponse> sent;
};

backend::PluginContext ContextFor(std::string_view settings, std::string_view role) {
  backend::PluginContext pc;
  pc.PluginID = "orvane-cube-datasource";
  pc.OrgID = 1;
  backend::DataSourceInstanceSettings s;
  s.UID = "cube-1";
  s.Name = "Cube";
  s.URL = "http://cube.test:4000";
  s.JSONData = settings.empty() ? R"({"deploymentType":"self-hosted-dev"})" : std::string(settings);
  s.DecryptedSecureJSONData = {{"apiKey", "key"}, {"apiSecret", "secret"}};
  pc.DataSourceInstanceSettings = std::move(s);
  if (role != "-") {
    backend::User user;
    user.Login = "u";
    user.Role = std::string(role);
    pc.User = user;
  }
  return pc;
}

void Query(pkg::plugin::Datasource& ds, const backend::PluginContext& pc, std::string_view json,
           backend::DataFrameFormat format) {
  backend::QueryDataRequest req;
  req.PluginContext = pc;
  req.Format = format;
  backend::DataQuery q;
  q.RefID = "A";
  q.JSON = std::string(json);
  q.TimeRange.From = base::Time::FromUnix(1700000000, 0);
  q.TimeRange.To = base::Time::FromUnix(1700086400, 0);
  req.Queries.push_back(std::move(q));
  auto result = ds.QueryData(base::Context::Background(), req);
  fuzz::Check(result.ok() && *result, "a query request always has an answer");
  const auto& responses = (*result)->Responses;
  fuzz::Check(responses.size() == 1 && responses.count("A") == 1, "the answer is the query's");
  const backend::DataResponse& r = responses.at("A");
  if (std::getenv("FUZZ_VERBOSE")) {
    std::fprintf(stderr, "%zu frames, error: %s\n", r.Frames.size(), r.Error.Message().c_str());
  }
  for (const auto& frame : r.Frames) {
    fuzz::Check(frame->MarshalArrow().ok(), "a frame we answer with encodes as Arrow");
    fuzz::Check(frame->MarshalJSON().ok(), "a frame we answer with encodes as JSON");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietDefaultLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> sections = fuzz::Sections(fuzz::Text(data, size));
  const std::string_view call = sections[0];
  const std::string_view op = fuzz::Line(call, 0);
  const std::string_view url = fuzz::Line(call, 1);
  const std::string_view method = fuzz::Line(call, 2);
  const std::string_view role = fuzz::Line(call, 3);
  const std::string_view settings = fuzz::Line(call, 4);
  const std::string_view body = sections.size() > 1 ? sections[1] : std::string_view();
  std::vector<std::string_view> answers;
  if (sections.size() > 2) answers.assign(sections.begin() + 2, sections.end());

  fuzz::ScriptedCube cube(answers);
  pkg::plugin::Datasource ds({.maxNetworkRetries = 1,
                              .networkRetryBackoffBase = std::chrono::nanoseconds(1),
                              .logger = fuzz::QuietLogger(),
                              .httpClient = cube.Client()});
  const backend::PluginContext pc = ContextFor(settings, role);

  if (op == "query") {
    Query(ds, pc, url, backend::DataFrameFormat::kArrow);
    Query(ds, pc, url, backend::DataFrameFormat::kJSON);
  } else if (op == "health") {
    backend::CheckHealthRequest req;
    req.PluginContext = pc;
    auto result = ds.CheckHealth(base::Context::Background(), req);
    fuzz::Check(result.ok(), "a health check always has a result");
    if (std::getenv("FUZZ_VERBOSE")) {
      std::fprintf(stderr, "health %d %s\n", static_cast<int>(result->Status),
                   result->Message.c_str());
    }
    fuzz::Check(result->JSONDetails.empty() || base::json::Valid(result->JSONDetails),
                "health details are JSON");
  } else {
    backend::CallResourceRequest req;
    req.PluginContext = pc;
    req.Path = std::string(op);
    req.URL = std::string(url);
    req.Method = method.empty() ? "GET" : std::string(method);
    req.Body = std::string(body);
    Collect sender;
    base::Error err = ds.CallResource(base::Context::Background(), req, sender);
    fuzz::Check(!err, "a resource call fails only with its sender");
    fuzz::Check(sender.sent.size() == 1, "a resource call answers once");
    const backend::CallResourceResponse& r = sender.sent.front();
    // FUZZ_VERBOSE=1 shows the answers, for writing seeds and reading findings.
    if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "%d %s\n", r.Status, r.Body.c_str());
    fuzz::Check(r.Status >= 200 && r.Status <= 599, "a resource answer has an HTTP status");
    auto type = r.Headers.find("Content-Type");
    // Cube's own error answers pass through as Cube wrote them, JSON or not.
    if (type != r.Headers.end() && !type->second.empty() &&
        type->second.front() == "application/json" && !cube.Scripted(r.Body)) {
      fuzz::Check(base::json::Valid(r.Body), "a JSON answer is JSON");
    }
  }
  return 0;
}
