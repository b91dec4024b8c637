/*
 * Finds the processes that run the same program as this one and kills them. The executable's name
 * comes from the plugin descriptor, pgrep turns it into candidate process IDs, and each candidate
 * must pass RunsOurExecutable before it is killed. Failures on the way are printed and not
 * returned, so callers cannot tell whether anything was killed.
 */
#include "internal/standalone/kill.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <sstream>

#include "base/format.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "internal/standalone/command.h"
#include "internal/standalone/files.h"
#include "internal/standalone/line_logger.h"
#include "internal/standalone/settings.h"

namespace internal::standalone {

namespace {

// A descriptor that does not exist is an error here, as is an `executable` that is absent, empty
// or not a string.
base::Result<std::string> ExecutableOf(const std::filesystem::path& descriptor) {
  auto text = ReadFileIfExists(descriptor.string());
  if (!text.ok()) return text.error();
  if (!text->has_value()) {
    return base::NewError(base::Format("open %s: no such file or directory", descriptor.string()));
  }
  auto doc = base::json::Parse(**text);
  if (!doc.ok()) return doc.error();
  const base::json::Value* exe = doc->Find("executable");
  if (exe == nullptr || !exe->is_string() || exe->as_string().empty()) {
    return base::NewError("plugin.json is missing: executable");
  }
  return exe->as_string();
}

}  // namespace

base::Result<std::string> PluginExecutableName(const std::string& dir) {
  auto own = ExecutableOf(std::filesystem::path(dir) / kPluginDescriptor);
  if (own.ok()) return own;
  auto nested = ExecutableOf(std::filesystem::path(dir) / "datasource" / kPluginDescriptor);
  // When neither descriptor gives a name, the error of the one in the root folder is reported.
  if (!nested.ok()) return own.error();
  std::string_view name = *nested;
  if (!name.starts_with("../")) {
    return base::NewError("datasource should reference executable in root folder");
  }
  // The nested name is relative to the datasource folder: "../plugin_x" becomes "plugin_x", the
  // name as seen from the root folder.
  name.remove_prefix(3);
  return std::string(name);
}

bool RunsOurExecutable(int pid) {
  // stat follows the link to the file that the process runs; device and inode name that file
  // whatever path it was started by.
  struct stat ours {
  }, theirs{};
  if (::stat("/proc/self/exe", &ours) != 0) return false;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // A process that has ended since pgrep listed it, or whose link may not be read, counts as not
  // ours and is left alone.
  if (::stat(link.c_str(), &theirs) != 0) return false;
  return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

void KillOtherPluginProcesses(const std::string& dir) {
  try {
    auto name = PluginExecutableName(dir);
    if (!name.ok()) {
      PrintOut("missing executable in plugin.json (standalone)");
      return;
    }
    // With -f the name is matched as a pattern against whole command lines, so the result can hold
    // unrelated processes. The "--" keeps a name that starts with a dash from being read as an
    // option. pgrep exits with status 1 when nothing matches, so that case also takes the error
    // branch below.
    auto found = RunCommand({"pgrep", "-f", "--", *name});
    if (!found.ok()) {
      PrintOut(base::Format("error running pgrep: %s (%s)", found.error().Message(), *name));
      return;
    }
    const int self = static_cast<int>(::getpid());
    std::istringstream words(*found);
    std::string word;
    while (words >> word) {
      auto pid = base::ParseInt(word);
      // Zero and negative numbers would make kill address process groups, and the upper bound
      // keeps the cast to int below exact.
      if (!pid.ok() || *pid <= 0 || *pid > INT32_MAX || *pid == self) continue;
      // A command line that merely mentions the name (an editor, a tail of a log) is not ours.
      if (!RunsOurExecutable(static_cast<int>(*pid))) {
        PlainLogLine(base::Format("Skipping process: %d (runs another program)", *pid));
        continue;
      }
      PlainLogLine(base::Format("Killing process: %d", *pid));
      if (auto killed = RunCommand({"kill", "-9", std::to_string(*pid)}); !killed.ok()) {
        PlainLogLine("Error: " + killed.error().Message());
      }
    }
  } catch (const std::exception& e) {
    PrintOut(std::string("Error finding processes ") + e.what() + "\n");
  }
}

}  // namespace internal::standalone
