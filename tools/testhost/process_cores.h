// The cores of every thread of a running process, set from outside as `taskset -a -p` does: a
// host confines the plugin so, and the tests and benchmarks that drive it do the same.
#pragma once

#include <sys/types.h>

#include <span>

namespace tools::testhost {

// Confines every thread of `pid` to `cores`; false when a thread could not be confined.
bool ConfineProcess(pid_t pid, std::span<const int> cores);

}  // namespace tools::testhost
