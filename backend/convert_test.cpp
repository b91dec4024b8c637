/*
 * Checks the conversions in both directions and the data, diagnostics, resource and stream
 * adapters built on them. No server is started: the tests build protocol messages by hand, call a
 * conversion or an adapter directly, and compare what a fake handler received with what came back.
 * Streamed replies are collected by RecordingStream, and several tests turn errors into a
 * grpc::Status to check the code and message a client would get. The helpers for errors and frames
 * are shared between the tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "backend/chunked_data_writer.h"
#include "backend/convert_from_protobuf.h"
#include "backend/convert_to_protobuf.h"
#include "backend/data_adapter.h"
#include "backend/diagnostics_adapter.h"
#include "backend/error_source_details.h"
#include "backend/grpc_status.h"
#include "backend/httpclient/transport_error.h"
#include "backend/resource_adapter.h"
#include "backend/status_from_error.h"
#include "backend/stream_adapter.h"
#include "data/field.h"
#include "experimental/status/error_with_source.h"
#include "genproto/pluginv2/rpc_status.pb.h"
#include "internal/metrics/metric.h"

namespace backend {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Makes an error with chosen trait flags, so that the status rules can be tested without real I/O.
// The causes let a case place one classified error inside another.
base::Error Traits(const char* text, uint32_t traits, std::vector<base::Error> causes = {}) {
  return base::MakeError<base::SimpleError>(text, std::move(causes), traits);
}

// Nests a failed connect the way an HTTP client reports it: URL error, then network operation,
// then system call. No connection is opened; the classification has only this chain to go by.
base::Error RefusedConnection() {
  return base::MakeError<httpclient::URLError>(
      "Get", "http://127.0.0.1:1/cubejs-api/v1/load",
      base::MakeError<httpclient::OpError>(
          "dial", "tcp", "", "127.0.0.1:1",
          base::MakeError<httpclient::SyscallError>("connect", ECONNREFUSED)));
}

// Every field gets its own value, so two fields swapped in the conversion would show up.
TEST(FromProtoTest, PluginContextFields) {
  pluginv2::PluginContext p;
  p.set_orgid(3);
  p.set_pluginid("orvane-cube-datasource");
  p.set_pluginversion("0.6.5");
  p.set_apiversion("v1");
  p.set_namespace_("stacks-1");
  p.set_useragent("Orvane/10.4.0-pre (linux; amd64)");
  (*p.mutable_orvaneconfig())["OV_APP_URL"] = "http://host";
  auto* ds = p.mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("u7");
  ds->set_name("Cube");
  ds->set_url("http://cube");
  ds->set_user("usr");
  ds->set_database("db");
  ds->set_basicauthenabled(true);
  ds->set_basicauthuser("ba");
  ds->set_jsondata(R"({"deploymentType":"cloud"})");
  (*ds->mutable_decryptedsecurejsondata())["apiKey"] = "secret";
  // The last three digits are not zero, so a conversion that rounded to whole seconds would fail
  // the check.
  ds->set_lastupdatedms(1700000000123);
  ds->set_apiversion("v2");

  PluginContext pctx = PluginContextFromProto(p);
  EXPECT_EQ(pctx.OrgID, 3);
  EXPECT_EQ(pctx.PluginID, "orvane-cube-datasource");
  EXPECT_EQ(pctx.PluginVersion, "0.6.5");
  EXPECT_EQ(pctx.APIVersion, "v1");
  EXPECT_EQ(pctx.Namespace, "stacks-1");
  // The message has neither a user nor app settings yet, so both optionals have to be empty rather
  // than hold default values.
  EXPECT_FALSE(pctx.User.has_value());
  EXPECT_FALSE(pctx.AppInstanceSettings.has_value());
  ASSERT_TRUE(pctx.DataSourceInstanceSettings.has_value());
  const auto& s = *pctx.DataSourceInstanceSettings;
  EXPECT_EQ(s.ID, 7);
  EXPECT_EQ(s.UID, "u7");
  // The settings message is given no type; this value comes from the plugin id of the context.
  EXPECT_EQ(s.Type, "orvane-cube-datasource");
  EXPECT_EQ(s.Name, "Cube");
  EXPECT_EQ(s.URL, "http://cube");
  EXPECT_EQ(s.User, "usr");
  EXPECT_EQ(s.Database, "db");
  EXPECT_TRUE(s.BasicAuthEnabled);
  EXPECT_EQ(s.BasicAuthUser, "ba");
  EXPECT_EQ(s.JSONData, R"({"deploymentType":"cloud"})");
  EXPECT_EQ(s.DecryptedSecureJSONData.at("apiKey"), "secret");
  EXPECT_EQ(s.Updated.UnixMillis(), 1700000000123);
  EXPECT_EQ(s.APIVersion, "v2");
  EXPECT_EQ(pctx.OrvaneConfig.Get("OV_APP_URL"), "http://host");
  ASSERT_TRUE(pctx.UserAgent.has_value());
  EXPECT_EQ(pctx.UserAgent->OrvaneVersion(), "10.4.0-pre");

  // The message is changed and converted again. The assignment replaces the whole context, so the
  // user agent parsed in the first round must not remain.
  p.set_useragent("Orvane/10.4.0 (linux; x86_64)");
  p.mutable_user()->set_login("l");
  p.mutable_appinstancesettings()->set_lastupdatedms(5);
  pctx = PluginContextFromProto(p);
  EXPECT_FALSE(pctx.UserAgent.has_value()) << "an unparsable user agent is dropped";
  ASSERT_TRUE(pctx.User.has_value());
  EXPECT_EQ(pctx.User->Login, "l");
  ASSERT_TRUE(pctx.AppInstanceSettings.has_value());
  EXPECT_EQ(pctx.AppInstanceSettings->Updated.UnixMillis(), 5);

  // A default message is valid input: no field of the context is required.
  PluginContext empty = PluginContextFromProto(pluginv2::PluginContext());
  EXPECT_TRUE(empty.OrvaneConfig.Config().empty());
  EXPECT_FALSE(empty.UserAgent.has_value());
}

TEST(FromProtoTest, QueriesAndMissingTimeRange) {
  pluginv2::QueryDataRequest req;
  (*req.mutable_headers())["http_X-A"] = "1";
  // The format is carried over by number, so this also guards that both enums give JSON the same
  // value.
  req.set_format(pluginv2::JSON);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_intervalms(1500);
  q->set_maxdatapoints(100);
  q->set_querytype("cube");
  q->set_json(R"({"measures":[]})");
  q->mutable_timerange()->set_fromepochms(0);
  q->mutable_timerange()->set_toepochms(60000);
  req.add_queries()->set_refid("B");
  // Only touches the time range, which is enough to mark it as present. Query B then passes with a
  // range from 0 to 0, which separates an empty range from a missing one.
  req.mutable_queries(1)->mutable_timerange();

  auto converted = QueryDataRequestFromProto(req);
  ASSERT_TRUE(converted.ok());
  ASSERT_EQ(converted->Queries.size(), 2u);
  const DataQuery& a = converted->Queries[0];
  EXPECT_EQ(a.RefID, "A");
  EXPECT_EQ(a.Interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(a.MaxDataPoints, 100);
  EXPECT_EQ(a.QueryType, "cube");
  EXPECT_EQ(a.JSON, R"({"measures":[]})");

  EXPECT_EQ(a.TimeRange.From.UnixNanos(), 0);
  // From 0 to 60000 ms is one minute.
  EXPECT_EQ(a.TimeRange.Duration(), std::chrono::minutes(1));
  EXPECT_EQ(converted->Queries[1].RefID, "B");
  EXPECT_EQ(converted->Format, DataFrameFormat::kJSON);
  EXPECT_EQ(converted->Headers.at("http_X-A"), "1");

  // Query C gets no time range at all. A and B are still fine, yet the whole request is refused,
  // and the message names the query at fault in quotes.
  req.add_queries()->set_refid("C");
  auto missing = QueryDataRequestFromProto(req);
  ASSERT_FALSE(missing.ok());
  grpc::Status st = ToGrpcStatus(missing.error());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "query \"C\" has no time range");
}

// Wrappers that only add text are looked through: "load" around a deadline still gives 504. Where
// two levels could decide, the outer one wins, so a permission error caused by a deadline is 401
// and not 504. Cancellation has no code of its own and ends up at 500 like a plain error.
TEST(StatusFromErrorTest, Rules) {
  struct Case {
    const char* name;
    base::Error err;
    int want;
  } cases[] = {
      {"plain", base::NewError("x"), 500},
      {"context deadline", base::Prefix("load", base::DeadlineExceeded()), 504},
      {"net timeout", Traits("i/o timeout", base::kTraitNetError | base::kTraitTimeout), 504},
      {"permission", Traits("permission denied", base::kTraitPermission), 401},
      {"refused connection", base::Prefix("query", RefusedConnection()), 502},
      {"network op", Traits("read: reset", base::kTraitNetworkOp), 502},
      // The outermost error that says more than "internal" decides.
      {"permission outside timeout",
       Traits("denied", base::kTraitPermission, {base::DeadlineExceeded()}), 401},
      {"cancelled", base::Canceled(), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusFromError(c.err).Code(), c.want) << c.name;
}

// A small frame of one column with two rows. With the default ref_id the frame names no query,
// which leaves the field for the response conversion to fill.
std::unique_ptr<data::Frame> Frame(std::string name, std::string ref_id = "") {
  auto f = data::NewFrame(std::move(name),
                          data::NewField("v", std::nullopt, std::vector<int64_t>{1, 2}));
  f->RefID = std::move(ref_id);
  return f;
}

TEST(ToProtoTest, QueryDataResponseStatusesAndFrames) {
  QueryDataResponse resp;
  // No status and no error means success, sent as 200.
  resp.Responses["empty"] = DataResponse{};
  // Only an error is set, so the status is derived from it: a refused connection gives 502.
  resp.Responses["refused"].Error = RefusedConnection();
  resp.Responses["odd"].Status = Status(42);
  resp.Responses["kept"].Status = StatusNotFound;
  // On its own a plain error would give 500. The status set explicitly goes first, so 404 is what
  // gets sent.
  resp.Responses["kept"].Error = base::NewError("no such cube");
  resp.Responses["kept"].ErrorSource = experimental::status::Source::Downstream();
  resp.Responses["A"].Frames.push_back(Frame("one"));
  resp.Responses["A"].Frames.push_back(Frame("two", "own"));
  // The response is passed without a copy and the conversion writes into its frames, which the
  // RefID checks below rely on.
  auto out = QueryDataResponseToProto(resp, DataFrameFormat::kArrow);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  const auto& r = out->responses();
  EXPECT_EQ(r.at("empty").status(), 200);
  EXPECT_EQ(r.at("empty").frames_size(), 0);
  EXPECT_EQ(r.at("refused").status(), 502);
  EXPECT_THAT(r.at("refused").error(), HasSubstr("connection refused"));
  EXPECT_EQ(r.at("odd").status(), 0);
  EXPECT_EQ(r.at("kept").status(), 404);
  EXPECT_EQ(r.at("kept").errorsource(), "downstream");
  EXPECT_EQ(r.at("A").frames_size(), 2);
  // Arrow files begin with the magic bytes "ARROW1", so this proves the encoding without decoding
  // the frame.
  EXPECT_EQ(r.at("A").frames(0).substr(0, 6), "ARROW1");
  EXPECT_EQ(r.at("A").format(), pluginv2::ARROW);
  EXPECT_TRUE(r.at("A").jsonmeta().empty());
  // Frames without a refId take the entry's; the frames themselves are changed.
  EXPECT_EQ(resp.Responses["A"].Frames[0]->RefID, "A");
  // A RefID that a frame already has is kept, even though it differs from the key of its entry.
  EXPECT_EQ(resp.Responses["A"].Frames[1]->RefID, "own");

  auto json = QueryDataResponseToProto(resp, DataFrameFormat::kJSON);
  ASSERT_TRUE(json.ok());
  // Byte equality holds because the first conversion already stored "A" in the frame, so
  // marshalling it here sees the same RefID as the conversion does.
  EXPECT_EQ(json->responses().at("A").frames(0), *resp.Responses["A"].Frames[0]->MarshalJSON());
  EXPECT_THAT(json->responses().at("A").frames(0), HasSubstr("\"refId\":\"A\""));
  EXPECT_EQ(json->responses().at("A").format(), pluginv2::JSON);
}

// Errors of a query travel inside its entry, but a frame that cannot be encoded fails the whole
// response, even if other entries are fine.
TEST(ToProtoTest, WholeCallFailures) {
  QueryDataResponse absent;
  absent.Responses["A"].Frames.push_back(nullptr);
  EXPECT_EQ(QueryDataResponseToProto(absent, DataFrameFormat::kArrow).error().Message(),
            "frame can not be nil");

  QueryDataResponse ok;
  ok.Responses["A"].Frames.push_back(Frame("f"));
  // The value 2 is neither Arrow nor JSON. The cast stands for a request that carries an unknown
  // number.
  EXPECT_EQ(QueryDataResponseToProto(ok, static_cast<DataFrameFormat>(2)).error().Message(),
            "unsupported data frame format");

  QueryDataResponse bad;
  // The two columns have one and two rows, which cannot form one record. Entry "C" is sound and
  // has to fail along with it.
  auto broken = data::NewFrame("f", data::NewField("a", std::nullopt, std::vector<int64_t>{1}),
                               data::NewField("b", std::nullopt, std::vector<int64_t>{1, 2}));
  bad.Responses["B"].Frames.push_back(std::move(broken));
  bad.Responses["C"].Frames.push_back(Frame("fine"));
  EXPECT_FALSE(QueryDataResponseToProto(bad, DataFrameFormat::kArrow).ok());
}

// Reads the error source from the details that travel beside a gRPC status. They are a serialized
// google.rpc.Status whose single entry is a packed ErrorInfo. The markers in angle brackets let a
// table case expect that no detail is there, without a separate branch.
std::string ErrorSourceDetail(const grpc::Status& st) {
  google::rpc::Status details;
  if (!details.ParseFromString(st.error_details()) || details.details_size() != 1) return "<none>";
  google::rpc::ErrorInfo info;
  if (!details.details(0).UnpackTo(&info)) return "<not ErrorInfo>";
  EXPECT_EQ(details.details(0).type_url(), "type.googleapis.com/google.rpc.ErrorInfo");
  // Code 2 is UNKNOWN in gRPC. Code and message are repeated inside the details and have to agree
  // with the outer status.
  EXPECT_EQ(details.code(), 2);
  EXPECT_EQ(details.message(), st.error_message());
  return info.metadata().at("errorSource");
}

// A cancelled call counts as downstream although nobody marked it, and a marker is still found
// beneath a prefix. Attaching the detail must not change the code or the message, which is checked
// for each case.
TEST(ErrorSourceDetailTest, ClassifiedErrorsCarryTheirSource) {
  struct Case {
    const char* name;
    base::Error err;
    std::string source;  // "<none>" when no detail is attached
  } cases[] = {
      {"cancelled", base::Prefix("query", base::Canceled()), "downstream"},
      {"marked downstream", experimental::status::DownstreamError(base::NewError("cube down")),
       "downstream"},
      {"marked plugin", base::Prefix("q", experimental::status::PluginError(base::NewError("bug"))),
       "plugin"},
      {"unclassified", base::NewError("plain"), "<none>"},
  };
  for (const auto& c : cases) {
    grpc::Status st = ToGrpcStatus(WithErrorSourceDetail(c.err));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_EQ(st.error_message(), c.err.Message()) << c.name;
    EXPECT_EQ(ErrorSourceDetail(st), c.source) << c.name;
  }
}

TEST(ToProtoTest, HealthAndResource) {
  auto h = CheckHealthResultToProto(CheckHealthResult{HealthStatus::kError, "bad", R"({"a":1})"});
  EXPECT_EQ(h.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(h.message(), "bad");
  EXPECT_EQ(h.jsondetails(), R"({"a":1})");
  // A health status outside the enum throws instead of returning an error. FAIL is reached only if
  // nothing was thrown.
  try {
    CheckHealthResultToProto(CheckHealthResult{static_cast<HealthStatus>(5), "", ""});
    FAIL();
  } catch (const base::Panic& p) {
    EXPECT_THAT(p.what(), HasSubstr("unsupported protobuf health status type in sdk"));
  }
  auto r = CallResourceResponseToProto(CallResourceResponse{201, {{"X-A", {"1", "2"}}}, "body"});
  EXPECT_EQ(r.code(), 201);
  EXPECT_THAT(r.headers().at("X-A").values(), ElementsAre("1", "2"));
  EXPECT_EQ(r.body(), "body");
}

// Stands in for the gRPC stream and keeps a copy of each message in sending order. An empty
// base::Error means success, so a send never fails here.
template <class M>
class RecordingStream : public grpcplugin::ServerStream<M> {
 public:
  base::Error Send(const M& m) override {
    sent.push_back(m);
    return {};
  }
  std::vector<M> sent;
};

// Implements both query interfaces, so the tests can pass one object for both parameters of the
// DataAdapter.
class QueryHandler : public QueryDataHandler, public QueryChunkedDataHandler {
 public:
  // Has to be set before QueryData is called; calling an empty std::function throws.
  std::function<QueryDataResult()> answer;
  QueryDataRequest seen;
  QueryDataResult QueryData(const base::Context&, const QueryDataRequest& req) override {
    seen = req;
    return answer();
  }
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest&,
                               ChunkedDataWriter& w) override {
    auto f = Frame("c");
    // Sends the same frame twice under the same ids, because the writer treats a repeat
    // differently: the schema goes out once, later messages carry data only.
    if (base::Error err = w.WriteFrame(ctx, "A", "f1", *f)) return err;
    if (base::Error err = w.WriteFrame(ctx, "A", "f1", *f)) return err;
    if (base::Error err = w.WriteError(ctx, "B", StatusBadGateway, base::NewError("x"))) return err;
    // The empty refID is rejected by the writer, and returning that error makes it the result of
    // the whole call.
    return w.WriteFrame(ctx, "", "f1", *f);
  }
};

TEST(DataAdapterTest, ConvertsBothWays) {
  auto handler = std::make_shared<QueryHandler>();
  DataAdapter adapter(handler, handler);
  pluginv2::QueryDataRequest req;
  req.set_format(pluginv2::JSON);
  auto* q = req.add_queries();
  q->set_refid("A");
  // Marks the time range as present. Otherwise the request conversion would refuse the query and
  // the handler would not run.
  q->mutable_timerange();

  handler->answer = []() -> QueryDataResult {
    auto resp = std::make_unique<QueryDataResponse>();
    resp->Responses["A"].Frames.push_back(Frame("f"));
    return resp;
  };
  auto out = adapter.QueryData(base::Context(), req);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(handler->seen.Queries.at(0).RefID, "A");
  EXPECT_THAT(out->responses().at("A").frames(0), HasSubstr("\"refId\":\"A\""));

  // Neither a response nor an error. The adapter turns this into an error of its own instead of
  // using the null pointer.
  handler->answer = []() -> QueryDataResult { return std::unique_ptr<QueryDataResponse>(); };
  EXPECT_EQ(adapter.QueryData(base::Context(), req).error().Message(),
            "both response and error are nil, but one must be provided");

  // The cancellation sits beneath a prefix. The message must arrive whole, and the adapter must
  // have attached the source detail.
  handler->answer = []() -> QueryDataResult { return base::Prefix("load", base::Canceled()); };
  grpc::Status st = ToGrpcStatus(adapter.QueryData(base::Context(), req).error());
  EXPECT_EQ(st.error_message(), "load: context canceled");
  EXPECT_EQ(ErrorSourceDetail(st), "downstream");
}

// Large answers are freed on another thread once their reply is made: the replies of several at
// once, from several callers, are the Arrow files of the same frames made here.
TEST(DataAdapterTest, LargeAnswersFreedBesideTheReply) {
  // The content depends on the seed alone, so the same frame can be built again for comparison.
  // Every fifth text and every third count is null. With seed 1, row 7 holds "bbbbbbb", 4.5, 7 and
  // true.
  auto large = [](int seed) {
    constexpr int kRows = 60000;
    std::vector<std::optional<std::string>> texts;
    std::vector<double> numbers;
    std::vector<std::optional<int64_t>> counts;
    std::vector<bool> flags;
    for (int i = 0; i < kRows; ++i) {
      texts.push_back(i % 5 == 0 ? std::nullopt
                                 : std::optional<std::string>(std::string(i % 20, 'a' + seed)));
      numbers.push_back(i * 0.5 + seed);
      counts.push_back(i % 3 == 0 ? std::nullopt : std::optional<int64_t>(i * seed));
      flags.push_back((i + seed) % 2 == 0);
    }
    return data::NewFrame("large", data::NewField("t", std::nullopt, texts),
                          data::NewField("n", std::nullopt, numbers),
                          data::NewField("c", std::nullopt, counts),
                          data::NewField("f", std::nullopt, flags));
  };
  // Answers from several threads at once, remembering nothing.
  struct LargeAnswers : QueryDataHandler {
    // Set before the threads start and only read after that, so it needs no lock.
    std::function<std::unique_ptr<data::Frame>(int)> make;
    // Calls overlap, so the counter is atomic. Taken modulo 4, the twelve calls use each seed
    // three times.
    std::atomic<int> next_seed{0};
    QueryDataResult QueryData(const base::Context&, const QueryDataRequest&) override {
      auto resp = std::make_unique<QueryDataResponse>();
      resp->Responses["A"].Frames.push_back(make(next_seed.fetch_add(1) % 4));
      return resp;
    }
  };
  auto handler = std::make_shared<LargeAnswers>();
  handler->make = large;
  std::vector<std::string> want;
  for (int seed = 0; seed < 4; ++seed) {
    auto f = large(seed);
    // The adapter fills an unset RefID from the entry's key, and it is part of the encoded bytes.
    // The expected frame needs it too, or no answer would match.
    f->RefID = "A";
    // The request below sets no format, so the replies are compared with the Arrow encoding.
    want.push_back(*f->MarshalArrow());
  }
  // One adapter serves all threads at once. The null second argument means there is no handler for
  // chunked queries, which this test does not call.
  DataAdapter adapter(handler, nullptr);
  pluginv2::QueryDataRequest req;
  auto* q = req.add_queries();
  q->set_refid("A");
  q->mutable_timerange();
  std::vector<std::thread> callers;
  std::atomic<int> matched{0};
  for (int c = 0; c < 4; ++c) {
    // The thread captures locals by reference, which holds because all threads are joined before
    // the test function ends.
    callers.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        auto out = adapter.QueryData(base::Context(), req);
        if (!out.ok()) {
          // An ASSERT would leave the lambda and skip the remaining calls of this thread. This
          // records the failure and goes on.
          ADD_FAILURE() << out.error().Message();
          continue;
        }
        const std::string& got = out->responses().at("A").frames(0);
        // Which seed a call gets depends on thread timing, so a reply may equal any of the four
        // frames, but it must equal one of them exactly.
        if (std::find(want.begin(), want.end(), got) != want.end()) matched.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  // Four callers with three calls each make 12. The joins above ensure that the count is final.
  EXPECT_EQ(matched.load(), 12);
}

TEST(DataAdapterTest, ChunkedQueries) {
  auto handler = std::make_shared<QueryHandler>();
  pluginv2::QueryChunkedDataRequest req;
  req.set_format(pluginv2::JSON);
  RecordingStream<pluginv2::QueryChunkedDataResponse> stream;
  // The request holds no queries, since the handler ignores it and writes its fixed sequence. JSON
  // is chosen so that the messages can be searched as text.
  base::Error err = DataAdapter(handler, handler).QueryChunkedData(base::Context(), req, stream);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "missing refID identifier");
  // Two frames and one error were sent before the write that failed. The error at the end does not
  // take them back.
  ASSERT_EQ(stream.sent.size(), 3u);
  // Schema and data the first time, data only after.
  EXPECT_THAT(stream.sent[0].frame(), HasSubstr("\"schema\""));
  EXPECT_THAT(stream.sent[1].frame(), Not(HasSubstr("\"schema\"")));
  EXPECT_THAT(stream.sent[1].frame(), HasSubstr("\"data\""));
  EXPECT_EQ(stream.sent[0].status(), 200);
  EXPECT_EQ(stream.sent[0].refid(), "A");
  EXPECT_EQ(stream.sent[0].frameid(), "f1");
  EXPECT_EQ(stream.sent[2].refid(), "B");
  EXPECT_EQ(stream.sent[2].status(), 502);
  EXPECT_EQ(stream.sent[2].error(), "x");

  RecordingStream<pluginv2::QueryChunkedDataResponse> none;
  // With no handler the call itself succeeds, and the client learns of it from a single message
  // with status 501.
  EXPECT_FALSE(DataAdapter(handler, nullptr).QueryChunkedData(base::Context(), req, none));
  ASSERT_EQ(none.sent.size(), 1u);
  EXPECT_EQ(none.sent[0].status(), 501);
}

TEST(DiagnosticsAdapterTest, HealthAndMetrics) {
  // A registry of its own keeps other metrics out, so the output can be compared as a whole.
  internal::metrics::Registry registry;
  auto counter = std::make_shared<internal::metrics::Counter>(
      internal::metrics::Opts{"t", "", "things_total", "Things"});
  registry.MustRegister(counter);
  counter->Inc();
  DiagnosticsAdapter no_handler(registry, nullptr);
  auto ok = no_handler.CheckHealth(base::Context(), pluginv2::CheckHealthRequest());
  ASSERT_TRUE(ok.ok());
  // A plugin without a health handler counts as healthy.
  EXPECT_EQ(ok->status(), pluginv2::CheckHealthResponse::OK);
  auto metrics = no_handler.CollectMetrics(base::Context(), pluginv2::CollectMetricsRequest());
  ASSERT_TRUE(metrics.ok());
  // The namespace "t" is joined to the name with an underscore, and the empty subsystem adds
  // nothing: t_things_total. The value is 1 because of the single Inc above.
  EXPECT_EQ(metrics->metrics().prometheus(),
            "# HELP t_things_total Things\n# TYPE t_things_total counter\nt_things_total 1\n");
}

// Sends two parts and then fails, to show that parts already sent stay sent and that the later
// error still reaches the caller.
class ResourceHandler : public CallResourceHandler {
 public:
  base::Error CallResource(const base::Context&, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    seen = req;
    if (base::Error err = sender.Send(CallResourceResponse{200, {}, "part 1"})) return err;
    if (base::Error err = sender.Send(CallResourceResponse{200, {}, "part 2"})) return err;
    return base::NewError("then failed");
  }
  CallResourceRequest seen;
};

TEST(ResourceAdapterTest, EverySendIsOneMessage) {
  auto handler = std::make_shared<ResourceHandler>();
  pluginv2::CallResourceRequest req;
  req.set_path("metadata");
  req.set_method("GET");
  req.set_url("/api/metadata?x=1");
  req.set_body("b");
  (*req.mutable_headers())["Accept"].add_values("json");
  RecordingStream<pluginv2::CallResourceResponse> stream;
  base::Error err = ResourceAdapter(handler).CallResource(base::Context(), req, stream);
  EXPECT_EQ(err.Message(), "then failed");
  ASSERT_EQ(stream.sent.size(), 2u);
  EXPECT_EQ(stream.sent[1].body(), "part 2");
  EXPECT_EQ(handler->seen.Path, "metadata");
  EXPECT_EQ(handler->seen.URL, "/api/metadata?x=1");
  // The header arrives as a list even when it has one value.
  EXPECT_EQ(handler->seen.Headers.at("Accept"), std::vector<std::string>{"json"});

  RecordingStream<pluginv2::CallResourceResponse> none;
  // As with chunked queries, a missing handler is reported in one message with code 501 and not as
  // a failed call.
  EXPECT_FALSE(ResourceAdapter(nullptr).CallResource(base::Context(), req, none));
  ASSERT_EQ(none.sent.size(), 1u);
  EXPECT_EQ(none.sent[0].code(), 501);
}

// Streams differ from resources and chunked queries here: without a handler the call itself fails
// with UNIMPLEMENTED, and no 501 message is used.
TEST(StreamAdapterTest, WithoutHandlerNotImplemented) {
  StreamAdapter adapter(nullptr);
  grpc::Status st = ToGrpcStatus(
      adapter.SubscribeStream(base::Context(), pluginv2::SubscribeStreamRequest()).error());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "not implemented");
  RecordingStream<pluginv2::StreamPacket> packets;
  // A base::Error converts to true when it holds an error, so this expects RunStream to fail.
  EXPECT_TRUE(adapter.RunStream(base::Context(), pluginv2::RunStreamRequest(), packets));
}

}  // namespace
}  // namespace backend
