#include "base/core_mask.h"

#include <pthread.h>

#include <mutex>

namespace base {
namespace {

struct KeptCore {
  int core = -1;  // -1: keeps to none
  bool left = false;
  CoreMask process;
};
thread_local KeptCore t_kept;

}  // namespace

CoreMask::CoreMask() { CPU_ZERO(&set_); }

CoreMask CoreMask::OfThisThread() {
  CoreMask mask;
  if (pthread_getaffinity_np(pthread_self(), sizeof mask.set_, &mask.set_) != 0) {
    CPU_ZERO(&mask.set_);
  }
  return mask;
}

CoreMask CoreMask::Only(int core) { return Of(std::span<const int>(&core, 1)); }

CoreMask CoreMask::Of(std::span<const int> cores) {
  CoreMask mask;
  for (int core : cores) {
    if (core >= 0 && core < CPU_SETSIZE) CPU_SET(core, &mask.set_);
  }
  return mask;
}

size_t CoreMask::Count() const { return static_cast<size_t>(CPU_COUNT(&set_)); }

bool CoreMask::Has(int core) const {
  return core >= 0 && core < CPU_SETSIZE && CPU_ISSET(core, &set_);
}

bool CoreMask::operator==(const CoreMask& other) const {
  return CPU_EQUAL(&set_, &other.set_) != 0;
}

std::vector<int> CoreMask::List() const {
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set_)) cores.push_back(core);
  }
  return cores;
}

bool CoreMask::ApplyToThisThread() const {
  return Count() > 0 && pthread_setaffinity_np(pthread_self(), sizeof set_, &set_) == 0;
}

bool CoreMask::StartNewThreadsHere() const {
  if (Count() == 0) return false;
  // The C library locks the defaults it keeps, but not in a way a race detector sees.
  static std::mutex mu;
  std::lock_guard lock(mu);
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return false;
  const bool set = pthread_attr_setaffinity_np(&attr, sizeof set_, &set_) == 0 &&
                   pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return set;
}

bool KeepThisThreadTo(int core, const CoreMask& process) {
  if (!process.Has(core) || !process.StartNewThreadsHere() ||
      !CoreMask::Only(core).ApplyToThisThread()) {
    return false;
  }
  t_kept = {core, false, process};
  return true;
}

void KeepToNoCore(const CoreMask& cores) {
  t_kept = {};
  cores.StartNewThreadsHere();
  cores.ApplyToThisThread();
}

// Whether the thread's cores are still the ones it set itself. The host may have moved it since
// (`taskset -a -p` while a call runs): the cores are then the host's, and the thread keeps to no
// core of its own until it is placed again, rather than undoing the move.
bool StillAsSet(const CoreMask& set) {
  if (CoreMask::OfThisThread() == set) return true;
  t_kept = {};
  return false;
}

void LeaveCore() {
  if (t_kept.core < 0 || t_kept.left || !StillAsSet(CoreMask::Only(t_kept.core))) return;
  t_kept.left = t_kept.process.ApplyToThisThread();
}

void ReturnToCore() {
  if (t_kept.core < 0 || !t_kept.left || !StillAsSet(t_kept.process)) return;
  t_kept.left = !CoreMask::Only(t_kept.core).ApplyToThisThread();
}

}  // namespace base
