// The delta profiles' memory of what they reported: entries keyed by (call stack, tag), found
// through a hash of both, with entries and stack copies carved out of preallocated blocks so
// that a profile request allocates little.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace profiling {

inline uint64_t RotateLeft8(uint64_t h) { return h << 8 | h >> 56; }

// Entries with equal stack and tag share a hash; address and tag each weigh 41.
inline uint64_t HashStack(std::span<const uintptr_t> stack, uint64_t tag) {
  uint64_t h = 0;
  for (uintptr_t pc : stack) h = RotateLeft8(h) + static_cast<uint64_t>(pc) * 41;
  return RotateLeft8(h) + tag * 41;
}

template <class Prev, class Acc>
class ProfileMap {
 public:
  static constexpr size_t kEntryBlock = 128;
  static constexpr size_t kAddressBlock = 1024;

  struct Entry {
    Entry* next = nullptr;
    std::span<const uintptr_t> stack;
    uint64_t tag = 0;
    Prev prev{};
    Acc acc{};
  };

  Entry* Lookup(std::span<const uintptr_t> stack, uint64_t tag) {
    uint64_t h = HashStack(stack, tag);
    Entry*& head = index_[h];
    Entry* last = nullptr;
    for (Entry* e = head; e != nullptr; last = e, e = e->next) {
      if (e->tag != tag || !Equal(e->stack, stack)) continue;
      if (last != nullptr) {  // move to the front of its chain
        last->next = e->next;
        e->next = head;
        head = e;
      }
      return e;
    }
    if (free_entries_.empty()) {
      entry_blocks_.push_back(std::make_unique<Entry[]>(kEntryBlock));
      free_entries_ = {entry_blocks_.back().get(), kEntryBlock};
    }
    Entry* e = &free_entries_[0];
    free_entries_ = free_entries_.subspan(1);
    if (free_addresses_.size() < stack.size()) {
      size_t n = std::max(kAddressBlock, stack.size());
      address_blocks_.push_back(std::make_unique<uintptr_t[]>(n));
      free_addresses_ = {address_blocks_.back().get(), n};
    }
    std::copy(stack.begin(), stack.end(), free_addresses_.begin());
    e->stack = free_addresses_.first(stack.size());
    free_addresses_ = free_addresses_.subspan(stack.size());
    e->tag = tag;
    e->prev = Prev{};
    e->acc = Acc{};
    e->next = head;
    head = e;
    return e;
  }

  size_t size() const { return entry_blocks_.size() * kEntryBlock - free_entries_.size(); }
  size_t entry_blocks() const { return entry_blocks_.size(); }
  size_t address_blocks() const { return address_blocks_.size(); }
  // The first entry of the chain of hash h, for tests of the chain order.
  const Entry* ChainHead(uint64_t h) const {
    auto it = index_.find(h);
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  static bool Equal(std::span<const uintptr_t> a, std::span<const uintptr_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

  std::unordered_map<uint64_t, Entry*> index_;
  std::vector<std::unique_ptr<Entry[]>> entry_blocks_;
  std::span<Entry> free_entries_;
  std::vector<std::unique_ptr<uintptr_t[]>> address_blocks_;
  std::span<uintptr_t> free_addresses_;
};

}  // namespace profiling
