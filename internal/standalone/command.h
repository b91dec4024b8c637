// Running a system command without a shell: the program is looked up on PATH and gets its
// arguments as a list, so no text is ever parsed as a command line.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace internal::standalone {

// The command's standard output once it has ended; its standard input and error are /dev/null.
// Fails when it cannot be started, or ends other than with status 0 ("exit status %d",
// "signal: %d").
base::Result<std::string> RunCommand(const std::vector<std::string>& argv);

}  // namespace internal::standalone
