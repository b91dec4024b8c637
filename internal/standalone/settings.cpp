#include "internal/standalone/settings.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/format.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "internal/standalone/files.h"
#include "internal/standalone/line_logger.h"

namespace internal::standalone {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Trim(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Whether the file is a descriptor of the plugin: a JSON object whose "id" is pluginID.
bool DescribesPlugin(const fs::path& path, std::string_view pluginID) {
  auto text = ReadFileIfExists(path.string());
  if (!text.ok() || !text->has_value()) return false;
  auto doc = base::json::Parse(**text);
  if (!doc.ok()) return false;
  const base::json::Value* id = doc->Find("id");
  return id != nullptr && id->is_string() && id->as_string() == pluginID;
}

// Depth first, each folder's entries in lexical order; sets dir when found.
base::Error Walk(const fs::path& folder, std::string_view pluginID,
                 std::optional<std::string>& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return base::NewError(base::Format("open %s: %s", folder.string(), ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    // Links are not followed, so that a link cannot lead the walk in circles.
    std::error_code type_ec;
    bool is_dir = entry.is_directory(type_ec) && !entry.is_symlink(type_ec);
    if (!is_dir) {
      if (entry.path().filename() == kPluginDescriptor && DescribesPlugin(entry.path(), pluginID)) {
        dir = folder.string();
        return {};
      }
      continue;
    }
    if (base::Error err = Walk(entry.path(), pluginID, dir)) return err;
    if (dir) return {};
  }
  return {};
}

}  // namespace

std::string AddressVariable(std::string_view pluginID) {
  std::string name = "OV_PLUGIN_GRPC_ADDRESS_";
  for (char c : pluginID) {
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

std::string StartDirectory(const std::string& working_dir) {
  fs::path dir = working_dir;
  if (dir.filename().empty()) dir = dir.parent_path();  // a trailing slash
  if (dir.filename() == "pkg") dir = dir.parent_path();
  std::error_code ec;
  if (fs::is_directory(dir / "dist", ec)) dir /= "dist";
  return dir.string();
}

std::optional<std::string> FindPluginDir(const std::string& start, std::string_view pluginID) {
  std::optional<std::string> dir;
  if (base::Error err = Walk(start, pluginID, dir)) {
    PlainLogLine(base::Format("findPluginDir error: %s", err.Message()));
    return std::nullopt;
  }
  return dir;
}

base::Result<std::string> ServerAddress(std::string_view pluginID) {
  if (auto value = Env(AddressVariable(pluginID))) return *value;
  // The server takes a free port as it binds (a port looked up first could be taken before).
  return std::string(":0");
}

std::optional<ServerSettings> ServerModeSettings(std::string_view pluginID, bool standalone,
                                                 const std::string& working_dir) {
  if (!standalone) return std::nullopt;
  auto dir = FindPluginDir(StartDirectory(working_dir), pluginID);
  if (!dir) {
    PlainLogLine(
        base::Format("Error: plugin directory not found for plugin ID: %s", std::string(pluginID)));
    return std::nullopt;
  }
  auto address = ServerAddress(pluginID);
  if (!address.ok()) {
    PlainLogLine("Error: " + address.error().Message());
    return std::nullopt;
  }
  return ServerSettings{*address, *dir};
}

base::Result<std::string> ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    // Without /proc: the start path of the command line.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(cmdline, first, '\0');
    if (first.empty()) return base::NewError("cannot find executable path");
    std::string_view path = first;
    if (path.starts_with("./")) path.remove_prefix(2);
    exe = fs::path(path);
    if (exe.is_relative()) exe = fs::current_path(ec) / exe;
  }
  return exe.parent_path().string();
}

base::Result<ClientSettings> ClientModeSettingsIn(std::string_view pluginID,
                                                  const std::string& exe_dir) {
  ClientSettings out;
  const std::optional<std::string> variable = Env(AddressVariable(pluginID));
  if (variable) {
    out.Address = *variable;
  } else {
    auto text = ReadFileIfExists((fs::path(exe_dir) / kAddressFile).string());
    if (!text.ok()) return base::Errorf("read standalone file: %w", text.error());
    if (!text->has_value() || Trim(**text).empty()) {
      return base::NewError(std::string(kAddressFileNotFound));
    }
    out.Address = Trim(**text);
  }
  if (out.Address.empty()) return base::NewError("address is empty");

  auto pid_text = ReadFileIfExists((fs::path(exe_dir) / kPIDFile).string());
  if (!pid_text.ok()) return base::Errorf("read pid file: %w", pid_text.error());
  std::string pid = pid_text->has_value() ? Trim(**pid_text) : "";
  // Without a process ID, an address given by the variable points at the server on its own: the
  // developer said where it runs. An address file without its process ID file is a leftover and
  // names no running server.
  if (pid.empty()) {
    if (variable) return out;
    return base::NewError("standalone server is not running");
  }
  auto parsed = base::ParseInt(pid);
  if (!parsed.ok()) return base::Errorf("could not parse pid: %w", parsed.error());
  // 0 and negative numbers name process groups, not a server; the null signal tells whether the
  // process exists.
  if (*parsed <= 0 || *parsed > INT32_MAX || ::kill(static_cast<pid_t>(*parsed), 0) != 0) {
    return base::NewError("standalone server is not running");
  }
  out.PID = static_cast<int>(*parsed);
  return out;
}

std::optional<ClientSettings> ClientModeSettings(std::string_view pluginID) {
  auto dir = ExecutableDir();
  base::Result<ClientSettings> settings =
      dir.ok() ? ClientModeSettingsIn(pluginID, *dir) : base::Result<ClientSettings>(dir.error());
  if (settings.ok()) return *settings;
  if (settings.error().Message() != kAddressFileNotFound) {
    PlainLogLine("Error: " + settings.error().Message());
  }
  return std::nullopt;
}

}  // namespace internal::standalone
