// Whether this process runs the standalone debug server (started by hand with -standalone) or
// points the host at one (the dummy plugin locator), and with which address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace internal::standalone {

inline constexpr std::string_view kAddressFile = "standalone.txt";
inline constexpr std::string_view kPIDFile = "pid.txt";
inline constexpr std::string_view kPluginDescriptor = "plugin.json";

// "OV_PLUGIN_GRPC_ADDRESS_" and the plugin ID in upper case with "-" as "_".
std::string AddressVariable(std::string_view pluginID);

struct ServerSettings {
  std::string Address;
  std::string Dir;  // the plugin directory, where the address and process ID files go
};

// The server-mode check: settings when the -standalone option is set and both the plugin
// directory and the address can be worked out. Any failure is written as "Error: %s" through the
// plain line logger and gives none.
std::optional<ServerSettings> ServerModeSettings(std::string_view pluginID, bool standalone,
                                                 const std::string& working_dir);

// Where the search for the plugin directory starts: working_dir, its parent when it is named
// "pkg", then that folder's "dist" subfolder when it has one.
std::string StartDirectory(const std::string& working_dir);
// The folder of the first "plugin.json" (depth first, entries in lexical order) whose "id" is
// pluginID; unreadable or unparsable descriptors are passed over. An error of the walk itself is
// logged ("findPluginDir error: %s") and ends the search.
std::optional<std::string> FindPluginDir(const std::string& start, std::string_view pluginID);
// The address variable's value when it is set (even empty), else ":0": a free TCP port that the
// server gets as it binds.
base::Result<std::string> ServerAddress(std::string_view pluginID);

struct ClientSettings {
  std::string Address;
  // The standalone server's process; 0 when no pid.txt names one.
  int PID = 0;
};

// The client-mode check, for a process started next to exe_dir: the address of the variable or
// of "standalone.txt", and the process of "pid.txt", which must be running. Only an address of
// the variable may come without a pid.txt (process ID 0, not checked). The errors are the
// check's texts; a missing standalone.txt is "standalone.txt file not found".
base::Result<ClientSettings> ClientModeSettingsIn(std::string_view pluginID,
                                                  const std::string& exe_dir);
// The check for this process: the folder of its executable, and the errors other than a missing
// standalone.txt written as "Error: %s" through the plain line logger. None means serve normally.
std::optional<ClientSettings> ClientModeSettings(std::string_view pluginID);

// The folder of this process's executable, from its start path as the command line gives it.
base::Result<std::string> ExecutableDir();

inline constexpr std::string_view kAddressFileNotFound = "standalone.txt file not found";

}  // namespace internal::standalone
