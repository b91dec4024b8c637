// The files of the standalone mode: the two through which a standalone server announces itself
// to the processes that the host starts from the same plugin directory (its address and its
// process ID), and the reading of those and of plugin.json.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace internal::standalone {

// The file's text; none when it does not exist, an error for any other failure to read it.
base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Both files with mode 0600, replacing earlier content. Logs "Creating standalone address and
// pid files" with "dir".
base::Error CreateStandaloneFiles(const std::string& dir, const std::string& address);

// Deletes both files (a missing file is no error; other failures are logged), then kills the
// other processes of the plugin so that the host starts ordinary ones again.
void CleanUpStandaloneFiles(const std::string& dir);

}  // namespace internal::standalone
