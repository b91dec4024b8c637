/*
 * Fills a posix_spawn attribute object once at construction and destroys it with its owner.
 */
#include "base/spawn_attributes.h"

#include <signal.h>

namespace base {

DefaultSignalsSpawnAttributes::DefaultSignalsSpawnAttributes() {
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  // Without these flags posix_spawn ignores the two sets stored above.
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

DefaultSignalsSpawnAttributes::~DefaultSignalsSpawnAttributes() { posix_spawnattr_destroy(&attr_); }

}  // namespace base
