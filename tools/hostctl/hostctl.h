// hostctl: a command-line stand-in host. It starts the plugin the way the host does (handshake,
// Unix socket), sends one call built from flags (a health check, data queries or a resource
// call) and prints what a dashboard would see: the health status and message, or each query's
// frame as an aligned table with column types and units. Secrets given to it never appear in
// its output.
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
  std::string command;  // "health", "query" or "resource"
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
  std::chrono::milliseconds timeout{60000};
  // resource
  std::string path;
  std::string method = "GET";
  std::string resource_query;  // URL query text, without "?"
  std::string body;
  std::string role;  // the caller's role in the plugin context
};

// Reads the flags. Secrets come from the environment or files named by flags, so they stay out
// of process listings: --api-key-env NAME, --api-key-file PATH, --api-secret-env NAME,
// --api-secret-file PATH.
base::Result<CallOptions> ParseArgs(
    const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string&)>& getenv);

std::string Usage();

// Runs the call; returns the exit status: 0 when the call got an answer that is not a failure
// (health OK, every query without error, a resource status below 400), 1 otherwise, 2 when the
// plugin could not be reached.
int Run(const CallOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tools::hostctl
