// The whole query road as a dashboard sees it: the real plugin executable, started the way the
// host starts it, answers QueryData for a loopback server that serves generated Cube answers.
// Per answer size it reports the bare HTTP transfer of the same body from the same server (curl
// to /dev/null, same run), the plugin's own time (request sent to reply received, minus what the
// caller spends decoding the reply) split by stage, the process's peak resident memory, and the
// throughput of concurrent queries (64 in flight with the plugin on 1 to 8 cores; 1 to 8 callers
// that each wait for their answer), then checks the targets:
//   T1  own time <= 3 x transfer at 1,000,000 rows; <= 2 x transfer + 1 ms at 10,000 rows
//   T2  peak resident memory during a 1,000,000-row query <= 2.5 x the body
//   T3  64 concurrent 10,000-row queries: the plugin on 8 cores >= 6 x on 1 core (up to the
//       core count, two cores left to the callers)
//
// The stages: receive is the server's time from the request's arrival to the last byte of the
// answer written; parse, shape and Arrow are the plugin's own functions timed in this process on
// the same body; "reply" is what remains of the own time (the reply encoded and written, the
// gRPC and middleware road).
//
//   bench_road [--rows 10000,100000,1000000] [--runs N] [--no-scaling] [--plugin EXECUTABLE]
//              [--load CALLERS SECONDS]
// (--plugin: another build of the executable, for before-and-after figures from one run; --load:
// callers query answers of the first size without pause, for profiling the plugin under load; it
// prints their rate, the plugin's CPU time a query and the spread of the calls' latency)
#include <grpcpp/client_context.h>
#include <httplib.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core_mask.h"
#include "base/json_writer.h"
#include "base/parallel.h"
#include "bench/cube_load_body.h"
#include "bench/cube_stub.h"
#include "bench/process_cpu.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "pkg/plugin/cube_answer_scanner.h"
#include "pkg/plugin/query.h"
#include "tools/testhost/process_cores.h"
#include "tools/testhost/testhost.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// curl's own total time for fetching the body to /dev/null.
double CurlSeconds(const std::string& url) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(pipe_fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atof(out.c_str());
}

long StatusKB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

pluginv2::QueryDataRequest MakeRequest(const std::string& url) {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("orvane-cube-datasource");
  pc->set_useragent("Orvane/11.0.0 (linux; amd64)");
  pc->mutable_user()->set_login("bench");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("bench");
  ds->set_name("Cube (bench)");
  ds->set_url(url);
  ds->set_jsondata(R"({"deploymentType":"self-hosted-dev"})");
  ds->set_lastupdatedms(1);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(bench::kQueryJson);
  q->mutable_timerange()->set_fromepochms(1700000000000);
  q->mutable_timerange()->set_toepochms(1700003600000);
  q->set_intervalms(60000);
  q->set_maxdatapoints(1000);
  return req;
}

struct CallResult {
  bool ok = false;
  std::string error;
  double total_seconds = 0;   // request sent to reply received
  double decode_seconds = 0;  // the caller's own decoding of the reply
  size_t arrow_bytes = 0;
};

CallResult Call(pluginv2::Data::Stub& stub, const pluginv2::QueryDataRequest& req,
                bool measure_decode = true) {
  CallResult r;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  pluginv2::QueryDataResponse resp;
  auto start = Clock::now();
  grpc::Status status = stub.QueryData(&ctx, req, &resp);
  r.total_seconds = Seconds(Clock::now() - start);
  if (!status.ok()) {
    r.error = status.error_message();
    return r;
  }
  auto it = resp.responses().find("A");
  if (it == resp.responses().end() || !it->second.error().empty() ||
      it->second.frames_size() != 1) {
    r.error = it == resp.responses().end() ? "no answer" : it->second.error();
    return r;
  }
  r.arrow_bytes = it->second.frames(0).size();
  if (!measure_decode) {
    r.ok = true;
    return r;
  }
  // What the caller spent decoding the reply, measured on the same bytes.
  std::string wire = resp.SerializeAsString();
  pluginv2::QueryDataResponse again;
  auto decode_start = Clock::now();
  again.ParseFromString(wire);
  r.decode_seconds = Seconds(Clock::now() - decode_start);
  r.ok = true;
  return r;
}

// Caller threads that stay, as a host's do: each has its own stub on the plugin's channel and
// runs its part of a round between the release of all of them and the end of the round.
class CallerThreads {
 public:
  using MakeStub = std::function<std::unique_ptr<pluginv2::Data::Stub>()>;
  using Part = std::function<void(pluginv2::Data::Stub&)>;

  CallerThreads(int callers, const MakeStub& make_stub, Part part)
      : part_(std::move(part)), start_(callers + 1), done_(callers + 1) {
    for (int t = 0; t < callers; ++t) {
      threads_.emplace_back([this, stub = make_stub()] {
        for (;;) {
          start_.arrive_and_wait();
          if (quit_) return;
          part_(*stub);
          done_.arrive_and_wait();
        }
      });
    }
  }
  ~CallerThreads() {
    quit_ = true;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }

  int size() const { return static_cast<int>(threads_.size()); }
  void Release() { start_.arrive_and_wait(); }
  void WaitForTheEnd() { done_.arrive_and_wait(); }

 private:
  const Part part_;
  std::barrier<> start_;
  std::barrier<> done_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// Callers that share out a number of queries each round. A round's clock runs from the callers'
// release to the last answer.
class CallerGroup {
 public:
  CallerGroup(int callers, const CallerThreads::MakeStub& make_stub,
              const pluginv2::QueryDataRequest& request)
      : request_(request), threads_(callers, make_stub, [this](pluginv2::Data::Stub& stub) {
          while (next_.fetch_add(1) < queries_) {
            if (!Call(stub, request_, false).ok) failures_.fetch_add(1);
          }
        }) {}

  int size() const { return threads_.size(); }

  // Seconds for `queries` queries spread over the callers; -1 when any failed.
  double Round(int queries) {
    queries_ = queries;
    next_ = 0;
    failures_ = 0;
    threads_.Release();
    auto begin = Clock::now();
    threads_.WaitForTheEnd();
    double seconds = Seconds(Clock::now() - begin);
    return failures_.load() > 0 ? -1 : seconds;
  }

 private:
  const pluginv2::QueryDataRequest& request_;
  std::atomic<int> next_{0};
  std::atomic<int> failures_{0};
  int queries_ = 0;
  // Last: its threads use the members above, until it is gone.
  CallerThreads threads_;
};

// Callers that keep a number of queries in flight: each sends its next query as soon as its last
// is answered. A measurement runs from the answer numbered `warm` to the one numbered `warm +
// counted`, both multiples of the number in flight: the queries start together, and a core that
// takes its calls by turns answers them in waves, which a window of time would cut at random.
class SteadyLoad {
 public:
  SteadyLoad(int in_flight, const CallerThreads::MakeStub& make_stub,
             const pluginv2::QueryDataRequest& request)
      : request_(request), threads_(in_flight, make_stub, [this](pluginv2::Data::Stub& stub) {
          while (!stop_.load()) {
            if (!Call(stub, request_, false).ok) {
              failures_.fetch_add(1);
              Mark(last_);
              continue;
            }
            const long number = answered_.fetch_add(1) + 1;
            if (number == first_.number) Mark(first_);
            if (number == last_.number) Mark(last_);
          }
        }) {}

  struct Result {
    double queries_per_second = -1;  // -1 when any query failed
    double plugin_cpu = 0;           // seconds a query, every thread of the plugin
  };
  Result Measure(pid_t plugin, long warm, long counted) {
    plugin_ = plugin;
    first_.number = warm;
    last_.number = warm + counted;
    first_.reached = last_.reached = false;
    stop_ = false;
    answered_ = 0;
    failures_ = 0;
    threads_.Release();
    {
      std::unique_lock lock(mu_);
      reached_.wait(lock, [&] { return last_.reached; });
    }
    stop_ = true;
    threads_.WaitForTheEnd();
    Result r;
    if (failures_.load() > 0 || !first_.reached) return r;
    r.queries_per_second = double(counted) / Seconds(last_.at - first_.at);
    r.plugin_cpu = (last_.cpu - first_.cpu) / double(counted);
    return r;
  }

 private:
  struct Point {
    long number = 0;
    bool reached = false;
    Clock::time_point at;
    double cpu = 0;
  };
  void Mark(Point& point) {
    const auto at = Clock::now();
    const double cpu = bench::CpuSeconds(plugin_);
    std::lock_guard lock(mu_);
    if (point.reached) return;
    point.reached = true;
    point.at = at;
    point.cpu = cpu;
    reached_.notify_all();
  }

  const pluginv2::QueryDataRequest& request_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0};
  std::atomic<int> failures_{0};
  pid_t plugin_ = 0;
  std::mutex mu_;
  std::condition_variable reached_;
  Point first_, last_;
  // Last: its threads use the members above, until it is gone.
  CallerThreads threads_;
};

// The plugin's cores for the table of cores: 1, 2, 4, 8, as far as the machine has them with two
// left for this process's callers and stub, which run on the cores the plugin does not have.
std::vector<int> PluginCoreCounts(size_t cores) {
  std::vector<int> counts;
  for (size_t k = 1; k <= 8 && k + 2 <= cores; k *= 2) counts.push_back(static_cast<int>(k));
  return counts;
}

struct ScalingRow {
  int count = 0;  // callers, or the plugin's cores
  double queries_per_second = 0;
  double plugin_cpu = 0;  // seconds a query, every thread of the plugin
};

struct Stages {
  double parse = 0, shape = 0, arrow = 0;
};

// The plugin's own functions on the same body, in this process, with one parser kept across the
// runs as the plugin keeps its parsers across calls. parse: the answer's text read into columns
// (the scanner; the parsed document where the scanner leaves the answer); shape: the rest of the
// frame's making.
Stages MeasureStages(const std::string& body, int runs) {
  std::vector<double> parse, shape, arrow;
  pkg::plugin::ParserPool parsers;
  const int threads = pkg::plugin::ConversionThreads();
  {
    // Warm, as the plugin's parser is from the call before.
    std::string copy = body;
    (void)pkg::plugin::frameFromCubeAnswer(std::move(copy), bench::Query(), parsers);
  }
  for (int i = 0; i < runs; ++i) {
    std::string copy;
    copy.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    copy = body;
    auto t0 = Clock::now();
    pkg::plugin::ScanOptions options;
    options.threads = threads;
    if (!pkg::plugin::scanCubeAnswer(copy, options)) {
      auto parser = parsers.Take(copy.size());
      simdjson::dom::element root;
      if ((*parser).parse(copy).get(root)) return {};
    }
    auto t1 = Clock::now();
    auto frame = pkg::plugin::frameFromCubeAnswer(std::move(copy), bench::Query(), parsers);
    auto t2 = Clock::now();
    if (!frame.ok()) return {};
    auto bytes = (*frame)->MarshalArrow();
    auto t3 = Clock::now();
    if (!bytes.ok()) return {};
    parse.push_back(Seconds(t1 - t0));
    shape.push_back(Seconds(t2 - t1) - Seconds(t1 - t0));
    arrow.push_back(Seconds(t3 - t2));
  }
  return {Median(parse), Median(shape), Median(arrow)};
}

struct SizeReport {
  int rows = 0;
  size_t body_bytes = 0;
  size_t arrow_bytes = 0;
  double transfer = 0;  // curl
  double own = 0;       // plugin's own time
  double cpu = 0;       // plugin's CPU time per query, every thread (steadier on a busy machine)
  double receive = 0;   // server writing the body
  Stages stages;
  double peak_over_body = 0;
  double peak_mb = 0;
};

std::vector<int> ParseRows(const std::string& text) {
  std::vector<int> rows;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string part =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) rows.push_back(std::atoi(part.c_str()));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return rows;
}

// The plugin's own account of its QueryData calls, from its metrics: the time in the handler and,
// within it, the time of the requests to Cube. Totals since the start, to be taken twice.
struct HandlerTotals {
  double handling_seconds = 0, handled = 0;
  double cube_seconds = 0, cube_requests = 0;
};

HandlerTotals CollectHandlerTotals(const std::shared_ptr<grpc::Channel>& channel) {
  HandlerTotals totals;
  auto diagnostics = pluginv2::Diagnostics::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  pluginv2::CollectMetricsResponse resp;
  if (!diagnostics->CollectMetrics(&ctx, pluginv2::CollectMetricsRequest(), &resp).ok()) {
    return totals;
  }
  std::istringstream text(resp.metrics().prometheus());
  for (std::string line; std::getline(text, line);) {
    const size_t space = line.rfind(' ');
    if (space == std::string::npos || line[0] == '#') continue;
    const double value = std::atof(line.c_str() + space + 1);
    const bool query_data = line.find("grpc_method=\"QueryData\"") != std::string::npos;
    const bool cube = line.find("endpoint=\"queryData\"") != std::string::npos;
    if (query_data && line.rfind("grpc_server_handling_seconds_sum", 0) == 0) {
      totals.handling_seconds += value;
    } else if (query_data && line.rfind("grpc_server_handling_seconds_count", 0) == 0) {
      totals.handled += value;
    } else if (cube && line.find("datasource_request_duration_seconds_sum") != std::string::npos) {
      totals.cube_seconds += value;
    } else if (cube &&
               line.find("datasource_request_duration_seconds_count") != std::string::npos) {
      totals.cube_requests += value;
    }
  }
  return totals;
}

std::string Ms(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", seconds * 1000);
  return buf;
}

// A table of queries a second by callers or cores, each row's speed-up over the first.
void PrintScalingTable(const char* title, const char* counted,
                       const std::vector<ScalingRow>& rows) {
  if (rows.empty()) return;
  std::printf("\n%s\n%8s %12s %8s %12s\n", title, counted, "queries/s", "speed-up", "cpu/query");
  for (const auto& row : rows) {
    std::printf("%8d %12.1f %8.2f %12s\n", row.count, row.queries_per_second,
                row.queries_per_second / rows.front().queries_per_second,
                Ms(row.plugin_cpu).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 100000, 1000000};
  int runs = 5;
  bool scaling = true;
  int load_callers = 0;
  double load_seconds = 0;
  tools::testhost::StartOptions plugin_options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      sizes = ParseRows(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--plugin" && i + 1 < argc) {
      plugin_options.executable = argv[++i];
    } else if (a == "--load" && i + 2 < argc) {
      load_callers = std::max(1, std::atoi(argv[++i]));
      load_seconds = std::atof(argv[++i]);
    } else if (a == "--no-scaling") {
      scaling = false;
    } else if (a.rfind("--benchmark", 0) == 0) {
      // Flags meant for the other benchmarks of `make bench`.
    } else {
      std::fprintf(
          stderr,
          "usage: bench_road [--rows N,N,...] [--runs N] [--no-scaling] [--plugin EXECUTABLE] "
          "[--load CALLERS SECONDS]\n");
      return 2;
    }
  }

  bench::CubeStub stub;
  if (!stub.Start()) {
    std::fprintf(stderr, "bench_road: cannot listen on loopback\n");
    return 1;
  }
  auto plugin = tools::testhost::Plugin::Start(plugin_options);
  if (!plugin.ok()) {
    std::fprintf(stderr, "bench_road: %s\n", plugin.error().Message().c_str());
    return 1;
  }
  const pid_t pid = (*plugin)->process().pid();
  auto data = pluginv2::Data::NewStub((*plugin)->Channel());
  const pluginv2::QueryDataRequest request = MakeRequest(stub.BaseURL());
  const long idle_kb = StatusKB(pid, "VmRSS:");

  std::vector<SizeReport> reports;
  for (int rows : sizes) {
    SizeReport rep;
    rep.rows = rows;
    auto body = std::make_shared<const std::string>(bench::MakeBody(rows));
    rep.body_bytes = body->size();
    stub.SetBody(body);
    const int n = rows >= 1000000 ? std::max(1, runs / 2 + 1) : runs;

    // Warm the connection and the instance once; from then on every run is a steady-state call.
    CallResult warm = Call(*data, request);
    if (!warm.ok) {
      std::fprintf(stderr, "bench_road: query of %d rows failed: %s\n", rows, warm.error.c_str());
      return 1;
    }
    stub.TakeWriteSeconds();

    std::vector<double> own, transfer;
    for (int i = 0; i < n; ++i) {
      transfer.push_back(CurlSeconds(stub.LoadURL()));
    }
    stub.TakeWriteSeconds();
    const double cpu_before = bench::CpuSeconds(pid);
    for (int i = 0; i < n; ++i) {
      { std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5"; }
      CallResult r = Call(*data, request);
      if (!r.ok) {
        std::fprintf(stderr, "bench_road: query of %d rows failed: %s\n", rows, r.error.c_str());
        return 1;
      }
      long peak_kb = StatusKB(pid, "VmHWM:");
      // The whole process's peak, memory kept from earlier calls included.
      rep.peak_over_body =
          std::max(rep.peak_over_body, double(peak_kb) * 1024.0 / double(body->size()));
      rep.peak_mb = std::max(rep.peak_mb, double(peak_kb) / 1024.0);
      own.push_back(r.total_seconds - r.decode_seconds);
      rep.arrow_bytes = r.arrow_bytes;
    }
    rep.cpu = (bench::CpuSeconds(pid) - cpu_before) / n;
    rep.receive = Median(stub.TakeWriteSeconds());
    rep.transfer = Median(transfer);
    rep.own = Median(own);
    rep.stages = MeasureStages(*body, n);
    reports.push_back(rep);
  }

  // --load: callers query without pause for a while, to profile the plugin under load.
  if (load_callers > 0) {
    const int rows = sizes.empty() ? 10000 : sizes.front();
    stub.SetBody(std::make_shared<const std::string>(bench::MakeBody(rows)));
    Call(*data, request);
    std::fprintf(stderr, "bench_road: plugin %d, %d callers of %d-row queries for %.1f s\n",
                 int(pid), load_callers, rows, load_seconds);
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::mutex latencies_mu;
    std::vector<double> latencies;
    std::vector<std::thread> threads;
    const double cpu_before = bench::CpuSeconds(pid);
    const HandlerTotals handler_before = CollectHandlerTotals((*plugin)->Channel());
    auto start = Clock::now();
    for (int t = 0; t < load_callers; ++t) {
      threads.emplace_back([&] {
        auto own_stub = pluginv2::Data::NewStub((*plugin)->Channel());
        std::vector<double> mine;
        while (!stop.load()) {
          CallResult r = Call(*own_stub, request, false);
          if (r.ok) {
            answered.fetch_add(1);
            mine.push_back(r.total_seconds);
          }
        }
        std::lock_guard lock(latencies_mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(load_seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = Seconds(Clock::now() - start);
    const long n = std::max(1L, answered.load());
    std::printf("%ld queries, %.1f queries/s, plugin CPU %.3f ms a query\n", n, n / elapsed,
                (bench::CpuSeconds(pid) - cpu_before) * 1000 / n);
    // Where a call's time goes: in the plugin's handler (Cube's answer within it) and outside it,
    // in the transport both ways and in this process's callers.
    const HandlerTotals handler_after = CollectHandlerTotals((*plugin)->Channel());
    const double handled = handler_after.handled - handler_before.handled;
    const double cube = handler_after.cube_requests - handler_before.cube_requests;
    if (handled > 0 && cube > 0) {
      const double handling =
          (handler_after.handling_seconds - handler_before.handling_seconds) / handled;
      const double call = elapsed * load_callers / double(n);
      std::printf(
          "a call %.3f ms: the plugin's handler %.3f ms (Cube's answer %.3f ms within it), "
          "outside the handler %.3f ms\n",
          call * 1e3, handling * 1e3,
          (handler_after.cube_seconds - handler_before.cube_seconds) / cube * 1e3,
          (call - handling) * 1e3);
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      auto at = [&](double q) { return latencies[size_t(q * double(latencies.size() - 1))] * 1e3; };
      std::printf("latency ms: p10 %.2f p50 %.2f p90 %.2f p99 %.2f p99.9 %.2f max %.2f\n", at(0.1),
                  at(0.5), at(0.9), at(0.99), at(0.999), latencies.back() * 1e3);
    }
  }

  // 64 10,000-row queries spread over 1, 2, 4, 8... callers, each waiting for its answer before
  // it sends the next: the speed-up a host's concurrent panels see, latency included. The callers
  // of each count stay for the whole table, as a host's do, and skip the decode timing (a second
  // serialisation and parse of every reply, work of this process that competed with the plugin
  // for the machine). The counts take turns round by round, so that every count sees the same
  // machine: on a shared machine the other work changes over seconds, and counts measured one
  // after another compared different loads. The median of seven rounds per count, after one
  // untimed round in which the plugin's connections to Cube for that many calls at once are set
  // up; one round of 64 queries swings by a third. The plugin's CPU time a query shows what
  // concurrency costs it.
  std::vector<ScalingRow> scaling_table;
  if (scaling) {
    stub.SetBody(std::make_shared<const std::string>(bench::MakeBody(10000)));
    Call(*data, request);
    std::vector<std::unique_ptr<CallerGroup>> groups;
    for (int callers = 1; callers <= 8 && unsigned(callers) <= base::Cores(); callers *= 2) {
      groups.push_back(std::make_unique<CallerGroup>(
          callers, [&] { return std::make_unique<pluginv2::Data::Stub>((*plugin)->Channel()); },
          request));
    }
    std::vector<std::vector<double>> rates(groups.size());
    std::vector<double> cpu(groups.size());
    for (int round = 0; round < 8; ++round) {
      for (size_t g = 0; g < groups.size(); ++g) {
        const double cpu_before = bench::CpuSeconds(pid);
        const double seconds = groups[g]->Round(64);
        if (seconds < 0) {
          std::fprintf(stderr, "bench_road: concurrent queries failed\n");
          return 1;
        }
        if (round > 0) {
          rates[g].push_back(64 / seconds);
          cpu[g] += bench::CpuSeconds(pid) - cpu_before;
        }
      }
    }
    for (size_t g = 0; g < groups.size(); ++g) {
      scaling_table.push_back(
          {groups[g]->size(), Median(rates[g]), cpu[g] / (64.0 * double(rates[g].size()))});
    }
  }

  // T3 as the target reads: 64 queries always in flight, and the plugin given 1, 2, 4, 8 cores.
  // A process of its own for each count, started on its cores as a host under taskset or a
  // cpuset would start it: the plugin and gRPC size their threads from the cores they start
  // with, and a process that had started on all of them and was confined later would run more
  // threads than one core should. This process's callers and stub keep to the cores no plugin
  // is given, so that they neither take the plugin's cores nor lack cores of their own. The
  // counts take turns measurement by measurement, as the callers do above; the median of seven.
  std::vector<ScalingRow> cores_table;
  const std::vector<int> all_cores = base::CoreMask::OfThisThread().List();
  const std::vector<int> core_counts = PluginCoreCounts(all_cores.size());
  if (scaling && core_counts.size() > 1) {
    std::vector<std::unique_ptr<tools::testhost::Plugin>> plugins;
    std::vector<std::unique_ptr<SteadyLoad>> loads;
    for (int count : core_counts) {
      // The plugin inherits the cores of the thread that starts it.
      const std::vector<int> cores(all_cores.begin(), all_cores.begin() + count);
      (void)tools::testhost::ConfineProcess(::getpid(), cores);
      auto started = tools::testhost::Plugin::Start(plugin_options);
      (void)tools::testhost::ConfineProcess(::getpid(), all_cores);
      if (!started.ok()) {
        std::fprintf(stderr, "bench_road: %s\n", started.error().Message().c_str());
        return 1;
      }
      plugins.push_back(std::move(*started));
      auto& channel_of = *plugins.back();
      loads.push_back(std::make_unique<SteadyLoad>(
          64, [&] { return std::make_unique<pluginv2::Data::Stub>(channel_of.Channel()); },
          request));
    }
    const std::vector<int> own_cores(all_cores.begin() + core_counts.back(), all_cores.end());
    if (!tools::testhost::ConfineProcess(::getpid(), own_cores)) {
      std::fprintf(stderr, "bench_road: cannot confine this process to its cores\n");
      return 1;
    }
    std::vector<std::vector<double>> rates(core_counts.size()), cpu(core_counts.size());
    for (int round = 0; round < 8; ++round) {
      for (size_t c = 0; c < core_counts.size(); ++c) {
        // The first round sets up the plugin's connections to Cube for 64 calls at once.
        const auto w = loads[c]->Measure(plugins[c]->process().pid(), 64, round == 0 ? 64 : 192);
        if (w.queries_per_second < 0) {
          std::fprintf(stderr, "bench_road: concurrent queries failed\n");
          return 1;
        }
        if (round > 0) {
          rates[c].push_back(w.queries_per_second);
          cpu[c].push_back(w.plugin_cpu);
        }
      }
    }
    (void)tools::testhost::ConfineProcess(::getpid(), all_cores);
    loads.clear();
    for (auto& p : plugins) {
      if (base::Error err = p->Shutdown()) {
        std::fprintf(stderr, "bench_road: the plugin refused to shut down: %s\n",
                     err.Message().c_str());
        return 1;
      }
      p->Wait();
    }
    for (size_t c = 0; c < core_counts.size(); ++c) {
      cores_table.push_back({core_counts[c], Median(rates[c]), Median(cpu[c])});
    }
  }
  base::Error shutdown = (*plugin)->Shutdown();
  (*plugin)->Wait();
  if (shutdown) {
    std::fprintf(stderr, "bench_road: the plugin refused to shut down: %s\n",
                 shutdown.Message().c_str());
    return 1;
  }

  std::printf(
      "query road through the plugin process (medians; ms; peak: the process's VmHWM, "
      "%.1f MB when idle)\n",
      double(idle_kb) / 1024.0);
  std::printf("%9s %9s %9s %9s %7s %8s | %8s %8s %8s %8s %8s | %9s %9s\n", "rows", "body MB",
              "transfer", "own", "own/tr", "cpu", "receive", "parse", "shape", "arrow", "reply",
              "peak MB", "peak/body");
  for (const auto& r : reports) {
    double reply = r.own - r.receive - r.stages.parse - r.stages.shape - r.stages.arrow;
    std::printf("%9d %9.1f %9s %9s %7.2f %8s | %8s %8s %8s %8s %8s | %9.1f %9.2f\n", r.rows,
                double(r.body_bytes) / (1 << 20), Ms(r.transfer).c_str(), Ms(r.own).c_str(),
                r.transfer > 0 ? r.own / r.transfer : 0, Ms(r.cpu).c_str(), Ms(r.receive).c_str(),
                Ms(r.stages.parse).c_str(), Ms(r.stages.shape).c_str(), Ms(r.stages.arrow).c_str(),
                Ms(std::max(0.0, reply)).c_str(), r.peak_mb, r.peak_over_body);
  }
  PrintScalingTable("64 concurrent 10,000-row queries, the plugin on a number of cores", "cores",
                    cores_table);
  PrintScalingTable(
      "64 10,000-row queries from callers that each wait for their answer, the plugin on every "
      "core",
      "callers", scaling_table);

  std::printf("\ntargets\n");
  for (const auto& r : reports) {
    if (r.rows == 1000000) {
      bool t1 = r.own <= 3 * r.transfer;
      std::printf("T1 1,000,000 rows: own %s ms <= 3 x transfer %s ms: %s\n", Ms(r.own).c_str(),
                  Ms(r.transfer).c_str(), t1 ? "holds" : "FAILS");
      bool t2 = r.peak_over_body <= 2.5;
      std::printf("T2 peak memory %.2f x body <= 2.5: %s\n", r.peak_over_body,
                  t2 ? "holds" : "FAILS");
    }
    if (r.rows == 10000) {
      bool t1 = r.own <= 2 * r.transfer + 0.001;
      std::printf("T1 10,000 rows: own %s ms <= 2 x transfer %s ms + 1 ms: %s\n", Ms(r.own).c_str(),
                  Ms(r.transfer).c_str(), t1 ? "holds" : "FAILS");
    }
  }
  if (cores_table.size() > 1) {
    const auto& last = cores_table.back();
    double speedup = last.queries_per_second / cores_table.front().queries_per_second;
    double needed = last.count >= 8 ? 6.0 : 0.75 * last.count;
    std::printf("T3 64 queries in flight: %d cores %.2f x 1 core >= %.2f: %s\n", last.count,
                speedup, needed, speedup >= needed ? "holds" : "FAILS");
  }
  if (scaling && cores_table.size() < 2) {
    std::printf(
        "T3: %zu cores are too few for the table of cores (the plugin on 1 and 2, and two "
        "for the callers)\n",
        all_cores.size());
  }
  if (scaling_table.size() > 1) {
    const auto& last = scaling_table.back();
    std::printf("   (callers each waiting for their answer: %d callers %.2f x 1 caller)\n",
                last.count, last.queries_per_second / scaling_table.front().queries_per_second);
  }
  std::printf("T4: compare bench_chain, bench_frames and bench_arrowipc with main's figures\n");
  return 0;
}
