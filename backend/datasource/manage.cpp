#include "backend/datasource/manage.h"

#include <unistd.h>

#include <cstdlib>

#include "backend/datasource/command_line.h"
#include "backend/grpc_status.h"
#include "backend/instancemgmt/instance_manager_selector.h"
#include "base/format.h"
#include "base/time.h"
#include "build/buildinfo/buildinfo.h"

namespace backend::datasource {

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Stands in for the automatic instance manager until it exists: the handlers are set, so their
// services are served, and every operation answers as an instance without it does.
class PendingInstanceHandler : public backend::QueryDataHandler,
                               public backend::QueryChunkedDataHandler,
                               public backend::CheckHealthHandler,
                               public backend::CallResourceHandler,
                               public backend::StreamHandler {
 public:
  explicit PendingInstanceHandler(std::shared_ptr<instancemgmt::InstanceManager> manager)
      : manager_(std::move(manager)) {}
  static base::Error Unimplemented() {
    return StatusError(grpc::StatusCode::UNIMPLEMENTED, "unimplemented");
  }
  QueryDataResult QueryData(const base::Context&, const QueryDataRequest&) override {
    return Unimplemented();
  }
  base::Error QueryChunkedData(const base::Context&, const QueryChunkedDataRequest&,
                               ChunkedDataWriter&) override {
    return Unimplemented();
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context&,
                                              const CheckHealthRequest&) override {
    return Unimplemented();
  }
  base::Error CallResource(const base::Context&, const CallResourceRequest&,
                           CallResourceResponseSender&) override {
    return Unimplemented();
  }
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context&,
                                                        const SubscribeStreamRequest&) override {
    return Unimplemented();
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context&,
                                                    const PublishStreamRequest&) override {
    return Unimplemented();
  }
  base::Error RunStream(const base::Context&, const RunStreamRequest&, StreamSender&) override {
    return Unimplemented();
  }

 private:
  std::shared_ptr<instancemgmt::InstanceManager> manager_;
};

void PrintDatedLine(const std::string& message) {
  WriteAll(STDERR_FILENO, base::FormatLocalDateTime(base::Now()) + " " + message + "\n");
}

}  // namespace

int RunInformationMode(bool version) {
  auto info = build::buildinfo::GetInfo();
  if (!info.ok()) {
    PrintDatedLine(base::Errorf("get build info: %w", info.error()).Message());
    return 1;
  }
  if (version) {
    WriteAll(STDOUT_FILENO, info->Version + "\n");
    return 0;
  }
  auto json = build::buildinfo::Marshal(*info);
  if (!json.ok()) {
    PrintDatedLine(base::Errorf("marshal build info: %w", json.error()).Message());
    return 1;
  }
  WriteAll(STDOUT_FILENO, *json + "\n");
  return 0;
}

base::Error Manage(const std::string& pluginID, instancemgmt::InstanceFactoryFunc factory,
                   EntryOptions opts) {
  CommandLine command_line = ParseProcessCommandLine();
  if (command_line.buildinfo || command_line.version) {
    std::exit(RunInformationMode(command_line.version));
  }

  // Profiling and then tracing are set up here once they exist; a tracing failure ends
  // start-up with "setup tracer: %w".

  auto manager = instancemgmt::NewInstanceManager(std::move(factory));
  auto handler = std::make_shared<PendingInstanceHandler>(manager);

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

  // Tracing is shut down here, within 5 seconds, once it exists.
  return err;
}

}  // namespace backend::datasource
