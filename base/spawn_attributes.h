// Attributes for posix_spawn under which the child starts as a freshly started program would:
// an empty signal mask and every signal at its default action, whatever this process blocks or
// catches.
#pragma once

#include <spawn.h>

namespace base {

class DefaultSignalsSpawnAttributes {
 public:
  DefaultSignalsSpawnAttributes();
  ~DefaultSignalsSpawnAttributes();
  DefaultSignalsSpawnAttributes(const DefaultSignalsSpawnAttributes&) = delete;
  DefaultSignalsSpawnAttributes& operator=(const DefaultSignalsSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace base
