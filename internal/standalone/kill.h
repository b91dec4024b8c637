// Ending the other processes of this plugin when a standalone server starts or stops, so that
// the host starts fresh ones: those that point at the server (or serve themselves) go away.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace internal::standalone {

// The executable's base name from the plugin directory's "plugin.json" ("executable"), or from
// "datasource/plugin.json", whose "executable" must begin with "../".
base::Result<std::string> PluginExecutableName(const std::string& dir);

// Candidates are the processes whose command line contains the executable's name (pgrep -f);
// only those that run this process's own executable file are killed (kill -9), each reported as
// "Killing process: %d"; the others are reported as skipped and left alone. Failures are
// reported and never stop the caller.
void KillOtherPluginProcesses(const std::string& dir);

// Whether the process runs the same executable file as this one.
bool RunsOurExecutable(int pid);

}  // namespace internal::standalone
