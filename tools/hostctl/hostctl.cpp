/*
 * Turns command-line arguments into one gRPC call to a plugin process started for it. ParseArgs
 * checks the flags and fills a CallOptions; Run finds the executable, can put a relay between the
 * plugin and Cube, starts the plugin and hands over to the function for the command. Health,
 * Metrics, Query and Resource share one shape: build a request around MakeContext, create a Call
 * just before sending, stop its watch when the RPC is over, then write the result and return an
 * exit code. Results gather in a string that Run redacts as a whole, while progress reaches the
 * error stream during the call.
 */
#include "tools/hostctl/hostctl.h"

#include <grpcpp/client_context.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time.h"
#include "build/buildinfo/buildinfo.h"
#include "data/frame.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "tools/hostctl/call_watch.h"
#include "tools/hostctl/cube_relay.h"
#include "tools/hostctl/frame_table.h"
#include "tools/testhost/testhost.h"

namespace tools::hostctl {

namespace {

constexpr char kPluginID[] = "orvane-cube-datasource";

// Fails only when the file cannot be opened; an empty file gives an empty string. Binary mode
// keeps the bytes as they are, line ends included, so callers that want them gone use TrimLineEnd.
base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::NewError(base::Format("cannot read %s", path));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A secret read from a file loses the line end editors add.
std::string TrimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// False also when stat fails, so a missing path looks the same as a plain file here;
// PluginExecutable therefore checks existence first. stat follows symbolic links, so a link to a
// folder counts as a folder.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The executable of a plugin folder, as its plugin.json names it; a path that is not a folder
// is the executable itself.
base::Result<std::string> PluginExecutable(const std::string& plugin) {
  // The keyword struct is needed: stat is also the name of the function called in the same line.
  if (struct stat st{}; stat(plugin.c_str(), &st) != 0) {
    return base::Errorf(
        "--plugin %s: no such folder or executable (make build lays out the "
        "plugin folder dist/)",
        plugin);
  }
  if (!IsDirectory(plugin)) return plugin;
  auto manifest = ReadFile(plugin + "/plugin.json");
  if (!manifest.ok()) return manifest.error();
  auto doc = base::json::Parse(*manifest);
  const base::json::Value* exe = doc.ok() ? doc->Find("executable") : nullptr;
  // An unparsable manifest, a missing or non-string entry and an empty name all end in the same
  // message. A name with a slash is refused too, so the result is the folder plus one path
  // component: "dist" and "plugin_bin" give "dist/plugin_bin". The pointer refers into doc, which
  // has to outlive its use.
  if (exe == nullptr || !exe->is_string() || exe->as_string().empty() ||
      exe->as_string().find('/') != std::string::npos) {
    return base::NewError(plugin + "/plugin.json names no executable");
  }
  return plugin + "/" + exe->as_string();
}

// Replaces every occurrence of the secrets, so that nothing printed carries them.
class Redactor {
 public:
  // Empty secrets are dropped because an empty string is found at every position: the loop below
  // would insert "***" without end. A call without a key or secret thus leaves less to replace, or
  // nothing.
  explicit Redactor(std::vector<std::string> secrets) {
    for (auto& s : secrets) {
      if (!s.empty()) secrets_.push_back(std::move(s));
    }
  }
  std::string operator()(std::string text) const {
    for (const auto& s : secrets_) {
      // The search resumes 3 characters on, just behind the inserted "***", so the mask itself is
      // never searched again and even a secret made of asterisks ends the loop. With the secret
      // "abc", "k=abc,abc" is replaced at 2, searched again from 5, replaced at 6 and becomes
      // "k=***,***".
      for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) {
        text.replace(pos, s.size(), "***");
      }
    }
    return text;
  }

 private:
  std::vector<std::string> secrets_;
};

// Builds the context that each of the four commands puts into its request. Only the role, the URL,
// the two JSON settings and the secrets come from the options; the organisation, user and data
// source identity are fixed.
pluginv2::PluginContext MakeContext(const CallOptions& o) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid(kPluginID);
  // The host sends the version of the plugin it loaded; hostctl is built with the plugin.
  auto info = build::buildinfo::GetInfo();
  // Missing build information is no reason to fail the call; the version is then sent empty.
  pc.set_pluginversion(info.ok() ? info->Version : "");
  pc.set_useragent("Orvane/11.0.0 (linux; amd64)");
  auto* user = pc.mutable_user();
  user->set_login("hostctl");
  user->set_name("hostctl");
  user->set_role(o.role);
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("hostctl");
  ds->set_name("Cube (hostctl)");
  // Under --show-cube this is the relay's address, since Run has already replaced the URL in its
  // copy of the options.
  ds->set_url(o.url);
  base::JsonWriter w;
  w.BeginObject();
  if (!o.deployment_type.empty()) w.Key("deploymentType").String(o.deployment_type);
  // Tests whether the option was given, not its value: --network-retries 0 is written as 0, while
  // leaving the flag out writes no key. With neither setting the JSON is "{}".
  if (o.network_retries) w.Key("networkErrorRetries").Int(*o.network_retries);
  w.EndObject();
  ds->set_jsondata(w.Take());
  // Secrets travel in the decrypted map and not in the JSON settings above. An empty one gets no
  // entry at all, so the plugin sees it as absent.
  if (!o.api_key.empty()) (*ds->mutable_decryptedsecurejsondata())["apiKey"] = o.api_key;
  if (!o.api_secret.empty()) (*ds->mutable_decryptedsecurejsondata())["apiSecret"] = o.api_secret;
  ds->set_lastupdatedms(base::Now().UnixMillis());
  return pc;
}

// One call: its context carries the request deadline to the plugin, and the watch reports
// progress and ends the call kAnswerMargin after that deadline.
struct Call {
  // The watch takes a reference to the context, so context has to be declared, and thereby
  // initialised, before watch. The lambda holds redact by reference, and the Redactor must outlive
  // the Call; Run keeps it on its stack for the whole run.
  Call(const CallOptions& o, testhost::Plugin& plugin, const Redactor& redact, std::ostream& err)
      : context(NewContext(o)),
        watch(
            *context, o.timeout, plugin.logs(), o.progress, o.command != "metrics",
            [&redact](std::string text) { return redact(std::move(text)); }, err) {}

  // The deadline is an absolute point in time, counted from the creation of the Call. The context
  // lives on the heap because a ClientContext cannot be copied, and this way its deadline is set
  // before the watch sees it.
  static std::unique_ptr<grpc::ClientContext> NewContext(const CallOptions& o) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + o.timeout);
    return ctx;
  }

  // The line for a call that ended without an answer.
  std::string Failure(const char* what, const grpc::Status& status, const CallOptions& o) {
    // Asked first, because after giving up the gRPC status only reflects that hostctl itself ended
    // the call. The wait named is the sum of both parts: 61 seconds for the default timeout of 60
    // and the margin of 1.
    if (watch.GaveUp()) {
      return base::Format(
          "%s call: no answer from the plugin within %s (the request deadline %s and %s more)",
          what, base::FormatDuration(o.timeout + kAnswerMargin), base::FormatDuration(o.timeout),
          base::FormatDuration(kAnswerMargin));
    }
    return base::Format("%s call failed: %s", what, status.error_message());
  }

  // Keep this order: members are destroyed in reverse, so the watch goes before the context it
  // refers to.
  std::unique_ptr<grpc::ClientContext> context;
  CallWatch watch;
};

// Returns 0 only for the status OK. A call that fails and a plugin that answers with another
// health status both give 1, but the second still prints its message and details.
int Health(const CallOptions& o, testhost::Plugin& plugin, const Redactor& redact,
           std::ostream& out, std::ostream& err) {
  // The channel is opened with its deadline checks off although the context carries a deadline;
  // ending a late call is left to the watch, which allows the plugin the extra margin to report
  // its own time-out.
  auto stub = pluginv2::Diagnostics::NewStub(plugin.NewChannel({.deadline_checks = false}));
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = MakeContext(o);
  pluginv2::CheckHealthResponse resp;
  // Created after the request is complete, so that preparing it uses up none of the deadline.
  Call call(o, plugin, redact, err);
  grpc::Status status = stub->CheckHealth(call.context.get(), req, &resp);
  // Stopped as soon as the RPC returns, before the status is turned into text by Failure.
  call.watch.Stop();
  if (!status.ok()) {
    out << call.Failure("health", status, o) << "\n";
    return 1;
  }
  out << "health: " << pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status()) << "\n";
  out << "message: " << resp.message() << "\n";
  if (!resp.jsondetails().empty()) out << "details: " << resp.jsondetails() << "\n";
  return resp.status() == pluginv2::CheckHealthResponse::OK ? 0 : 1;
}

int Metrics(const CallOptions& o, testhost::Plugin& plugin, const Redactor& redact,
            std::ostream& out, std::ostream& err) {
  auto stub = pluginv2::Diagnostics::NewStub(plugin.NewChannel({.deadline_checks = false}));
  pluginv2::CollectMetricsRequest req;
  *req.mutable_plugincontext() = MakeContext(o);
  pluginv2::CollectMetricsResponse resp;
  Call call(o, plugin, redact, err);
  grpc::Status status = stub->CollectMetrics(call.context.get(), req, &resp);
  call.watch.Stop();
  if (!status.ok()) {
    out << call.Failure("metrics", status, o) << "\n";
    return 1;
  }
  // The text is passed on unchanged, with no heading or added line end, so it stays in the format
  // the plugin produced.
  out << resp.metrics().prometheus();
  return 0;
}

// Letters first, then letters with a round number, so no two indexes share an id: 0 gives "A", 25
// gives "Z", 26 gives "A1", 27 gives "B1" and 52 gives "A2".
std::string RefID(size_t i) {
  std::string ref_id(1, static_cast<char>('A' + i % 26));
  if (i >= 26) ref_id += std::to_string(i / 26);
  return ref_id;
}

// Sends all queries in one request and matches the answers by refId. A failed RPC ends the
// command, but a missing answer, a query error or an unreadable frame only sets the exit code to 1
// and the loop goes on, so the other results are still printed.
int Query(const CallOptions& o, testhost::Plugin& plugin, const Redactor& redact, std::ostream& out,
          std::ostream& err) {
  auto stub = pluginv2::Data::NewStub(plugin.NewChannel({.deadline_checks = false}));
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = MakeContext(o);
  req.set_format(pluginv2::JSON);
  std::vector<std::string> ref_ids;
  for (size_t i = 0; i < o.queries.size(); ++i) {
    ref_ids.push_back(RefID(i));
    auto* q = req.add_queries();
    q->set_refid(ref_ids.back());
    q->set_json(o.queries[i]);
    int64_t now = base::Now().UnixMillis();
    // Each query asks for the six hours up to now, 21,600,000 milliseconds.
    q->mutable_timerange()->set_fromepochms(now - 6 * 3600 * 1000);
    q->mutable_timerange()->set_toepochms(now);
    q->set_intervalms(60000);
    q->set_maxdatapoints(1000);
    // Printed before the call, so the queries sent are listed even when the RPC fails.
    if (o.show_query) {
      out << "query " << ref_ids.back() << " sent:\n" << base::TrimSpace(o.queries[i]) << "\n";
    }
  }
  pluginv2::QueryDataResponse resp;
  Call call(o, plugin, redact, err);
  grpc::Status status = stub->QueryData(call.context.get(), req, &resp);
  call.watch.Stop();
  if (!status.ok()) {
    out << call.Failure("query", status, o) << "\n";
    return 1;
  }
  int code = 0;
  // Walks the ids that were sent rather than the response map: a protobuf map has no defined
  // order, and a query the plugin left out would otherwise go unnoticed.
  for (const auto& ref_id : ref_ids) {
    auto it = resp.responses().find(ref_id);
    if (it == resp.responses().end()) {
      out << "query " << ref_id << ": no answer\n";
      code = 1;
      continue;
    }
    const pluginv2::DataResponse& r = it->second;
    // The error text decides, not the status number, which is only printed along with it.
    if (!r.error().empty()) {
      out << "query " << ref_id << ": error (status " << r.status() << "): " << r.error() << "\n";
      code = 1;
      continue;
    }
    for (const std::string& bytes : r.frames()) {
      // Raw frames are written one after another without being parsed, so nothing here checks them
      // and no heading names their query.
      if (o.json) {
        out << bytes << "\n";
        continue;
      }
      data::Frame frame;
      // The error converts to true on failure. Only this frame is skipped; later frames of the
      // same query are still shown.
      if (auto frame_err = frame.UnmarshalJSON(bytes)) {
        out << "query " << ref_id << ": unreadable frame: " << frame_err.Message() << "\n";
        code = 1;
        continue;
      }
      int rows = frame.Rows();
      out << "query " << ref_id << ": frame \"" << frame.Name << "\", " << rows
          << (rows == 1 ? " row" : " rows") << " (status " << r.status() << ")\n";
      out << FormatFrameTable(frame);
    }
  }
  return code;
}

// The answer is a stream, so the status of the RPC is known only at its end. Messages are printed
// as they are read, and a stream that breaks off leaves those lines in the output ahead of the
// failure line.
int Resource(const CallOptions& o, testhost::Plugin& plugin, const Redactor& redact,
             std::ostream& out, std::ostream& err) {
  auto stub = pluginv2::Resource::NewStub(plugin.NewChannel({.deadline_checks = false}));
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = MakeContext(o);
  req.set_path(o.path);
  req.set_method(o.method);
  // The path stays separate in the request and is repeated in the URL: "tag-values" with "key=a"
  // gives "tag-values?key=a". Without query text no "?" is added.
  req.set_url(o.resource_query.empty() ? o.path : o.path + "?" + o.resource_query);
  req.set_body(o.body);
  Call call(o, plugin, redact, err);
  auto reader = stub->CallResource(call.context.get(), req);
  pluginv2::CallResourceResponse resp;
  int code = 0;
  bool any = false;
  while (reader->Read(&resp)) {
    any = true;
    out << "status: " << resp.code() << "\n";
    for (const auto& [name, values] : resp.headers()) {
      for (const auto& v : values.values()) out << name << ": " << v << "\n";
    }
    out << resp.body() << "\n";
    // Once set, the failure sticks: a later message below 400 does not reset it.
    if (resp.code() >= 400) code = 1;
  }
  // Read returns false both at the regular end and on an error; Finish tells the two apart.
  grpc::Status status = reader->Finish();
  call.watch.Stop();
  if (!status.ok()) {
    out << call.Failure("resource", status, o) << "\n";
    return 1;
  }
  if (!any) out << "no answer\n";
  return code;
}

void PrintCubeAnswers(const CubeRelay& relay, std::ostream& out) {
  for (const CubeExchange& e : relay.Exchanges()) {
    out << "cube answered " << e.method << " " << e.path << ": ";
    // Status 0 marks an exchange that got no HTTP answer; its body then holds the reason instead
    // of a response.
    if (e.status == 0) {
      out << "no answer (" << e.body << ")\n";
    } else {
      out << "status " << e.status << "\n" << e.body << "\n";
    }
  }
}

// --flag "value": what it takes.
base::Error FlagError(const std::string& flag, const std::string& value, std::string_view takes) {
  // The value is quoted, which keeps an empty one or stray spaces visible, as in --timeout "0":
  // followed by what the flag takes.
  return base::NewError(base::Format("%s %q: %s", flag, value, takes));
}

// The option a flag without a value switches (--quiet switches the progress off); null for
// other flags.
bool* SwitchOf(CallOptions& o, const std::string& flag) {
  // The pointer leads into the caller's options, so ParseArgs sets the member through it.
  if (flag == "--json") return &o.json;
  if (flag == "--logs") return &o.logs;
  if (flag == "--show-query") return &o.show_query;
  if (flag == "--show-cube") return &o.show_cube;
  if (flag == "--quiet") return &o.progress;
  return nullptr;
}

}  // namespace

// Written by hand, not derived from the parser: a new flag needs its line here as well as an entry
// in SwitchOf, or one in kValued with a branch in ParseArgs.
std::string Usage() {
  return "usage: hostctl health|query|resource|metrics [flags]\n"
         "Starts the plugin the way the host does, sends one call and prints what a dashboard\n"
         "would see. While the call runs, the plugin's retries and polling and the time passed\n"
         "are reported on standard error.\n"
         "\n"
         "  --plugin DIR|EXE          plugin folder with plugin.json (default dist) or executable\n"
         "  --url URL                 Cube API base URL, with its scheme (http:// or https://)\n"
         "  --deployment-type TYPE    cloud, self-hosted or self-hosted-dev\n"
         "  --api-key-env NAME        read the API key from this environment variable\n"
         "  --api-key-file PATH       read the API key from this file\n"
         "  --api-secret-env NAME     read the API secret from this environment variable\n"
         "  --api-secret-file PATH    read the API secret from this file\n"
         "  --network-retries N       networkErrorRetries setting (0 or more)\n"
         "  --query JSON              a Cube query (repeatable; refIds A, B, ...)\n"
         "  --show-query              print each query's JSON before its answer\n"
         "  --show-cube               print Cube's raw answers (the plugin reaches Cube through a\n"
         "                            relay of hostctl's on 127.0.0.1)\n"
         "  --json                    print raw JSON frames instead of tables\n"
         "  --timeout SECONDS         the plugin's request deadline (default 60); hostctl waits\n"
         "                            one second longer, so the plugin's own time-out arrives\n"
         "  --quiet                   no progress on standard error\n"
         "  --logs                    print the plugin's log lines afterwards\n"
         "  resource PATH | resource --path PATH: [--method M] [--params QUERY] [--body TEXT]\n"
         "                            [--role ROLE]\n"
         "  metrics                   the plugin's metrics in the Prometheus text format\n"
         "\n"
         "Exit status: 0 answered without failure, 1 a failed or missing answer, 2 a flag\n"
         "mistake or a plugin that cannot be started.\n";
}

std::string SchemeHint(const std::string& url) {
  // Looks only for "://", whatever stands before it. An empty URL gets no hint, as there is
  // nothing to complete.
  if (url.empty() || url.find("://") != std::string::npos) return "";
  return base::Format("did you mean http://%s (or https://%s)?", url, url);
}

// Expects the arguments without the program name. Flags are read left to right and the first
// mistake ends the parse; a repeated flag overwrites its earlier value, except --query, which adds
// one. The environment is reached only through getenv, so a caller can supply its own.
base::Result<CallOptions> ParseArgs(
    const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  CallOptions o;
  if (args.empty()) {
    return base::NewError("a command is needed: health, query, resource or metrics");
  }
  o.command = args[0];
  if (o.command != "health" && o.command != "query" && o.command != "resource" &&
      o.command != "metrics") {
    return base::NewError(
        base::Format("unknown command %q: health, query, resource or metrics", o.command));
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Switches come first because they take no value; the flags after this block consume the next
    // argument as well.
    if (bool* on = SwitchOf(o, flag)) {
      *on = flag != "--quiet";
      continue;
    }
    // resource PATH: the path as the editor names it, right after the command.
    if (o.command == "resource" && i == 1 && !flag.starts_with("--")) {
      o.path = flag;
      continue;
    }
    if (!flag.starts_with("--")) return base::NewError(base::Format("unexpected %q", flag));
    // Checked before the value is looked for, so an unknown flag at the end of the line is called
    // unknown and not said to need a value. A name listed here also needs a branch below, or its
    // value is dropped silently.
    static const char* const kValued[] = {"--plugin",
                                          "--url",
                                          "--deployment-type",
                                          "--api-key-env",
                                          "--api-secret-env",
                                          "--api-key-file",
                                          "--api-secret-file",
                                          "--network-retries",
                                          "--query",
                                          "--timeout",
                                          "--path",
                                          "--method",
                                          "--params",
                                          "--body",
                                          "--role"};
    if (std::find(std::begin(kValued), std::end(kValued), flag) == std::end(kValued)) {
      return base::NewError(base::Format("unknown flag %s", flag));
    }
    if (i + 1 >= args.size()) return base::NewError(base::Format("%s needs a value", flag));
    // Takes the next argument whatever it looks like, which is how "-1" reaches the range check of
    // --network-retries. The increment moves the loop past the value, while flag still refers to
    // the argument before it.
    const std::string& value = args[++i];
    if (flag == "--plugin") {
      o.plugin = value;
    } else if (flag == "--url") {
      if (std::string hint = SchemeHint(value); !hint.empty()) {
        return base::NewError(base::Format("--url %q has no scheme; %s", value, hint));
      }
      o.url = value;
    } else if (flag == "--deployment-type") {
      if (value != "cloud" && value != "self-hosted" && value != "self-hosted-dev") {
        return FlagError(flag, value, "one of cloud, self-hosted or self-hosted-dev");
      }
      o.deployment_type = value;
    } else if (flag == "--api-key-env" || flag == "--api-secret-env") {
      auto v = getenv(value);
      // A variable that is set but empty is treated like one that is not set.
      if (!v || v->empty()) {
        return base::NewError(
            base::Format("%s %s: that environment variable is not set", flag, value));
      }
      (flag == "--api-key-env" ? o.api_key : o.api_secret) = *v;
    } else if (flag == "--api-key-file" || flag == "--api-secret-file") {
      auto v = ReadFile(value);
      if (!v.ok()) return base::Errorf("%s: %w", flag, v.error());
      (flag == "--api-key-file" ? o.api_key : o.api_secret) = TrimLineEnd(*v);
    } else if (flag == "--network-retries") {
      auto n = base::ParseInt(value);
      if (!n.ok() || *n < 0) return FlagError(flag, value, "a whole number, 0 or more");
      o.network_retries = *n;
    } else if (flag == "--query") {
      o.queries.push_back(value);
    } else if (flag == "--timeout") {
      auto s = base::ParseFloat(value);
      // Written as a negated comparison so that NaN, which compares false with everything, is
      // refused too.
      if (!s.ok() || !(*s > 0) || *s > 86400) {
        return FlagError(flag, value, "a number of seconds above 0, at most 86400");
      }
      // Milliseconds keep fractions of a second: 2.5 becomes 2500.
      o.timeout = std::chrono::milliseconds(static_cast<int64_t>(*s * 1000));
    } else if (flag == "--path") {
      o.path = value;
    } else if (flag == "--method") {
      o.method = value;
    } else if (flag == "--params") {
      o.resource_query = value;
    } else if (flag == "--body") {
      o.body = value;
    } else if (flag == "--role") {
      o.role = value;
    }
  }
  // What a command requires is checked after the loop, because its flags may come in any order.
  if (o.command == "query" && o.queries.empty()) {
    return base::NewError("query needs --query JSON");
  }
  if (o.command == "resource" && o.path.empty()) {
    return base::NewError("resource needs a path: resource PATH or --path PATH");
  }
  if (o.show_cube && o.url.empty()) return base::NewError("--show-cube needs --url");
  return o;
}

// Returns 2 for whatever goes wrong before the call can be sent, with the message on err; from
// then on the command function decides between 0 and 1.
int Run(const CallOptions& options, std::ostream& out, std::ostream& err) {
  // Built first, since the error messages below are redacted as well.
  Redactor redact({options.api_key, options.api_secret});
  auto executable = PluginExecutable(options.plugin);
  if (!executable.ok()) {
    err << "hostctl: " << redact(executable.error().Message()) << "\n";
    return 2;
  }
  // A copy, because only the URL may change: the plugin is pointed at the relay, and the relay at
  // the URL in options.
  CallOptions call = options;
  // Declared before the plugin, so it is destroyed after it and the plugin has its relay for as
  // long as it lives.
  std::unique_ptr<CubeRelay> relay;
  if (options.show_cube) {
    // The relay is given the same limit as hostctl's own wait, the deadline plus the margin.
    auto started = CubeRelay::Start(options.url, options.timeout + kAnswerMargin);
    if (!started.ok()) {
      err << "hostctl: " << redact(started.error().Message()) << "\n";
      return 2;
    }
    relay = std::move(started).value();
    call.url = relay->URL();
  }
  testhost::StartOptions start;
  start.executable = *executable;
  auto plugin = testhost::Plugin::Start(start);
  if (!plugin.ok()) {
    err << "hostctl: cannot start the plugin: " << redact(plugin.error().Message()) << "\n";
    return 2;
  }
  // Collects the whole result before anything is printed, so a secret that was written in pieces
  // is still found when the text is redacted.
  std::ostringstream text;
  int code = 1;
  if (call.command == "health") {
    code = Health(call, **plugin, redact, text, err);
  } else if (call.command == "query") {
    code = Query(call, **plugin, redact, text, err);
  } else if (call.command == "metrics") {
    code = Metrics(call, **plugin, redact, text, err);
  } else {
    code = Resource(call, **plugin, redact, text, err);
  }
  if (relay) PrintCubeAnswers(*relay, text);
  out << redact(text.str());
  (void)(*plugin)->Shutdown();
  (*plugin)->Wait();
  // Read after the plugin has been shut down and waited for, so that lines logged while it stops
  // can be included. They go to err and leave the result on out unmixed.
  if (options.logs) {
    for (const auto& line : (*plugin)->logs().Snapshot()) err << redact(line) << "\n";
  }
  out.flush();
  return code;
}

}  // namespace tools::hostctl
