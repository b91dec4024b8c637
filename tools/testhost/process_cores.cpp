#include "tools/testhost/process_cores.h"

#include <sched.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace tools::testhost {

bool ConfineProcess(pid_t pid, std::span<const int> cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) CPU_SET(core, &set);
  bool all = true;
  // Twice: a thread started during the first pass by one not yet confined starts on the old
  // cores.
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

}  // namespace tools::testhost
