/*
 * Exercises the environment configuration and the HTTP endpoint from outside. The configuration
 * tests run ReadProfilerConfig against a map that takes the place of the environment and inspect
 * both the result and the captured log records. The endpoint tests share a fixture that serves
 * real requests on its own thread while the test thread is the client, and they decode the replies
 * as pprof messages. The server runs in the test process, so the profiles describe the test
 * itself: its threads, locks and functions are what the assertions search for.
 */
#include "profiling/profiler.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <thread>

#include "backend/log/capture_sink_for_test.h"
#include "base/mutex.h"
#include "internal/tracerprovider/profiler_labels.h"
#include "profiling/pprof_reader_for_test.h"

namespace profiling {
namespace {

using Env = std::map<std::string, std::string>;

// Result of one read with the log it produced. Each instance has a sink of its own, so record
// counts start at zero for every read.
struct ReadResult {
  ProfilerConfig config;
  std::shared_ptr<backend::log::CaptureSink> sink = std::make_shared<backend::log::CaptureSink>();
};

// Runs ReadProfilerConfig with env as the complete environment; variables of the real process play
// no part. The logger shares the returned sink, so its records outlive the logger.
ReadResult Read(const Env& env) {
  ReadResult s;
  backend::log::Logger logger({.level = backend::log::Level::kDebug, .name = "", .sink = s.sink});
  s.config = ReadProfilerConfig(
      "orvane-cube-datasource",
      [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        // An absent name gives nullopt, a name mapped to "" gives an empty string. The cases below
        // depend on this difference.
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      logger);
  return s;
}

constexpr const char* kSwitchWarning =
    "Use of OV_PLUGINS_PROFILER environment variable is deprecated and won't be supported in "
    "the future. Please use OV_PLUGIN_PROFILING_ENABLED instead.";
constexpr const char* kPortWarning =
    "Use of OV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported "
    "in the future. Please use OV_PLUGIN_PROFILING_PORT instead.";

// Pins the precedence rules. A deprecated switch that is set decides alone: "other-plugin" or ""
// leaves profiling off although the new switch says true, and without a warning. A deprecated port
// that is set wins as well, so 8080 beats 7070 and even an empty value gives "". The default 6060
// appears only when profiling is on and neither port variable is set.
TEST(ReadProfilerConfig, SwitchesAndPorts) {
  struct Case {
    const char* name;
    Env env;
    bool enabled;
    std::string port;
    bool switch_warning;
    bool port_warning;
  } cases[] = {
      {"nothing set", {}, false, "", false, false},
      {"enabled", {{"OV_PLUGIN_PROFILING_ENABLED", "true"}}, true, "6060", false, false},
      {"only exactly true", {{"OV_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, "", false, false},
      {"deprecated switch with our id",
       {{"OV_PLUGINS_PROFILER", "orvane-cube-datasource"}},
       true,
       "6060",
       true,
       false},
      {"deprecated switch naming another plugin wins over the new one",
       {{"OV_PLUGINS_PROFILER", "other-plugin"}, {"OV_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       "",
       false,
       false},
      {"deprecated switch set empty",
       {{"OV_PLUGINS_PROFILER", ""}, {"OV_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       "",
       false,
       false},
      {"port",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"}, {"OV_PLUGIN_PROFILING_PORT", "7070"}},
       true,
       "7070",
       false,
       false},
      {"empty port counts",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"}, {"OV_PLUGIN_PROFILING_PORT", ""}},
       true,
       "",
       false,
       false},
      {"deprecated port first",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"},
        {"OV_PLUGIN_PROFILING_PORT", "7070"},
        {"OV_PLUGINS_PROFILER_PORT", "8080"}},
       true,
       "8080",
       false,
       true},
      {"deprecated port set empty",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"},
        {"OV_PLUGIN_PROFILING_PORT", "7070"},
        {"OV_PLUGINS_PROFILER_PORT", ""}},
       true,
       "",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult s = Read(c.env);
    EXPECT_EQ(s.config.enabled, c.enabled);
    EXPECT_EQ(s.config.port, c.port);
    EXPECT_EQ(s.sink->Records(kSwitchWarning).size(), c.switch_warning ? 1u : 0u);
    EXPECT_EQ(s.sink->Records(kPortWarning).size(), c.port_warning ? 1u : 0u);
    if (c.switch_warning || c.port_warning) {
      EXPECT_EQ(s.sink->LevelOf("Use of"), "warn");
    }
  }
}

// Rates are signed: -3 passes through unchanged and unlogged. Text that is no integer leaves the
// rate 0 and logs an error.
TEST(ReadProfilerConfig, Rates) {
  ReadResult s = Read({{"OV_PLUGIN_PROFILING_ENABLED", "true"},
                       {"OV_PLUGIN_PROFILING_BLOCK_RATE", "1000"},
                       {"OV_PLUGIN_PROFILING_MUTEX_RATE", "-3"}});
  EXPECT_EQ(s.config.block_rate, 1000);
  EXPECT_EQ(s.config.mutex_rate, -3);
  EXPECT_TRUE(s.sink->Lines().empty());

  s = Read({{"OV_PLUGIN_PROFILING_ENABLED", "true"},
            {"OV_PLUGIN_PROFILING_BLOCK_RATE", "fast"},
            {"OV_PLUGIN_PROFILING_MUTEX_RATE", ""}});
  EXPECT_EQ(s.config.block_rate, 0);
  EXPECT_EQ(s.config.mutex_rate, 0);
  auto records = s.sink->Records("Failed to parse environment variable as integer");
  // One record for two unusable values: "fast" is reported, while the empty mutex rate becomes 0
  // silently.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Find("envVar")->as_string(), "OV_PLUGIN_PROFILING_BLOCK_RATE");
  EXPECT_EQ(records[0].Find("error")->as_string(),
            "strconv.ParseInt: parsing \"fast\": invalid syntax");
  EXPECT_EQ(records[0].Find("@level")->as_string(), "error");
}

// A profiling server of this process on a free loopback port.
class ServerFixture : public ::testing::Test {
 protected:
  // Listen returns with the port chosen, so the client can be built from port() without waiting
  // for the serving thread.
  void SetUp() override {
    auto server = ProfileServer::Listen("");
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
    thread_ = std::thread([this] { (void)server_->Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Profile and trace requests sample for a second before they answer, so the limit leaves ample
    // room for a slow machine.
    client_->set_read_timeout(60);
  }
  // Stop must come before join: Serve runs until it is stopped, and join would wait for it
  // forever.
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }
  httplib::Result Get(const std::string& path) { return client_->Get(path); }

  std::unique_ptr<ProfileServer> server_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

// Each delta endpoint is named after the plain profile in its download: delta_heap must arrive as
// heap.pprof.gz and lead with alloc_objects, while both lock profiles lead with contentions.
TEST_F(ServerFixture, DeltaEndpointsHeadersAndTypes) {
  base::SetBlockProfileRate(1);
  base::SetMutexProfileFraction(1);
  struct Case {
    std::string path, filename, sample_type;
  } cases[] = {{"delta_heap", "heap", "alloc_objects"},
               {"delta_block", "block", "contentions"},
               {"delta_mutex", "mutex", "contentions"}};
  for (const Case& c : cases) {
    auto res = Get("/debug/pprof/" + c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              "attachment; filename=\"" + c.filename + ".pprof.gz\"");
    testing::ReadProfile p = testing::ReadPprof(res->body);
    ASSERT_FALSE(p.sample_types.empty());
    EXPECT_EQ(p.sample_types[0].first, c.sample_type);
    // pprof takes the first mapping for the main binary, so it has to be this test's executable.
    // The build ID check needs the test to be linked with one.
    ASSERT_FALSE(p.mappings.empty());
    EXPECT_NE(p.mappings[0].find("profiling_test"), std::string::npos) << p.mappings[0];
    EXPECT_FALSE(p.build_ids[0].empty());
  }
}

TEST_F(ServerFixture, ContentionOfTheInstrumentedLockIsRecorded) {
  base::SetBlockProfileRate(1);
  base::SetMutexProfileFraction(1);
  Get("/debug/pprof/delta_mutex");
  base::Mutex mu;
  base::CondVar cv;
  std::atomic<bool> waiting{false};
  std::thread holder;
  {
    std::unique_lock lock(mu);
    holder = std::thread([&] {
      waiting = true;
      std::lock_guard inner(mu);  // blocks until the test thread lets go
    });
    while (!waiting) std::this_thread::yield();
    // The other thread is on its way into lock(); give it time to get there, then release.
    cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  // Joined outside the block: with mu still held, a thread still waiting for it would never
  // finish.
  holder.join();
  auto names = [](const testing::ReadProfile& p) {
    std::string all;
    for (const auto& s : p.samples)
      for (const std::string& f : p.Stack(s)) all += f + "\n";
    return all;
  };
  testing::ReadProfile block = testing::ReadPprof(Get("/debug/pprof/delta_block")->body);
  EXPECT_NE(names(block).find("base::CondVar"), std::string::npos) << names(block);
  // The cumulative block profile still holds samples after the delta request: reading a delta does
  // not use up the totals.
  testing::ReadProfile mutex = testing::ReadPprof(Get("/debug/pprof/block")->body);
  EXPECT_FALSE(mutex.samples.empty());
}

TEST_F(ServerFixture, IndexCmdlineSymbolAndUnknown) {
  auto index = Get("/debug/pprof/");
  ASSERT_TRUE(index);
  for (const char* name :
       {"allocs", "block", "goroutine", "heap", "mutex", "threadcreate", "cmdline", "profile",
        "symbol", "trace", "delta_heap", "delta_block", "delta_mutex", "Chrome trace-event JSON"}) {
    EXPECT_NE(index->body.find(name), std::string::npos) << name;
  }
  auto cmdline = Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->body.find("profiling_test"), std::string::npos);

  auto count = Get("/debug/pprof/symbol");
  ASSERT_TRUE(count);
  // In the pprof symbol protocol a nonzero number only says that lookup is available; it is no
  // count of symbols.
  EXPECT_EQ(count->body, "num_symbols: 1\n");
  char address[32];
  std::snprintf(address, sizeof address, "%#lx",
                reinterpret_cast<unsigned long>(&ReadProfilerConfig));
  // A plus sign separates addresses, so this asks for two. Nothing is found at 0x1, and the
  // expected reply has a line for the first address only.
  auto posted = client_->Post("/debug/pprof/symbol", std::string(address) + "+0x1", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, std::string(address) + " profiling::ReadProfilerConfig\n");
  auto got = Get("/debug/pprof/symbol?" + std::string(address));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, posted->body);

  auto unknown = Get("/debug/pprof/nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(ServerFixture, NamedProfilesRead) {
  for (const char* name : {"heap", "allocs", "goroutine", "threadcreate", "block", "mutex"}) {
    auto res = Get(std::string("/debug/pprof/") + name);
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 200) << name;
    testing::ReadProfile p = testing::ReadPprof(res->body);
    EXPECT_FALSE(p.sample_types.empty()) << name;
  }
  // The test thread waits in Get while the server takes the stacks, so this very function must
  // appear in one of them.
  testing::ReadProfile threads = testing::ReadPprof(Get("/debug/pprof/goroutine")->body);
  bool found_test_body = false;
  for (const auto& s : threads.samples) {
    for (const std::string& f : threads.Stack(s)) {
      if (f.find("NamedProfilesRead") != std::string::npos) found_test_body = true;
    }
  }
  EXPECT_TRUE(found_test_body) << "the requesting thread's stack holds the running test";

  auto text = Get("/debug/pprof/goroutine?debug=2");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // On Linux the main thread's id equals the process id, so this looks for the main thread's
  // block.
  EXPECT_NE(text->body.find("thread " + std::to_string(getpid()) + " ["), std::string::npos);
  EXPECT_NE(text->body.find("NamedProfilesRead"), std::string::npos);
}

// Spins on the CPU under labels until stopped.
void Spin(std::atomic<bool>& stop, const internal::tracerprovider::ProfilerLabels& labels) {
  internal::tracerprovider::SetCurrentThreadProfilerLabels(labels);
  // volatile keeps the increments from being optimised away, so the loop really uses processor
  // time.
  volatile uint64_t x = 0;
  while (!stop.load(std::memory_order_relaxed)) x = x + 1;
  internal::tracerprovider::SetCurrentThreadProfilerLabels({});
}

TEST_F(ServerFixture, CpuProfileAndTraceCarryTheThreadLabels) {
  std::atomic<bool> stop{false};
  internal::tracerprovider::ProfilerLabels labels{"sdk.QueryData", "00f067aa0ba902b7",
                                                  "4bf92f3577b34da6a3ce929d0e0e4736"};
  std::thread spinner(Spin, std::ref(stop), labels);
  // Samples need processor time: on a busy machine a second of profile may hold none of the
  // spinner's, so the profile is fetched again until it does.
  int64_t labelled = 0;
  for (int attempt = 0; attempt < 30 && labelled == 0; ++attempt) {
    auto res = Get("/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    testing::ReadProfile p = testing::ReadPprof(res->body);
    using VT = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(p.sample_types, (VT{{"samples", "count"}, {"cpu", "nanoseconds"}}));
    EXPECT_EQ(p.period, 10'000'000);
    // Exactly the requested second, not a measured time.
    EXPECT_EQ(p.duration_nanos, 1'000'000'000);
    for (const auto& s : p.samples) {
      // Samples of other threads, such as the server's, carry no such span and are passed over.
      if (s.Label("span_id") != "00f067aa0ba902b7") continue;
      EXPECT_EQ(s.Label("span_name"), "sdk.QueryData");
      EXPECT_EQ(s.Label("trace_id"), "4bf92f3577b34da6a3ce929d0e0e4736");
      std::vector<std::string> stack = p.Stack(s);
      ASSERT_FALSE(stack.empty());
      bool spin = false;
      for (const std::string& f : stack)
        spin |= f.starts_with("profiling::(anonymous namespace)::Spin");
      EXPECT_TRUE(spin);
      // Stacks run innermost first, so back() is the outermost frame. Its name depends on how far
      // the unwinder gets in the C library's thread start.
      EXPECT_TRUE(stack.back().find("clone") != std::string::npos ||
                  stack.back().find("start_thread") != std::string::npos)
          << "the stack reaches the thread's start: " << stack.back();
      labelled += s.values[0];
    }
  }
  EXPECT_GT(labelled, 0);

  bool traced = false;
  // A trace second may miss the spinner just as a profile may, so it gets the same 30 attempts.
  for (int attempt = 0; attempt < 30 && !traced; ++attempt) {
    auto trace = Get("/debug/pprof/trace?seconds=1");
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->get_header_value("Content-Type"), "application/json");
    EXPECT_NE(trace->body.find("\"traceEvents\""), std::string::npos);
    traced = trace->body.find("\"sdk.QueryData\"") != std::string::npos;
  }
  EXPECT_TRUE(traced);
  stop = true;
  spinner.join();
}

TEST(ProfileServer, PortsThatCannotBeServed) {
  auto first = ProfileServer::Listen("");
  ASSERT_TRUE(first.ok());
  // first stays alive to the end of the test and keeps the port occupied.
  std::string taken = std::to_string((*first)->port());
  auto second = ProfileServer::Listen(taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(),
            "listen tcp 127.0.0.1:" + taken + ": bind: Address already in use");
  // Service names are not looked up: "http" is refused, not turned into 80.
  auto bad = ProfileServer::Listen("http");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "listen tcp 127.0.0.1:http: unknown port");
}

}  // namespace
}  // namespace profiling
