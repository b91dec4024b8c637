// hostctl: a command-line stand-in host. It starts the plugin the way the host does (handshake,
// Unix socket), sends one call built from flags (a health check, data queries, a resource call
// or a metrics collection) and prints what a dashboard would see: the health status and
// message, or each query's frame as an aligned table with column kinds and units. While a call
// runs it reports on standard error what the plugin logs about retries and polling, and the
// time passed. Secrets given to it never appear in its output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"

namespace tools::hostctl {

struct CallOptions {
  std::string command;  // "health", "query", "resource" or "metrics"
  // The plugin folder the host loads (plugin.json names the executable), or an executable.
  std::string plugin = "dist";
  std::string url;
  std::string deployment_type;
  std::string api_key;
  std::string api_secret;
  std::optional<int64_t> network_retries;
  std::vector<std::string> queries;  // refIds A, B, ... in order
  bool json = false;                 // print the raw JSON frames
  bool logs = false;                 // print the plugin's log lines after the result
  bool show_query = false;           // print each query's JSON before its answer
  bool show_cube = false;            // print Cube's raw answers (through a loopback relay)
  bool progress = true;              // report on standard error while a call runs
  // The plugin's request deadline: the call carries it, and hostctl waits kAnswerMargin longer,
  // so that the plugin's own time-out answer arrives.
  std::chrono::milliseconds timeout{60000};
  // resource
  std::string path;
  std::string method = "GET";
  std::string resource_query;  // URL query text, without "?"
  std::string body;
  std::string role;  // the caller's role in the plugin context
};

// How much longer than the request deadline hostctl waits for the plugin's answer.
inline constexpr std::chrono::milliseconds kAnswerMargin{1000};

// Reads the flags. A mistake gives one line that names the flag and what it takes. Secrets come
// from the environment or files named by flags, so they stay out of process listings:
// --api-key-env NAME, --api-key-file PATH, --api-secret-env NAME, --api-secret-file PATH.
base::Result<CallOptions> ParseArgs(
    const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string&)>& getenv);

std::string Usage();

// Hints a URL missing its scheme: "did you mean http://localhost:4000 (or https://...)?";
// empty when the URL has one.
std::string SchemeHint(const std::string& url);

// Runs the call; returns the exit status: 0 when the call got an answer that is not a failure
// (health OK, every query without error, a resource status below 400, metrics), 1 otherwise
// (also when the plugin did not answer within the deadline and the margin), 2 when the plugin
// could not be started.
int Run(const CallOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tools::hostctl
