// The plain line logger of the standalone debug mode and the information options: one line on
// standard error, prefixed with the local date and time ("2006/01/02 15:04:05 ").
#pragma once

#include <string_view>

namespace internal::standalone {

void PlainLogLine(std::string_view message);

// Writes text to standard output as it is (no newline added).
void PrintOut(std::string_view text);

}  // namespace internal::standalone
