// The cores every thread of a process may run on, set from outside as `taskset -a -p` does: for
// benchmarks that measure how the real plugin executable scales with the cores it is given.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

// Confines every thread of `pid` to `cores`; false when a thread could not be confined. Two
// passes: a thread started during the first by one not yet confined starts on the old cores.
inline bool ConfineProcess(pid_t pid, const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) CPU_SET(core, &set);
  bool all = true;
  for (int pass = 0; pass < 2; ++pass) {
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      // A thread that ended meanwhile is no failure.
      if (sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) all = false;
    }
    if (ec) return false;
  }
  return all;
}

// The cores the calling thread may run on, in ascending order.
inline std::vector<int> CoresOfThisThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set)) cores.push_back(core);
  }
  return cores;
}

}  // namespace bench
