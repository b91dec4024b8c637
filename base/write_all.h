// Writing a whole text to a file descriptor: the one loop for standard output, standard error
// and log descriptors, resuming after partial writes and interrupted calls.
#pragma once

#include <string_view>

namespace base {

// Whether all of text was written; stops at the first failure other than an interruption.
bool WriteAll(int fd, std::string_view text);

}  // namespace base
