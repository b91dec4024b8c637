/*
 * Lends out JSON parsers and takes them back when their leases end, either into the idle list,
 * bounded by total capacity, or into a single slot for a large one. The list and the slot have
 * separate mutexes. A lease points back at its pool and must end before it.
 */
#include "pkg/plugin/parser_pool.h"

#include "base/timer.h"

namespace pkg::plugin {

ParserPool::Lease::~Lease() {
  // Moving a lease empties parser_ but leaves pool_ set, so the parser test is what stops a second
  // return.
  if (pool_ != nullptr && parser_ != nullptr) pool_->Return(std::move(parser_));
}

ParserPool::ParserPool(size_t max_idle_bytes, base::Duration keep_large_for)
    : max_idle_bytes_(max_idle_bytes), keep_large_for_(keep_large_for) {}

ParserPool::~ParserPool() {
  // A timer still due finds the parser gone; the buffers go with the pool.
  std::unique_ptr<simdjson::dom::parser> large;
  std::lock_guard<std::mutex> lock(large_->mu);
  large = std::move(large_->parser);
  ++large_->generation;
}

ParserPool::Lease ParserPool::Take(size_t text_bytes) {
  if (text_bytes > max_idle_bytes_) {
    std::lock_guard<std::mutex> lock(large_->mu);
    if (large_->parser) {
      // Makes the pending timer stale.
      ++large_->generation;
      return Lease(this, std::move(large_->parser));
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<simdjson::dom::parser> parser = std::move(idle_.back());
      idle_.pop_back();
      // Capacity does not change while a parser is idle, so this takes off what Return added.
      idle_bytes_ -= parser->capacity();
      return Lease(this, std::move(parser));
    }
  }
  return Lease(this, std::make_unique<simdjson::dom::parser>());
}

void ParserPool::Return(std::unique_ptr<simdjson::dom::parser> parser) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_bytes_ + parser->capacity() <= max_idle_bytes_) {
      idle_bytes_ += parser->capacity();
      idle_.push_back(std::move(parser));
      return;
    }
  }
  if (keep_large_for_ > base::Duration::zero()) {
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(large_->mu);
      if (!large_->parser) {
        large_->parser = std::move(parser);
        // Never 0 here, so 0 below means the slot was taken. Returned as 1, taken (2), returned as
        // 3: the first timer still holds 1 and frees nothing.
        generation = ++large_->generation;
      }
    }
    if (generation != 0) {
      base::AfterFunc(keep_large_for_, [weak = std::weak_ptr<Large>(large_), generation] {
        std::shared_ptr<Large> large = weak.lock();
        if (!large) return;
        std::unique_ptr<simdjson::dom::parser> unused;
        std::lock_guard<std::mutex> lock(large->mu);
        if (large->generation == generation) unused = std::move(large->parser);
      });
    }
  }
  // Freed outside the locks: unmapping large buffers takes a while.
}

size_t ParserPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

bool ParserPool::HoldsLarge() const {
  std::lock_guard<std::mutex> lock(large_->mu);
  return large_->parser != nullptr;
}

}  // namespace pkg::plugin
