/*
 * Finds or creates a key's mutex within its shard. The mutex lives on the heap, so the returned
 * reference stays valid when the table rehashes.
 */
#include "backend/instancemgmt/locker.h"

#include <mutex>

#include "base/error.h"

namespace backend::instancemgmt {

std::shared_mutex& Locker::Get(std::string_view key, bool create) {
  Shard& shard = shards_[StringHash()(key) % kShards];
  {
    std::shared_lock lock(shard.mu);
    auto it = shard.locks.find(key);
    if (it != shard.locks.end()) return *it->second;
  }
  if (!create) base::ThrowPanic("lock for key '" + std::string(key) + "' not initialized");
  std::unique_lock lock(shard.mu);
  // Another thread may have added the key between the two locks; then inserted is false and its
  // mutex is returned.
  auto [it, inserted] = shard.locks.try_emplace(std::string(key));
  if (inserted) it->second = std::make_unique<std::shared_mutex>();
  return *it->second;
}

}  // namespace backend::instancemgmt
