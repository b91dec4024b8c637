/*
 * Drives requests through the default middleware chain into a scripted innermost handler and
 * checks what they leave behind: responses, log records, metrics text, spans and outgoing HTTP
 * headers. A call enters at the outermost middleware and ends in FinalHandler, which keeps a copy
 * of the context it was given; the assertions then read that copy, the sink and the registry.
 * TracedChainTest adds a tracer that is process-wide and so has to be taken down again after each
 * test. Sink, registry and exporter belong to the fixture and accumulate over the calls of one
 * test, so the order of calls and checks matters. The last tests make the handler send an HTTP
 * call of its own, because HAR capture needs traffic to record.
 */
#include "backend/httpclient/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "backend/alert_forwarding_middleware.h"
#include "backend/contextual_logger_middleware.h"
#include "backend/default_middlewares.h"
#include "backend/error_source_middleware.h"
#include "backend/forward_http_headers_middleware.h"
#include "backend/handler_middleware.h"
#include "backend/har_capture_middleware.h"
#include "backend/logger_middleware.h"
#include "backend/metrics_middleware.h"
#include "backend/request_context.h"
#include "backend/request_status.h"
#include "backend/setup.h"
#include "backend/tenant_id_middleware.h"
#include "backend/tracing/global.h"
#include "backend/tracing/memory_exporter_for_test.h"
#include "backend/tracing/propagation.h"
#include "backend/tracing_middleware.h"
#include "base/json_value.h"
#include "base/metadata.h"
#include "experimental/status/error_with_source.h"
#include "experimental/status/source_context.h"
#include "internal/metrics/text_format.h"

namespace backend {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the written log lines in memory, one string per Write call. Both methods take the mutex,
// so a record may be written from another thread while Records copies; tests that touch `lines`
// directly do so after the call has returned.
class LineSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    // The view is copied because it need not outlive the call. Trailing newlines are dropped so
    // that an entry holds just the JSON text.
    std::string l(line);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(std::move(l));
  }
  std::vector<base::json::Value> Records() {
    std::lock_guard lock(mu);
    std::vector<base::json::Value> out;
    // The parse result is dereferenced at once, so every stored line has to be one complete JSON
    // document.
    for (const auto& l : lines) out.push_back(*base::json::Parse(l));
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Lists the keys in the order in which the parsed object iterates over them, which is what the
// ElementsAre checks on log records compare.
std::vector<std::string> Keys(const base::json::Value& record) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.as_object()) keys.push_back(k);
  return keys;
}

// A value that is present but not a string also gives "<absent>". A numeric field, such as the
// status of a partial-error record, has to be read with Find and as_number instead.
std::string Str(const base::json::Value& record, const char* key) {
  const auto* v = record.Find(key);
  return v && v->is_string() ? v->as_string() : "<absent>";
}

// The innermost handler of the tests: what it answers and what it saw.
class FinalHandler : public Handler {
 public:
  // Left empty, QueryData answers with a successful response that has no entries. A test sets it
  // to script the answer, and it stays set for later calls on the same fixture.
  std::function<QueryDataResult(const base::Context&)> query;
  // Left empty, CallResource succeeds with an empty error.
  std::function<base::Error(const base::Context&)> resource;
  // Overwritten by every call of any kind, so it shows the context of the latest one. It is the
  // innermost context, with everything the middlewares added on the way in.
  base::Context seen;

  QueryDataResult QueryData(const base::Context& ctx, const QueryDataRequest&) override {
    // Stored before the scripted answer runs, so the context is available even when that answer is
    // an error.
    seen = ctx;
    if (query) return query(ctx);
    return std::make_unique<QueryDataResponse>();
  }
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest&,
                               ChunkedDataWriter&) override {
    seen = ctx;
    return {};
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                              const CheckHealthRequest&) override {
    seen = ctx;
    return CheckHealthResult{HealthStatus::kOk, "fine", ""};
  }
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest&) override {
    seen = ctx;
    return CollectMetricsResult{};
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest&,
                           CallResourceResponseSender&) override {
    seen = ctx;
    return resource ? resource(ctx) : base::Error();
  }
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest&) override {
    seen = ctx;
    return SubscribeStreamResponse{};
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                    const PublishStreamRequest&) override {
    seen = ctx;
    return PublishStreamResponse{};
  }
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest&, StreamSender&) override {
    seen = ctx;
    return {};
  }
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                     const AdmissionRequest&) override {
    seen = ctx;
    return ValidationResponse{};
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx,
                                                 const AdmissionRequest&) override {
    seen = ctx;
    return MutationResponse{};
  }
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                  const ConversionRequest&) override {
    seen = ctx;
    return ConversionResponse{};
  }
};

// Accepts and drops every response part. The empty error it returns means success.
class NullSender : public CallResourceResponseSender {
 public:
  base::Error Send(const CallResourceResponse&) override { return {}; }
};

// Describes a request to a data source, with or without a user. The literals reappear in the
// expected log keys, span attributes and HAR entry name, so changing one here means changing those
// checks too.
PluginContext DataSourceContext(bool with_user) {
  PluginContext pctx;
  pctx.OrgID = 1;
  pctx.PluginID = "orvane-cube-datasource";
  pctx.PluginVersion = "0.6.5";
  DataSourceInstanceSettings ds;
  ds.ID = 3;
  ds.UID = "cube-uid";
  ds.Name = "Cube";
  pctx.DataSourceInstanceSettings = ds;
  // The first field is the login and the second the display name. The logs and spans are expected
  // to show the second, "Admin Person", while UserFromContext gives access to both.
  if (with_user) pctx.User = User{"admin", "Admin Person", "a@example.com", "Admin"};
  return pctx;
}

// Builds a failed entry. The default status 0 stands for "not set by the data source", which lets
// a test see the chain fill it in: a cancelled entry ends up with StatusInternal, a timed-out one
// with StatusTimeout, while an explicit StatusBadRequest is kept.
DataResponse Failed(base::Error err, Status status = Status(0)) {
  DataResponse r;
  r.Error = std::move(err);
  r.Status = status;
  return r;
}

// Owns a fresh chain, sink, registry and innermost handler for each test, so counters start from
// nothing and a metrics check can expect the exact value 1.
class ChainTest : public ::testing::Test {
 protected:
  ChainTest() {
    sink = std::make_shared<LineSink>();
    final_handler = std::make_shared<FinalHandler>();
    // The level has to be debug: the "started" record is written at that level and would not reach
    // the sink at a higher one.
    log::Logger logger(log::Options{log::Level::kDebug, "", sink});
    chain = *HandlerFromMiddlewares(final_handler, DefaultHandlerMiddlewares(registry, logger));
  }

  // Sends a query request with the single query "A". The defaults give a call with a user, no
  // incoming metadata and no headers.
  QueryDataResult Query(const base::Context& ctx = base::Context(), bool with_user = true,
                        std::map<std::string, std::string> headers = {}) {
    QueryDataRequest req;
    req.PluginContext = DataSourceContext(with_user);
    req.Headers = std::move(headers);
    req.Queries.push_back(DataQuery{"A", "", 0, {}, {}, "{}"});
    return chain->QueryData(ctx, req);
  }

  std::string Metrics() { return *internal::metrics::GatherText(registry); }

  // The "Plugin Request Completed" record.
  base::json::Value Completed() {
    // Returns the first completion record in the sink, not the latest. A test that makes a second
    // call and wants its record must clear `sink->lines` in between.
    for (auto& r : sink->Records()) {
      if (Str(r, "@message") == "Plugin Request Completed") return r;
    }
    ADD_FAILURE() << "no completion record";
    return {};
  }

  // Declared first and so destroyed last, after the chain whose middlewares were built with it.
  internal::metrics::Registry registry;
  std::shared_ptr<LineSink> sink;
  std::shared_ptr<FinalHandler> final_handler;
  std::shared_ptr<MiddlewareHandler> chain;
};

TEST(HandlerFromMiddlewaresTest, FirstMiddlewareIsOutermost) {
  std::vector<std::string> calls;
  // Makes a middleware that wraps the next handler in a Recorder, which notes its name before
  // passing the call on. The noted order is therefore the order from the outside in. The name is
  // captured by value because the parameter is gone once this lambda returns, while `calls`
  // outlives the chain declared after it.
  auto recording = [&](std::string name) {
    struct Recorder : BaseHandler {
      Recorder(std::shared_ptr<Handler> next, std::string name, std::vector<std::string>* calls)
          : BaseHandler(std::move(next)), name(std::move(name)), calls(calls) {}
      QueryDataResult QueryData(const base::Context& ctx, const QueryDataRequest& req) override {
        calls->push_back(name);
        return next().QueryData(ctx, req);
      }
      std::string name;
      std::vector<std::string>* calls;
    };
    return std::make_shared<HandlerMiddlewareFunc>([&calls, name](std::shared_ptr<Handler> next) {
      return std::shared_ptr<Handler>(std::make_shared<Recorder>(std::move(next), name, &calls));
    });
  };
  auto chain =
      *HandlerFromMiddlewares(std::make_shared<FinalHandler>(),
                              {recording("first"), recording("second"), recording("third")});
  ASSERT_TRUE(chain->QueryData(base::Context(), QueryDataRequest{}).ok());
  EXPECT_THAT(calls, ElementsAre("first", "second", "third"));

  // A missing final handler is reported as an error when the chain is built, not at the first
  // call.
  auto none = HandlerFromMiddlewares(nullptr, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "finalHandler cannot be nil");
}

TEST_F(ChainTest, DefaultMiddlewaresInTheirOrder) {
  std::vector<std::string> order;
  std::shared_ptr<Handler> h = chain->Outermost();
  // Walks the chain from the outside in. FinalHandler derives from Handler directly, so the cast
  // gives null there and ends the loop with `h` pointing at it.
  while (auto* base = dynamic_cast<BaseHandler*>(h.get())) {
    // The casts are independent tests rather than a switch, so a middleware of a type not listed
    // here adds nothing to `order` and goes unnoticed by the check below.
    if (dynamic_cast<TenantIDMiddleware*>(base)) order.push_back("tenant");
    if (dynamic_cast<ContextualLoggerMiddleware*>(base)) order.push_back("contextual logger");
    if (dynamic_cast<TracingMiddleware*>(base)) order.push_back("tracing");
    if (dynamic_cast<MetricsMiddleware*>(base)) order.push_back("metrics");
    if (dynamic_cast<LoggerMiddleware*>(base)) order.push_back("logger");
    if (dynamic_cast<ForwardHTTPHeadersMiddleware*>(base)) order.push_back("headers");
    if (dynamic_cast<AlertForwardingMiddleware*>(base)) order.push_back("alert");
    if (dynamic_cast<HARCaptureMiddleware*>(base)) order.push_back("har");
    if (dynamic_cast<ErrorSourceMiddleware*>(base)) order.push_back("error source");
    h = base->Next();
  }
  // The order carries meaning: each middleware sees the context values added by those before it
  // and the results already changed by those after it. The error source is innermost, so the
  // logger, metrics and tracing read entries whose source is already filled in.
  EXPECT_THAT(order, ElementsAre("tenant", "contextual logger", "tracing", "metrics", "logger",
                                 "headers", "alert", "har", "error source"));
  EXPECT_EQ(h, final_handler);
}

TEST_F(ChainTest, EntryPutsTheRequestValuesIntoTheContext) {
  ASSERT_TRUE(Query().ok());
  const base::Context& ctx = final_handler->seen;
  EXPECT_EQ(EndpointFromContext(ctx), "queryData");
  EXPECT_EQ(PluginConfigFromContext(ctx).PluginID, "orvane-cube-datasource");
  ASSERT_NE(UserFromContext(ctx), nullptr);
  EXPECT_EQ(UserFromContext(ctx)->Login, "admin");
  // With nothing reported yet, the source read from the context is the plugin.
  EXPECT_EQ(experimental::status::ErrorSourceFromContext(ctx),
            experimental::status::Source::Plugin());
  // The holder exists: the error-source middleware could write it.
  EXPECT_FALSE(experimental::status::WithSource(ctx, experimental::status::Source::Plugin()));

  NullSender sender;
  CallResourceRequest res;
  // An error object converts to true when it holds an error, so ASSERT_FALSE on a call that
  // returns base::Error means success. Calls returning a result are checked with ok() instead.
  ASSERT_FALSE(chain->CallResource(base::Context(), res, sender));
  EXPECT_EQ(EndpointFromContext(final_handler->seen), "callResource");
  ASSERT_TRUE(chain->CheckHealth(base::Context(), CheckHealthRequest{}).ok());
  EXPECT_EQ(EndpointFromContext(final_handler->seen), "checkHealth");
}

TEST_F(ChainTest, CompletionLineKeysInOrder) {
  final_handler->query = [](const base::Context&) -> QueryDataResult {
    return base::NewError("query failed");
  };
  ASSERT_FALSE(Query().ok());
  auto records = sink->Records();
  // One "started" and one "completed" record. There are no partial-error records, since the call
  // failed as a whole and has no entries.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Str(records[0], "@message"), "Plugin Request Started");
  EXPECT_EQ(Str(records[0], "@level"), "debug");
  auto done = records[1];
  // The keys come out sorted, with '@' ahead of the letters. "error" is present just because the
  // call failed; the successful call in the next test has the same keys without "error" and
  // "uname".
  EXPECT_THAT(Keys(done), ElementsAre("@level", "@message", "@timestamp", "dsName", "dsUid",
                                      "duration", "endpoint", "error", "pluginId", "pluginVersion",
                                      "status", "statusSource", "uname"));
  EXPECT_EQ(Str(done, "@level"), "error");
  EXPECT_EQ(Str(done, "status"), "error");
  EXPECT_EQ(Str(done, "error"), "query failed");
  EXPECT_EQ(Str(done, "statusSource"), "plugin");
  EXPECT_EQ(Str(done, "uname"), "Admin Person");
  EXPECT_EQ(Str(done, "dsUid"), "cube-uid");
  // The trailing newline is part of the match, so a count such as 10 would not pass for 1.
  EXPECT_THAT(Metrics(), HasSubstr("orvane_plugin_request_total{endpoint=\"queryData\",status="
                                   "\"error\",status_source=\"plugin\"} 1\n"));
}

TEST_F(ChainTest, RequestWithoutUserOrDataSource) {
  ASSERT_TRUE(Query(base::Context(), /*with_user=*/false).ok());
  auto done = Completed();
  EXPECT_THAT(Keys(done),
              ElementsAre("@level", "@message", "@timestamp", "dsName", "dsUid", "duration",
                          "endpoint", "pluginId", "pluginVersion", "status", "statusSource"));
  EXPECT_EQ(Str(done, "@level"), "info");
  EXPECT_EQ(Str(done, "status"), "ok");

  // An app request with a user: neither data-source keys nor the user's name.
  sink->lines.clear();
  // The sink was emptied just before, so Completed finds the record of this health check and not
  // that of the query above. The request has a user but no data-source settings, which is the
  // combination that leaves out "uname".
  CheckHealthRequest req;
  req.PluginContext.PluginID = "app";
  req.PluginContext.User = User{"u", "Name", "", ""};
  ASSERT_TRUE(chain->CheckHealth(base::Context(), req).ok());
  auto app = Completed();
  EXPECT_EQ(Str(app, "uname"), "<absent>");
  EXPECT_EQ(Str(app, "dsName"), "<absent>");
  EXPECT_EQ(Str(app, "endpoint"), "checkHealth");
}

TEST_F(ChainTest, CancelledQueryIsCancelledAndDownstream) {
  final_handler->query = [](const base::Context&) -> QueryDataResult {
    auto resp = std::make_unique<QueryDataResponse>();
    // The prefix wraps the cancellation instead of replacing it, so the chain still has to
    // recognise the cause beneath the added text.
    resp->Responses["A"] = Failed(base::Prefix("waiting for Cube", base::Canceled()));
    return resp;
  };
  auto result = Query();
  // The call itself succeeds; the cancellation sits in entry "A" alone. The logged status is still
  // "cancelled", so it is derived from the entries as well as from the call's own error.
  ASSERT_TRUE(result.ok());
  const DataResponse& a = (*result)->Responses.at("A");
  EXPECT_EQ(a.ErrorSource, experimental::status::Source::Downstream());
  EXPECT_EQ(a.Status, StatusInternal);
  // `seen` was copied before the handler answered, yet it shows the source determined afterwards.
  // That works because copies of a context share one error-source holder.
  EXPECT_EQ(experimental::status::ErrorSourceFromContext(final_handler->seen),
            experimental::status::Source::Downstream());
  auto done = Completed();
  EXPECT_EQ(Str(done, "status"), "cancelled");
  EXPECT_EQ(Str(done, "@level"), "info");
  EXPECT_EQ(Str(done, "statusSource"), "downstream");
  EXPECT_THAT(Metrics(), HasSubstr("orvane_plugin_request_total{endpoint=\"queryData\",status="
                                   "\"cancelled\",status_source=\"downstream\"} 1\n"));
}

TEST_F(ChainTest, MixedResponseKeepsThePluginSource) {
  final_handler->query = [](const base::Context&) -> QueryDataResult {
    auto resp = std::make_unique<QueryDataResponse>();
    // Three failures with different verdicts: "A" times out with no source given and becomes
    // downstream with 504; "B" is an ordinary error, so it becomes plugin and keeps its own 400;
    // "C" times out like "A" but already names the plugin.
    resp->Responses["A"] = Failed(base::Prefix("load", base::DeadlineExceeded()));
    resp->Responses["B"] = Failed(base::NewError("bad query JSON"), StatusBadRequest);
    // The data source's own verdict stands, time-out or not.
    DataResponse c = Failed(base::Prefix("load", base::DeadlineExceeded()));
    c.ErrorSource = experimental::status::Source::Plugin();
    resp->Responses["C"] = std::move(c);
    return resp;
  };
  auto result = Query();
  ASSERT_TRUE(result.ok());
  const auto& r = (*result)->Responses;
  EXPECT_EQ(r.at("A").ErrorSource.Text(), "downstream");
  EXPECT_EQ(r.at("A").Status, StatusTimeout);
  EXPECT_EQ(r.at("B").ErrorSource.Text(), "plugin");
  EXPECT_EQ(r.at("B").Status, StatusBadRequest);
  EXPECT_EQ(r.at("C").ErrorSource.Text(), "plugin");
  // One downstream entry among plugin ones does not change the request's source: it is plugin as
  // soon as "B" and "C" are in the response.
  EXPECT_EQ(experimental::status::ErrorSourceFromContext(final_handler->seen).Text(), "plugin");

  auto records = sink->Records();
  int partial = 0;
  for (const auto& rec : records) {
    if (Str(rec, "@message") != "Partial data response error") continue;
    ++partial;
    EXPECT_EQ(Str(rec, "@level"), "error");
    if (Str(rec, "refID") == "A") {
      // The status is logged as a number, so Str would return "<absent>" for it.
      EXPECT_EQ(rec.Find("status")->as_number(), 504);
      EXPECT_EQ(Str(rec, "statusSource"), "downstream");
      EXPECT_EQ(Str(rec, "error"), "load: context deadline exceeded");
    }
  }
  // One record for each of "A", "B" and "C". The count also guards the loop, whose checks would
  // pass unnoticed if no such record existed.
  EXPECT_EQ(partial, 3);
  EXPECT_EQ(Str(Completed(), "status"), "error");
  EXPECT_EQ(Str(Completed(), "statusSource"), "plugin");
}

TEST_F(ChainTest, AbsentResponseBecomesAnError) {
  final_handler->query = [](const base::Context&) -> QueryDataResult {
    // A successful result holding a null pointer, which is neither a response nor an error. The
    // chain must turn it into an error before the outer middlewares log the call, so that callers
    // need not check for null.
    return std::unique_ptr<QueryDataResponse>();
  };
  auto result = Query();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "both response and error are nil, but one must be provided");
  auto done = Completed();
  EXPECT_EQ(Str(done, "status"), "error");
  EXPECT_EQ(Str(done, "error"), "both response and error are nil, but one must be provided");
}

TEST_F(ChainTest, CancelledResourceCallCountsAsCancelled) {
  // Returned as the error of the whole call, so this covers the path without entries: the status
  // and source come straight from the returned error.
  final_handler->resource = [](const base::Context&) { return base::Canceled(); };
  NullSender sender;
  CallResourceRequest req;
  req.PluginContext = DataSourceContext(false);
  EXPECT_TRUE(chain->CallResource(base::Context(), req, sender));
  EXPECT_THAT(Metrics(), HasSubstr("orvane_plugin_request_total{endpoint=\"callResource\",status="
                                   "\"cancelled\",status_source=\"downstream\"} 1\n"));
  // The second call differs in its status and source labels, so it gets a counter of its own and
  // both read 1.
  final_handler->resource = [](const base::Context&) { return base::NewError("plain"); };
  EXPECT_TRUE(chain->CallResource(base::Context(), req, sender));
  EXPECT_THAT(Metrics(), HasSubstr("orvane_plugin_request_total{endpoint=\"callResource\",status="
                                   "\"error\",status_source=\"plugin\"} 1\n"));
}

TEST_F(ChainTest, TenantFromIncomingMetadata) {
  auto with_md = [](std::vector<std::pair<std::string, std::string>> entries) {
    return base::WithIncomingMetadata(base::Context(), base::IncomingMetadata{std::move(entries)});
  };
  // The first of several values wins. The next case shows that this holds even when the first is
  // empty: the result is "" and not "second". An absent key and absent metadata also read as "".
  ASSERT_TRUE(Query(with_md({{"tenantid", "t-42"}, {"tenantid", "second"}})).ok());
  EXPECT_EQ(TenantIDFromContext(final_handler->seen), "t-42");
  ASSERT_TRUE(Query(with_md({{"tenantid", ""}, {"tenantid", "second"}})).ok());
  EXPECT_EQ(TenantIDFromContext(final_handler->seen), "");
  ASSERT_TRUE(Query(with_md({{"other", "x"}})).ok());
  EXPECT_EQ(TenantIDFromContext(final_handler->seen), "");
  ASSERT_TRUE(Query().ok());
  EXPECT_EQ(TenantIDFromContext(final_handler->seen), "");
}

TEST_F(ChainTest, ContextualAttributesReachRecordsOfTheCall) {
  // The metadata value is split at ":::" into a key and a value, so "queryGroup:::7" becomes the
  // attribute queryGroup with the text "7", both in the context and in the completion record.
  auto ctx = base::WithIncomingMetadata(
      base::Context(), base::IncomingMetadata{{{"loggerParamsCtxMetadata", "queryGroup:::7"}}});
  ASSERT_TRUE(Query(ctx).ok());
  auto attrs = log::ContextualAttributes(final_handler->seen);
  std::vector<std::string> keys;
  // Attributes are a flat list of alternating keys and values, hence the step of two; the `i + 1`
  // bound skips a key left without a value. Unlike the JSON records, this list keeps the order in
  // which the attributes were added.
  for (size_t i = 0; i + 1 < attrs.size(); i += 2) keys.push_back(attrs[i].KeyText());
  EXPECT_THAT(keys, ElementsAre("pluginId", "pluginVersion", "endpoint", "dsName", "dsUid", "uname",
                                "queryGroup"));
  EXPECT_EQ(Str(Completed(), "queryGroup"), "7");
}

// Sends one outgoing request through the middlewares the call attached to its context.
httpclient::Request Outgoing(const base::Context& ctx, bool forward, httpclient::Header header) {
  // `forward` stands for the setting of the client that sends the request, while the middlewares
  // come from the context of the handled call. A test can thus send from two differently set up
  // clients under one context.
  httpclient::Options opts;
  opts.ForwardHTTPHeaders = forward;
  httpclient::Request seen;
  // The innermost round tripper stores the request and sends nothing, so `seen` shows the headers
  // after the middlewares have worked on them. It is captured by reference, which is fine because
  // the chain is not used after this function returns.
  auto final = httpclient::MakeRoundTripper(
      [&seen](const httpclient::Request& req) -> base::Result<httpclient::Response> {
        seen = req;
        return httpclient::Response{};
      });
  httpclient::Request req;
  req.header = std::move(header);
  req.context = ctx;
  auto rt = httpclient::RoundTripperFromMiddlewares(
      opts, httpclient::ContextualMiddlewareFromContext(ctx), final);
  EXPECT_TRUE(rt->RoundTrip(req).ok());
  return seen;
}

TEST_F(ChainTest, ForwardedHeadersAndFromAlertGoToTheOutgoingList) {
  // Headers named with the "http_" prefix are forwarded without it: "http_X-Orvane-Org" goes out
  // as "X-Orvane-Org". "Authorization" is forwarded under its plain name.
  ASSERT_TRUE(Query(base::Context(), true,
                    {{"http_X-Orvane-Org", "org"},
                     {"Authorization", "Bearer user-token"},
                     {"http_X-Custom", "c"},
                     {"FromAlert", "true"}})
                  .ok());
  const base::Context& ctx = final_handler->seen;
  std::vector<std::string> names;
  for (const auto& m : httpclient::ContextualMiddlewareFromContext(ctx)) {
    names.push_back(m->MiddlewareName());
  }
  EXPECT_THAT(names, ElementsAre("forward-http-headers", "forward-alert-header"));

  // Both names are already set on the outgoing request, to show two different rules. The request's
  // own "X-Custom" stays "mine" and the forwarded "c" is dropped, while "Fromalert" is overwritten
  // with "true". Its different spelling also shows that the names match regardless of case.
  httpclient::Header own;
  own.Set("X-Custom", "mine");
  own.Set("Fromalert", "old");
  auto forwarded = Outgoing(ctx, true, own);
  EXPECT_EQ(forwarded.header.Get("Authorization"), "Bearer user-token");
  EXPECT_EQ(forwarded.header.Get("X-Orvane-Org"), "org");
  EXPECT_EQ(forwarded.header.Values("X-Custom"), std::vector<std::string>{"mine"});
  EXPECT_EQ(forwarded.header.Values("FromAlert"), std::vector<std::string>{"true"});

  // A client without header forwarding still gets the alert marker, and nothing else.
  auto plain = Outgoing(ctx, false, {});
  EXPECT_FALSE(plain.header.Has("Authorization"));
  EXPECT_EQ(plain.header.Get("FromAlert"), "true");
}

TEST_F(ChainTest, NothingToForwardAddsNoMiddleware) {
  // An empty "FromAlert" counts as absent, and a header without the prefix is not forwarded, so
  // neither middleware is attached to the context.
  ASSERT_TRUE(Query(base::Context(), true, {{"FromAlert", ""}, {"X-Not-Prefixed", "x"}}).ok());
  EXPECT_TRUE(httpclient::ContextualMiddlewareFromContext(final_handler->seen).empty());

  // Resource calls read the first value of "FromAlert" and forward their list headers.
  CallResourceRequest req;
  // Resource headers hold lists. "FromAlert" is reduced to its first value, "1", whereas "accept"
  // goes out with both values and is found under "Accept".
  req.Headers = {{"FromAlert", {"1", "2"}}, {"accept", {"a", "b"}}};
  NullSender sender;
  ASSERT_FALSE(chain->CallResource(base::Context(), req, sender));
  auto out = Outgoing(final_handler->seen, true, {});
  EXPECT_EQ(out.header.Get("FromAlert"), "1");
  EXPECT_EQ(out.header.Values("Accept"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ChainTest, ChunkedQueriesGetTheirTenantAndSkipTheOtherMiddlewares) {
  // Accepts every frame and error. The handler under test never writes, so the class exists to
  // satisfy the signature.
  class NullWriter : public ChunkedDataWriter {
    base::Error WriteFrame(const base::Context&, std::string_view, std::string_view,
                           data::Frame&) override {
      return {};
    }
    base::Error WriteError(const base::Context&, std::string_view, Status,
                           const base::Error&) override {
      return {};
    }
  } writer;
  QueryChunkedDataRequest req;
  req.PluginContext = DataSourceContext(true);
  ASSERT_FALSE(chain->QueryChunkedData(
      base::WithIncomingMetadata(base::Context(), base::IncomingMetadata{{{"tenantid", "t"}}}), req,
      writer));
  EXPECT_EQ(EndpointFromContext(final_handler->seen), "queryChunkedData");
  // The tenant picks the instance, as for every other call.
  EXPECT_EQ(TenantIDFromContext(final_handler->seen), "t");
  // Neither the logger nor the metrics middleware handles chunked calls, so the sink stays empty
  // and no counter carries this endpoint.
  EXPECT_TRUE(sink->lines.empty());
  EXPECT_THAT(Metrics(), Not(HasSubstr("queryChunkedData")));
}

// The chain with the default tracer recording into an exporter, and calls made under the span
// of a remote parent, as the server span of a gRPC call would be.
class TracedChainTest : public ChainTest {
 protected:
  // The trace id the remote caller sends. It has to reappear unchanged in the recorded span and in
  // the log's "traceId".
  static constexpr const char* kTraceID = "4bf92f3577b34da6a3ce929d0e0e4736";

  // The base fixture has built the chain by now, so these tests rely on the middlewares finding
  // the default tracer at call time. `exporter` is ready because member initialisers run before
  // this body.
  TracedChainTest() {
    tracing::InitDefaultTracer(std::make_shared<tracing::ContextualTracer>(
        tracing::RecordingProvider(exporter)->GetTracer("test", ""), SetTenantAttribute));
  }
  // Resets the process-wide tracer, so that a later test does not record into the exporter of a
  // finished one.
  ~TracedChainTest() override { tracing::InitDefaultTracer(nullptr); }

  static base::Context Remote() {
    // A W3C traceparent value: version 00, the trace id, the caller's span id 00f067aa0ba902b7 and
    // flags 01, which mark the trace as sampled.
    tracing::MapCarrier headers(std::map<std::string, std::string>{
        {"traceparent", std::string("00-") + kTraceID + "-00f067aa0ba902b7-01"}});
    return tracing::TraceContextPropagator()->Extract(base::Context(), headers);
  }

  // Returns null after recording the failure, which does not stop the test. Callers therefore
  // check the pointer with ASSERT_TRUE before using it.
  std::unique_ptr<tracing::SpanData> Span(std::string_view name) {
    auto span = exporter->Find(name);
    if (!span) ADD_FAILURE() << "no span " << name;
    return span;
  }

  // Integers are turned into decimal text so that one table can hold every expected value: org_id
  // 1 compares as "1". A value of another type gives "<other>", which tells it apart from a
  // missing one.
  static std::string Text(const tracing::SpanData& span, std::string_view key) {
    const tracing::AttributeValue* v = tracing::FindAttribute(span.attributes, key);
    if (v == nullptr) return "<absent>";
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
    return "<other>";
  }

  std::shared_ptr<tracing::MemoryExporter> exporter = std::make_shared<tracing::MemoryExporter>();
};

TEST_F(TracedChainTest, QuerySpanUnderTheCallersSpanWithTheRequestsAttributes) {
  ASSERT_TRUE(Query(Remote()).ok());
  auto span = Span("sdk.queryData");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->span_context.trace_id.Hex(), kTraceID);
  EXPECT_EQ(span->parent.span_id.Hex(), "00f067aa0ba902b7");
  for (auto [key, value] :
       std::vector<std::pair<const char*, const char*>>{{"plugin_id", "orvane-cube-datasource"},
                                                        {"org_id", "1"},
                                                        {"datasource_name", "Cube"},
                                                        {"datasource_uid", "cube-uid"},
                                                        {"user", "Admin Person"},
                                                        {"request_status", "ok"},
                                                        {"status_source", "plugin"}}) {
    EXPECT_EQ(Text(*span, key), value) << key;
  }
  EXPECT_EQ(Text(*span, "tenant_id"), "<absent>");
  // A successful call leaves the span status unset instead of marking it OK.
  EXPECT_EQ(span->status, tracing::StatusCode::kUnset);
  // The handler works under the request's span, and the request log carries its trace.
  EXPECT_EQ(tracing::SpanContextFromContext(final_handler->seen).span_id,
            span->span_context.span_id);
  EXPECT_EQ(Str(Completed(), "traceId"), kTraceID);
  EXPECT_THAT(Keys(Completed()), ElementsAre("@level", "@message", "@timestamp", "dsName", "dsUid",
                                             "duration", "endpoint", "pluginId", "pluginVersion",
                                             "status", "statusSource", "traceId", "uname"));
}

TEST_F(TracedChainTest, TheTenantOfTheCallTagsTheSpan) {
  ASSERT_TRUE(
      Query(base::WithIncomingMetadata(Remote(), base::IncomingMetadata{{{"tenantid", "t-7"}}}))
          .ok());
  auto span = Span("sdk.queryData");
  ASSERT_TRUE(span);
  // The tenant comes from the call's metadata and reaches the span through SetTenantAttribute, the
  // hook given to the contextual tracer in the fixture. The query test before this one has no
  // tenant and expects no attribute at all.
  EXPECT_EQ(Text(*span, "tenant_id"), "t-7");
}

TEST_F(TracedChainTest, UserWithoutDataSourceAndAFailingCall) {
  CheckHealthRequest req;
  req.PluginContext.PluginID = "app";
  req.PluginContext.User = User{"u", "Name", "", ""};
  ASSERT_TRUE(chain->CheckHealth(base::Context(), req).ok());
  auto health = Span("sdk.checkHealth");
  ASSERT_TRUE(health);
  EXPECT_EQ(Text(*health, "user"), "Name");
  EXPECT_EQ(Text(*health, "datasource_name"), "<absent>");
  // No remote parent was given, so the span is the root of its trace.
  EXPECT_FALSE(health->parent.IsValid());
  // Without a span in the caller's context there is a new trace, and the log shows none.
  EXPECT_EQ(Str(Completed(), "traceId"), "<absent>");

  final_handler->resource = [](const base::Context&) { return base::NewError("resource broke"); };
  NullSender sender;
  ASSERT_TRUE(chain->CallResource(base::Context(), CallResourceRequest{}, sender));
  auto resource = Span("sdk.callResource");
  ASSERT_TRUE(resource);
  // A failing call marks the span in three ways: error status with the message as description, the
  // request_status attribute, and one "exception" event.
  EXPECT_EQ(resource->status, tracing::StatusCode::kError);
  EXPECT_EQ(resource->status_description, "resource broke");
  EXPECT_EQ(Text(*resource, "request_status"), "error");
  ASSERT_EQ(resource->events.size(), 1u);
  EXPECT_EQ(resource->events[0].name, "exception");
}

TEST_F(TracedChainTest, FailedEntriesOfASuccessfulQuery) {
  struct Case {
    base::Error entry_error;
    const char* status;
    const char* source;
  } cases[] = {
      {base::Prefix("waiting for Cube", base::Canceled()), "cancelled", "downstream"},
      {base::NewError("bad query"), "error", "plugin"},
  };
  for (const auto& c : cases) {
    // Captured by value below, since the handler keeps the function after this iteration and its
    // `err` have ended.
    base::Error err = c.entry_error;
    final_handler->query = [err](const base::Context&) -> QueryDataResult {
      auto resp = std::make_unique<QueryDataResponse>();
      resp->Responses["A"] = Failed(err);
      return resp;
    };
    ASSERT_TRUE(Query(Remote()).ok());
    auto spans = exporter->Spans();
    ASSERT_FALSE(spans.empty());
    // The exporter is not emptied between the cases, so the last span is taken; finding it by name
    // could return that of the first case.
    const tracing::SpanData& span = spans.back();
    EXPECT_EQ(Text(span, "request_status"), c.status) << err.Message();
    EXPECT_EQ(Text(span, "status_source"), c.source) << err.Message();
    // The call itself succeeded: no error status.
    EXPECT_EQ(span.status, tracing::StatusCode::kUnset) << err.Message();
  }
}

TEST(RequestStatusTest, FromErrorsAndResponses) {
  EXPECT_EQ(RequestStatusText(RequestStatus::kOK), "ok");
  EXPECT_EQ(RequestStatusText(RequestStatus::kCancelled), "cancelled");
  EXPECT_EQ(RequestStatusText(RequestStatus::kError), "error");
  // A value outside the enumeration gives an empty text instead of failing.
  EXPECT_EQ(RequestStatusText(static_cast<RequestStatus>(9)), "");
  EXPECT_EQ(RequestStatusFromError(base::Prefix("x", base::Canceled())), RequestStatus::kCancelled);
  // A time-out counts as an error, not as a cancellation, although the chain gives both the
  // downstream source.
  EXPECT_EQ(RequestStatusFromError(base::DeadlineExceeded()), RequestStatus::kError);

  QueryDataResponse resp;
  // No response and no error still counts as OK here; turning that pair into an error is the
  // chain's task.
  EXPECT_EQ(RequestStatusFromQueryDataResponse(nullptr, {}), RequestStatus::kOK);
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&resp, {}), RequestStatus::kOK);
  // The steps build on one response. One cancelled entry gives cancelled; adding the plain error
  // "B" turns it into error, so one real failure outweighs cancellations. The last check passes a
  // cancelled call error along with the same entries and gets cancelled: the call's own error
  // decides before the entries are looked at.
  resp.Responses["A"] = Failed(base::Canceled());
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&resp, {}), RequestStatus::kCancelled);
  resp.Responses["B"] = Failed(base::NewError("x"));
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&resp, {}), RequestStatus::kError);
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&resp, base::Canceled()), RequestStatus::kCancelled);
}

}  // namespace
}  // namespace backend

namespace backend {
namespace {

// A final handler's outgoing call: through the contextual middlewares to a fixed answer.
base::Error CallCube(const base::Context& ctx) {
  auto cube = httpclient::MakeRoundTripper([](const httpclient::Request&) {
    httpclient::Response r;
    r.status_code = 200;
    r.status = "200 OK";
    r.body = R"({"data":[]})";
    return base::Result<httpclient::Response>(std::move(r));
  });
  // ContextualMiddleware applies the middlewares carried by the request's context, which is how
  // the chain can observe a call made inside the handler. Without `req.context = ctx` below there
  // would be nothing to apply.
  auto client =
      httpclient::RoundTripperFromMiddlewares({}, {httpclient::ContextualMiddleware()}, cube);
  httpclient::Request req;
  req.url = "http://cube:4000/cubejs-api/v1/load?query=1";
  // Present so that the capture test can check that the value is replaced by "REDACTED".
  req.header.Set("Authorization", "Bearer secret-token");
  req.context = ctx;
  auto resp = client->RoundTrip(req);
  return resp.ok() ? base::Error() : resp.error();
}

// Finds the reserved entry and returns its custom metadata, or null unless the entry has exactly
// one frame, named like the key, with no fields and with metadata. The pointer refers into `resp`
// and is valid as long as that is.
const base::json::Value* HARCustom(const QueryDataResponse& resp, const std::string& key) {
  auto it = resp.Responses.find(key);
  if (it == resp.Responses.end() || it->second.Frames.size() != 1) return nullptr;
  const data::Frame& f = *it->second.Frames[0];
  if (f.Name != key || !f.Fields.empty() || !f.Meta) return nullptr;
  return &f.Meta->Custom;
}

TEST_F(ChainTest, HARCaptureAddsTheReservedEntryOnlyWhenAskedExactly) {
  final_handler->query = [](const base::Context& ctx) -> QueryDataResult {
    if (auto err = CallCube(ctx)) return err;
    auto resp = std::make_unique<QueryDataResponse>();
    resp->Responses["A"] = DataResponse{};
    return resp;
  };
  // The header turns capture on for the exact text "true" alone: other capitalisation, "1" and the
  // empty string leave the response with its single entry.
  for (std::string value : {"True", "1", ""}) {
    auto plain = Query(base::Context(), true, {{"X-Orvane-HAR-Capture", value}});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ((*plain)->Responses.size(), 1u) << value;
  }
  auto captured = Query(base::Context(), true, {{"X-Orvane-HAR-Capture", "true"}});
  ASSERT_TRUE(captured.ok());
  ASSERT_EQ((*captured)->Responses.size(), 2u);
  EXPECT_EQ((*captured)->Responses.count("A"), 1u);
  // The reserved key is "__har__" followed by the data source's UID, here "cube-uid".
  const base::json::Value* custom = HARCustom(**captured, "__har__cube-uid");
  ASSERT_NE(custom, nullptr);
  // The HAR is stored as a string of JSON text, not as a nested object, so its content is checked
  // by substrings.
  const std::string& har = custom->Find("har")->as_string();
  EXPECT_THAT(har, HasSubstr(R"("url":"http://cube:4000/cubejs-api/v1/load?query=1")"));
  EXPECT_THAT(har, HasSubstr(R"({"name":"Authorization","value":"REDACTED"})"));
  EXPECT_THAT(har, Not(HasSubstr("secret-token")));
  EXPECT_EQ(custom->Find("queryError"), nullptr);
}

TEST_F(ChainTest, HARCaptureOfAFailedHandlerCarriesTheErrorInsideTheEntry) {
  final_handler->query = [](const base::Context& ctx) -> QueryDataResult {
    (void)CallCube(ctx);
    return base::NewError("cube went away");
  };
  auto captured = Query(base::Context(), true, {{"X-Orvane-HAR-Capture", "true"}});
  // With traffic captured, the handler's failure comes back as a successful response, because a
  // failed result could not carry the capture. The error moves into the reserved entry, both as
  // "queryError" in the metadata and as the entry's own error.
  ASSERT_TRUE(captured.ok()) << captured.error().Message();
  ASSERT_EQ((*captured)->Responses.size(), 1u);
  const base::json::Value* custom = HARCustom(**captured, "__har__cube-uid");
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->Find("queryError")->as_string(), "cube went away");
  EXPECT_EQ((*captured)->Responses["__har__cube-uid"].Error.Message(), "cube went away");

  // Nothing captured: the handler's own answer, error included.
  final_handler->query = [](const base::Context&) -> QueryDataResult {
    // This handler makes no outgoing call, so there is nothing to attach and the failure stays a
    // failure, even with capture switched on.
    return base::NewError("no calls made");
  };
  auto nothing = Query(base::Context(), true, {{"X-Orvane-HAR-Capture", "true"}});
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().Message(), "no calls made");
}

TEST_F(ChainTest, HARCaptureNeverOverwritesTheReservedKeyOfThePlugin) {
  final_handler->query = [](const base::Context& ctx) -> QueryDataResult {
    if (auto err = CallCube(ctx)) return err;
    auto resp = std::make_unique<QueryDataResponse>();
    // The plugin answers under the very key the capture would use, after a call that was recorded.
    resp->Responses["__har__cube-uid"] = Failed(base::NewError("the plugin's own"));
    return resp;
  };
  auto captured = Query(base::Context(), true, {{"X-Orvane-HAR-Capture", "true"}});
  ASSERT_TRUE(captured.ok());
  // The plugin's entry wins and the capture is dropped: no second entry appears, and the empty
  // frame list below shows that nothing was merged into the existing one.
  ASSERT_EQ((*captured)->Responses.size(), 1u);
  EXPECT_EQ((*captured)->Responses["__har__cube-uid"].Error.Message(), "the plugin's own");
  EXPECT_TRUE((*captured)->Responses["__har__cube-uid"].Frames.empty());
}

}  // namespace
}  // namespace backend
