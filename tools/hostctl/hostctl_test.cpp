/*
 * Checks flag parsing on its own and then whole calls from start to finish. For the calls, the
 * fixture starts a Cube dev server inside the test process, and Run launches the plugin executable
 * with that server's URL in its options. Output and errors go to string streams, so a test can
 * compare the exit status with the exact text printed. The parsing test needs no server or plugin,
 * because the environment is handed in as a function.
 */
#include "tools/hostctl/hostctl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tools/cube-devserver/dev_server.h"
#include "tools/testhost/testhost.h"

namespace tools::hostctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for getenv with one variable set; other names count as unset, which the MISSING case
// below relies on.
std::optional<std::string> Env(const std::string& name) {
  if (name == "CUBE_KEY") return std::string("key-Vb6nT1wQ");
  return std::nullopt;
}

TEST(HostctlTest, FlagsAndTheirMistakes) {
  auto o = ParseArgs({"query", "--url", "http://127.0.0.1:4000", "--deployment-type", "cloud",
                      "--api-key-env", "CUBE_KEY", "--query", "{}", "--query", "{\"a\":1}",
                      "--json", "--timeout", "2.5", "--network-retries", "0"},
                     Env);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->api_key, "key-Vb6nT1wQ");
  EXPECT_EQ(o->queries.size(), 2u);
  EXPECT_TRUE(o->json);
  // The flag counts in seconds and keeps fractions: 2.5 becomes 2500 ms.
  EXPECT_EQ(o->timeout, std::chrono::milliseconds(2500));
  // An empty optional does not equal 0, so this also proves that an explicit zero is stored and
  // not taken for an absent flag.
  EXPECT_EQ(o->network_retries, 0);
  EXPECT_EQ(o->plugin, "dist");
  auto r = ParseArgs({"resource", "tag-values", "--params", "key=orders_view.status", "--role",
                      "Admin", "--method", "POST", "--body", "{}"},
                     Env);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->path, "tag-values");
  EXPECT_EQ(r->resource_query, "key=orders_view.status");
  EXPECT_EQ(r->role, "Admin");
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->body, "{}");
  // In order: no command, an unknown command, a query call without a query, an unset variable, a
  // flag without its value, an unknown flag, a resource call without a path (bare, then with only
  // a flag), a stray argument after health, and a secret file that does not exist.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {},
           {"drop"},
           {"query"},
           {"health", "--api-key-env", "MISSING"},
           {"health", "--url"},
           {"health", "--frobnicate", "1"},
           {"resource"},
           {"resource", "--role", "Admin"},
           {"health", "metadata"},
           {"health", "--api-secret-file", "/nonexistent/secret"}}) {
    EXPECT_FALSE(ParseArgs(bad, Env).ok());
  }
}

class HostctlRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cube_devserver::ServerOptions options;
    options.auth.api_key = "key-Vb6nT1wQ";
    server_ = std::make_unique<cube_devserver::DevServer>(options);
    // Start returns an error that tests false on success. A failure here keeps the test body from
    // running, and Base needs the running server for its URL.
    ASSERT_FALSE(server_->Start());
  }
  CallOptions Base(std::string command) {
    CallOptions o;
    o.command = std::move(command);
    o.plugin = testhost::PluginExecutable();
    o.url = server_->URL();
    o.deployment_type = "cloud";
    o.api_key = "key-Vb6nT1wQ";
    o.network_retries = 0;
    o.timeout = std::chrono::milliseconds(20000);
    return o;
  }
  std::unique_ptr<cube_devserver::DevServer> server_;
};

TEST_F(HostctlRunTest, PrintsHealthAndFramesAsADashboardSeesThem) {
  std::ostringstream out, err;
  EXPECT_EQ(hostctl::Run(Base("health"), out, err), 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("health: OK\nmessage: Successfully connected to Cube API and "
                                   "verified authentication"));

  CallOptions q = Base("query");
  q.queries = {R"({"measures":["orders_view.totalAmount"],"dimensions":["orders_view.status"],)"
               R"("order":{"orders_view.status":"asc"}})",
               // The key inside an answer is still not printed.
               R"({"measures":["key-Vb6nT1wQ.count"]})"};
  std::ostringstream qout, qerr;
  // One failed query is enough for exit status 1, although query A still prints its frame.
  EXPECT_EQ(hostctl::Run(q, qout, qerr), 1) << qerr.str();
  std::string text = qout.str();
  EXPECT_THAT(text, HasSubstr("query A: frame \"response\", 4 rows (status 200)\n"));
  // The first column is 18 characters wide, the length of both its name and its type line, plus
  // two spaces; "cancelled" has 9 characters and so is followed by 11 spaces. It comes first
  // because the query sorts by status.
  EXPECT_THAT(text, HasSubstr("orders_view.status  orders_view.totalAmount\n"
                              "*string filterable  *float64 currencyEUR\n"
                              "cancelled           "));
  EXPECT_THAT(text, HasSubstr("query B: error (status 400): Cube API request failed with status "
                              "400: "));
  // The error repeats the measure name, which contains the key; just the key is replaced and the
  // rest stays readable.
  EXPECT_THAT(text, HasSubstr("***.count"));
  EXPECT_THAT(text, Not(HasSubstr("key-Vb6nT1wQ")));

  CallOptions raw = Base("query");
  raw.queries = {R"({"measures":["orders.count"]})"};
  raw.json = true;
  std::ostringstream rout, rerr;
  EXPECT_EQ(hostctl::Run(raw, rout, rerr), 0) << rerr.str();
  EXPECT_THAT(rout.str(), HasSubstr("\"schema\""));
  EXPECT_THAT(rout.str(), HasSubstr("\"orders.count\""));
}

TEST_F(HostctlRunTest, PrintsAResourceAnswerWithItsStatusAndHeaders) {
  CallOptions o = Base("resource");
  o.path = "tag-values";
  o.resource_query = "key=customers_view.city";
  std::ostringstream out, err;
  EXPECT_EQ(hostctl::Run(o, out, err), 0) << err.str();
  // The whole output is compared, so one more header line would fail the test.
  EXPECT_EQ(out.str(),
            "status: 200\nContent-Type: application/json\n"
            R"([{"text":"Lisbon"},{"text":"Nairobi"},{"text":"Oslo"}])"
            "\n");

  // The options are reused, so the earlier resource_query is still set; the path and role are what
  // change. The 403 is an answer from the plugin, hence exit status 1 and not 2.
  o.path = "generate-schema";
  o.role = "Viewer";
  std::ostringstream denied, denied_err;
  EXPECT_EQ(hostctl::Run(o, denied, denied_err), 1);
  EXPECT_EQ(denied.str(),
            "status: 403\nContent-Type: application/json\n{\"error\":\"access denied\"}\n");
}

TEST_F(HostctlRunTest, UnreachablePluginIsReported) {
  CallOptions o = Base("health");
  o.plugin = "/nonexistent/plugin";
  std::ostringstream out, err;
  EXPECT_EQ(hostctl::Run(o, out, err), 2);
  EXPECT_THAT(err.str(), HasSubstr("cannot start the plugin"));
}

}  // namespace
}  // namespace tools::hostctl
