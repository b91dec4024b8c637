/*
 * Runs a data source plugin process from command line to shutdown. Manage first deals with the
 * information options, then sets up profiling and tracing, wraps the factory in an instance
 * manager and serves until the backend returns. RunInformationMode prints build details and yields
 * the exit code for that early way out.
 */
#include "backend/datasource/manage.h"

#include <unistd.h>

#include <cstdlib>

#include "backend/command_line.h"
#include "backend/grpc_status.h"
#include "backend/instancemgmt/instance_manager_selector.h"
#include "backend/log/logger.h"
#include "backend/setup.h"
#include "base/format.h"
#include "base/write_all.h"
#include "build/buildinfo/buildinfo.h"
#include "internal/automanagement/manager.h"
#include "internal/standalone/line_logger.h"
#include "profiling/profiler.h"

namespace backend::datasource {

// Both options need the build record, so a failure to read it returns 1 even when only the version
// is wanted. Answers go to standard output with a newline added.
int RunInformationMode(bool version) {
  auto info = build::buildinfo::GetInfo();
  if (!info.ok()) {
    internal::standalone::PlainLogLine(base::Errorf("get build info: %w", info.error()).Message());
    return 1;
  }
  if (version) {
    base::WriteAll(STDOUT_FILENO, info->Version + "\n");
    return 0;
  }
  auto json = build::buildinfo::Marshal(*info);
  if (!json.ok()) {
    internal::standalone::PlainLogLine(
        base::Errorf("marshal build info: %w", json.error()).Message());
    return 1;
  }
  base::WriteAll(STDOUT_FILENO, *json + "\n");
  return 0;
}

base::Error Manage(const std::string& pluginID, instancemgmt::InstanceFactoryFunc factory,
                   EntryOptions opts) {
  CommandLine command_line = ParseProcessCommandLine();
  if (command_line.buildinfo || command_line.version) {
    // Exits before the profiler, tracer or instance manager exists, so asking for the version
    // starts none of them.
    std::exit(RunInformationMode(command_line.version));
  }

  profiling::SetupProfiler(pluginID);
  tracing::Attributes tracing_attributes;
  for (const auto& [key, value] : opts.TracingAttributes) {
    tracing_attributes.push_back({key, value});
  }
  if (base::Error err = SetupTracer(pluginID, tracing_attributes)) {
    return base::Errorf("setup tracer: %w", err);
  }

  auto manager = instancemgmt::NewInstanceManager(std::move(factory));
  // One object serves health, resource, query, chunked query and stream calls, so they all share
  // the same instance manager. Admission and conversion handlers come straight from the options.
  auto handler = std::make_shared<internal::automanagement::Manager>(manager);

  ServeOpts serve;
  serve.CheckHealthHandler = handler;
  serve.CallResourceHandler = handler;
  serve.QueryDataHandler = handler;
  serve.QueryChunkedDataHandler = handler;
  serve.StreamHandler = handler;
  serve.AdmissionHandler = opts.AdmissionHandler;
  serve.ConversionHandler = opts.ConversionHandler;
  serve.QueryConversionHandler = opts.QueryConversionHandler;
  serve.GRPCSettings = opts.GRPCSettings;
  base::Error err = backend::Manage(pluginID, std::move(serve));

  // Runs after serving has ended, whether or not it failed; the serving error is kept and returned
  // afterwards.
  ShutdownTracing(log::Default());
  return err;
}

}  // namespace backend::datasource
