#include "base/write_all.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace base {
namespace {

TEST(WriteAllTest, WritesEverythingAndReportsAFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than one pipe buffer would block; a few kilobytes arrive in one piece or several.
  std::string text(4000, 'x');
  text += "end";
  EXPECT_TRUE(WriteAll(fds[1], text));
  EXPECT_TRUE(WriteAll(fds[1], ""));
  ::close(fds[1]);
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, text);
  EXPECT_FALSE(WriteAll(fds[1], "closed"));
}

}  // namespace
}  // namespace base
