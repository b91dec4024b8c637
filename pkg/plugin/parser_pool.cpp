#include "pkg/plugin/parser_pool.h"

#include "base/huge_pages.h"

namespace pkg::plugin {

ParserPool::Lease::~Lease() {
  if (pool_ != nullptr && parser_ != nullptr) pool_->Return(std::move(parser_));
}

namespace {

// Buffers for a large text in one go, before the parser writes them, so that they can be
// backed by huge pages: the parser's buffers are several times the text, and a fresh one costs
// a fault per page on every call. A failure here leaves the parser to allocate as it parses.
void Prepare(simdjson::dom::parser& parser, size_t text_bytes) {
  if (text_bytes < base::kHugePageBufferBytes || parser.capacity() >= text_bytes) return;
  if (parser.allocate(text_bytes) != simdjson::SUCCESS) return;
  if (parser.doc.allocate(text_bytes) != simdjson::SUCCESS) return;
  const size_t tape_bytes = SIMDJSON_ROUNDUP_N(text_bytes + 3, 64) * sizeof(uint64_t);
  const size_t string_bytes =
      SIMDJSON_ROUNDUP_N(5 * text_bytes / 3 + simdjson::SIMDJSON_PADDING, 64);
  const size_t index_bytes = (SIMDJSON_ROUNDUP_N(text_bytes, 64) + 2 + 7) * sizeof(uint32_t);
  base::AdviseHugePages(parser.doc.tape.get(), tape_bytes);
  base::AdviseHugePages(parser.doc.string_buf.get(), string_bytes);
  base::AdviseHugePages(parser.implementation->structural_indexes.get(), index_bytes);
}

}  // namespace

ParserPool::Lease ParserPool::Take(size_t text_bytes) {
  Lease lease = TakeIdle();
  Prepare(*lease.parser_, text_bytes);
  return lease;
}

ParserPool::Lease ParserPool::TakeIdle() {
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
