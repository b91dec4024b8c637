/*
 * Checks that new IDs do not repeat between threads or between a process and its forked child, the
 * two cases where random bytes fetched in blocks could be handed out twice.
 */
#include "backend/tracing/span_context.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace backend::tracing {
namespace {

TEST(NewIDsTest, ThreadsNeverShareIDs) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread appends only to its own list, and the outer vector is sized beforehand, so
        // no lock is needed.
        ids[t].push_back(NewSpanID().Hex());
        ids[t].push_back(NewTraceID().Hex());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      EXPECT_TRUE(seen.insert(id).second) << id;
      EXPECT_NE(id.find_first_not_of('0'), std::string::npos);
    }
  }
  // 2 kinds of ID * 4 threads * 5000 rounds = 40000 distinct texts.
  EXPECT_EQ(seen.size(), size_t{2 * kThreads * kEach});
}

TEST(NewIDsTest, AForkedChildDoesNotRepeatItsParentsIDs) {
  // The parent has bytes in hand for its next IDs when it forks.
  (void)NewSpanID();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kIDs = 8;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The child sends raw 8-byte IDs through the pipe and leaves with _exit, so it does not go on
    // to run the parent's remaining tests.
    for (int i = 0; i < kIDs; ++i) {
      SpanID id = NewSpanID();
      if (::write(fds[1], id.bytes.data(), id.bytes.size()) != 8) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::set<std::string> parent;
  // These draws continue the block that was partly used before the fork, the same bytes the child
  // would repeat if it kept its copy.
  for (int i = 0; i < kIDs; ++i) parent.insert(NewSpanID().Hex());
  std::vector<std::string> child;
  SpanID id;
  while (::read(fds[0], id.bytes.data(), id.bytes.size()) == 8) child.push_back(id.Hex());
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(child.size(), size_t{kIDs});
  for (const auto& c : child) EXPECT_EQ(parent.count(c), 0u) << c;
}

}  // namespace
}  // namespace backend::tracing
