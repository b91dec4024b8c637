// A cache of data-source instances whose entries expire a fixed time after they were last
// stored, with a periodic sweep that evicts expired entries. Every entry that leaves the cache,
// by deletion, sweep or being overwritten after it expired, goes through the eviction action once.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/instancemgmt/instance_provider.h"
#include "base/mutex.h"
#include "base/time.h"

namespace backend::instancemgmt {

class ExpiringCache : public std::enable_shared_from_this<ExpiringCache> {
 public:
  using Clock = std::function<base::SteadyClock::time_point()>;
  using EvictFn = std::function<void(const std::string& key, CachedInstance evicted)>;

  ExpiringCache(base::Duration lifetime, Clock clock, EvictFn on_evict);

  // The instance of an unexpired entry for which keep(entry) holds; its lifetime restarts.
  std::shared_ptr<Instance> TouchIf(const std::string& key,
                                    const std::function<bool(const CachedInstance&)>& keep);
  // Whether an unexpired entry exists.
  bool Contains(const std::string& key) const;
  void Set(const std::string& key, CachedInstance value);
  // Removes the entry (expired or not) and evicts it.
  void Delete(const std::string& key);
  // Evicts every expired entry.
  void Sweep();
  // Runs Sweep every interval on the timer task for as long as the cache lives.
  void StartSweeping(base::Duration interval);

 private:
  struct Entry {
    CachedInstance value;
    base::SteadyClock::time_point expires;
  };
  struct Shard {
    mutable base::Mutex mu;
    std::unordered_map<std::string, Entry> entries;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(const std::string& key) const;

  base::Duration lifetime_;
  Clock clock_;
  EvictFn on_evict_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace backend::instancemgmt
