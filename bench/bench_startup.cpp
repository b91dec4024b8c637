// Start-up time of the plugin: from starting the process to reading its handshake line, over
// 50 separate starts (the median is the figure to watch; the target is under 20 ms).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "backend/grpcplugin/handshake.h"
#include "tools/testhost/testhost.h"

extern char** environ;

namespace {

// The child gets a copy of this process's environment, with the magic cookie and the protocol
// version appended after the inherited entries.
std::vector<std::string> HandshakeEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(backend::grpcplugin::kMagicCookieKey) + "=" +
                backend::grpcplugin::kMagicCookieValue);
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=2");
  return env;
}

void BM_StartToHandshake(benchmark::State& state) {
  const std::string exe = tools::testhost::PluginExecutable();
  const std::vector<std::string> env = HandshakeEnvironment();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto process = tools::testhost::Process::Spawn(exe, {}, env);
    if (!process.ok()) {
      state.SkipWithError(process.error().Message().c_str());
      return;
    }
    auto line = (*process)->WaitForStdoutLine(std::chrono::seconds(10));
    // Read before the line is checked and the child killed, so neither step counts toward the
    // start-up time.
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!line) {
      state.SkipWithError("no handshake line");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());

    (*process)->Signal(SIGKILL);
    (*process)->Wait(std::chrono::seconds(10));
    // SIGKILL leaves the child no chance to clean up, so the socket path named in its handshake
    // line is removed here.
    auto handshake = tools::testhost::ParseHandshake(*line);
    if (handshake.ok()) ::unlink(handshake->address.c_str());
  }
}

// One start per repetition makes each start its own sample, so the median is taken over 50 single
// starts; several iterations in one repetition would be averaged first.
BENCHMARK(BM_StartToHandshake)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(50)
    ->ReportAggregatesOnly(true);

}  // namespace
