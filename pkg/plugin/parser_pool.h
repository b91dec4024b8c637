// The JSON parsers of one data source instance, kept between its calls: a parser's document
// buffers (several times the size of the answer it last read) are mapped and faulted in once,
// not on every query.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace pkg::plugin {

class ParserPool {
 public:
  // Parsers kept idle together may hold buffers for at most this many bytes of answer text;
  // a parser that would go beyond it is freed when it comes back.
  static constexpr size_t kDefaultMaxIdleBytes = size_t{64} << 20;

  explicit ParserPool(size_t max_idle_bytes = kDefaultMaxIdleBytes)
      : max_idle_bytes_(max_idle_bytes) {}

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

  // A parser for one call. text_bytes: the size of the text it will read; a parser that would
  // have to grow for a large text gets its buffers at once, on huge pages.
  Lease Take(size_t text_bytes = 0);
  size_t IdleCount() const;

 private:
  Lease TakeIdle();
  void Return(std::unique_ptr<simdjson::dom::parser> parser);

  const size_t max_idle_bytes_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<simdjson::dom::parser>> idle_;
  size_t idle_bytes_ = 0;
};

}  // namespace pkg::plugin
