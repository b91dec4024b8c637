#include "pkg/plugin/parser_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace pkg::plugin {
namespace {

TEST(ParserPoolTest, KeepsParsersWithinItsLimit) {
  ParserPool pool(size_t{1} << 20, base::Duration::zero());
  const std::string small = "[1,2,3]";
  const std::string large = "[" + std::string(2 << 20, ' ') + "1]";
  simdjson::dom::parser* first = nullptr;
  {
    auto lease = pool.Take();
    first = &*lease;
    simdjson::dom::element root;
    ASSERT_FALSE((*lease).parse(small).get(root));
  }
  EXPECT_EQ(pool.IdleCount(), 1u);
  {
    // The same parser again, and a second one while it is out.
    auto a = pool.Take();
    auto b = pool.Take();
    EXPECT_EQ(&*a, first);
    EXPECT_NE(&*b, first);
    simdjson::dom::element root;
    ASSERT_FALSE((*b).parse(large).get(root));
  }
  // The one that read the large text holds more than the limit and is not kept.
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(&*pool.Take(), first);
}

TEST(ParserPoolTest, KeepsOneLargeParserForAWhile) {
  ParserPool pool(size_t{1} << 20, std::chrono::milliseconds(500));
  const std::string large = "[" + std::string(2 << 20, ' ') + "1]";
  {
    auto a = pool.Take(large.size());
    auto b = pool.Take(large.size());
    simdjson::dom::element root;
    ASSERT_FALSE((*a).parse(large).get(root));
    ASSERT_FALSE((*b).parse(large).get(root));
  }
  // One of the two stays, outside the small parsers' limit; a small text does not take it.
  EXPECT_TRUE(pool.HoldsLarge());
  EXPECT_EQ(pool.IdleCount(), 0u);
  { EXPECT_LT((*pool.Take(10)).capacity(), large.size()); }
  EXPECT_TRUE(pool.HoldsLarge());
  {
    // The next large text gets it, and keeps it past the time the first return set: back, it
    // stays for a time of its own.
    auto again = pool.Take(large.size());
    EXPECT_GE((*again).capacity(), large.size());
    EXPECT_FALSE(pool.HoldsLarge());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  EXPECT_TRUE(pool.HoldsLarge());
  // Then it goes once it has been idle for the time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pool.HoldsLarge() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(pool.HoldsLarge());
}

TEST(ParserPoolTest, APoolGoneBeforeItsTimerLeavesNothingBehind) {
  const std::string large = "[" + std::string(2 << 20, ' ') + "1]";
  for (int i = 0; i < 20; ++i) {
    ParserPool pool(size_t{1} << 20, std::chrono::milliseconds(i % 3));
    auto lease = pool.Take(large.size());
    simdjson::dom::element root;
    ASSERT_FALSE((*lease).parse(large).get(root));
  }
  // The timers of the pools above run after them, finding nothing to free.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(ParserPoolTest, KeptLargeParserReadsTheNextTextAsAFreshOneDoes) {
  // Two different large texts: the second read by the parser the first one left behind.
  auto text_of = [](int seed, size_t bytes) {
    std::string text = "[";
    for (int i = 0; text.size() < bytes; ++i) {
      text += R"({"s":"caf\u00e9 \"q\" )" + std::to_string(i * seed) + R"(","n":)" +
              std::to_string(i) + ".25,\"b\":[true,null,{}]},";
    }
    return text + "0]";
  };
  const std::string first = text_of(3, size_t{9} << 20);
  const std::string second = text_of(7, size_t{6} << 20);
  ParserPool pool(size_t{1} << 20, std::chrono::seconds(60));
  simdjson::dom::parser* kept = nullptr;
  {
    auto lease = pool.Take(first.size());
    kept = &*lease;
    simdjson::dom::element root;
    ASSERT_FALSE((*lease).parse(first).get(root));
  }
  simdjson::dom::parser fresh;
  simdjson::dom::element want;
  ASSERT_FALSE(fresh.parse(second).get(want));
  auto lease = pool.Take(second.size());
  ASSERT_EQ(&*lease, kept);
  simdjson::dom::element got;
  ASSERT_FALSE((*lease).parse(second).get(got));
  // The same tape, entry for entry, and the same texts.
  const uint64_t entries = fresh.doc.tape[0] & 0xFFFFFFFFFFFFFFull;  // up to the root's end
  ASSERT_EQ((*lease).doc.tape[0], fresh.doc.tape[0]);
  EXPECT_EQ(std::memcmp((*lease).doc.tape.get(), fresh.doc.tape.get(), entries * 8), 0);
  EXPECT_EQ(simdjson::to_string(got), simdjson::to_string(want));
}

}  // namespace
}  // namespace pkg::plugin
