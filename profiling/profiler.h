// Profiling set-up from the host's environment variables, and the profiling HTTP endpoint with
// the on-demand and delta profiles below /debug/pprof/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/log/logger.h"
#include "base/result.h"

namespace profiling {

struct ProfilerConfig {
  bool enabled = false;
  std::string port;
  int64_t block_rate = 0;
  int64_t mutex_rate = 0;
};

// The value of an environment variable, nullopt when it is not set.
using LookupEnv = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnv(const char* name);

// Reads the switches, port and rates, logging the deprecation warnings and bad rates.
ProfilerConfig ReadProfilerConfig(std::string_view plugin_id, const LookupEnv& env,
                                  const backend::log::Logger& logger);

// Once at start-up: when the variables turn profiling on, logs "Profiling enabled", starts
// allocation sampling, sets the blocking and contention rates and serves the endpoint on a
// thread of its own. Never fails start-up: a port that cannot be served is logged.
void SetupProfiler(const std::string& plugin_id);
void SetupProfiler(const std::string& plugin_id, const LookupEnv& env,
                   const backend::log::Logger& logger);

// The HTTP endpoint.
class ProfileServer {
 public:
  // Binds the port (empty: any free port). The address is loopback.
  static base::Result<std::unique_ptr<ProfileServer>> Listen(const std::string& port);
  ~ProfileServer();

  int port() const { return port_; }
  // Serves until Stop(); returns an error when serving failed.
  base::Error Serve();
  void Stop();

 private:
  struct Impl;
  ProfileServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace profiling
