/*
 * Collects the server objects that were given into a named plugin set and serves it under the
 * plugin's handshake.
 */
#include "backend/grpcplugin/serve.h"

#include "backend/grpcplugin/handshake.h"
#include "backend/grpcplugin/plugins.h"
#include "backend/log/logger.h"
#include "internal/processprotocol/serve.h"

namespace backend::grpcplugin {

void Serve(ServeOpts opts) {
  internal::processprotocol::PluginSet set;
  // A null server leaves its name out of the set, so GRPCServer is never asked to register an
  // empty one from here.
  if (opts.DiagnosticsServer) {
    set["diagnostics"] = std::make_shared<DiagnosticsGRPCPlugin>(opts.DiagnosticsServer);
  }
  if (opts.ResourceServer)
    set["resource"] = std::make_shared<ResourceGRPCPlugin>(opts.ResourceServer);
  if (opts.DataServer) set["data"] = std::make_shared<DataGRPCPlugin>(opts.DataServer);
  if (opts.StreamServer) set["stream"] = std::make_shared<StreamGRPCPlugin>(opts.StreamServer);
  if (opts.AdmissionServer) {
    set["admission"] = std::make_shared<AdmissionGRPCPlugin>(opts.AdmissionServer);
  }
  if (opts.ConversionServer) {
    set["conversion"] = std::make_shared<ConversionGRPCPlugin>(opts.ConversionServer);
  }
  // The default builds the server from just the options passed in; a factory supplied by the
  // caller replaces it entirely.
  if (!opts.GRPCServer) {
    opts.GRPCServer = [](const std::vector<internal::processprotocol::ServerOption>& extra) {
      return internal::processprotocol::ApplyServerOptions(extra);
    };
  }

  std::vector<std::string> names;
  // The names must be read before the set is moved into the config below.
  for (const auto& [name, member] : set) names.push_back(name);
  backend::log::Default().Debug("Serving plugin", "plugins", names);

  internal::processprotocol::ServeConfig config;
  config.handshake = Handshake();
  // The key is the same constant that Handshake() announces, so the offered version finds this
  // set.
  config.versioned_plugins[kProtocolVersion] = std::move(set);
  config.grpc_server = std::move(opts.GRPCServer);
  internal::processprotocol::Serve(std::move(config));

  backend::log::Default().Debug("Plugin server exited");
}

}  // namespace backend::grpcplugin
