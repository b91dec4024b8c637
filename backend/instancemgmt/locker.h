// Reader/writer locks by key, created on first use and never removed. Lookups of different keys
// never wait for each other: the table is split into shards with locks of their own.
#pragma once

#include <array>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace backend::instancemgmt {

class Locker {
 public:
  void Lock(std::string_view key) { Get(key, true).lock(); }
  void RLock(std::string_view key) { Get(key, true).lock_shared(); }
  // Releasing a lock that was never created is a programming error.
  void Unlock(std::string_view key) { Get(key, false).unlock(); }
  void RUnlock(std::string_view key) { Get(key, false).unlock_shared(); }

  // The key's lock, for scoped locking.
  std::shared_mutex& Mutex(std::string_view key) { return Get(key, true); }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string, std::unique_ptr<std::shared_mutex>, StringHash, std::equal_to<>>
        locks;
  };
  static constexpr size_t kShards = 32;

  std::shared_mutex& Get(std::string_view key, bool create);

  std::array<Shard, kShards> shards_;
};

}  // namespace backend::instancemgmt
