/*
 * Turns on sampling according to environment variables and serves the resulting profiles over HTTP
 * on the loopback address. SetupProfiler reads the configuration, enables the heap, contention and
 * CPU samplers, then starts a detached thread that calls Listen and blocks in Serve. Listen
 * registers the routes and binds the port, so it has to come before Serve. Handlers read
 * process-wide records and symbols, while the delta profilers belong to the server and remember
 * what earlier fetches reported.
 */
#include "profiling/profiler.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "profiling/cpu_sampler.h"
#include "profiling/delta_profiler.h"
#include "profiling/heap_sampling.h"
#include "profiling/profiles.h"

namespace profiling {

namespace {

// The profiling server that SetupProfiler started, for the life of the process.
std::atomic<ProfileServer*> g_serving{nullptr};

constexpr const char* kDeprecatedSwitch = "OV_PLUGINS_PROFILER";
constexpr const char* kSwitch = "OV_PLUGIN_PROFILING_ENABLED";
constexpr const char* kDeprecatedPort = "OV_PLUGINS_PROFILER_PORT";
constexpr const char* kPort = "OV_PLUGIN_PROFILING_PORT";
constexpr const char* kBlockRate = "OV_PLUGIN_PROFILING_BLOCK_RATE";
constexpr const char* kMutexRate = "OV_PLUGIN_PROFILING_MUTEX_RATE";
constexpr const char* kDefaultPort = "6060";

// Unset and empty variables give 0 silently; text that is not an integer gives 0 and an error in
// the log. Negative values pass through, and SetupProfiler deals with them.
int64_t ReadRate(const char* name, const LookupEnv& env, const backend::log::Logger& logger) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty()) return 0;
  base::Result<int64_t> rate = base::ParseInt(*value);
  if (!rate.ok()) {
    logger.Error("Failed to parse environment variable as integer", "envVar", name, "error",
                 rate.error());
    return 0;
  }
  return *rate;
}

// Seconds from the query, or the default when absent, not a number or not positive; at most a
// day, so that the end time cannot overflow.
int64_t Seconds(const httplib::Request& req, int64_t fallback) {
  base::Result<int64_t> seconds = base::ParseInt(req.get_param_value("seconds"));
  if (!seconds.ok() || *seconds <= 0) return fallback;
  // For example, seconds=100000 becomes 86400, while seconds=0 has already taken the fallback
  // above.
  return std::min<int64_t>(*seconds, 24 * 3600);
}

// Sets the headers and an empty body. Handlers assign res.body afterwards; calling this later
// would wipe the profile, because set_content replaces the body.
void Attachment(httplib::Response& res, const std::string& filename,
                const std::string& content_type = "application/octet-stream") {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  res.set_content(std::string(), content_type);
}

void Text(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(body, "text/plain; charset=utf-8");
}

// Works in one pass, so the ampersands it adds are not escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The kernel ends each argument with a NUL byte. The last one is dropped and the others stay as
// separators, so an argument containing spaces remains distinguishable. The result is empty if the
// file cannot be read.
std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!args.empty() && args.back() == '\0') args.pop_back();
  return args;
}

// The samples of a CPU profile or trace of the given length; fails when one runs already.
base::Result<std::vector<CpuSample>> Sample(int64_t seconds) {
  // The sampler is shared by the whole process, so a profile and a trace cannot be taken at the
  // same time; the second request gets the error from Start.
  CpuSampler& sampler = CpuSampler::Get();
  if (base::Error err = sampler.Start(CpuSampler::kDefaultHz)) return err;
  std::vector<CpuSample> samples;
  // The steady clock keeps the length right when the wall clock is changed. The calling handler
  // thread is held for the whole duration.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sampler.Drain(samples);
  }
  // Stop comes before the last Drain, which picks up the samples taken since the loop last
  // drained.
  sampler.Stop();
  sampler.Drain(samples);
  return samples;
}

}  // namespace

// Keeps unset apart from set but empty, which ReadProfilerConfig relies on when it chooses between
// the deprecated and the current names.
std::optional<std::string> ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ProfilerConfig ReadProfilerConfig(std::string_view plugin_id, const LookupEnv& env,
                                  const backend::log::Logger& logger) {
  ProfilerConfig config;
  // The deprecated switch names the one plugin to profile, and its mere presence decides: if it is
  // set to another id, or to nothing, profiling is off even when the current switch says true.
  if (std::optional<std::string> deprecated = env(kDeprecatedSwitch)) {
    config.enabled = *deprecated == plugin_id;
    if (config.enabled) {
      logger.Warn(
          "Use of OV_PLUGINS_PROFILER environment variable is deprecated and won't be supported "
          "in the future. Please use OV_PLUGIN_PROFILING_ENABLED instead.");
    }
  } else {
    // The match is exact, so "1" or "TRUE" leaves profiling off, as does an unset variable.
    config.enabled = env(kSwitch) == std::optional<std::string>("true");
  }
  // Returning here means that a disabled plugin logs nothing about a deprecated port or a
  // malformed rate.
  if (!config.enabled) return config;

  // Here too the deprecated name wins whenever it is set. An empty port is kept rather than
  // replaced by the default, and makes Listen take any free port.
  if (std::optional<std::string> port = env(kDeprecatedPort)) {
    logger.Warn(
        "Use of OV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be "
        "supported in the future. Please use OV_PLUGIN_PROFILING_PORT instead.");
    config.port = *port;
  } else if (std::optional<std::string> port = env(kPort)) {
    config.port = *port;
  } else {
    config.port = kDefaultPort;
  }
  config.block_rate = ReadRate(kBlockRate, env, logger);
  config.mutex_rate = ReadRate(kMutexRate, env, logger);
  return config;
}

// The HTTP server together with the state its handlers use. The handlers hold references to these
// members, so an Impl must stay at one address once Routes has run.
struct ProfileServer::Impl {
  httplib::Server server;
  DeltaHeapProfiler delta_heap{ProcessRecords(), ProcessSymbols::Shared()};
  DeltaBlockProfiler delta_block{ProcessRecords(), ProcessSymbols::Shared(), BlockKind::kBlock};
  DeltaBlockProfiler delta_mutex{ProcessRecords(), ProcessSymbols::Shared(), BlockKind::kMutex};

  void Routes();
  void Index(httplib::Response& res);
  void Named(const std::string& name, const httplib::Request& req, httplib::Response& res);
  void Symbol(const httplib::Request& req, httplib::Response& res);
};

void ProfileServer::Impl::Routes() {
  // Builds a handler around a profiler captured by reference, so fetches of one route share its
  // memory of the previous report.
  auto delta = [](auto& profiler, const char* name) {
    return [&profiler, name](const httplib::Request&, httplib::Response& res) {
      Attachment(res, std::string(name) + ".pprof.gz");
      // A failure while profiling is not reported: the body is what was written.
      res.body = profiler.Profile();
    };
  };
  server.Get("/debug/pprof/delta_heap", delta(delta_heap, "heap"));
  server.Get("/debug/pprof/delta_block", delta(delta_block, "block"));
  server.Get("/debug/pprof/delta_mutex", delta(delta_mutex, "mutex"));
  server.Get("/debug/pprof/cmdline",
             [](const httplib::Request&, httplib::Response& res) { Text(res, CommandLine()); });
  server.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    int64_t seconds = Seconds(req, 30);
    auto samples = Sample(seconds);
    if (!samples.ok()) {
      Text(res, "Could not enable CPU profiling: " + samples.error().Message() + "\n", 500);
      return;
    }
    Attachment(res, "profile");
    // The duration recorded is the requested one, not a measured one. With the one-day cap it is
    // at most 86,400,000,000,000 ns, well within int64_t.
    res.body = CpuProfile(*samples, CpuSampler::kDefaultHz, seconds * 1'000'000'000,
                          ProcessSymbols::Shared());
  });
  server.Get("/debug/pprof/trace", [](const httplib::Request& req, httplib::Response& res) {
    // A trace uses the same samples as a CPU profile but defaults to one second instead of thirty.
    auto samples = Sample(Seconds(req, 1));
    if (!samples.ok()) {
      Text(res, "Could not enable tracing: " + samples.error().Message() + "\n", 500);
      return;
    }
    Attachment(res, "trace.json", "application/json");
    res.body = TraceEvents(*samples, CpuSampler::kDefaultHz, ProcessSymbols::Shared());
  });
  auto symbol = [this](const httplib::Request& req, httplib::Response& res) { Symbol(req, res); };
  server.Get("/debug/pprof/symbol", symbol);
  server.Post("/debug/pprof/symbol", symbol);
  server.Get("/debug/pprof/",
             [this](const httplib::Request&, httplib::Response& res) { Index(res); });
  // Must stay last: httplib tries GET handlers in the order of registration, and this pattern also
  // matches names such as profile or cmdline, which Named would answer with 404.
  server.Get(R"(/debug/pprof/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) {
               Named(req.matches[1], req, res);
             });
}

void ProfileServer::Impl::Index(httplib::Response& res) {
  std::string html =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<table>\n<thead><td>Count</td><td>Profile</td></thead>\n";
  for (const NamedProfile& p : NamedProfiles()) {
    size_t count = 0;
    // The empty span asks for the number of records without copying them.
    if (p.name == "allocs" || p.name == "heap") count = ProcessRecords().MemProfile({});
    if (p.name == "block") count = base::ContentionRecordCount(base::ContentionKind::kBlock);
    if (p.name == "mutex") count = base::ContentionRecordCount(base::ContentionKind::kMutex);
    if (p.name == "goroutine" || p.name == "threadcreate") count = ProcessThreads().size();
    html += base::Format("<tr><td>%d</td><td><a href='%s'>%s</a></td></tr>\n",
                         static_cast<int64_t>(count), std::string(p.name), std::string(p.name));
  }
  // The links are relative and resolve against /debug/pprof/, so they depend on the page being
  // served with its trailing slash.
  html +=
      "<tr><td></td><td><a href='goroutine?debug=2'>full thread stack dump</a></td></tr>\n"
      "<tr><td></td><td><a href='cmdline'>cmdline</a></td></tr>\n"
      "<tr><td></td><td><a href='profile'>profile</a></td></tr>\n"
      "<tr><td></td><td><a href='symbol'>symbol</a></td></tr>\n"
      "<tr><td></td><td><a href='trace'>trace</a></td></tr>\n"
      "<tr><td></td><td><a href='delta_heap'>delta_heap</a></td></tr>\n"
      "<tr><td></td><td><a href='delta_block'>delta_block</a></td></tr>\n"
      "<tr><td></td><td><a href='delta_mutex'>delta_mutex</a></td></tr>\n"
      "</table>\n<br>\n<p>\nProfile Descriptions:\n<ul>\n";
  auto item = [&](std::string_view name, std::string_view description) {
    html += "<li><div class=profile-name>" + HtmlEscape(name) + ": </div> " +
            HtmlEscape(description) + "</li>\n";
  };
  for (const NamedProfile& p : NamedProfiles()) item(p.name, p.description);
  item("cmdline", "The command line invocation of the current program");
  item("profile",
       "CPU profile. You can specify the duration in the seconds GET parameter. After you get "
       "the profile file, use the go tool pprof command to investigate the profile.");
  item("symbol", "Maps code addresses to function names (POST or GET the addresses, joined by +).");
  item("trace",
       "A trace of execution of the current program: per thread, the sampled functions and the "
       "requests (spans) they ran under, in the Chrome trace-event JSON format that trace "
       "viewers such as chrome://tracing and Perfetto open. You can specify the duration in the "
       "seconds GET parameter.");
  item("delta_heap", "The change of the heap profile since the previous fetch of delta_heap.");
  item("delta_block", "The change of the block profile since the previous fetch of delta_block.");
  item("delta_mutex", "The change of the mutex profile since the previous fetch of delta_mutex.");
  html += "</ul>\n</p>\n</body>\n</html>\n";
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(html, "text/html; charset=utf-8");
}

// Serves the profiles that have no route of their own. Each branch either builds a compressed body
// for the download at the end or answers with text and returns.
void ProfileServer::Impl::Named(const std::string& name, const httplib::Request& req,
                                httplib::Response& res) {
  Symbols& symbols = ProcessSymbols::Shared();
  std::string body;
  if (name == "heap" || name == "allocs") {
    // There is no garbage collector to run for "gc".
    body = HeapProfile(ProcessRecords(), symbols, name == "allocs");
  } else if (name == "block") {
    body = ContentionProfile(ProcessRecords(), symbols, BlockKind::kBlock);
  } else if (name == "mutex") {
    body = ContentionProfile(ProcessRecords(), symbols, BlockKind::kMutex);
  } else if (name == "goroutine") {
    // Any positive debug value gives readable stacks, so 1 and 2 behave alike. An absent,
    // malformed or non-positive value gives the pprof form.
    if (base::Result<int64_t> debug = base::ParseInt(req.get_param_value("debug"));
        debug.ok() && *debug > 0) {
      Text(res, ThreadStacksText(symbols));
      return;
    }
    body = ThreadStacksProfile(symbols);
  } else if (name == "threadcreate") {
    body = ThreadCreationProfile(symbols);
  } else {
    Text(res, "Unknown profile\n", 404);
    return;
  }
  // Unknown names have already returned, so the file name in the header is one of the names
  // compared above.
  Attachment(res, name);
  res.body = std::move(body);
}

// Answers with one line per address that resolves, in the order given.
void ProfileServer::Impl::Symbol(const httplib::Request& req, httplib::Response& res) {
  // The addresses come in the body of a POST, or as the query of a GET.
  std::string list = req.method == "POST" ? req.body : std::string();
  if (req.method != "POST") {
    // The raw target is used because the query is a bare list, not key=value pairs, and parameter
    // parsing would turn the plus signs into spaces.
    if (size_t q = req.target.find('?'); q != std::string::npos) list = req.target.substr(q + 1);
  }
  // Sent only when no addresses are given, which tells a client that symbol lookup is available.
  // With a list it is cleared, so a list in which nothing resolves gets an empty body.
  std::string out = "num_symbols: 1\n";
  if (!list.empty()) {
    out.clear();
    for (const std::string& word : base::Split(list, "+")) {
      base::Result<uint64_t> pc = base::ParseUintAnyBase(base::TrimSpace(word));
      // A malformed or zero word is skipped without failing the request, so the remaining
      // addresses still get their lines.
      if (!pc.ok() || *pc == 0) continue;
      std::vector<Frame> frames = ProcessSymbols::Shared().Frames(*pc);
      if (frames.empty() || frames.front().function.empty()) continue;
      out += base::Format("0x%x %s\n", *pc, frames.front().function);
    }
  }
  Text(res, out);
}

// Returns a server that is bound but not yet accepting; Serve does that. Binding separately lets
// the caller learn of a port conflict, and the port chosen, before blocking.
base::Result<std::unique_ptr<ProfileServer>> ProfileServer::Listen(const std::string& port) {
  std::unique_ptr<ProfileServer> server(new ProfileServer());
  server->impl_ = std::make_unique<Impl>();
  server->impl_->Routes();
  // Symbol lookups are the only bodies; a megabyte holds tens of thousands of addresses.
  server->impl_->server.set_payload_max_length(1 << 20);
  // Reusing the address of closed connections, but never sharing a port another listener holds.
  server->impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Loopback only, so the profiles cannot be fetched directly from another machine.
  const std::string host = "127.0.0.1";
  if (port.empty()) {
    // The system picks a free port, which is stored so that port() can report it.
    int bound = server->impl_->server.bind_to_any_port(host);
    if (bound <= 0) return base::Errorf("listen tcp %s:: %s", host, std::strerror(errno));
    server->port_ = bound;
    return server;
  }
  base::Result<int64_t> number = base::ParseInt(port);
  // Ports are numbers only: "http" and "70000" both end here, before any bind is attempted.
  if (!number.ok() || *number < 0 || *number > 65535) {
    return base::Errorf("listen tcp %s:%s: unknown port", host, port);
  }
  // Cleared so that the message below cannot quote an old error. If the bind fails without setting
  // errno, the text is "failed".
  errno = 0;
  if (!server->impl_->server.bind_to_port(host, static_cast<int>(*number))) {
    return base::Errorf("listen tcp %s:%s: bind: %s", host, port,
                        errno != 0 ? std::strerror(errno) : "failed");
  }
  server->port_ = static_cast<int>(*number);
  return server;
}

// Defined here because destroying impl_ needs the complete Impl type.
ProfileServer::~ProfileServer() = default;

// Blocks the calling thread while the server runs. It needs the socket that Listen bound.
base::Error ProfileServer::Serve() {
  if (!impl_->server.listen_after_bind()) return base::NewError("profiling server stopped");
  return {};
}

// Has to be called from another thread or a handler, since the thread in Serve is blocked.
void ProfileServer::Stop() { impl_->server.stop(); }

// Uses the real environment and the default logger; the other overload lets a caller supply both.
void SetupProfiler(const std::string& plugin_id) {
  SetupProfiler(plugin_id, ProcessEnv, backend::log::Default());
}

void SetupProfiler(const std::string& plugin_id, const LookupEnv& env,
                   const backend::log::Logger& logger) {
  ProfilerConfig config = ReadProfilerConfig(plugin_id, env, logger);
  // When disabled, no sampler is switched on and no thread is started.
  if (!config.enabled) return;
  logger.Info("Profiling enabled", "port", config.port, "blockProfileRate", config.block_rate,
              "mutexProfileRate", config.mutex_rate);
  // The samplers are set up before the thread starts, so that the first request already finds them
  // configured.
  heap_sampling::Enable();
  base::SetBlockProfileRate(config.block_rate);
  // A negative mutex rate is not applied and leaves the current fraction alone, whereas the block
  // rate above is passed on whatever its sign.
  if (config.mutex_rate >= 0) base::SetMutexProfileFraction(config.mutex_rate);
  CpuSampler::Get().Install();

  // The configuration and logger are captured by copy because this function returns while the
  // thread is still running. For the same reason, a failure to listen reaches the log but not the
  // caller.
  std::thread([config, logger] {
    auto server = ProfileServer::Listen(config.port);
    if (!server.ok()) {
      logger.Error("Error Running profiler", "error", server.error());
      return;
    }
    logger.Debug("Profiler listening", "port", static_cast<int64_t>((*server)->port()));
    // The server lives as long as the process (its thread is never joined, so it is never
    // destroyed); the process-wide pointer keeps it reachable, so it is no leak.
    ProfileServer* running = server->release();
    // Stored before Serve, which does not return while the server is running.
    g_serving.store(running);
    if (base::Error err = running->Serve()) logger.Error("Error Running profiler", "error", err);
  }).detach();
}

}  // namespace profiling
