#include "pkg/plugin/cubeclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "backend/httpclient/client.h"
#include "backend/httpclient/url.h"
#include "backend/tracing/global.h"
#include "backend/tracing/memory_exporter_for_test.h"
#include "backend/tracing/propagation.h"
#include "base/format.h"
#include "pkg/plugin/cube_tracing.h"
#include "pkg/plugin/testing_support_test.h"

namespace pkg::plugin {
namespace {

using std::chrono::milliseconds;
using testing::CaptureSink;
using testing::DevSettings;
using tools::cube_devserver::DevServer;
using tools::cube_devserver::Fault;
using Action = Fault::Action;

constexpr char kQuery[] = R"({"measures":["orders.count"]})";

// Tests that need a body or a repeat count set it on the returned fault, as times = 4 does for
// four equal answers in a row.
Fault Make(Action action, int status = 200, int delay_ms = 0) {
  Fault f;
  f.action = action;
  f.status = status;
  f.delay_ms = delay_ms;
  return f;
}

// With the defaults the progress answer reports neither stage nor time. The time needs -1 for
// that, because 0 seconds is a value an answer can report.
Fault Wait(std::string stage = "", double elapsed = -1, int delay_ms = 0) {
  Fault f = Make(Action::kContinueWait, 200, delay_ms);
  f.stage = std::move(stage);
  f.time_elapsed = elapsed;
  return f;
}

// Gives the logged delays in record order, so a test can check the exact sequence without
// measuring time. The records of the message must carry "backoff", since the lookup is
// dereferenced unchecked.
std::vector<std::string> Backoffs(const testing::CaptureSink& sink, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& r : sink.Records(message)) out.push_back(r.Find("backoff")->as_string());
  return out;
}

class CubeLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.Start()); }
  std::string LoadURL() const { return server_.URL() + "/cubejs-api/v1/load"; }
  base::Result<std::string> Load(const base::Context& ctx = base::Context(),
                                 std::string_view query = kQuery) {
    return client_->doCubeLoadRequest(ctx, LoadURL(), query, settings_);
  }
  static backend::Status StatusOf(const base::Error& err) {
    const auto* e = base::As<loadRequestError>(err);
    return e ? e->status : backend::Status(-1);
  }

  DevServer server_{{}};
  // A new client with these options, its records going to the same sink.
  void Remake(DatasourceOptions options) {
    client_.emplace(testing::CapturedOptions(sink_, std::move(options)));
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::optional<CubeClient> client_{testing::CapturedOptions(sink_)};
  models::PluginSettings settings_ = DevSettings();
};

// The limit counts the whole escaped address, not the query text: 1999 characters still go out as
// GET, 2000 as POST.
TEST_F(CubeLoadTest, LongQueriesArePostedFromTwoThousandCharacters) {
  std::string prefix = LoadURL() + "?query=";
  // {"measures":["orders.count"],"pad":"aaa..."}: every added letter adds one character.
  auto query_of_length = [&](size_t url_length) {
    std::string base = R"({"measures":["orders.count"],"pad":""})";
    size_t escaped = backend::httpclient::QueryEscape(base).size();
    // Escaping lengthens quotes and braces but leaves 'a' alone, so the pad is what the escaped
    // base leaves over. If prefix and base took 120 characters together, 1999 would need 1879
    // letters. A url_length below that sum would wrap around, as size_t is unsigned.
    std::string pad(url_length - prefix.size() - escaped, 'a');
    return R"({"measures":["orders.count"],"pad":")" + pad + "\"}";
  };
  std::string at_1999 = query_of_length(1999);
  std::string at_2000 = query_of_length(2000);
  // Checks the construction itself; with a wrong length the two methods below would prove nothing
  // about the limit.
  ASSERT_EQ(prefix.size() + backend::httpclient::QueryEscape(at_1999).size(), 1999u);
  ASSERT_TRUE(Load(base::Context(), at_1999).ok());
  ASSERT_TRUE(Load(base::Context(), at_2000).ok());
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].query, at_1999);
  EXPECT_EQ(seen[1].method, "POST");
  // The query is embedded as a JSON value, not as a quoted string.
  EXPECT_EQ(seen[1].body, "{\"query\":" + at_2000 + "}");
  for (const auto& r : seen) {
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.authorization_scheme, "");  // self-hosted-dev sends none
  }
}

TEST_F(CubeLoadTest, NetworkFailuresAreRetriedWithDoublingDelays) {
  server_.Script({Make(Action::kDrop), Make(Action::kDrop), Make(Action::kDrop)});
  auto start = std::chrono::steady_clock::now();
  auto body = Load();
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(35));
  EXPECT_NE(body->find("\"orders.count\":\"48\""), std::string::npos);
  EXPECT_EQ(Backoffs(*sink_, "Cube API request failed with transient network error, retrying"),
            (std::vector<std::string>{"5ms", "10ms", "20ms"}));
  auto records = sink_->Records("Cube API request failed with transient network error, retrying");
  EXPECT_EQ(records[0].Find("url")->as_string(), LoadURL());
  EXPECT_THAT(records[0].Find("error")->as_string(), ::testing::HasSubstr(": EOF"));
  EXPECT_EQ(server_.Requests().size(), 4u);
}

TEST_F(CubeLoadTest, UsedUpBudgetAnswers502) {
  server_.Script(
      {Make(Action::kDrop), Make(Action::kDrop), Make(Action::kDrop), Make(Action::kDrop)});
  auto body = Load();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(StatusOf(body.error()), 502);
  EXPECT_THAT(body.error().Message(),
              ::testing::StartsWith("failed to make API request: Get \"" + LoadURL() + "?query="));
  EXPECT_EQ(
      Backoffs(*sink_, "Cube API request failed with transient network error, retrying").size(),
      3u);
}

TEST_F(CubeLoadTest, RetryBudgetFromSettingsAndInstance) {
  for (int64_t retries : {0, -4}) {
    server_.Reset();
    server_.Script({Make(Action::kDrop), Make(Action::kStatus, 502)});
    settings_.NetworkErrorRetries = retries;
    auto body = Load();
    EXPECT_EQ(StatusOf(body.error()), 502);
    EXPECT_EQ(server_.Requests().size(), 1u);
  }
  server_.Reset();
  server_.Script({Make(Action::kStatus, 502), Make(Action::kStatus, 502)});
  settings_.NetworkErrorRetries = 5;
  Remake({.maxNetworkRetries = 1});  // the instance wins over the setting
  auto body = Load();
  ASSERT_FALSE(body.ok());
  const auto* api = base::As<CubeAPIError>(body.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 502);
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(CubeLoadTest, Four502AnswersEndWithCubesAnswer) {
  Fault gateway = Make(Action::kStatus, 502);
  gateway.body = "upstream unavailable";
  gateway.times = 4;
  server_.Script({gateway});
  auto body = Load();
  ASSERT_FALSE(body.ok());
  const auto* api = base::As<CubeAPIError>(body.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 502);
  EXPECT_EQ(api->Body, "upstream unavailable");
  EXPECT_EQ(body.error().Message(), "API request failed with status 502: upstream unavailable");
  EXPECT_EQ(Backoffs(*sink_, "Cube API returned 502 Bad Gateway, retrying"),
            (std::vector<std::string>{"5ms", "10ms", "20ms"}));
}

TEST_F(CubeLoadTest, NetworkRetriesAnd502RetriesShareBudgetAndExponent) {
  server_.Script({Make(Action::kDrop), Make(Action::kDrop), Make(Action::kStatus, 502)});
  auto body = Load();
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(Backoffs(*sink_, "Cube API returned 502 Bad Gateway, retrying"),
            (std::vector<std::string>{"20ms"}));
}

// A 403 ends the call at the first request even though the whole retry budget is left.
TEST_F(CubeLoadTest, OtherStatusesAreFinal) {
  Fault forbidden = Make(Action::kStatus, 403);
  forbidden.body = R"({"error":"Invalid token"})";
  server_.Script({forbidden});
  auto body = Load();
  ASSERT_FALSE(body.ok());
  const auto* api = base::As<CubeAPIError>(body.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 403);
  EXPECT_EQ(api->Body, R"({"error":"Invalid token"})");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(CubeLoadTest, PollsThroughProgressAnswersWithoutDelay) {
  server_.Script({Wait("Executing query", 0.5), Wait(), Wait("Executing query", 2)});
  auto body = Load();
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_NE(body->find("\"data\""), std::string::npos);
  EXPECT_EQ(sink_->Records("Cube query not yet ready, polling for results").size(), 1u);
  auto polls = sink_->Records("Cube returned 'Continue wait', polling again");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].Find("attempt")->as_number(), 1);
  EXPECT_EQ(polls[0].Find("stage")->as_string(), "Executing query");
  EXPECT_EQ(polls[0].Find("cubeTimeElapsed")->as_number(), 0.5);
  EXPECT_EQ(polls[1].Find("stage")->as_string(), "");  // each answer replaces the last
  EXPECT_EQ(polls[2].Find("attempt")->as_number(), 3);
  auto ready = sink_->Records("Cube query results ready after polling");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].Find("retries")->as_number(), 3);
  EXPECT_TRUE(ready[0].Find("duration")->is_string());
  // Polls spend no retry budget.
  EXPECT_TRUE(Backoffs(*sink_, "Cube API returned 502 Bad Gateway, retrying").empty());
}

TEST_F(CubeLoadTest, DeadlineDuringASendTellsWhatCubeLastReported) {
  // The deadline leaves the progress answer ample time to arrive on a loaded machine; the
  // answer after it comes far later than the deadline.
  server_.Script({Wait("Executing query", 12.9), Make(Action::kPass, 200, 20000)});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(1500));
  auto body = Load(ctx);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(StatusOf(body.error()), 504);
  EXPECT_TRUE(std::regex_match(
      body.error().Message(),
      std::regex(
          R"(request to Cube API timed out after 1\.\d+s \(the upstream warehouse may still )"
          R"(be computing\) \(stage: Executing query, Cube timeElapsed: 12s\))")))
      << body.error().Message();

  // Without stage and time, or before any progress answer, nothing is added.
  server_.Reset();
  server_.Script({Wait(), Make(Action::kPass, 200, 20000)});
  auto [ctx2, cancel2] = base::WithTimeout(base::Context(), milliseconds(300));
  auto plain = Load(ctx2);
  ASSERT_FALSE(plain.ok());
  EXPECT_THAT(plain.error().Message(),
              ::testing::EndsWith("(the upstream warehouse may still be computing)"));
}

TEST_F(CubeLoadTest, CancellationDuringASendAfterPolling) {
  Fault slow = Wait("Queued", 1, 60);
  slow.times = 50;
  server_.Script({slow});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancels once the second request has arrived, while the server holds its answer: the first
  // progress answer is in by then, however slow the machine.
  std::thread canceller([this, cancel = cancel] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_.Requests().size() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    cancel();
  });
  auto body = Load(ctx);
  canceller.join();
  ASSERT_FALSE(body.ok());
  EXPECT_GE(server_.Requests().size(), 2u);
  EXPECT_EQ(StatusOf(body.error()), 500);
  EXPECT_EQ(body.error().Message(),
            "query cancelled while waiting for Cube to compute results (stage: Queued, Cube "
            "timeElapsed: 1s)");
}

TEST_F(CubeLoadTest, ContextEndingRightAfterAProgressAnswerSendsNothingMore) {
  for (bool deadline : {false, true}) {
    server_.Reset();
    server_.Script({Wait("Executing query", 3.7), Wait()});
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // Ends the context as soon as the first answer is in, before the loop looks at it.
    auto inner = std::make_shared<const backend::httpclient::Client>();
    Remake({.httpClient = backend::httpclient::MakeRoundTripper(
                [inner, cancel = cancel, deadline](const backend::httpclient::Request& req) {
                  auto resp = inner->RoundTrip(req);
                  cancel.CancelWith(deadline ? base::DeadlineExceeded() : base::Canceled());
                  return resp;
                })});
    auto body = Load(ctx);
    Remake({});
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(base::As<loadRequestError>(body.error()), nullptr);
    EXPECT_EQ(body.error().Message(),
              std::string(deadline ? "Cube API request timed out while waiting for results to be "
                                     "computed"
                                   : "query cancelled while waiting for Cube to compute results") +
                  " (stage: Executing query, Cube timeElapsed: 3s)");
    EXPECT_EQ(server_.Requests().size(), 1u);
  }
}

TEST_F(CubeLoadTest, ContextEndingDuringBackoff) {
  // The context ends 20 ms into the wait after the exchange that asks for a retry (two seconds at
  // least), whenever that exchange comes back on a busy machine.
  struct Case {
    std::vector<Fault> script;
    int retry_after;  // the exchange after which the client backs off
    bool deadline;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{Make(Action::kDrop)},
       1,
       true,
       504,
       "Cube API request timed out while waiting for results to be computed"},
      {{Wait("Executing query", 4), Make(Action::kStatus, 502)},
       2,
       false,
       500,
       "query cancelled while waiting for Cube to compute results (stage: Executing query, Cube "
       "timeElapsed: 4s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    server_.Reset();
    server_.Script(c.script);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::thread ender;
    std::chrono::steady_clock::time_point ended_at;
    auto inner = std::make_shared<const backend::httpclient::Client>();
    auto exchanges = std::make_shared<std::atomic<int>>(0);
    Remake({.networkRetryBackoffBase = std::chrono::seconds(2),
            .httpClient = backend::httpclient::MakeRoundTripper(
                [&, inner, exchanges, cancel = cancel](const backend::httpclient::Request& req) {
                  auto resp = inner->RoundTrip(req);
                  if (++*exchanges == c.retry_after) {
                    ender = std::thread([&ended_at, cancel, deadline = c.deadline] {
                      std::this_thread::sleep_for(milliseconds(20));
                      ended_at = std::chrono::steady_clock::now();
                      cancel.CancelWith(deadline ? base::DeadlineExceeded() : base::Canceled());
                    });
                  }
                  return resp;
                })});
    auto body = Load(ctx);
    const auto returned_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(ender.joinable());
    ender.join();
    Remake({});
    // The wait ends with the context, not after its two seconds.
    EXPECT_LT(returned_at - ended_at, milliseconds(1000));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(StatusOf(body.error()), c.status);
    EXPECT_EQ(body.error().Message(), c.message);
    EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(c.retry_after));
  }
}

TEST_F(CubeLoadTest, ProgressMarkerMustMatchExactly) {
  // Different case, a doubled space and a trailing space each make the body an ordinary final
  // answer, returned unchanged after one request.
  for (const char* body : {R"({"error":"continue wait"})", R"({"error":"Continue  wait"})",
                           R"({"error":"Continue wait "})"}) {
    server_.Reset();
    Fault f = Make(Action::kStatus, 200);
    f.body = body;
    server_.Script({f});
    auto answer = Load();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, body);
    EXPECT_EQ(server_.Requests().size(), 1u);
  }
}

TEST_F(CubeLoadTest, AuthorizationFailsBeforeAnythingIsSent) {
  settings_.DeploymentType = "cloud";
  auto body = Load();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(),
            "failed to add auth headers: API key is required for Cube Cloud deployments");
  // The error is returned without a status of its own, and the empty request list shows that it
  // arises before the first send.
  EXPECT_EQ(base::As<loadRequestError>(body.error()), nullptr);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CubeLoadTest, TracedLoadHasAClientSpanPerExchangeAndCarriesTheTraceToCube) {
  namespace tr = backend::tracing;
  auto exporter = std::make_shared<tr::MemoryExporter>();
  tr::InitDefaultTracer(tr::RecordingProvider(exporter)->GetTracer("test", ""));
  auto propagator = tr::GetTextMapPropagator();
  tr::SetTextMapPropagator(tr::TraceContextPropagator());
  tr::MapCarrier caller(std::map<std::string, std::string>{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  base::Context ctx = tr::TraceContextPropagator()->Extract(base::Context(), caller);

  std::vector<std::string> sent_parents;
  auto inner = std::make_shared<const backend::httpclient::Client>();
  Remake({.networkRetryBackoffBase = milliseconds(1),
          .httpClient = backend::httpclient::MakeRoundTripper(
              [inner, &sent_parents](const backend::httpclient::Request& req) {
                sent_parents.push_back(req.header.Get("traceparent"));
                return inner->RoundTrip(req);
              })});
  server_.Script({Wait("Executing query", 1.5), Make(Action::kDrop)});
  auto body = Load(ctx);
  Remake({});
  tr::InitDefaultTracer(nullptr);
  tr::SetTextMapPropagator(propagator);
  ASSERT_TRUE(body.ok()) << body.error().Message();

  auto spans = exporter->Spans();
  auto load = exporter->Find("cube.load");
  ASSERT_TRUE(load);
  EXPECT_EQ(load->parent.span_id.Hex(), "00f067aa0ba902b7");
  ASSERT_EQ(load->events.size(), 2u);
  EXPECT_EQ(load->events[0].name, "Continue wait");
  EXPECT_EQ(*tr::FindAttribute(load->events[0].attributes, "stage"),
            tr::AttributeValue("Executing query"));
  EXPECT_EQ(load->events[1].name, "retry");
  EXPECT_EQ(*tr::FindAttribute(load->events[1].attributes, "attempt"), tr::AttributeValue(1));

  std::vector<tr::SpanData> exchanges;
  for (const auto& s : spans) {
    if (s.kind == tr::SpanKind::kClient) exchanges.push_back(s);
  }
  ASSERT_EQ(exchanges.size(), 3u);
  ASSERT_EQ(sent_parents.size(), 3u);
  for (size_t i = 0; i < exchanges.size(); ++i) {
    const auto& e = exchanges[i];
    EXPECT_EQ(e.name, "GET /cubejs-api/v1/load");
    EXPECT_EQ(e.parent.span_id, load->span_context.span_id);
    EXPECT_EQ(e.span_context.trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
    // Cube is told the exchange's own span as its parent.
    EXPECT_EQ(sent_parents[i],
              "00-4bf92f3577b34da6a3ce929d0e0e4736-" + e.span_context.span_id.Hex() + "-01");
    EXPECT_EQ(*tr::FindAttribute(e.attributes, "http.request.method"), tr::AttributeValue("GET"));
    EXPECT_EQ(*tr::FindAttribute(e.attributes, "server.address"), tr::AttributeValue("127.0.0.1"));
    EXPECT_EQ(*tr::FindAttribute(e.attributes, "server.port"),
              tr::AttributeValue(int64_t{server_.port()}));
    EXPECT_THAT(std::get<std::string>(*tr::FindAttribute(e.attributes, "url.full")),
                ::testing::StartsWith(LoadURL() + "?query="));
  }
  // The dropped connection failed its exchange; the others were answered.
  EXPECT_EQ(*tr::FindAttribute(exchanges[0].attributes, "http.response.status_code"),
            tr::AttributeValue(200));
  EXPECT_EQ(exchanges[1].status, tr::StatusCode::kError);
  EXPECT_EQ(tr::FindAttribute(exchanges[1].attributes, "http.response.status_code"), nullptr);
  EXPECT_EQ(exchanges[2].status, tr::StatusCode::kUnset);

  EXPECT_EQ(URLWithoutCredentials("https://user:secret@cube.example:4000/cubejs-api/v1/meta?x=1"),
            "https://cube.example:4000/cubejs-api/v1/meta?x=1");
}

TEST(CubeClientTest, BackoffSequence) {
  CubeClient ds({});
  std::vector<base::Duration> got;
  for (int n = 0; n < 7; ++n) got.push_back(ds.retryBackoff(n));
  using std::chrono::seconds;
  EXPECT_EQ(got, (std::vector<base::Duration>{milliseconds(500), seconds(1), seconds(2), seconds(4),
                                              seconds(5), seconds(5), seconds(5)}));
  CubeClient three({.networkRetryBackoffBase = seconds(3)});
  EXPECT_EQ(three.retryBackoff(0), seconds(3));
  EXPECT_EQ(three.retryBackoff(1), seconds(5));
}

TEST(CubeClientTest, ProgressAnswerRecognition) {
  struct Case {
    const char* body;
    bool want;
  };
  const Case cases[] = {
      {R"({"error":"Continue wait"})", true},
      {R"( {"stage":"Queued","error":"Continue wait","timeElapsed":3} )", true},
      {R"({"error":"\u0043ontinue wait"})", true},
      {R"({"error":"Continue wait","error":"done"})", false},
      {R"({"error":"done","error":"Continue wait"})", true},
      {R"({"error":"Continue wait"} x)", false},
      {R"({"error":"Continue wait")", false},
      {R"(["Continue wait"])", false},
      {R"({"error":5})", false},
      {R"({"Error":"Continue wait"})", false},
      {R"({"data":[]})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(isContinueWait(c.body), c.want);
  }
  // Large answers are searched in parts: the words are found wherever they lie, across the
  // parts' borders too.
  const std::string filler(80 << 20, ' ');
  // 80 MiB go in five parts, split at every 16 MiB.
  for (size_t at : {size_t{0}, size_t{10} << 20, (size_t{16} << 20) - 5, (size_t{32} << 20) - 1,
                    (size_t{48} << 20) - 12, filler.size() - 20}) {
    SCOPED_TRACE(at);
    // A progress answer amid spaces, spelt out or with an escape.
    const std::string progress = R"({"error":"Continue wait"})";
    std::string padded = filler;
    padded.replace(at, progress.size(), progress);
    EXPECT_EQ(isContinueWait(padded), true);
    std::string escaped = filler;
    escaped.replace(at, 30, R"({"error":"Contin\u0075e wait"})");
    EXPECT_EQ(isContinueWait(escaped), true);
  }
  EXPECT_FALSE(isContinueWait(filler));
  auto p = decodeContinueWaitProgress(R"({"error":"Continue wait","stage":7,"timeElapsed":2.5})");
  EXPECT_EQ(p.Stage, "");
  EXPECT_EQ(p.TimeElapsed, 2.5);
}

TEST(CubeClientTest, SleepAndInterruptedWaits) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // With a live context, a zero wait returns at once and a short one runs out; both give no error.
  EXPECT_FALSE(sleepWithContext(ctx, base::Duration::zero()));
  EXPECT_FALSE(sleepWithContext(ctx, milliseconds(1)));
  cancel();
  EXPECT_TRUE(base::IsCanceled(sleepWithContext(ctx, base::Duration::zero())));
  // An already ended context returns immediately instead of after an hour.
  EXPECT_TRUE(base::IsCanceled(sleepWithContext(ctx, std::chrono::hours(1))));

  // Once a stage is known the time is printed too, even when it is 0.
  auto timed_out = interruptedWaitError(base::DeadlineExceeded(), "Running", true, 0);
  EXPECT_EQ(base::As<loadRequestError>(timed_out)->status, 504);
  EXPECT_EQ(timed_out.Message(),
            "Cube API request timed out while waiting for results to be computed (stage: "
            "Running, Cube timeElapsed: 0s)");
  // Without polling begun, the given stage and the 9 seconds are left out of the text.
  auto not_polling = interruptedWaitError(base::Canceled(), "Running", false, 9);
  EXPECT_EQ(base::As<loadRequestError>(not_polling)->status, 500);
  EXPECT_EQ(not_polling.Message(), "query cancelled while waiting for Cube to compute results");
  // The deadline is recognised through the wrapping added by %w, so the outer text does not
  // matter.
  EXPECT_EQ(classifyTransportError(base::Errorf("x: %w", base::DeadlineExceeded())),
            TransportErrorClass::kDeadlineExceeded);
  EXPECT_EQ(classifyTransportError(base::NewError("refused")), TransportErrorClass::kOther);
}

}  // namespace
}  // namespace pkg::plugin
