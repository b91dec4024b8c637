#include "base/pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace base {
namespace {

constexpr size_t kPage = 4096;

// A mapping of its own, as large blocks are, filled with one byte.
struct Mapping {
  explicit Mapping(size_t n) : bytes(n) {
    data = static_cast<char*>(
        ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(data, MAP_FAILED);
  }
  ~Mapping() { ::munmap(data, bytes); }
  char* data;
  size_t bytes;
};

TEST(PagesTest, DiscardClearsTheWholePagesInsideTheRangeOnly) {
  for (size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Mapping m(64 * kPage);
    std::memset(m.data, 'x', m.bytes);
    // From inside the second page to inside the last but one.
    char* from = m.data + kPage + 100;
    char* to = m.data + 62 * kPage + 5;
    DiscardPages(from, static_cast<size_t>(to - from), 8 * kPage, threads);
    for (size_t i = 0; i < m.bytes; ++i) {
      const bool whole_page_inside = i >= 2 * kPage && i < 62 * kPage;
      ASSERT_EQ(m.data[i], whole_page_inside ? 0 : 'x') << "byte " << i;
    }
  }
}

TEST(PagesTest, PopulateKeepsTheContentsAndMapsThePages) {
  Mapping m(64 * kPage);
  std::memset(m.data, 'y', 8 * kPage);
  PopulatePages(m.data, m.bytes, 8 * kPage, 4);
  for (size_t i = 0; i < m.bytes; ++i) ASSERT_EQ(m.data[i], i < 8 * kPage ? 'y' : 0) << i;
  // Every page is resident now, without a write of ours, where the kernel maps ahead at all.
  Mapping probe(kPage);
  if (::madvise(probe.data, kPage, MADV_POPULATE_WRITE) != 0) GTEST_SKIP();
  unsigned char resident[64];
  ASSERT_EQ(::mincore(m.data, m.bytes, resident), 0);
  for (unsigned char r : resident) EXPECT_TRUE(r & 1);
}

TEST(PagesTest, RangesWithoutAWholePageAreLeftAlone) {
  Mapping m(4 * kPage);
  std::memset(m.data, 'z', m.bytes);
  DiscardPages(m.data + 10, kPage, kPage, 4);  // no page lies wholly inside
  DiscardPages(m.data, 0, kPage, 4);
  for (size_t i = 0; i < m.bytes; ++i) ASSERT_EQ(m.data[i], 'z') << i;
}

}  // namespace
}  // namespace base
