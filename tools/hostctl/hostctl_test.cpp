/*
 * Tests hostctl from the outside at three levels. Parsing, progress lines and unit formatting are
 * checked as plain functions on literal input. The HostctlRunTest cases start the real plugin
 * executable against a local Cube development server and compare what Run writes to its two
 * streams and returns. The deadline test swaps that server for a socket that never answers, to see
 * which side reports the time-out.
 */
#include "tools/hostctl/hostctl.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tools/cube-devserver/dev_server.h"
#include "tools/cube-devserver/fault.h"
#include "tools/hostctl/call_watch.h"
#include "tools/hostctl/frame_table.h"
#include "tools/testhost/testhost.h"

namespace tools::hostctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Plays the environment for ParseArgs: CUBE_KEY is the one variable that is set, so another name
// such as MISSING takes the error path.
std::optional<std::string> Env(const std::string& name) {
  if (name == "CUBE_KEY") return std::string("key-Vb6nT1wQ");
  return std::nullopt;
}

// Covers the flags that change form on the way in: the key is looked up by variable name, two
// --query flags add up, and 2.5 seconds become 2500 milliseconds. The second parse takes the
// resource path from its position.
TEST(HostctlTest, FlagsAndTheirMistakes) {
  auto o = ParseArgs({"query", "--url", "http://127.0.0.1:4000", "--deployment-type", "cloud",
                      "--api-key-env", "CUBE_KEY", "--query", "{}", "--query", "{\"a\":1}",
                      "--json", "--timeout", "2.5", "--network-retries", "0"},
                     Env);
  // Asserted, not expected, because the lines below dereference the result.
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->api_key, "key-Vb6nT1wQ");
  EXPECT_EQ(o->queries.size(), 2u);
  EXPECT_TRUE(o->json);
  EXPECT_EQ(o->timeout, std::chrono::milliseconds(2500));
  // An optional that holds 0 equals 0 and an unset one does not, so this also shows that 0 counts
  // as given.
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
}

// Messages are compared in full, so changing a wording in ParseArgs means changing it here. Some
// cases pin the order of checks: "resource --role Admin" must not take the flag for a path, and
// "metadata" is refused because only resource accepts a bare word.
TEST(HostctlTest, AFlagMistakeIsOneLineNamingTheFlagAndWhatItTakes) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "a command is needed: health, query, resource or metrics"},
      {{"drop"}, "unknown command \"drop\": health, query, resource or metrics"},
      {{"query"}, "query needs --query JSON"},
      {{"health", "--api-key-env", "MISSING"},
       "--api-key-env MISSING: that environment variable is not set"},
      {{"health", "--url"}, "--url needs a value"},
      {{"health", "--frobnicate", "1"}, "unknown flag --frobnicate"},
      {{"resource"}, "resource needs a path: resource PATH or --path PATH"},
      {{"resource", "--role", "Admin"}, "resource needs a path: resource PATH or --path PATH"},
      {{"health", "metadata"}, "unexpected \"metadata\""},
      {{"health", "--network-retries", "abc"},
       "--network-retries \"abc\": a whole number, 0 or more"},
      {{"health", "--network-retries", "-1"},
       "--network-retries \"-1\": a whole number, 0 or more"},
      {{"health", "--deployment-type", "selfhosted"},
       "--deployment-type \"selfhosted\": one of cloud, self-hosted or self-hosted-dev"},
      {{"health", "--timeout", "0"}, "--timeout \"0\": a number of seconds above 0, at most 86400"},
      {{"health", "--url", "localhost:4000"},
       "--url \"localhost:4000\" has no scheme; did you mean http://localhost:4000 (or "
       "https://localhost:4000)?"},
      {{"health", "--show-cube"}, "--show-cube needs --url"},
  };
  for (const Case& c : cases) {
    auto o = ParseArgs(c.args, Env);
    // The expected message is streamed to tell which case was accepted by mistake.
    ASSERT_FALSE(o.ok()) << c.message;
    EXPECT_EQ(o.error().Message(), c.message);
    EXPECT_EQ(o.error().Message().find('\n'), std::string::npos);
  }
  // Only the start is compared, since the rest is the text of the file error that ParseArgs wraps.
  auto file = ParseArgs({"health", "--api-secret-file", "/nonexistent/secret"}, Env);
  ASSERT_FALSE(file.ok());
  EXPECT_THAT(file.error().Message(), ::testing::StartsWith("--api-secret-file: "));
  EXPECT_EQ(SchemeHint("https://cube.example"), "");
}

// Recognised messages keep selected attributes in parentheses: the backoff is shown, the url
// beside it is not. Other messages, and lines that are not JSON, give nullopt and so no progress
// line.
TEST(HostctlTest, ProgressLinesTellRetriesAndPollingAndLeaveTheRestOut) {
  EXPECT_EQ(ProgressOf(R"({"@level":"warn","@message":"Cube API returned 502 Bad Gateway, )"
                       R"(retrying","url":"http://x/load","backoff":"500ms"})"),
            "plugin warn: Cube API returned 502 Bad Gateway, retrying (backoff=500ms)");
  EXPECT_EQ(ProgressOf(R"({"@level":"debug","@message":"Cube returned 'Continue wait', polling )"
                       R"(again","attempt":2,"stage":"Executing query","cubeTimeElapsed":1.5})"),
            "plugin debug: Cube returned 'Continue wait', polling again (attempt=2, "
            "stage=Executing query, cubeTimeElapsed=1.5)");
  EXPECT_EQ(ProgressOf(R"({"@level":"info","@message":"Plugin Request Completed"})"), std::nullopt);
  EXPECT_EQ(ProgressOf("not json"), std::nullopt);
}

// The unit decides the scaling: "percentunit" multiplies by 100, so 0.6316 reads 63.16%, while
// "percent" takes 63.2 as it is. 1536 bytes are divided by 1024 to 1.5 KiB. "lengthm" stands for a
// unit without special treatment: the plain number, and the identifier as its words.
TEST(FrameTableTest, NumbersAreShownForTheirUnitAndUnitsInWords) {
  struct Case {
    double value;
    const char* unit;
    const char* shown;
    const char* words;
  };
  const Case cases[] = {
      {0.6315789474, "percentunit", "63.16%", "percent"},
      {63.2, "percent", "63.20%", "percent"},
      {113.848, "currencyUSD", "USD 113.85", "currency USD"},
      {-5, "currency:XYZ", "XYZ -5.00", "currency XYZ"},
      {512, "bytes", "512 B", "bytes"},
      {1536, "bytes", "1.5 KiB", "bytes"},
      {1234567, "short", "1.2M", "short (K, M, B)"},
      {0.25, "", "0.25", ""},
      {7, "lengthm", "7", "lengthm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatForUnit(c.value, c.unit), c.shown) << c.unit;
    EXPECT_EQ(UnitWords(c.unit), c.words) << c.unit;
  }
}

// Gives each test its own server, which accepts the same key that Base puts into the options.
// Tests change single members of what Base returns.
class HostctlRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cube_devserver::ServerOptions options;
    options.auth.api_key = "key-Vb6nT1wQ";
    server_ = std::make_unique<cube_devserver::DevServer>(options);
    // Start returns an error that converts to true on failure, so false means the server is
    // running.
    ASSERT_FALSE(server_->Start());
  }
  // Needs the server from SetUp, whose URL it reads. Retries are set to 0 so that a failing
  // request is reported at once; a test about retries raises the number itself.
  CallOptions Base(std::string command) {
    CallOptions o;
    o.command = std::move(command);
    o.plugin = testhost::PluginExecutable();
    o.url = server_->URL();
    o.deployment_type = "cloud";
    o.api_key = "key-Vb6nT1wQ";
    o.network_retries = 0;
    o.timeout = std::chrono::milliseconds(20000);
    o.progress = true;
    return o;
  }
  std::unique_ptr<cube_devserver::DevServer> server_;
};

// Runs a health check, a pair of queries and a raw query. In the pair the first succeeds and the
// second fails, which must give exit code 1 and still print the first one's table.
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
  EXPECT_EQ(hostctl::Run(q, qout, qerr), 1) << qerr.str();
  std::string text = qout.str();
  EXPECT_THAT(text, HasSubstr("query A: frame \"response\", 4 rows (status 200)\n"));
  // Both columns line up at offset 20: the widest cell of the first is its 18-character name,
  // followed by two spaces. "cancelled" is therefore padded with 11 spaces.
  EXPECT_THAT(text, HasSubstr("orders_view.status  orders_view.totalAmount\n"
                              "text, filterable    number, currency EUR\n"
                              "cancelled           EUR "));
  EXPECT_THAT(text, HasSubstr("query B: error (status 400): Cube API request failed with status "
                              "400: "));
  // The second query uses the key as part of a member name, and the error repeats that name.
  // Finding the mask shows the text did arrive, so the absence checked next is not just a missing
  // message.
  EXPECT_THAT(text, HasSubstr("***.count"));
  EXPECT_THAT(text, Not(HasSubstr("key-Vb6nT1wQ")));

  CallOptions raw = Base("query");
  raw.queries = {R"({"measures":["orders.count"]})"};
  // Raw output is recognised by the frame's JSON keys, which the table form does not print.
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
  // Compared as a whole: status line, headers, then the body with one line end added.
  EXPECT_EQ(out.str(),
            "status: 200\nContent-Type: application/json\n"
            R"([{"text":"Lisbon"},{"text":"Nairobi"},{"text":"Oslo"}])"
            "\n");

  // Reuses the options, changing just the path and the role. The 403 is an answer and not a failed
  // call, so it is printed in the same form, but being at least 400 it gives exit code 1.
  o.path = "generate-schema";
  o.role = "Viewer";
  std::ostringstream denied, denied_err;
  EXPECT_EQ(hostctl::Run(o, denied, denied_err), 1);
  EXPECT_EQ(denied.str(),
            "status: 403\nContent-Type: application/json\n{\"error\":\"access denied\"}\n");
}

TEST_F(HostctlRunTest, ShowsTheQuerySentCubesAnswersAndTheMetrics) {
  CallOptions q = Base("query");
  // The spaces around the JSON are deliberate: the expected output below begins without them,
  // because the query is trimmed for printing.
  q.queries = {R"( {"measures":["orders_view.count"]} )"};
  q.show_query = true;
  q.show_cube = true;
  std::ostringstream out, err;
  EXPECT_EQ(hostctl::Run(q, out, err), 0) << err.str();
  EXPECT_THAT(out.str(),
              ::testing::StartsWith("query A sent:\n{\"measures\":[\"orders_view.count\"]}\n"
                                    "query A: frame"));
  EXPECT_THAT(out.str(), HasSubstr("cube answered GET /cubejs-api/v1/load: status 200\n{"));
  EXPECT_THAT(out.str(), HasSubstr("\"data\":"));
  // The server saw a single request, so going through the relay did not send the query twice.
  EXPECT_EQ(server_->Requests().size(), 1u);

  std::ostringstream metrics, metrics_err;
  EXPECT_EQ(hostctl::Run(Base("metrics"), metrics, metrics_err), 0) << metrics_err.str();
  EXPECT_THAT(metrics.str(), HasSubstr("# TYPE "));
}

// Scripts one 502 and then two 'Continue wait' answers before the query may succeed, which takes
// the plugin through both its retry and its polling. The progress lines must appear on err and not
// in the result.
TEST_F(HostctlRunTest, ReportsRetriesAndPollingWhileTheCallRuns) {
  cube_devserver::Fault wait;
  wait.action = cube_devserver::Fault::Action::kContinueWait;
  wait.stage = "Executing query";
  wait.time_elapsed = 1;
  wait.times = 2;
  server_->Script({cube_devserver::StatusFault("/cubejs-api/v1/load", 502, "{}"), wait});
  CallOptions q = Base("query");
  q.queries = {R"({"measures":["orders_view.count"]})"};
  // One retry is enough for the single 502; with the 0 from Base the query would fail there.
  q.network_retries = 1;
  std::ostringstream out, err;
  EXPECT_EQ(hostctl::Run(q, out, err), 0) << err.str();
  EXPECT_THAT(err.str(), HasSubstr(" plugin warn: Cube API returned 502 Bad Gateway, retrying "
                                   "(backoff="));
  EXPECT_THAT(err.str(),
              HasSubstr(" plugin info: Cube query not yet ready, polling for results\n"));
  EXPECT_THAT(err.str(), HasSubstr(" plugin debug: Cube returned 'Continue wait', polling again "
                                   "(attempt=2, stage=Executing query, cubeTimeElapsed=1)\n"));
  EXPECT_THAT(out.str(), Not(HasSubstr("plugin ")));
}

// A Cube that takes the connection and never answers: the kernel completes it from the listen
// queue, and nothing ever reads or writes.
class SilentCube {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back. If any step fails, port_ stays 0, and the test checks for that before using it.
  SilentCube() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentCube() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// With a deadline of 2 seconds hostctl itself would give up after 3. The plugin's own 504 has to
// arrive in between, so the result is a query error and not hostctl's line about a missing answer.
TEST(HostctlDeadlineTest, ACubeThatNeverAnswersGivesThePluginsTimeOutWithinTheDeadline) {
  SilentCube cube;
  ASSERT_NE(cube.port(), 0);
  CallOptions o;
  o.command = "query";
  o.plugin = testhost::PluginExecutable();
  o.url = "http://127.0.0.1:" + std::to_string(cube.port());
  o.deployment_type = "self-hosted-dev";
  o.network_retries = 0;
  o.queries = {R"({"measures":["orders_view.count"]})"};
  o.timeout = std::chrono::milliseconds(2000);
  std::ostringstream out, err;
  // A steady clock, so an adjustment of the system time cannot distort the measured wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(hostctl::Run(o, out, err), 1);
  // The plugin waited for its whole deadline; hostctl waited no more than a second longer, or it
  // would have reported that the plugin did not answer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, o.timeout);
  // The expression has to match the entire output, so an extra line would fail the test. The time
  // varies from run to run, and "m?s" accepts milliseconds as well as seconds.
  EXPECT_THAT(out.str(),
              ::testing::MatchesRegex(
                  "query A: error \\(status 504\\): request to Cube API timed out "
                  "after [0-9.]+m?s \\(the upstream warehouse may still be computing\\)\n"));
  EXPECT_THAT(out.str(), Not(HasSubstr("no answer from the plugin")));
  EXPECT_THAT(err.str(), Not(HasSubstr("Deadline Exceeded")));
}

// Two ways to exit code 2: a path that does not exist is refused before anything is started, while
// an existing plain file passes that check and fails only at the start.
TEST_F(HostctlRunTest, UnreachablePluginIsReported) {
  CallOptions o = Base("health");
  o.plugin = "/nonexistent/plugin";
  std::ostringstream out, err;
  EXPECT_EQ(hostctl::Run(o, out, err), 2);
  EXPECT_EQ(err.str(),
            "hostctl: --plugin /nonexistent/plugin: no such folder or executable (make build lays "
            "out the plugin folder dist/)\n");
  // A file that is no executable is started, and that fails.
  o.plugin = (std::filesystem::path(OV_SOURCE_DIR) / "README.md").string();
  std::ostringstream out2, err2;
  EXPECT_EQ(hostctl::Run(o, out2, err2), 2);
  // Only hostctl's own prefix is compared; the reason behind it comes from the attempt to start
  // the file.
  EXPECT_THAT(err2.str(), HasSubstr("hostctl: cannot start the plugin: "));
}

}  // namespace
}  // namespace tools::hostctl
