// What profiling costs the query path. In this process: the path from a Cube answer's bytes to
// the Arrow bytes of its frame (10,000 rows) with profiling off, with allocation sampling on
// (the blocking and contention rates at 0, as the host starts the plugin, and at 1, recording
// every event), and during a CPU profile at 100 Hz. Through the real plugin executable: the
// latency of QueryData and the plugin's CPU time per call against a loopback Cube stand-in, for
// plugins started side by side: profiling off (twice, the second for the noise floor), on and
// idle with the rates at 0 and at 1, and on while CPU profiles are fetched back to back.
//
// The modes run interleaved, round after round (the plugins query by query), so that the
// machine's load falls on all alike; each latency is the median and the 10th percentile of all
// runs of a mode. The plugins are started anew for each of several generations, each running a
// share of the rounds, and the CPU time per call is compared with "off" of the same generation.
// Target: allocation sampling and the instrumented lock add under 3% while nobody fetches.
//
//   bench_profiling [--rounds N] [--rows N] [--generations N]
#include <grpcpp/client_context.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/stack_trace.h"
#include "bench/cube_load_body.h"
#include "bench/cube_stub.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "pkg/plugin/query.h"
#include "profiling/cpu_sampler.h"
#include "profiling/heap_sampling.h"
#include "tools/testhost/dev_query.h"
#include "tools/testhost/testhost.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Mode {
  const char* name;
  std::function<void()> enter;
  std::function<void()> leave;
  std::vector<double> seconds;  // every run
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Per mode the median and the 10th percentile of all runs (the latter least touched by other
// work on a busy machine), each against the first mode.
void Report(const char* title, std::vector<Mode>& modes, const char* unit, double scale) {
  std::printf("%s\n  %-34s %12s %8s %12s %8s\n", title, "", "median", "", "p10", "");
  double base_median = Percentile(modes[0].seconds, 0.5);
  double base_p10 = Percentile(modes[0].seconds, 0.1);
  for (Mode& m : modes) {
    double median = Percentile(m.seconds, 0.5);
    double p10 = Percentile(m.seconds, 0.1);
    std::printf("  %-34s %9.3f %s %+7.2f%% %9.3f %s %+7.2f%%\n", m.name, median * scale, unit,
                (median / base_median - 1) * 100, p10 * scale, unit, (p10 / base_p10 - 1) * 100);
  }
}

// Samples the process at 100 Hz and drains the ring as the profile endpoint does.
class CpuProfileRunning {
 public:
  void Start() {
    (void)profiling::CpuSampler::Get().Start();
    stop_ = false;
    drainer_ = std::thread([this] {
      std::vector<profiling::CpuSample> samples;
      for (int tick = 0; !stop_; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (tick % 20 != 0) continue;
        profiling::CpuSampler::Get().Drain(samples);
        samples.clear();
      }
    });
  }
  void Stop() {
    stop_ = true;
    drainer_.join();
    profiling::CpuSampler::Get().Stop();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread drainer_;
};

// A malloc and free pair at the end of a stack of depth frames, n times; the seconds per pair.
[[gnu::noinline]] double AllocateAt(int depth, int n) {
  if (depth > 0) {
    double seconds = AllocateAt(depth - 1, n);
    asm volatile("");  // no tail call: every level keeps its frame
    return seconds;
  }
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    void* p = std::malloc(64);
    asm volatile("" : : "r"(p) : "memory");
    std::free(p);
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / n;
}

// What the allocation functions cost per call, machine load aside: the 10th percentile of many
// short runs of a malloc and free pair, with sampling off and on (512 KiB: nearly no pair is
// sampled), and the cost of recording one sample from 40 frames deep (every allocation
// sampled).
void AllocationFunctions(int rounds) {
  std::vector<double> off, on, sampled;
  for (int r = 0; r < rounds; ++r) {
    profiling::heap_sampling::Disable();
    off.push_back(AllocateAt(40, 20000));
    profiling::heap_sampling::Enable();
    on.push_back(AllocateAt(40, 20000));
  }
  profiling::heap_sampling::Disable();
  profiling::heap_sampling::Enable(1);
  // Uses up the interval drawn at the old rate.
  void* big = std::malloc(64 << 20);
  asm volatile("" : : "r"(big) : "memory");
  std::free(big);
  for (int r = 0; r < rounds; ++r) sampled.push_back(AllocateAt(40, 200));
  profiling::heap_sampling::Disable();
  std::printf(
      "Allocation functions (10th percentile, stacks %s):\n"
      "  malloc and free, sampling off      %7.1f ns\n"
      "  malloc and free, sampling on       %7.1f ns\n"
      "  one sampled allocation, 40 frames  %7.2f us (recorded with its release)\n",
      base::CachingStackTrace() ? "by libunwind" : "by the C library", Percentile(off, 0.1) * 1e9,
      Percentile(on, 0.1) * 1e9, Percentile(sampled, 0.1) * 1e6);
}

void InProcess(int rounds) {
  const std::string body = bench::MakeBody(10000);
  CpuProfileRunning cpu;
  auto sampling = [](int64_t rate) {
    return [rate] {
      profiling::heap_sampling::Enable();
      base::SetBlockProfileRate(rate);
      base::SetMutexProfileFraction(rate);
    };
  };
  auto off = [] {
    profiling::heap_sampling::Disable();
    base::SetBlockProfileRate(0);
    base::SetMutexProfileFraction(0);
  };
  std::vector<Mode> modes = {
      {"profiling off", off, [] {}, {}},
      {"on, idle (rates 0)", sampling(0), off, {}},
      {"on, idle (block and mutex rate 1)", sampling(1), off, {}},
      {"on, during a CPU profile",
       [&] {
         sampling(0)();
         cpu.Start();
       },
       [&] {
         cpu.Stop();
         off();
       },
       {}},
  };
  for (int r = 0; r < rounds; ++r) {
    for (Mode& m : modes) {
      m.enter();
      for (int i = 0; i < 5; ++i) {
        std::string copy;
        copy.reserve(body.size() + simdjson::SIMDJSON_PADDING);
        copy = body;
        auto start = Clock::now();
        auto frame = pkg::plugin::frameFromCubeAnswer(std::move(copy), bench::Query());
        if (!frame.ok()) {
          std::fprintf(stderr, "query path: %s\n", frame.error().Message().c_str());
          std::exit(1);
        }
        auto arrow = (*frame)->MarshalArrow();
        m.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
      m.leave();
    }
  }
  Report("Query path in this process (10,000 rows, parse to Arrow):", modes, "ms", 1e3);
}

double QuerySeconds(pluginv2::Data::Stub& data, const pluginv2::QueryDataRequest& req) {
  pluginv2::QueryDataResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto start = Clock::now();
  grpc::Status status = data.QueryData(&ctx, req, &resp);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!status.ok()) {
    std::fprintf(stderr, "QueryData: %s\n", status.error_message().c_str());
    std::exit(1);
  }
  return seconds;
}

// The process's CPU time so far (user and system, every thread, ended ones too), in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command's closing parenthesis come fields 3 onwards; utime and stime are 14, 15.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int ListeningPort(tools::testhost::Plugin& plugin) {
  auto line = plugin.logs().WaitForMessage("Profiler listening", std::chrono::seconds(10));
  if (!line) return 0;
  size_t at = line->find("\"port\":");
  return at == std::string::npos ? 0 : std::atoi(line->c_str() + at + 7);
}

void ThroughTheExecutable(int rounds, int rows, int generations) {
  // A Cube stand-in on loopback that answers every load at once with the same rows.
  bench::CubeStub cube;
  if (!cube.Start()) {
    std::fprintf(stderr, "cannot serve the Cube stand-in on loopback\n");
    return;
  }
  cube.SetBody(std::make_shared<const std::string>(bench::MakeBody(rows)));
  const pluginv2::QueryDataRequest req = tools::testhost::DevQueryRequest(
      cube.BaseURL(), R"({"measures":["orders.count","orders.totalAmount","orders.avgAmount"],)"
                      R"("dimensions":["orders.status"],"timeDimensions":[{"dimension":)"
                      R"("orders.createdAt","granularity":"day"}]})");

  using Env = std::map<std::string, std::optional<std::string>>;
  Env on = {{"OV_PLUGIN_PROFILING_ENABLED", "true"}, {"OV_PLUGIN_PROFILING_PORT", ""}};
  Env on_rates = on;
  on_rates["OV_PLUGIN_PROFILING_BLOCK_RATE"] = "1";
  on_rates["OV_PLUGIN_PROFILING_MUTEX_RATE"] = "1";
  // A second process without profiling shows how far two processes of one mode differ on this
  // machine: the noise against which the others read.
  std::vector<std::pair<const char*, Env>> setups = {
      {"profiling off", {}},
      {"profiling off (control)", {}},
      {"on, idle (rates 0)", on},
      {"on, idle (block and mutex rate 1)", on_rates},
      {"on, during CPU profiles", on}};
  const size_t profiled = 4;  // the plugin whose CPU profiles are fetched
  std::vector<Mode> modes;
  for (auto& setup : setups) modes.push_back({setup.first, [] {}, [] {}, {}});
  // Each generation of plugins runs a share of the rounds: where the machine puts a process
  // weighs on its figures, so every generation starts all of them anew, and the CPU time per
  // call is compared with "off" generation by generation.
  std::vector<std::vector<double>> cpu(modes.size());  // per generation
  std::vector<std::vector<double>> cpu_vs_off(modes.size());
  for (int g = 0; g < generations; ++g) {
    std::vector<std::unique_ptr<tools::testhost::Plugin>> plugins;
    std::vector<std::unique_ptr<pluginv2::Data::Stub>> stubs;
    for (auto& [name, env] : setups) {
      tools::testhost::StartOptions options;
      options.env = env;
      auto plugin = tools::testhost::Plugin::Start(std::move(options));
      if (!plugin.ok()) {
        std::fprintf(stderr, "%s\n", plugin.error().Message().c_str());
        std::exit(1);
      }
      stubs.push_back(pluginv2::Data::NewStub((*plugin)->Channel()));
      plugins.push_back(std::move(*plugin));
    }
    // CPU profiles of one plugin, back to back for the whole generation.
    std::atomic<bool> stop{false};
    std::thread profiles([&, port = ListeningPort(*plugins[profiled])] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60);
      while (!stop) (void)client.Get("/debug/pprof/profile?seconds=1");
    });
    // Connections and instances made, allocation sampling past its first samples.
    for (int i = 0; i < 20; ++i) {
      for (auto& stub : stubs) QuerySeconds(*stub, req);
    }
    std::vector<double> cpu_before;
    for (auto& p : plugins) cpu_before.push_back(CpuSeconds(p->process().pid()));
    int calls = 0;
    for (int r = g; r < rounds; r += generations) {
      for (int k = 0; k < 20; ++k, ++calls) {
        // Each plugin in turn first, so that no mode always follows another.
        for (size_t j = 0; j < modes.size(); ++j) {
          size_t i = (j + static_cast<size_t>(k)) % modes.size();
          modes[i].seconds.push_back(QuerySeconds(*stubs[i], req));
        }
      }
    }
    for (size_t i = 0; i < plugins.size(); ++i) {
      cpu[i].push_back((CpuSeconds(plugins[i]->process().pid()) - cpu_before[i]) /
                       std::max(calls, 1));
    }
    for (size_t i = 0; i < plugins.size(); ++i)
      cpu_vs_off[i].push_back(cpu[i].back() / cpu[0].back());
    stop = true;
    profiles.join();
    for (auto& p : plugins) (void)p->Shutdown();
  }
  std::printf(
      "QueryData through the plugin executable (%d rows from a loopback Cube, %zu calls "
      "per mode, %d generations of plugins):\n",
      rows, modes[0].seconds.size(), generations);
  Report("  latency", modes, "ms", 1e3);
  std::printf("  plugin CPU time per call (every thread), median of the generations\n");
  for (size_t i = 0; i < modes.size(); ++i) {
    std::printf("  %-34s %9.3f ms %+7.2f%% (against off in its generation: %+.2f%% to %+.2f%%)\n",
                modes[i].name, Percentile(cpu[i], 0.5) * 1e3,
                (Percentile(cpu_vs_off[i], 0.5) - 1) * 100,
                (*std::min_element(cpu_vs_off[i].begin(), cpu_vs_off[i].end()) - 1) * 100,
                (*std::max_element(cpu_vs_off[i].begin(), cpu_vs_off[i].end()) - 1) * 100);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 90, rows = 1000, generations = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--rows" && i + 1 < argc) {
      rows = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--generations" && i + 1 < argc) {
      generations = std::max(1, std::atoi(argv[++i]));
    } else if (a.rfind("--benchmark", 0) != 0) {
      std::fprintf(stderr, "usage: bench_profiling [--rounds N] [--rows N] [--generations N]\n");
      return 2;
    }
  }
  AllocationFunctions(rounds);
  InProcess(rounds);
  ThroughTheExecutable(rounds, rows, generations);
  return 0;
}
