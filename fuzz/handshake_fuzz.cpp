// The environment the host starts the plugin with: the protocol versions it speaks, its client
// certificate, the socket folder, and the tracing and profiling variables, each read as start-up
// reads it.
//
// Input: NAME=VALUE lines (a value holds no newline; "\n" in it stands for one, for PEM texts).
#include <map>

#include "backend/setup.h"
#include "backend/tracing/resource.h"
#include "fuzz/fuzz_support.h"
#include "internal/processprotocol/auto_mtls.h"
#include "internal/processprotocol/handshake.h"
#include "internal/processprotocol/listener.h"
#include "internal/tracerprovider/tracer_provider.h"
#include "profiling/profiler.h"

namespace {

std::map<std::string, std::string, std::less<>> Environment(std::string_view input) {
  std::map<std::string, std::string, std::less<>> env;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
        value += '\n';
        ++i;
      } else {
        value += line[i];
      }
    }
    env[std::string(line.substr(0, eq))] = std::move(value);
  }
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto env = Environment(fuzz::Text(data, size));
  auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto value = [&](std::string_view name) { return lookup(name).value_or(""); };
  const backend::log::Logger logger = fuzz::QuietLogger();

  const std::vector<int> offered = {1, 2};
  auto choice =
      internal::processprotocol::NegotiateVersion(value("PLUGIN_PROTOCOL_VERSIONS"), offered);
  fuzz::Check(choice.version == 1 || choice.version == 2, "the version chosen is one offered");

  int count = -1;
  const std::string pool =
      internal::processprotocol::CertificatePool(value("PLUGIN_CLIENT_CERT"), &count);
  fuzz::Check(count >= 0, "the pool counts its certificates");
  int again = -1;
  (void)internal::processprotocol::CertificatePool(pool, &again);
  fuzz::Check(again == count, "the pool's certificates parse again");

  (void)internal::processprotocol::SocketDirectory(value("PLUGIN_UNIX_SOCKET_DIR"));

  backend::TracingConfig tracing = backend::getTracingConfig(lookup, logger);
  (void)internal::tracerprovider::NewTextMapPropagator(tracing.propagation);
  // The remote sampler fetches its strategy in the background; its answer has a target of its
  // own (propagation_fuzz).
  if (tracing.samplerType != "remote") {
    (void)internal::tracerprovider::NewSampler(
        {tracing.samplerType, tracing.samplerParam, tracing.samplerRemoteURL, ""});
  }
  (void)backend::tracing::BuildResource({{"service.name", "orvane-cube-datasource"}}, lookup);

  (void)profiling::ReadProfilerConfig(
      "orvane-cube-datasource", [&](const char* name) { return lookup(name); }, logger);
  return 0;
}
