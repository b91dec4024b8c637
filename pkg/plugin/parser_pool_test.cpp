#include "pkg/plugin/parser_pool.h"

#include <gtest/gtest.h>

#include <string>

namespace pkg::plugin {
namespace {

TEST(ParserPoolTest, KeepsParsersWithinItsLimit) {
  ParserPool pool(size_t{1} << 20);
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

}  // namespace
}  // namespace pkg::plugin
