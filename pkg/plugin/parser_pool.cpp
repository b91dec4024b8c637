#include "pkg/plugin/parser_pool.h"

namespace pkg::plugin {

ParserPool::Lease::~Lease() {
  if (pool_ != nullptr && parser_ != nullptr) pool_->Return(std::move(parser_));
}

ParserPool::Lease ParserPool::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<simdjson::dom::parser> parser = std::move(idle_.back());
      idle_.pop_back();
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
  // Freed outside the lock: unmapping large buffers takes a while.
}

size_t ParserPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

}  // namespace pkg::plugin
