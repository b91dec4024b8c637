#include "backend/instancemgmt/expiring_cache.h"

#include "base/timer.h"

namespace backend::instancemgmt {

ExpiringCache::ExpiringCache(base::Duration lifetime, Clock clock, EvictFn on_evict)
    : lifetime_(lifetime), clock_(std::move(clock)), on_evict_(std::move(on_evict)) {
  if (!clock_) clock_ = [] { return base::SteadyClock::now(); };
}

ExpiringCache::Shard& ExpiringCache::ShardOf(const std::string& key) const {
  return shards_[std::hash<std::string>()(key) % kShards];
}

std::shared_ptr<Instance> ExpiringCache::TouchIf(
    const std::string& key, const std::function<bool(const CachedInstance&)>& keep) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(key);
  auto now = clock_();
  if (it == shard.entries.end() || it->second.expires <= now) return nullptr;
  if (!keep(it->second.value)) return nullptr;
  it->second.expires = now + lifetime_;
  return it->second.value.instance;
}

bool ExpiringCache::Contains(const std::string& key) const {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(key);
  return it != shard.entries.end() && it->second.expires > clock_();
}

void ExpiringCache::Set(const std::string& key, CachedInstance value) {
  std::optional<CachedInstance> overwritten;
  {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    Entry fresh{std::move(value), clock_() + lifetime_};
    auto [it, inserted] = shard.entries.try_emplace(key, std::move(fresh));
    if (!inserted) {
      // The entry being replaced had expired without being swept yet; it must not slip out of
      // the cache without being disposed and uncounted.
      overwritten = std::move(it->second.value);
      it->second = Entry{std::move(fresh.value), fresh.expires};
    }
  }
  if (overwritten && overwritten->instance) on_evict_(key, std::move(*overwritten));
}

void ExpiringCache::Delete(const std::string& key) {
  std::optional<CachedInstance> removed;
  {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return;
    removed = std::move(it->second.value);
    shard.entries.erase(it);
  }
  on_evict_(key, std::move(*removed));
}

void ExpiringCache::Sweep() {
  std::vector<std::pair<std::string, CachedInstance>> expired;
  auto now = clock_();
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (auto it = shard.entries.begin(); it != shard.entries.end();) {
      if (it->second.expires <= now) {
        expired.emplace_back(it->first, std::move(it->second.value));
        it = shard.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [key, value] : expired) on_evict_(key, std::move(value));
}

void ExpiringCache::StartSweeping(base::Duration interval) {
  std::weak_ptr<ExpiringCache> weak = weak_from_this();
  base::AfterFunc(interval, [weak, interval] {
    if (auto self = weak.lock()) {
      self->Sweep();
      self->StartSweeping(interval);
    }
  });
}

}  // namespace backend::instancemgmt
