// Soak: the real plugin executable, started as the host starts it, answers many concurrent data
// queries and resource calls over many data sources while the development server on loopback
// answers with fault storms: 502 bursts, Continue-wait chains, dropped connections, bodies cut
// short, malformed or sent slowly, and data sources whose port refuses connections. Some calls
// are cancelled by the host mid-call or run into their deadline.
//
// Every call follows a scenario, and its faults are scripted for it alone (they match a text
// only its query holds, or the base path of a data source that always fails), so each call has
// one right answer: a frame, or the status and message that the failure tables of the data
// source give for its fault. A cancelled call must end every request it has at Cube within
// 100 ms of the cancellation and send none later. After the calls and the HTTP pool's idle
// time-out, the plugin's descriptors and threads must be back at their baseline (but for the
// threads of gRPC's executor and timer pools, which keep what they grew to). It prints a
// table of the scenarios, the latencies, the cancellation latency and the plugin's resident
// memory, descriptors and threads, and exits with 1 when any check failed.
//
//   soak [--calls 1000] [--concurrency 1000] [--sources 40] [--rounds 1] [--idle-timeout 0]
//        [--reach-limit 100] [--seed 1] [--only TEXT]
//
// --idle-timeout sets the data sources' httpIdleConnTimeout in seconds (0: the client's own
// default of 90 s); the run waits that long and 10 s more for the idle connections to close.
// --rounds runs the calls that many times, each round with its settling (the resident memory
// after the last round must not have grown by more than a fifth over the first's).
// --reach-limit is the time in milliseconds within which a cancellation or deadline must end
// the call's request at Cube. --only runs only the scenarios whose name holds the text.
#include <grpcpp/client_context.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/httpclient/url.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "tools/cube-devserver/dev_server.h"
#include "tools/testhost/testhost.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace devserver = tools::cube_devserver;
using devserver::Fault;

struct Usage {
  long rss_kb = 0;
  long threads = 0;
  long fds = 0;
  // Of the threads, those of gRPC's own pools (its executor and its timers), which it grows
  // under load up to a bound of its own and keeps; read at the baseline and after each round.
  long grpc_pools = 0;
  long OwnThreads() const { return threads - grpc_pools; }
};

long GrpcPoolThreads(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("default-executo", 0) == 0 || name.rfind("grpc_global_tim", 0) == 0) ++n;
  }
  return n;
}

// What the process's descriptors point to and what its threads are called, for a report of
// what did not come back.
std::map<std::string, long> Inventory(pid_t pid) {
  std::map<std::string, long> items;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (target.rfind("socket:", 0) == 0) target = "socket";
    if (target.rfind("pipe:", 0) == 0) target = "pipe";
    ++items["fd " + target];
  }
  for (auto it = std::filesystem::directory_iterator(proc + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++items["thread " + name];
  }
  return items;
}

// The machine's load over the last minute, for the conditions of the figures.
double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> u.rss_kb;
    if (key == "Threads:") status >> u.threads;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  return u;
}

// A loopback port bound but never listening, so that connections to it are refused.
int RefusingPort(int* keep_fd) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  *keep_fd = fd;
  return ntohs(addr.sin_port);
}

// Which data source a scenario's calls go to.
enum class Source {
  kClean,      // one of the --sources data sources, faults only for the call's own query
  kRefused,    // a port that refuses connections
  kStatus502,  // a base path whose meta and playground routes always answer 502
  kDrop,       // ... always drop the connection
  kMalformed,  // ... always answer a malformed body
  kTruncated,  // ... always cut the body short
  kSlowBody,   // ... always send the body slowly (and completely)
};
constexpr Source kFaultySources[] = {Source::kStatus502, Source::kDrop, Source::kMalformed,
                                     Source::kTruncated, Source::kSlowBody};

const char* BaseOf(Source s) {
  switch (s) {
    case Source::kStatus502:
      return "/always-502";
    case Source::kDrop:
      return "/always-drop";
    case Source::kMalformed:
      return "/always-malformed";
    case Source::kTruncated:
      return "/always-truncated";
    case Source::kSlowBody:
      return "/always-slow";
    default:
      return "";
  }
}

struct Expect {
  // A query: 200 for one frame, else the DataResponse's status; a resource: its status.
  int status = 200;
  // The error message (query) or body (resource), whole or its beginning; empty: any.
  std::string text;
  bool prefix = false;
};

struct Scenario {
  std::string name;
  bool query = true;
  Source source = Source::kClean;
  // The query JSON, or the resource's URL (path and query string); "{tag}" stands for the
  // call's own text.
  std::string request;
  std::function<std::vector<Fault>(const std::string& tag)> faults;
  Expect expect;
  // Cancelled by the host this long after the call began (a random part added), or none.
  std::optional<milliseconds> cancel_after;
  // The call's deadline, when not the default of two minutes.
  std::optional<milliseconds> deadline;
};

Fault Tagged(Fault f, const std::string& tag, int times, const char* path = "/cubejs-api/v1/load") {
  f.path = path;
  f.match = tag;
  f.times = times;
  return f;
}
Fault Action(Fault::Action a, int delay_ms = 0) {
  Fault f;
  f.action = a;
  f.delay_ms = delay_ms;
  return f;
}
Fault Gateway() { return devserver::StatusFault("", 502, "bad gateway", "text/plain"); }

// A filter that keeps every row and carries the call's text to Cube.
constexpr char kTagFilter[] =
    R"([{"member":"orders.status","operator":"notEquals","values":["{tag}"]}])";

std::string QueryWithTag(const std::string& members) {
  return R"({"refId":"A",)" + members + R"(,"filters":)" + kTagFilter + "}";
}

std::vector<Scenario> Scenarios() {
  const std::string counts =
      QueryWithTag(R"("measures":["orders.count"],"dimensions":["orders.status"])");
  const std::string by_day = QueryWithTag(
      R"("measures":["orders.totalAmount"],"timeDimensions":[{"dimension":"orders.createdAt","granularity":"day"}])");
  auto none = [](const std::string&) { return std::vector<Fault>{}; };
  auto one = [](std::function<Fault(const std::string&)> f) {
    return [f](const std::string& tag) { return std::vector<Fault>{f(tag)}; };
  };
  const Expect frame{200, "", false};
  const Expect unreachable{502, "failed to make API request: ", true};
  std::vector<Scenario> s;
  auto query = [&](std::string name, std::string request, auto faults, Expect expect,
                   Source source = Source::kClean) {
    Scenario sc;
    sc.name = std::move(name);
    sc.request = std::move(request);
    sc.faults = faults;
    sc.expect = std::move(expect);
    sc.source = source;
    s.push_back(sc);
    return &s.back();
  };
  query("query", counts, none, frame);
  query("query by day", by_day, none, frame);
  query("query 502 x2 (retried)", counts,
        one([](const std::string& t) { return Tagged(Gateway(), t, 2); }), frame);
  query("query 502 x3 (budget used up)", counts,
        one([](const std::string& t) { return Tagged(Gateway(), t, 3); }),
        {502, "Cube API request failed with status 502: bad gateway"});
  query("query Continue-wait x8", by_day, one([](const std::string& t) {
          Fault f = Tagged(Action(Fault::Action::kContinueWait, 5), t, 8);
          f.stage = "Executing query";
          f.time_elapsed = 2.5;
          return f;
        }),
        frame);
  query("query dropped x1 (retried)", counts,
        one([](const std::string& t) { return Tagged(Action(Fault::Action::kDrop), t, 1); }),
        frame);
  // A connection that dies before its answer may be retried at once by the HTTP client when it
  // was an idle one reused, so the drops that must fail a call are scripted without end.
  query("query always dropped", counts,
        one([](const std::string& t) { return Tagged(Action(Fault::Action::kDrop), t, 0); }),
        unreachable);
  query("query body cut short", counts,
        one([](const std::string& t) { return Tagged(Action(Fault::Action::kTruncated), t, 1); }),
        {500, "failed to read response body: ", true});
  query("query body malformed", counts,
        one([](const std::string& t) { return Tagged(Action(Fault::Action::kMalformed), t, 1); }),
        {400, "Failed to parse API response: ", true});
  query("query body slow", by_day, one([](const std::string& t) {
          Fault f = Tagged(Action(Fault::Action::kSlowBody), t, 1);
          f.chunk_bytes = 200;
          f.interval_ms = 10;
          return f;
        }),
        frame);
  query("query answer after 300 ms", counts,
        one([](const std::string& t) { return Tagged(Action(Fault::Action::kPass, 300), t, 1); }),
        frame);
  query("query connection refused", counts, none, unreachable, Source::kRefused);
  query("query unknown member", QueryWithTag(R"("measures":["nope.count"])"), none,
        {400, "Cube API request failed with status 400: ", true});
  query("query invalid JSON", R"({"refId":"A","measures":[7]})", none,
        {400, "Invalid query JSON: ", true});
  query("query deadline at Cube", counts,
        one([](const std::string& t) { return Tagged(Action(Fault::Action::kPass, 10000), t, 1); }),
        {504, "request to Cube API timed out after ", true})
      ->deadline = milliseconds(600);
  query("query cancelled at Cube", counts,
        one([](const std::string& t) { return Tagged(Action(Fault::Action::kPass, 10000), t, 1); }),
        {})
      ->cancel_after = milliseconds(150);
  query("query cancelled in backoff", counts,
        one([](const std::string& t) { return Tagged(Gateway(), t, 2); }), {})
      ->cancel_after = milliseconds(150);
  query("query cancelled while polling", by_day, one([](const std::string& t) {
          return Tagged(Action(Fault::Action::kContinueWait, 20), t, 0);
        }),
        {})
      ->cancel_after = milliseconds(150);
  query("query cancelled in slow body", by_day, one([](const std::string& t) {
          Fault f = Tagged(Action(Fault::Action::kSlowBody), t, 1);
          f.chunk_bytes = 16;
          f.interval_ms = 50;
          return f;
        }),
        {})
      ->cancel_after = milliseconds(150);

  auto resource = [&](std::string name, std::string url, auto faults, Expect expect,
                      Source source = Source::kClean) {
    Scenario* sc = query(std::move(name), std::move(url), faults, std::move(expect), source);
    sc->query = false;
    return sc;
  };
  const std::string tag_values =
      "tag-values?key=orders.status&filters=" + backend::httpclient::QueryEscape(kTagFilter);
  const std::string sql =
      "sql?query=" + backend::httpclient::QueryEscape(R"({"measures":["orders.count"],"filters":)" +
                                                      std::string(kTagFilter) + "}");
  resource("metadata", "metadata", none, {200, R"({"dimensions":[)", true});
  resource("model-files", "model-files", none, {200, R"({"files":[)", true});
  resource("db-schema", "db-schema", none, {200, R"({"tablesSchema":{)", true});
  for (Source f : kFaultySources) {
    const bool ok = f == Source::kSlowBody;
    const std::string base = BaseOf(f) + 1;
    resource("metadata " + base, "metadata", none,
             ok ? Expect{200, R"({"dimensions":[)", true}
                : Expect{500, R"({"error":"failed to fetch metadata from Cube API"})"},
             f);
    resource("model-files " + base, "model-files", none,
             ok ? Expect{200, R"({"files":[)", true}
                : Expect{500, R"({"error":"failed to fetch model files from Cube API"})"},
             f);
    resource("db-schema " + base, "db-schema", none,
             ok ? Expect{200, R"({"tablesSchema":{)", true}
                : Expect{500, R"({"error":"failed to fetch database schema from Cube API"})"},
             f);
  }
  resource("metadata connection refused", "metadata", none,
           {500, R"({"error":"failed to fetch metadata from Cube API"})"}, Source::kRefused);
  resource("tag-values", tag_values, none, {200, R"([{"text":)", true});
  resource("tag-values 502 x1 (retried)", tag_values,
           one([](const std::string& t) { return Tagged(Gateway(), t, 1); }),
           {200, R"([{"text":)", true});
  resource("tag-values 502 x3", tag_values,
           one([](const std::string& t) { return Tagged(Gateway(), t, 3); }), {502, "bad gateway"});
  resource("tag-values Continue-wait x5", tag_values, one([](const std::string& t) {
             return Tagged(Action(Fault::Action::kContinueWait, 5), t, 5);
           }),
           {200, R"([{"text":)", true});
  resource("tag-values always dropped", tag_values,
           one([](const std::string& t) { return Tagged(Action(Fault::Action::kDrop), t, 0); }),
           {500, R"({"error":"failed to make API request: )", true});
  resource("tag-values body malformed", tag_values, one([](const std::string& t) {
             return Tagged(Action(Fault::Action::kMalformed), t, 1);
           }),
           {500, R"({"error":"failed to parse API response"})"});
  resource("tag-values body cut short", tag_values, one([](const std::string& t) {
             return Tagged(Action(Fault::Action::kTruncated), t, 1);
           }),
           {500, R"({"error":"failed to read response body: )", true});
  resource("tag-values connection refused", tag_values, none,
           {500, R"({"error":"failed to make API request: )", true}, Source::kRefused);
  resource("tag-values cancelled at Cube", tag_values, one([](const std::string& t) {
             return Tagged(Action(Fault::Action::kPass, 10000), t, 1);
           }),
           {})
      ->cancel_after = milliseconds(150);
  resource("sql", sql, none, {200, R"({"sql":")", true});
  resource("sql 502", sql,
           one([](const std::string& t) { return Tagged(Gateway(), t, 1, "/cubejs-api/v1/sql"); }),
           {500, R"({"error":"API request failed with status 502: bad gateway"})"});
  resource("sql always dropped", sql, one([](const std::string& t) {
             return Tagged(Action(Fault::Action::kDrop), t, 0, "/cubejs-api/v1/sql");
           }),
           {500, R"({"error":"failed to make API request: )", true});
  resource("sql body cut short", sql, one([](const std::string& t) {
             return Tagged(Action(Fault::Action::kTruncated), t, 1, "/cubejs-api/v1/sql");
           }),
           {500, R"({"error":"failed to read response body: )", true});
  resource("sql cancelled at Cube", sql, one([](const std::string& t) {
             return Tagged(Action(Fault::Action::kPass, 10000), t, 1, "/cubejs-api/v1/sql");
           }),
           {})
      ->cancel_after = milliseconds(150);
  resource("sql?query=null", "sql?query=null", none, {400, R"({"error":"invalid query JSON"})"});
  resource("unknown path", "nope", none, {404, R"({"error": "not found"})"});
  return s;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool Matches(const Expect& e, int status, const std::string& text) {
  if (status != e.status) return false;
  if (e.text.empty()) return true;
  return e.prefix ? text.rfind(e.text, 0) == 0 : text == e.text;
}

struct Result {
  const Scenario* scenario = nullptr;
  std::string tag;
  std::string answer;  // the status seen, or the gRPC code
  bool ok = false;
  std::string detail;
  Clock::time_point start{}, end{};
  std::optional<Clock::time_point> cancelled_at, deadline_at;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long Arg(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atol(argv[i + 1]);
  }
  return fallback;
}

void FillContext(pluginv2::PluginContext* pc, int source, const std::string& url,
                 const std::string& json) {
  pc->set_orgid(1);
  pc->set_pluginid("orvane-cube-datasource");
  pc->set_useragent("Orvane/11.0.0 (linux; amd64)");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(source + 1);
  ds->set_uid("soak-" + std::to_string(source));
  ds->set_name("Cube " + std::to_string(source));
  ds->set_url(url);
  ds->set_jsondata(json);
  ds->set_lastupdatedms(1);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::printf(
          "usage: soak [--calls 1000] [--concurrency 1000] [--sources 40] [--rounds 1]\n"
          "            [--idle-timeout 0] [--reach-limit 100] [--seed 1] [--only TEXT]\n");
      return 0;
    }
  }
  const long calls = Arg(argc, argv, "--calls", 1000);
  const long concurrency = std::max(1L, Arg(argc, argv, "--concurrency", calls));
  const long clean_sources = std::max(1L, Arg(argc, argv, "--sources", 40));
  const long idle_timeout = Arg(argc, argv, "--idle-timeout", 0);
  const long seed = Arg(argc, argv, "--seed", 1);
  const long rounds = std::max(1L, Arg(argc, argv, "--rounds", 1));
  // A cancellation or deadline must end the call's request at Cube within this time.
  const milliseconds reach_limit(Arg(argc, argv, "--reach-limit", 100));
  std::string only;  // runs only the scenarios whose name holds this text
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }

  devserver::ServerOptions server_options;
  server_options.threads = static_cast<int>(concurrency) + 64;
  devserver::DevServer cube(server_options);
  if (base::Error err = cube.Start()) {
    std::fprintf(stderr, "soak: development server: %s\n", err.Message().c_str());
    return 1;
  }
  int refusing_fd = -1;
  const int refusing_port = RefusingPort(&refusing_fd);
  if (refusing_port <= 0) {
    std::fprintf(stderr, "soak: no port to refuse connections on\n");
    return 1;
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing_port);

  // The data sources that always fail on their meta and playground routes.
  std::vector<Fault> always;
  for (Source s : kFaultySources) {
    for (const char* route :
         {"/cubejs-api/v1/meta", "/playground/files", "/playground/db-schema"}) {
      Fault f;
      switch (s) {
        case Source::kStatus502:
          f = Gateway();
          break;
        case Source::kDrop:
          f = Action(Fault::Action::kDrop);
          break;
        case Source::kMalformed:
          f = Action(Fault::Action::kMalformed);
          break;
        case Source::kTruncated:
          f = Action(Fault::Action::kTruncated);
          break;
        default:
          f = Action(Fault::Action::kSlowBody);
          f.chunk_bytes = 512;
          f.interval_ms = 5;
          break;
      }
      f.path = std::string(BaseOf(s)) + route;
      f.times = 0;
      always.push_back(std::move(f));
    }
  }
  cube.Script(std::move(always));

  std::string json = R"({"deploymentType":"self-hosted-dev","networkErrorRetries":2)";
  if (idle_timeout > 0) json += R"(,"httpIdleConnTimeout":)" + std::to_string(idle_timeout);
  json += "}";
  // Data sources: the clean ones, then one refusing, then one per always-failing base path.
  std::vector<std::string> source_urls;
  for (long k = 0; k < clean_sources; ++k)
    source_urls.push_back(cube.URL() + "/c" + std::to_string(k));
  source_urls.push_back(refused);
  for (Source s : kFaultySources) source_urls.push_back(cube.URL() + BaseOf(s));
  const long all_sources = static_cast<long>(source_urls.size());
  auto source_of = [&](const Scenario& sc, long call) -> int {
    if (sc.source == Source::kClean) return static_cast<int>(call % clean_sources);
    if (sc.source == Source::kRefused) return static_cast<int>(clean_sources);
    return static_cast<int>(clean_sources) + 1 +
           static_cast<int>(
               std::find(std::begin(kFaultySources), std::end(kFaultySources), sc.source) -
               std::begin(kFaultySources));
  };

  auto plugin = tools::testhost::Plugin::Start({});
  if (!plugin.ok()) {
    std::fprintf(stderr, "soak: plugin: %s\n", plugin.error().Message().c_str());
    return 1;
  }
  const pid_t pid = (*plugin)->process().pid();
  auto channel = (*plugin)->Channel();
  // Calls with a deadline of their own wait for the plugin's answer to it.
  auto patient = (*plugin)->NewChannel({.deadline_checks = false});
  auto data = pluginv2::Data::NewStub(channel);
  auto resource = pluginv2::Resource::NewStub(channel);
  auto data_patient = pluginv2::Data::NewStub(patient);
  auto resource_patient = pluginv2::Resource::NewStub(patient);
  // The baseline is the plugin at rest after a first round of calls that do not reach Cube: its
  // connections from the host made, an instance for every data source, and the gRPC server's
  // threads grown once and shrunk back to the number it keeps.
  {
    std::vector<std::thread> warm;
    for (long k = 0; k < all_sources; ++k) {
      warm.emplace_back([&, k] {
        for (auto* stub : {resource.get(), resource_patient.get()}) {
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
          pluginv2::CallResourceRequest req;
          FillContext(req.mutable_plugincontext(), static_cast<int>(k),
                      source_urls[static_cast<size_t>(k)], json);
          req.set_path("nope");
          req.set_url("nope");
          req.set_method("GET");
          auto reader = stub->CallResource(&ctx, req);
          pluginv2::CallResourceResponse resp;
          while (reader->Read(&resp)) {
          }
          (void)reader->Finish();
        }
      });
    }
    for (auto& t : warm) t.join();
  }
  std::this_thread::sleep_for(milliseconds(1000));
  Usage baseline = UsageOf(pid);
  baseline.grpc_pools = GrpcPoolThreads(pid);
  const auto baseline_items = Inventory(pid);

  // Each call takes the next scenario in a shuffled round, so a short run covers them all.
  std::vector<Scenario> scenarios = Scenarios();
  std::erase_if(scenarios,
                [&](const Scenario& sc) { return sc.name.find(only) == std::string::npos; });
  if (scenarios.empty()) {
    std::fprintf(stderr, "soak: no scenario holds %s\n", only.c_str());
    return 2;
  }
  std::vector<const Scenario*> plan;
  std::mt19937 rng(static_cast<unsigned>(seed));
  while (static_cast<long>(plan.size()) < calls) {
    std::vector<const Scenario*> round;
    for (const Scenario& sc : scenarios) round.push_back(&sc);
    std::shuffle(round.begin(), round.end(), rng);
    for (const Scenario* sc : round) {
      if (static_cast<long>(plan.size()) < calls) plan.push_back(sc);
    }
  }

  const double load_before = LoadAverage();
  std::atomic<bool> sampling{true};
  Usage peak = baseline;
  std::thread sampler([&] {
    while (sampling) {
      const Usage now = UsageOf(pid);
      peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
      peak.fds = std::max(peak.fds, now.fds);
      peak.threads = std::max(peak.threads, now.threads);
      std::this_thread::sleep_for(milliseconds(20));
    }
  });

  const long settle_seconds = (idle_timeout > 0 ? idle_timeout : 90) + 10;
  std::vector<Result> all_results;
  std::vector<Usage> afters;
  std::vector<double> run_seconds;
  std::vector<double> reach;
  std::vector<double> deadline_reach;
  long cancelled_before_cube = 0;
  for (long round = 0; round < rounds; ++round) {
    std::vector<Result> results(static_cast<size_t>(calls));
    std::atomic<long> next{0};
    // The workers start together, so that the calls are in flight at the same time.
    std::mutex start_mu;
    std::condition_variable start_cv;
    bool go = false;
    std::vector<std::thread> workers;
    const auto run_start = Clock::now();
    for (long w = 0; w < concurrency; ++w) {
      workers.emplace_back([&, w] {
        {
          std::unique_lock<std::mutex> lock(start_mu);
          start_cv.wait(lock, [&] { return go; });
        }
        std::mt19937 jitter(static_cast<unsigned>(seed * 7919 + w));
        for (long i; (i = next++) < calls;) {
          const Scenario& sc = *plan[static_cast<size_t>(i)];
          Result& r = results[static_cast<size_t>(i)];
          r.scenario = &sc;
          r.tag = "soak-call-" + std::to_string(round * calls + i) + "-";
          // The text stands in the query JSON as it is, in a resource's URL escaped.
          const std::string request =
              Replace(Replace(sc.request, "{tag}", r.tag), "%7Btag%7D", r.tag);
          if (sc.faults) cube.Script(sc.faults(r.tag));
          const int source = source_of(sc, i);
          const std::string& url = source_urls[static_cast<size_t>(source)];

          grpc::ClientContext ctx;
          r.start = Clock::now();
          const milliseconds deadline = sc.deadline.value_or(milliseconds(120000));
          ctx.set_deadline(std::chrono::system_clock::now() + deadline);
          if (sc.deadline) r.deadline_at = r.start + deadline;
          std::thread canceller;
          if (sc.cancel_after) {
            const auto at = r.start + *sc.cancel_after + milliseconds(jitter() % 100);
            // The moment the cancellation left, which a busy machine may make later than
            // planned.
            canceller = std::thread([&ctx, &r, at] {
              std::this_thread::sleep_until(at);
              r.cancelled_at = Clock::now();
              ctx.TryCancel();
            });
          }
          grpc::Status status;
          int code = 0;
          std::string text;
          if (sc.query) {
            pluginv2::QueryDataRequest req;
            FillContext(req.mutable_plugincontext(), source, url, json);
            auto* q = req.add_queries();
            q->set_refid("A");
            q->set_json(request);
            // One hour, as a dashboard sends it; the data source leaves it out of Cube's query.
            q->mutable_timerange()->set_fromepochms(1700000000000);
            q->mutable_timerange()->set_toepochms(1700003600000);
            pluginv2::QueryDataResponse resp;
            status = (sc.deadline ? data_patient : data)->QueryData(&ctx, req, &resp);
            if (status.ok()) {
              const auto it = resp.responses().find("A");
              if (it == resp.responses().end()) {
                r.detail = "no response for A";
              } else if (it->second.error().empty()) {
                code = it->second.frames_size() == 1 ? 200 : -1;
                if (code != 200) r.detail = std::to_string(it->second.frames_size()) + " frames";
              } else {
                code = it->second.status();
                text = it->second.error();
              }
            }
          } else {
            pluginv2::CallResourceRequest req;
            FillContext(req.mutable_plugincontext(), source, url, json);
            req.set_path(request.substr(0, request.find('?')));
            req.set_url(request);
            req.set_method("GET");
            auto reader = (sc.deadline ? resource_patient : resource)->CallResource(&ctx, req);
            pluginv2::CallResourceResponse resp;
            int answers = 0;
            while (reader->Read(&resp)) {
              if (answers++ == 0) {
                code = resp.code();
                text = resp.body();
              }
            }
            status = reader->Finish();
            if (status.ok() && answers != 1) r.detail = std::to_string(answers) + " answers";
          }
          r.end = Clock::now();
          if (canceller.joinable()) canceller.join();
          if (!status.ok()) {
            r.answer = status.error_code() == grpc::StatusCode::CANCELLED
                           ? "CANCELLED"
                           : "gRPC " + std::to_string(status.error_code());
            // The host's own cancellation ends the call as cancelled, whatever the plugin did.
            r.ok = sc.cancel_after && status.error_code() == grpc::StatusCode::CANCELLED;
            if (!r.ok) r.detail = status.error_message();
          } else {
            r.answer = std::to_string(code);
            r.ok = !sc.cancel_after && r.detail.empty() && Matches(sc.expect, code, text);
            if (!r.ok && r.detail.empty()) r.detail = text.substr(0, 300);
          }
        }
      });
    }
    {
      std::lock_guard<std::mutex> lock(start_mu);
      go = true;
    }
    start_cv.notify_all();
    for (auto& t : workers) t.join();
    const auto calls_end = Clock::now();
    run_seconds.push_back(Ms(calls_end - run_start) / 1000);

    // Cancellations and deadlines must reach Cube: every request of the call open at that
    // moment ends within the reach limit, and none arrives later.
    std::map<std::string, std::vector<devserver::RecordedRequest>> by_tag;
    // The requests still open when the record is read may end a little later.
    std::this_thread::sleep_for(milliseconds(300));
    for (auto& req : cube.Requests()) {
      const size_t at = req.query.find("soak-call-");
      if (at == std::string::npos) continue;
      const size_t end = req.query.find('-', at + 10);
      by_tag[req.query.substr(at, end + 1 - at)].push_back(std::move(req));
    }
    for (Result& r : results) {
      const std::optional<Clock::time_point> at = r.cancelled_at ? r.cancelled_at : r.deadline_at;
      if (!at) continue;
      bool open_at_cube = false;
      for (const auto& req : by_tag[r.tag]) {
        if (req.received > *at + reach_limit) {
          r.ok = false;
          r.detail = "a request reached Cube " + std::to_string(Ms(req.received - *at)) +
                     " ms after the cancellation";
          continue;
        }
        if (req.ended != Clock::time_point{} && req.ended < *at) continue;
        open_at_cube = true;
        const double ms = req.ended == Clock::time_point{} ? 1e9 : Ms(req.ended - *at);
        (r.cancelled_at ? reach : deadline_reach).push_back(ms);
        if (ms > Ms(reach_limit)) {
          r.ok = false;
          r.detail = "the request at Cube ended " + std::to_string(ms) + " ms after the " +
                     (r.cancelled_at ? "cancellation" : "deadline");
        }
      }
      if (r.cancelled_at && !open_at_cube) ++cancelled_before_cube;
    }

    // After the pool's idle time-out every connection to Cube is closed again.
    const auto settle_until = Clock::now() + std::chrono::seconds(settle_seconds);
    Usage after = UsageOf(pid);
    after.grpc_pools = GrpcPoolThreads(pid);
    while (Clock::now() < settle_until &&
           (after.fds > baseline.fds || after.OwnThreads() > baseline.OwnThreads())) {
      std::this_thread::sleep_for(milliseconds(250));
      after = UsageOf(pid);
      after.grpc_pools = GrpcPoolThreads(pid);
    }
    // The plugin gives memory back 10 s after the last call.
    std::this_thread::sleep_until(calls_end + std::chrono::seconds(12));
    after.rss_kb = UsageOf(pid).rss_kb;
    afters.push_back(after);
    for (Result& r : results) all_results.push_back(std::move(r));
  }
  sampling = false;
  sampler.join();

  // The table.
  struct Row {
    long calls = 0, ok = 0;
    std::map<std::string, long> answers;
    std::vector<double> ms;
  };
  std::map<std::string, Row> rows;
  std::vector<double> all;
  long wrong = 0;
  for (const Result& r : all_results) {
    Row& row = rows[r.scenario->name];
    ++row.calls;
    row.ok += r.ok ? 1 : 0;
    ++row.answers[r.answer];
    row.ms.push_back(Ms(r.end - r.start));
    all.push_back(Ms(r.end - r.start));
    if (!r.ok && wrong++ < 20) {
      std::fprintf(stderr, "soak: %s (%s): answer %s: %s\n", r.scenario->name.c_str(),
                   r.tag.c_str(), r.answer.c_str(), r.detail.c_str());
    }
  }
  std::printf(
      "| scenario | calls | as expected | answers | p50 | p99 |\n|---|---|---|---|---|---|\n");
  for (const Scenario& sc : scenarios) {
    const auto it = rows.find(sc.name);
    if (it == rows.end()) continue;
    std::string answers;
    for (const auto& [a, n] : it->second.answers) {
      answers += (answers.empty() ? "" : ", ") + a + " x" + std::to_string(n);
    }
    std::printf("| %s | %ld | %ld | %s | %.0f ms | %.0f ms |\n", sc.name.c_str(), it->second.calls,
                it->second.ok, answers.c_str(), Percentile(it->second.ms, 0.5),
                Percentile(it->second.ms, 0.99));
  }
  std::printf("\n| figure | value |\n|---|---|\n");
  auto joined = [&](auto field, const char* unit) {
    std::string text;
    for (const Usage& u : afters) {
      text += (text.empty() ? "" : ", ") + std::to_string(u.*field);
    }
    return text + unit;
  };
  std::string seconds;
  for (double sec : run_seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.1f s", seconds.empty() ? "" : ", ", sec);
    seconds += buf;
  }
  const long total = static_cast<long>(all_results.size());
  std::printf("| machine | %u processors, load average %.1f before, %.1f after |\n",
              std::thread::hardware_concurrency(), load_before, LoadAverage());
  std::printf("| calls | %ld (%ld at a time, %ld round%s, %ld data sources; %s) |\n", total,
              concurrency, rounds, rounds == 1 ? "" : "s", all_sources, seconds.c_str());
  std::printf("| answered as expected | %ld of %ld |\n", total - wrong, total);
  std::printf("| latency p50 / p99 / max | %.0f / %.0f / %.0f ms |\n", Percentile(all, 0.5),
              Percentile(all, 0.99), all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()));
  std::printf(
      "| cancellation to Cube's request end p50 / p99 / max | %.1f / %.1f / %.1f ms (%zu "
      "requests open at Cube; %ld calls cancelled before reaching it) |\n",
      Percentile(reach, 0.5), Percentile(reach, 0.99),
      reach.empty() ? 0.0 : *std::max_element(reach.begin(), reach.end()), reach.size(),
      cancelled_before_cube);
  std::printf("| deadline to Cube's request end p50 / max | %.1f / %.1f ms (%zu requests) |\n",
              Percentile(deadline_reach, 0.5),
              deadline_reach.empty()
                  ? 0.0
                  : *std::max_element(deadline_reach.begin(), deadline_reach.end()),
              deadline_reach.size());
  std::printf("| RSS baseline / peak / after each round | %ld / %ld / %s |\n", baseline.rss_kb,
              peak.rss_kb, joined(&Usage::rss_kb, " KiB").c_str());
  std::printf("| descriptors baseline / peak / after each round | %ld / %ld / %s |\n", baseline.fds,
              peak.fds, joined(&Usage::fds, "").c_str());
  std::printf("| threads baseline / peak / after each round | %ld / %ld / %s |\n", baseline.threads,
              peak.threads, joined(&Usage::threads, "").c_str());
  std::printf(
      "| of them in gRPC's executor and timer pools, baseline / after each round | %ld / %s |\n",
      baseline.grpc_pools, joined(&Usage::grpc_pools, "").c_str());
  std::fflush(stdout);

  ::close(refusing_fd);
  bool settled = true;
  for (const Usage& u : afters) {
    settled = settled && u.fds <= baseline.fds && u.OwnThreads() <= baseline.OwnThreads();
  }
  if (!settled) {
    std::fprintf(stderr, "soak: descriptors or threads did not come back within %ld s:\n",
                 settle_seconds);
    auto items = Inventory(pid);
    for (const auto& [item, n] : items) {
      const auto it = baseline_items.find(item);
      const long before = it == baseline_items.end() ? 0 : it->second;
      if (n != before) {
        std::fprintf(stderr, "  %s: %ld, at the start %ld\n", item.c_str(), n, before);
      }
    }
  }
  // Memory the first round left in caches and the allocator stays; later rounds must not add
  // to it (a fifth more is allowed for the allocator's own placement).
  const bool memory_kept =
      afters.back().rss_kb <= afters.front().rss_kb + afters.front().rss_kb / 5;
  if (!memory_kept) {
    std::fprintf(stderr, "soak: resident memory grew from round to round\n");
  }
  if (wrong > 0) std::fprintf(stderr, "soak: %ld calls not answered as expected\n", wrong);
  // The plugin must still be alive and stop cleanly.
  if (base::Error err = (*plugin)->Shutdown()) {
    std::fprintf(stderr, "soak: shutdown: %s\n", err.Message().c_str());
  }
  const auto exit = (*plugin)->Wait();
  const bool clean_exit = exit && exit->code == 0;
  if (!clean_exit) std::fprintf(stderr, "soak: the plugin did not exit cleanly\n");
  return wrong == 0 && settled && memory_kept && clean_exit ? 0 : 1;
}
