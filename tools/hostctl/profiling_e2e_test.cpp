// The profiling endpoint of the real plugin executable, fetched while the stand-in host sends
// it queries against the development server; the profiles are read by two independent readers,
// Go's pprof (`go tool pprof -raw`) and the npm package pprof-format.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_value.h"
#include "base/source_tree_for_test.h"
#include "base/strings.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "tools/cube-devserver/dev_server.h"
#include "tools/testhost/dev_query.h"
#include "tools/testhost/testhost.h"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using tools::testhost::Plugin;
using namespace std::chrono_literals;

// An executable found on PATH, or empty.
std::string OnPath(const std::string& name) {
  // An unset PATH is read as an empty one. It then has no directory to search, and the function
  // returns an empty string instead of constructing a string from a null pointer.
  const char* path = std::getenv("PATH");
  for (const std::string& dir : base::Split(path ? path : "", ":")) {
    fs::path candidate = fs::path(dir) / name;
    // Directories are tried in PATH order and the first hit wins. An empty element, as in
    // "/usr/bin::/bin", is skipped; a shell would take it for the current directory.
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  // Callers turn the empty result into an error naming the missing tool, so a machine without it
  // fails with a readable message.
  return {};
}

// A directory below TMPDIR for the profiles of one test, removed afterwards.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string,
    // and after the call it holds the name of the new directory.
    std::string pattern = (fs::temp_directory_path() / "pprof-e2e-XXXXXX").string();
    dir = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path();
  }
  ~Scratch() {
    // The error_code overload reports a failed removal through ec instead of throwing, because an
    // exception leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Writing the same name again truncates the earlier file, so a repeated fetch leaves just the
  // latest profile. The stream is a temporary that closes at the end of its statement, so the
  // bytes are written out before the path is handed to another process.
  std::string Write(const std::string& name, const std::string& bytes) {
    fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
};

// `go tool pprof -raw` of the file: its text, or its error output.
base::Result<std::string> GoPprofRaw(const std::string& file, const fs::path& home) {
  std::string go = OnPath("go");
  if (go.empty()) return base::NewError("go is not installed (Debian package golang-go)");
  // The home, cache and temporary directories all point below the caller's directory, so the tool
  // neither depends on the user's own settings nor leaves files outside the scratch directory.
  auto run = tools::testhost::Run({.executable = go,
                                   .args = {"tool", "pprof", "-raw", file},
                                   .env = {{"HOME", home.string()},
                                           {"GOCACHE", (home / "gocache").string()},
                                           {"PPROF_TMPDIR", home.string()},
                                           {"PPROF_BINARY_PATH", home.string()}},
                                   .magic_cookie = false,
                                   .timeout = 60s});
  if (!run.ok()) return run.error();
  // A process that ran but exited with a non-zero code is an error too, carrying its standard
  // error, so that the assertion in the test prints the reader's own complaint.
  if (run->status.code != 0) return base::NewError("go tool pprof failed: " + run->err);
  return run->out;
}

// pprof-format's reading of the files (tools/testpeers/pprof-dump.mjs), one dump per file.
base::Result<json::Array> PprofFormatDump(const std::vector<std::string>& files) {
  // The reader is looked up in the source tree rather than next to the test binary, so the test
  // needs the checkout it was built from.
  auto script = base::FindInSourceTree("tools/testpeers/pprof-dump.mjs", OV_SOURCE_DIR);
  if (!script.ok()) return script.error();
  std::string node = OnPath("node");
  if (node.empty()) return base::NewError("node is not installed");
  std::vector<std::string> args = {script->string()};
  // The files follow the script in the caller's order. The profile test relies on this, pairing
  // dump i with file i.
  args.insert(args.end(), files.begin(), files.end());
  auto run = tools::testhost::Run(
      {.executable = node, .args = args, .env = {}, .magic_cookie = false, .timeout = 60s});
  if (!run.ok()) return run.error();
  if (run->status.code != 0) return base::NewError("pprof-format reader failed: " + run->err);
  auto parsed = json::Parse(run->out);
  if (!parsed.ok()) return parsed.error();
  return parsed->as_array();
}

// Puts the function names of all samples into one text, one name per line, so that a test can look
// for a namespace with a plain find. The newline keeps two neighbouring names from forming a false
// match. The dump must have "samples", and each sample a "stack", since both are dereferenced
// unchecked.
std::string Joined(const json::Value& dump) {
  std::string all;
  for (const json::Value& s : dump.Find("samples")->as_array()) {
    for (const json::Value& f : s.Find("stack")->as_array()) all += f.as_string() + "\n";
  }
  return all;
}

// Each sample type is a pair of type and unit, written the way Go's raw output writes it: ["cpu",
// "nanoseconds"] becomes "cpu/nanoseconds". The order is kept, because the test compares the whole
// list.
std::vector<std::string> TypeNames(const json::Value& dump) {
  std::vector<std::string> out;
  for (const json::Value& t : dump.Find("sampleTypes")->as_array()) {
    out.push_back(t.as_array()[0].as_string() + "/" + t.as_array()[1].as_string());
  }
  return out;
}

// A loopback TCP port bound for the life of this object, listening or not.
struct LoopbackPort {
  int fd = -1;
  std::string port;  // empty when it could not be bound
  // The port number stays zero in the address, so the kernel picks a free port and getsockname
  // then tells which. If a step fails, the constructor returns early with port still empty, which
  // the tests assert against. Without listen the port is reserved but connections to it are
  // refused.
  explicit LoopbackPort(bool listen) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // The global qualifier is needed because the parameter of the same name hides the socket
    // function.
    if (listen && ::listen(fd, 1) != 0) return;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    // The kernel returns the port in network byte order; it is converted before being printed as a
    // decimal.
    port = std::to_string(ntohs(addr.sin_port));
  }
  ~LoopbackPort() { close(fd); }
};

// Two callers sending queries to the plugin until stopped, with the caller's trace context when
// traceparent is given.
class QueryLoad {
 public:
  // The plugin is captured by reference and must outlive the threads, while the address and trace
  // header are copied into each of them. The threads start right here, so load is already running
  // when the constructor returns.
  QueryLoad(Plugin& plugin, std::string url, std::string traceparent = "") {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this, &plugin, url, traceparent] {
        auto data = pluginv2::Data::NewStub(plugin.Channel());
        while (!stop_.load()) {
          pluginv2::QueryDataRequest req =
              tools::testhost::DevQueryRequest(url, tools::testhost::kDevOrdersQuery);
          pluginv2::QueryDataResponse resp;
          // A ClientContext serves one call, so every round makes a new one.
          grpc::ClientContext ctx;
          // The deadline also bounds Stop: a thread sees the stop flag only between calls, so
          // joining can take as long as the call in flight, at most about 20 s.
          ctx.set_deadline(std::chrono::system_clock::now() + 20s);
          if (!traceparent.empty()) ctx.AddMetadata("traceparent", traceparent);
          // This counts calls whose gRPC status is OK. An error reported for a single query inside
          // the response does not show up here.
          if (data->QueryData(&ctx, req, &resp).ok()) ++answered_;
        }
      });
    }
  }
  // A failed ASSERT leaves the test early, and destroying a thread that is still joinable would
  // terminate the program, so the destructor stops the callers as well.
  ~QueryLoad() { Stop(); }
  // Stops the callers; the number of answered calls.
  int Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      // The check lets Stop run twice, once from the test for its count and again from the
      // destructor.
      if (t.joinable()) t.join();
    }
    return answered_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::vector<std::thread> threads_;
};

// Holds one plugin process at a time. A test calls Start first; the other helpers use plugin_
// without checking it.
class ProfilingEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    // Empty when the start failed or when the test has already stopped and released its plugin.
    if (plugin_) {
      (void)plugin_->Shutdown();
      plugin_->Wait();
    }
  }

  // Starts the plugin with the variables; the profiling port is taken from its log when it
  // listens.
  void Start(std::map<std::string, std::optional<std::string>> env) {
    // ASSERT macros need a function returning void, which is why the started plugin is handed over
    // through plugin_ instead of being returned.
    tools::testhost::StartOptions options;
    options.env = std::move(env);
    auto started = Plugin::Start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    plugin_ = std::move(started).value();
  }
  int ListeningPort() {
    // The port is chosen at start-up, so the log is the place to learn it. No such line within 10
    // s, or one that is not JSON, gives 0, which the callers reject with ASSERT_GT.
    auto line = plugin_->logs().WaitForMessage("Profiler listening", 10000ms);
    if (!line) return 0;
    auto record = json::Parse(*line);
    return record.ok() ? static_cast<int>(record->Find("port")->as_number()) : 0;
  }
  // Looks at the status of the call alone, not at the health result in the response: an answer of
  // any kind shows that the process still serves.
  bool Serving() {
    pluginv2::CheckHealthRequest req;
    req.mutable_plugincontext()->set_pluginid("orvane-cube-datasource");
    pluginv2::CheckHealthResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    return pluginv2::Diagnostics::NewStub(plugin_->Channel())->CheckHealth(&ctx, req, &resp).ok();
  }

  std::unique_ptr<Plugin> plugin_;
};

TEST_F(ProfilingEndToEnd, ProfilesUnderQueryLoadReadByBothReaders) {
  tools::cube_devserver::DevServer cube({});
  // Start returns a value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(cube.Start());
  Start({{"OV_PLUGIN_PROFILING_ENABLED", "true"},
         {"OV_PLUGIN_PROFILING_PORT", ""},
         {"OV_PLUGIN_PROFILING_BLOCK_RATE", "1"},
         {"OV_PLUGIN_PROFILING_MUTEX_RATE", "1"}});
  int port = ListeningPort();
  ASSERT_GT(port, 0) << "an empty port listens on a free one";
  ASSERT_NE(port, 6060);
  ASSERT_TRUE(plugin_->logs().WaitForMessage("Profiling enabled"));

  // The load runs through all the fetches below, so that the CPU and contention profiles have work
  // to record.
  QueryLoad load(*plugin_, cube.URL());

  httplib::Client client("127.0.0.1", port);
  // The CPU profile answers only after its two seconds of sampling, so the read timeout is set far
  // above that.
  client.set_read_timeout(60);
  Scratch scratch;
  std::vector<std::pair<std::string, std::string>> files;  // (name, path)
  for (const char* path :
       {"profile?seconds=2", "heap", "delta_heap", "delta_block", "delta_mutex", "goroutine"}) {
    // Drops the query part for the file name: "profile?seconds=2" becomes "profile". For "heap"
    // find returns npos and substr keeps the whole name.
    std::string name = std::string(path).substr(0, std::string(path).find('?'));
    // A CPU profile holds the plugin's code once the plugin got processor time while it ran,
    // and a contention profile once two requests met at one lock since the previous fetch; on
    // a busy machine either can take another fetch.
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto res = client.Get(std::string("/debug/pprof/") + path);
      ASSERT_TRUE(res) << path;
      ASSERT_EQ(res->status, 200) << path;
      std::string file = scratch.Write(name + ".pb.gz", res->body);
      // The other profiles are taken as first fetched. These two are fetched again until they name
      // the plugin's code; if twenty attempts do not suffice, the last one is kept and the
      // function check further down fails on it.
      if (name != "profile" && name != "delta_mutex") break;
      auto dump = PprofFormatDump({file});
      ASSERT_TRUE(dump.ok()) << dump.error().Message();
      if (Joined((*dump)[0]).find("backend::") != std::string::npos) break;
      std::this_thread::sleep_for(250ms);
    }
    // All attempts wrote to the same path, so this is the profile fetched last.
    files.emplace_back(name, (scratch.dir / (name + ".pb.gz")).string());
  }
  // More than zero shows that queries were answered while the profiles were being taken.
  EXPECT_GT(load.Stop(), 0);

  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.second);
  // One process reads all six files. The size check after it matters because dumps and files are
  // matched by index from here on.
  auto dumps = PprofFormatDump(paths);
  ASSERT_TRUE(dumps.ok()) << dumps.error().Message();
  ASSERT_EQ(dumps->size(), files.size());

  // What both readers must report for one profile: the sample types in order, the period type as
  // pprof-format gives it, the period line as Go prints it, and whether stacks must name the
  // project's functions.
  struct Want {
    std::vector<std::string> types;
    std::string period_type;
    std::string go_header;
    bool our_functions;
  };
  const std::vector<std::string> heap_types = {"alloc_objects/count", "alloc_space/bytes",
                                               "inuse_objects/count", "inuse_space/bytes"};
  const std::vector<std::string> block_types = {"contentions/count", "delay/nanoseconds"};
  // A sanitizer build owns the allocation functions, so the plugin samples no allocation there:
  // its heap profiles are well formed and empty.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kHeapSampled = false;
#else
  constexpr bool kHeapSampled = true;
#endif
  std::map<std::string, Want> wants = {
      {"profile",
       {{"samples/count", "cpu/nanoseconds"}, "cpu", "PeriodType: cpu nanoseconds", true}},
      {"heap", {heap_types, "space", "PeriodType: space bytes", kHeapSampled}},
      {"delta_heap", {heap_types, "space", "PeriodType: space bytes", kHeapSampled}},
      // Every call's cancellation watcher waits on the instrumented condition variable.
      {"delta_block", {block_types, "contentions", "PeriodType: contentions count", true}},
      // Requests meet at the logger's output lock, among others.
      {"delta_mutex", {block_types, "contentions", "PeriodType: contentions count", true}},
      {"goroutine", {{"goroutine/count"}, "goroutine", "PeriodType: goroutine count", true}},
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, path] = files[i];
    SCOPED_TRACE(name);
    // at() throws for an unknown name, so a path added to the fetch list above needs an entry in
    // wants too.
    const Want& want = wants.at(name);
    const json::Value& dump = (*dumps)[i];
    // The message is evaluated only when the assertion fails, that is when "error" exists, so the
    // dereference never meets a null pointer.
    ASSERT_EQ(dump.Find("error"), nullptr) << dump.Find("error")->as_string();
    EXPECT_EQ(TypeNames(dump), want.types);
    EXPECT_EQ(dump.Find("periodType")->as_array()[0].as_string(), want.period_type);
    ASSERT_FALSE(dump.Find("mappings")->as_array().empty());
    // The first mapping has to be the plugin's own executable.
    const json::Value& main_mapping = dump.Find("mappings")->as_array()[0];
    EXPECT_NE(main_mapping.Find("file")->as_string().find("orvane-cube-datasource"),
              std::string::npos);
    // 40 hexadecimal digits are 20 bytes, the length of a SHA-1 build ID. The length is checked,
    // not the value, which differs between builds.
    EXPECT_EQ(main_mapping.Find("buildId")->as_string().size(), 40u);

    auto raw = GoPprofRaw(path, scratch.dir);
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    EXPECT_NE(raw->find(want.go_header), std::string::npos) << *raw;
    // Go lists the sample types on one line separated by spaces, so the contention profiles give
    // "contentions/count delay/nanoseconds". Finding the joined text checks names, units and order
    // at once.
    std::string header;
    for (const std::string& t : want.types) header += (header.empty() ? "" : " ") + t;
    EXPECT_NE(raw->find(header), std::string::npos) << *raw;
    if (!kHeapSampled && want.period_type == "space") {
      EXPECT_TRUE(dump.Find("samples")->as_array().empty());
    }
    if (want.our_functions) {
      // The project's own code, named in both readings.
      std::string stacks = Joined(dump);
      // Any one of the three namespaces will do in this reading, since which code gets sampled
      // varies from run to run.
      bool ours = stacks.find("backend::") != std::string::npos ||
                  stacks.find("pkg::plugin::") != std::string::npos ||
                  stacks.find("data::") != std::string::npos;
      EXPECT_TRUE(ours) << stacks.substr(0, 4000);
      // The leading space makes the match start at the beginning of a name, so a name like
      // other::backend:: does not count.
      EXPECT_NE(raw->find(" backend::"), std::string::npos) << raw->substr(0, 4000);
      if (name == "delta_block") {
        EXPECT_NE(stacks.find("base::CondVar::"), std::string::npos);
      }
    }
  }
  // Profiling and the load must leave the plugin able to answer.
  EXPECT_TRUE(Serving());
}

TEST_F(ProfilingEndToEnd, CpuSamplesOfTracedRequestsCarryTheSpanLabels) {
  tools::cube_devserver::DevServer cube({});
  ASSERT_FALSE(cube.Start());
  // Spans are exported to a loopback port nobody listens on: export fails quietly, the labels
  // are set all the same.
  LoopbackPort closed(/*listen=*/false);
  // The socket stays bound until the test ends, so no other process can start listening on this
  // port and receive the spans.
  ASSERT_FALSE(closed.port.empty());
  std::string collector = "127.0.0.1:" + closed.port;
  Start({{"OV_PLUGIN_PROFILING_ENABLED", "true"},
         {"OV_PLUGIN_PROFILING_PORT", ""},
         {"OV_INSTANCE_OTLP_ADDRESS", collector},
         {"OV_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
         {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "1"}});
  int port = ListeningPort();
  ASSERT_GT(port, 0);
  // The header is version, trace ID, parent span ID and flags; the final 01 marks the caller's
  // trace as sampled.
  QueryLoad load(*plugin_, cube.URL(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60);
  Scratch scratch;
  // Both are set in the same round: the loop ends after the first profile with a labelled sample,
  // so file is the very profile in which labelled was found, and Go's reading below can be checked
  // against it.
  std::string labelled, file;
  for (int attempt = 0; attempt < 10 && labelled.empty(); ++attempt) {
    auto res = client.Get("/debug/pprof/profile?seconds=2");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    file = scratch.Write("cpu.pb.gz", res->body);
    auto dump = PprofFormatDump({file});
    ASSERT_TRUE(dump.ok()) << dump.error().Message();
    for (const json::Value& sample : (*dump)[0].Find("samples")->as_array()) {
      const json::Value* span_id = sample.Find("labels")->Find("span_id");
      const json::Value* span_name = sample.Find("labels")->Find("span_name");
      // Samples taken outside a traced request carry no span and are passed over.
      if (span_id == nullptr) continue;
      ASSERT_TRUE(span_id->is_string());
      // A span ID is 8 bytes, written as 16 hexadecimal digits.
      EXPECT_EQ(span_id->as_string().size(), 16u);
      ASSERT_NE(span_name, nullptr);
      EXPECT_FALSE(span_name->as_string().empty());
      labelled = span_name->as_string();
      // The trace ID is set by the local root span, and it is the caller's trace.
      if (const json::Value* trace_id = sample.Find("labels")->Find("trace_id")) {
        EXPECT_EQ(trace_id->as_string(), "4bf92f3577b34da6a3ce929d0e0e4736");
      }
    }
  }
  EXPECT_GT(load.Stop(), 0);
  // Ten profiles without a label mean failure, and the check comes before file is read again, as
  // Go's output would have nothing to compare.
  ASSERT_FALSE(labelled.empty()) << "no CPU sample carried the labels of a traced request";
  // Go's reading of the same profile lists the labels too.
  auto raw = GoPprofRaw(file, scratch.dir);
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  EXPECT_NE(raw->find("span_name:[" + labelled + "]"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("span_id:["), std::string::npos);
}

TEST_F(ProfilingEndToEnd, SwitchesAndTexts) {
  // Being bound and listening for the whole test, it makes the plugin's own bind to that port fail
  // in the last case.
  LoopbackPort held(/*listen=*/true);  // a port another listener holds
  ASSERT_FALSE(held.port.empty());
  const std::string& taken = held.port;

  // One start of the plugin: its variables, whether profiling comes on, and log messages that must
  // appear. The first case shows that an OV_PLUGINS_PROFILER naming another plugin keeps profiling
  // off even though OV_PLUGIN_PROFILING_ENABLED is true; the last shows that profiling counts as
  // enabled even when its port cannot be opened.
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    bool enabled;
    std::vector<std::string> messages;
  } cases[] = {
      {"another plugin's id",
       {{"OV_PLUGINS_PROFILER", "other-datasource"}, {"OV_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       {}},
      {"deprecated variables",
       {{"OV_PLUGINS_PROFILER", "orvane-cube-datasource"}, {"OV_PLUGINS_PROFILER_PORT", ""}},
       true,
       {"Use of OV_PLUGINS_PROFILER environment variable is deprecated and won't be supported "
        "in the future. Please use OV_PLUGIN_PROFILING_ENABLED instead.",
        "Use of OV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be "
        "supported in the future. Please use OV_PLUGIN_PROFILING_PORT instead.",
        "Profiler listening"}},
      {"bad rate",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"},
        {"OV_PLUGIN_PROFILING_PORT", ""},
        {"OV_PLUGIN_PROFILING_MUTEX_RATE", "often"}},
       true,
       {"Failed to parse environment variable as integer", "Profiler listening"}},
      {"taken port",
       {{"OV_PLUGIN_PROFILING_ENABLED", "true"}, {"OV_PLUGIN_PROFILING_PORT", taken}},
       true,
       {"Error Running profiler"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.env);
    // In the case without messages this answered call is also what puts start-up behind us before
    // the missing "Profiling enabled" line is counted as none.
    ASSERT_TRUE(Serving()) << "the plugin serves whatever profiling does";
    for (const std::string& message : c.messages) {
      EXPECT_TRUE(plugin_->logs().WaitForMessage(message, 10000ms)) << message;
    }
    // An exact count, so a message logged twice fails as well.
    EXPECT_EQ(plugin_->logs().CountMessage("Profiling enabled"), c.enabled ? 1u : 0u);
    // The name is a C string, and comparing it directly with == would compare pointers; hence the
    // std::string.
    if (std::string(c.name) == "taken port") {
      auto line = plugin_->logs().WaitForMessage("Error Running profiler");
      ASSERT_TRUE(line);
      EXPECT_NE(line->find("listen tcp 127.0.0.1:" + taken + ": bind: Address already in use"),
                std::string::npos)
          << *line;
      EXPECT_NE(line->find("\"@level\":\"error\""), std::string::npos);
    }
    (void)plugin_->Shutdown();
    plugin_->Wait();
    // With the pointer cleared, TearDown has nothing left to stop after the last case. If an
    // assertion ends the loop early, TearDown stops the plugin still running.
    plugin_.reset();
  }
}

}  // namespace
