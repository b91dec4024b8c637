// The JSON parsers of one data source instance, kept between its calls: a parser's document
// buffers (several times the size of the answer it last read) are mapped and faulted in once,
// not on every query.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/time.h"

namespace pkg::plugin {

class ParserPool {
 public:
  // Parsers kept idle together may hold buffers for at most this many bytes of answer text;
  // a parser that would go beyond it is freed when it comes back, or kept as the one large
  // parser (below).
  static constexpr size_t kDefaultMaxIdleBytes = size_t{64} << 20;
  // One parser of a larger answer stays this long after its call, for the next large answer:
  // its buffers are hundreds of megabytes, and fresh pages cost more than the parse itself
  // (every page faulted in and cleared, and on a virtual machine often backed anew by the host).
  static constexpr base::Duration kDefaultKeepLargeFor = std::chrono::seconds(30);

  explicit ParserPool(size_t max_idle_bytes = kDefaultMaxIdleBytes,
                      base::Duration keep_large_for = kDefaultKeepLargeFor);
  ~ParserPool();
  ParserPool(const ParserPool&) = delete;
  ParserPool& operator=(const ParserPool&) = delete;

  // A parser for one call; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    simdjson::dom::parser& operator*() const { return *parser_; }

   private:
    friend class ParserPool;
    Lease(ParserPool* pool, std::unique_ptr<simdjson::dom::parser> parser)
        : pool_(pool), parser_(std::move(parser)) {}
    ParserPool* pool_;
    std::unique_ptr<simdjson::dom::parser> parser_;
  };

  // A parser for one call. text_bytes: the size of the text it will read; a text beyond the
  // idle limit gets the large parser when it is idle.
  Lease Take(size_t text_bytes = 0);
  // Parsers kept for small answers, and whether the large one is kept.
  size_t IdleCount() const;
  bool HoldsLarge() const;

 private:
  // Shared with the timer that lets the large parser go, which may outlive the pool.
  struct Large {
    std::mutex mu;
    std::unique_ptr<simdjson::dom::parser> parser;
    uint64_t generation = 0;  // counts the returns, so that a stale timer leaves it be
  };

  void Return(std::unique_ptr<simdjson::dom::parser> parser);

  const size_t max_idle_bytes_;
  const base::Duration keep_large_for_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<simdjson::dom::parser>> idle_;
  size_t idle_bytes_ = 0;
  const std::shared_ptr<Large> large_ = std::make_shared<Large>();
};

}  // namespace pkg::plugin
