/*
 * Runs a real server on a loopback port and talks to it over HTTP, so the checks cover routing,
 * credentials, model answers, scripted faults and the request record together. The fixture starts
 * a server with default options before each test; a test that needs a secret, a key or the admin
 * routes starts another in its place. Expected figures rest on the rows of the built-in model, so
 * a change to that data has to be followed here.
 */
#include "tools/cube-devserver/dev_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/httpclient/client.h"
#include "backend/httpclient/url.h"
#include "base/format.h"
#include "base/json_value.h"
#include "base/time.h"

namespace tools::cube_devserver {
namespace {

namespace http = backend::httpclient;
namespace json = base::json;

// A fresh server per test keeps scripts and recorded requests from reaching the next test.
class DevServerTest : public ::testing::Test {
 protected:
  // Replaces the running server: the new object is built first, then the assignment destroys the
  // old one. Port 0 in the options picks a free port, so the two do not compete for one. A failed
  // ASSERT leaves only this helper, not the calling test.
  void StartWith(ServerOptions options) {
    server_ = std::make_unique<DevServer>(std::move(options));
    ASSERT_FALSE(server_->Start());
  }
  void SetUp() override { StartWith({}); }

  // Sends authorization as given, with no scheme added, so a test can try a bare token. An HTTP
  // error status comes back as a normal response; a transport failure fails the test and returns
  // an empty Response so that the caller can go on.
  http::Response Get(const std::string& path_and_query, const std::string& authorization = "") {
    auto req = http::NewRequestWithContext(base::Context(), "GET", server_->URL() + path_and_query);
    EXPECT_TRUE(req.ok());
    if (!authorization.empty()) req->header.Set("Authorization", authorization);
    auto resp = client_.Do(*req);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    return resp.ok() ? std::move(resp).value() : http::Response{};
  }
  // Takes the query as plain JSON and escapes it for the URL. The body must parse whatever the
  // status, so error answers are held to being JSON too.
  json::Value Load(const std::string& query, int want_status = 200) {
    http::Response r = Get("/cubejs-api/v1/load?query=" + http::QueryEscape(query));
    EXPECT_EQ(r.status_code, want_status) << r.body;
    auto doc = json::Parse(r.body);
    EXPECT_TRUE(doc.ok()) << r.body;
    return doc.ok() ? *doc : json::Value();
  }

  // Members are destroyed in reverse order, so the client goes before the server it talked to.
  std::unique_ptr<DevServer> server_;
  http::Client client_;
};

TEST_F(DevServerTest, GroupsAggregatesAndTruncatesLikeCube) {
  json::Value by_status =
      Load(R"({"measures":["orders.count","orders.totalAmount","orders.paidShare"],)"
           R"("dimensions":["orders.status"],"order":{"orders.status":"asc"}})");
  const auto& rows = by_status.Find("data")->as_array();
  ASSERT_EQ(rows.size(), 4u);  // cancelled, completed, processing, shipped
  double total = 0;
  // Starts empty, so the strict comparison below demands a non-empty first status and then
  // ascending ones without repeats.
  std::string previous;
  for (const auto& row : rows) {
    const std::string& status = row.Find("orders.status")->as_string();
    EXPECT_LT(previous, status);
    previous = status;
    // Measures come as decimal texts, as Cube passes the warehouse's numbers on.
    ASSERT_TRUE(row.Find("orders.count")->is_string());
    total += std::stod(row.Find("orders.count")->as_string());
    const std::string& amount = row.Find("orders.totalAmount")->as_string();
    // Two decimals: in "12.50" the point is at 2 and the size is 5, which leaves 3 for the point
    // and its digits.
    EXPECT_EQ(amount.size() - amount.find('.'), 3u) << amount;
  }
  // The groups together must hold the model's 48 orders; a row lost or counted in two groups would
  // change the sum.
  EXPECT_EQ(total, 48);
  const json::Value* info =
      by_status.Find("annotation")->Find("measures")->Find("orders.totalAmount");
  EXPECT_EQ(info->Find("format")->as_string(), "currency");
  EXPECT_EQ(info->Find("currency")->as_string(), "EUR");
  EXPECT_EQ(info->Find("type")->as_string(), "number");

  // No order is given, so the engine sorts by the first time column, ascending, which is why
  // months[0] must be January.
  json::Value by_month = Load(
      R"({"measures":["orders_view.count"],"timeDimensions":[{"dimension":"orders_view.createdAt",)"
      R"("granularity":"month"}]})");
  const auto& months = by_month.Find("data")->as_array();
  ASSERT_EQ(months.size(), 3u);
  EXPECT_EQ(months[0].Find("orders_view.createdAt.month")->as_string(), "2024-01-01T00:00:00.000");
  EXPECT_EQ(months[0].Find("orders_view.createdAt")->as_string(), "2024-01-01T00:00:00.000");
  EXPECT_EQ(months[2].Find("orders_view.createdAt.month")->as_string(), "2024-03-01T00:00:00.000");
  EXPECT_EQ(by_month.Find("annotation")
                ->Find("timeDimensions")
                ->Find("orders_view.createdAt.month")
                ->Find("type")
                ->as_string(),
            "time");

  // A granularity suffix among the dimensions groups the same way.
  json::Value suffixed =
      Load(R"({"measures":["orders.count"],"dimensions":["orders.createdAt.quarter"]})");
  const auto& quarters = suffixed.Find("data")->as_array();
  // The orders all fall in the first quarter of 2024, so they collapse into one row.
  ASSERT_EQ(quarters.size(), 1u);
  EXPECT_EQ(quarters[0].Find("orders.createdAt.quarter")->as_string(), "2024-01-01T00:00:00.000");
  // Only an entry in timeDimensions is also reported under the plain name; a suffix among the
  // dimensions is not.
  EXPECT_EQ(quarters[0].Find("orders.createdAt"), nullptr);
  EXPECT_EQ(suffixed.Find("annotation")
                ->Find("timeDimensions")
                ->Find("orders.createdAt.quarter")
                ->Find("type")
                ->as_string(),
            "time");

  // Grouping by isPaid as well can split the shipped orders in two, and the limit then keeps one
  // row. The flag stays a JSON boolean, unlike the measures, which become decimal text.
  json::Value filtered =
      Load(R"({"measures":["orders.count"],"dimensions":["orders.status","orders.isPaid"],)"
           R"("filters":[{"member":"orders.status","operator":"equals","values":["shipped"]}],)"
           R"("limit":1})");
  const auto& one = filtered.Find("data")->as_array();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Find("orders.status")->as_string(), "shipped");
  EXPECT_TRUE(one[0].Find("orders.isPaid")->is_bool());

  // Both ends of the range count and the end date stands for its whole day, so orders of January 3
  // may appear but none of January 4.
  json::Value days =
      Load(R"({"measures":["orders.count"],"timeDimensions":[{"dimension":"orders.createdAt",)"
           R"("granularity":"day","dateRange":["2024-01-02","2024-01-03"]}]})");
  for (const auto& row : days.Find("data")->as_array()) {
    const std::string& day = row.Find("orders.createdAt.day")->as_string();
    EXPECT_TRUE(day == "2024-01-02T00:00:00.000" || day == "2024-01-03T00:00:00.000") << day;
  }

  // Measures without a dimension give one row even when no order matches: a count of "0", but null
  // for a sum over no values.
  json::Value nothing =
      Load(R"({"measures":["orders.count","orders.totalAmount"],"filters":[{"member":)"
           R"("orders.status","operator":"equals","values":["lost"]}]})");
  ASSERT_EQ(nothing.Find("data")->as_array().size(), 1u);
  EXPECT_EQ(nothing.Find("data")->as_array()[0].Find("orders.count")->as_string(), "0");
  EXPECT_TRUE(nothing.Find("data")->as_array()[0].Find("orders.totalAmount")->is_null());

  // The first query mixes members of two tables, which the engine cannot join; the second names an
  // unknown measure.
  Load(R"({"measures":["orders.count"],"dimensions":["customers.city"]})", 400);
  Load(R"({"measures":["nope.count"]})", 400);
}

TEST_F(DevServerTest, GranularTimeDimensionsAreReportedOnceUnderBothNames) {
  // Keeps the answer as text, since a key written twice in one object shows here but could go
  // unnoticed in a parsed lookup.
  auto raw = [&](const std::string& query) {
    return Get("/cubejs-api/v1/load?query=" + http::QueryEscape(query)).body;
  };
  auto count = [](const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };
  // Asked for twice, and once more with the granularity among the dimensions: one key per row
  // for each name, and one annotation for each.
  const std::string twice = raw(
      R"({"measures":["orders.count"],"dimensions":["orders.createdAt.year"],"timeDimensions":[)"
      R"({"dimension":"orders.createdAt","granularity":"year"},)"
      R"({"dimension":"orders.createdAt","granularity":"year"}]})");
  auto doc = json::Parse(twice);
  ASSERT_TRUE(doc.ok()) << twice;
  ASSERT_EQ(doc->Find("data")->as_array().size(), 1u);
  // Once each in the query echo, the row and the annotation.
  EXPECT_EQ(count(twice, "\"orders.createdAt.year\""), 3u) << twice;
  // The colon limits the count to keys: in the query echo this name is a value, so only the row
  // and the annotation count.
  EXPECT_EQ(count(twice, "\"orders.createdAt\":"), 2u) << twice;
  const json::Value& row = doc->Find("data")->as_array()[0];
  EXPECT_EQ(row.Find("orders.createdAt")->as_string(), "2024-01-01T00:00:00.000");
  const json::Value* times = doc->Find("annotation")->Find("timeDimensions");
  EXPECT_EQ(times->Find("orders.createdAt")->Find("type")->as_string(), "time");

  // The dimension named in the query keeps its own value under its own name.
  json::Value plain =
      Load(R"({"measures":["orders.count"],"dimensions":["orders.createdAt"],"timeDimensions":[)"
           R"({"dimension":"orders.createdAt","granularity":"month"}],"limit":2})");
  // The default sort uses the month column, on which both rows tie; the stable sort then leaves
  // them in table order, so rows[1] is the second group met. The plain name holds the instant
  // untruncated, down to its minutes.
  const auto& rows = plain.Find("data")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Find("orders.createdAt.month")->as_string(), "2024-01-01T00:00:00.000");
  EXPECT_EQ(rows[1].Find("orders.createdAt")->as_string(), "2024-01-02T13:02:00.000");
}

TEST_F(DevServerTest, MetaListsViewsAndCubes) {
  http::Response r = Get("/cubejs-api/v1/meta");
  ASSERT_EQ(r.status_code, 200);
  auto meta = json::Parse(r.body);
  ASSERT_TRUE(meta.ok());
  // Views and cubes share one list, so only the type field tells them apart.
  int views = 0, cubes = 0;
  for (const auto& c : meta->Find("cubes")->as_array()) {
    (c.Find("type")->as_string() == "view" ? views : cubes)++;
  }
  EXPECT_EQ(views, 2);
  EXPECT_EQ(cubes, 3);
}

TEST_F(DevServerTest, ChecksTokensAndKeys) {
  ServerOptions with_secret;
  with_secret.auth.api_secret = "dev-secret";
  StartWith(with_secret);
  // Tokens carry absolute times in seconds, so they are signed around the current time: good lasts
  // another minute, expired ended a second ago.
  int64_t now = base::Now().UnixSeconds();
  std::string good = SignToken("dev-secret", base::Format(R"({"exp":%d,"iat":%d})", now + 60, now));
  std::string expired = SignToken("dev-secret", base::Format(R"({"exp":%d})", now - 1));
  // Unexpired but signed with another secret, so only the signature can be the reason for refusing
  // it.
  std::string forged = SignToken("other", base::Format(R"({"exp":%d})", now + 60));
  // No credential at all gives 401, one that is present but fails gives 403. The scheme word is
  // optional, as the bare token shows.
  EXPECT_EQ(Get("/cubejs-api/v1/meta").status_code, 401);
  EXPECT_EQ(Get("/cubejs-api/v1/meta", "Bearer " + good).status_code, 200);
  EXPECT_EQ(Get("/cubejs-api/v1/meta", good).status_code, 200);
  EXPECT_EQ(Get("/cubejs-api/v1/meta", "Bearer " + expired).status_code, 403);
  EXPECT_EQ(Get("/cubejs-api/v1/meta", "Bearer " + forged).status_code, 403);
  EXPECT_EQ(Get("/cubejs-api/v1/meta", "Bearer not.a.token").status_code, 403);

  ServerOptions with_key;
  with_key.auth.api_key = "key-123";
  StartWith(with_key);
  EXPECT_EQ(Get("/cubejs-api/v1/meta", "Bearer key-123").status_code, 200);
  // Differs from the configured key in the last character only, so a comparison of just a prefix
  // would be caught.
  EXPECT_EQ(Get("/cubejs-api/v1/meta", "Bearer key-124").status_code, 403);
}

TEST_F(DevServerTest, ScriptedFaultsComeFirstThenTheModelAnswers) {
  ServerOptions admin;
  admin.admin = true;
  StartWith(admin);
  // The first four entries name no path and so apply to load requests, one request each in the
  // order listed; the fifth waits for meta requests and answers two of them. The script goes in
  // through the admin route, hence the option above.
  auto script = http::NewRequestWithContext(
      base::Context(), "POST", server_->URL() + "/__admin/script",
      R"([{"action":"continue-wait","stage":"Executing query","timeElapsed":1.5},)"
      R"({"action":"status","status":502,"body":"bad gateway","contentType":"text/plain"},)"
      R"({"action":"drop"},{"action":"malformed","body":"{\"data\":["},)"
      R"({"path":"/cubejs-api/v1/meta","action":"status","status":404,"body":"<html>",)"
      R"("contentType":"text/html","times":2}])");
  ASSERT_TRUE(script.ok());
  ASSERT_EQ(client_.Do(*script)->status_code, 200);

  const std::string load =
      "/cubejs-api/v1/load?query=" + http::QueryEscape(R"({"measures":["orders.count"]})");
  http::Response wait = Get(load);
  EXPECT_EQ(wait.body, R"({"error":"Continue wait","stage":"Executing query","timeElapsed":1.5})");
  http::Response gateway = Get(load);
  EXPECT_EQ(gateway.status_code, 502);
  EXPECT_EQ(gateway.body, "bad gateway");
  // Built by hand because Get() expects a response, while a dropped connection gives the client a
  // transport error.
  auto req = http::NewRequestWithContext(base::Context(), "GET", server_->URL() + load);
  auto dropped = client_.Do(*req);
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(base::HasTrait(dropped.error(), base::kTraitURLError));
  EXPECT_EQ(Get(load).body, "{\"data\":[");
  EXPECT_EQ(Get("/cubejs-api/v1/meta").status_code, 404);
  EXPECT_EQ(Get("/cubejs-api/v1/meta").body, "<html>");
  // The fault's two uses are spent, so the model answers again.
  EXPECT_EQ(Get("/cubejs-api/v1/meta").status_code, 200);
  EXPECT_EQ(Get(load).status_code, 200);

  http::Response seen = Get("/__admin/requests");
  auto list = json::Parse(seen.body);
  ASSERT_TRUE(list.ok());
  // Five load and three meta requests; the calls to the admin routes are not in the record. The
  // query is recorded in its decoded form.
  EXPECT_EQ(list->as_array().size(), 8u);
  EXPECT_EQ(list->as_array()[0].Find("query")->as_string(), R"({"measures":["orders.count"]})");
}

// Faults for one base path or for the queries holding a text, bodies cut short or sent
// slowly, and a delay that a client leaving ends, each with its end in the record.
TEST_F(DevServerTest, FaultsByBaseAndQueryCutOrSlowBodiesAndClientsLeaving) {
  Fault forever = StatusFault("/s1/cubejs-api/v1/meta", 503, "down", "text/plain");
  // With 0 the fault is never used up, so both requests to /s1 get it.
  forever.times = 0;
  Fault tagged = StatusFault("/cubejs-api/v1/load", 502, "bad gateway", "text/plain");
  // The closing quote is part of the text to match, so a query holding "call-70" does not trigger
  // the fault.
  tagged.match = "call-7\"";
  // No body is set, so the model's own answer is what gets cut; the same holds for the slow body
  // below.
  Fault cut;
  cut.path = "/s2/cubejs-api/v1/meta";
  cut.action = Fault::Action::kTruncated;
  Fault slow;
  slow.path = "/s3/cubejs-api/v1/meta";
  slow.action = Fault::Action::kSlowBody;
  slow.chunk_bytes = 512;
  slow.interval_ms = 10;
  // The action stays at pass, so after ten seconds the model would answer, were the client still
  // there.
  Fault hold;
  hold.path = "/s4/cubejs-api/v1/meta";
  hold.delay_ms = 10000;
  server_->Script({forever, tagged, cut, slow, hold});

  EXPECT_EQ(Get("/s1/cubejs-api/v1/meta").status_code, 503);
  EXPECT_EQ(Get("/s1/cubejs-api/v1/meta").body, "down");
  const std::string meta = Get("/cubejs-api/v1/meta").body;
  // No fault names /s9, and a base path alone does not change the model's answer.
  EXPECT_EQ(Get("/s9/cubejs-api/v1/meta").body, meta);

  auto load = [&](const std::string& tag) {
    return Get("/cubejs-api/v1/load?query=" +
               http::QueryEscape(R"({"measures":["orders.count"],"filters":[{"member":)"
                                 R"("orders.status","operator":"notEquals","values":[")" +
                                 tag + R"("]}]})"));
  };
  EXPECT_EQ(load("call-70").status_code, 200);
  EXPECT_EQ(load("call-7").status_code, 502);
  // The fault had a single use by default, so the same query now reaches the model.
  EXPECT_EQ(load("call-7").status_code, 200);

  // The status arrives intact and the announced length is the whole one, so the client learns of
  // the cut only while reading the body.
  http::Response truncated = Get("/s2/cubejs-api/v1/meta");
  EXPECT_EQ(truncated.status_code, 200);
  EXPECT_TRUE(truncated.body_error) << truncated.body.size();
  EXPECT_EQ(truncated.body, meta.substr(0, meta.size() / 2));

  const auto slow_start = std::chrono::steady_clock::now();
  http::Response slowly = Get("/s3/cubejs-api/v1/meta");
  EXPECT_FALSE(slowly.body_error);
  EXPECT_EQ(slowly.body, meta);
  // One interval per full chunk is the least the transfer may take: 2000 bytes would need 2000 /
  // 512 = 3 intervals, or 30 ms. There is no upper bound, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - slow_start,
            std::chrono::milliseconds(10 * (meta.size() / 512)));

  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto req = http::NewRequestWithContext(ctx, "GET", server_->URL() + "/s4/cubejs-api/v1/meta");
  ASSERT_TRUE(req.ok());
  // The cancel has to come from another thread, as Do() blocks this one. The init-capture is there
  // because a C++17 lambda cannot capture a structured binding directly.
  std::thread leave([&, &cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  const auto held_start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_.Do(*req).ok());
  // Joined before an assertion below can leave the test, since destroying a thread that is still
  // joinable ends the process.
  leave.join();
  // The server notices the client leaving at once, not at the end of the delay.
  std::optional<RecordedRequest> held;
  // The server may mark the end after Do() has returned here, so the record is polled, with up to
  // 200 waits of 10 ms. An ended time still at its default means the request is running.
  for (int i = 0; i < 200 && !held; ++i) {
    for (const auto& r : server_->Requests()) {
      if (r.path == "/s4/cubejs-api/v1/meta" &&
          r.ended != std::chrono::steady_clock::time_point{}) {
        held = r;
      }
    }
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->peer_closed);
  EXPECT_LT(held->ended - held_start, std::chrono::milliseconds(2000));

  // A body cut or slowed by the server does not count as the client leaving, so only the held
  // request may be marked.
  for (const auto& r : server_->Requests()) {
    EXPECT_LE(r.received, r.ended) << r.path;
    if (r.path != "/s4/cubejs-api/v1/meta") {
      EXPECT_FALSE(r.peer_closed) << r.path;
    }
  }
}

}  // namespace
}  // namespace tools::cube_devserver
