/*
 * Checks that labels read back on the thread that set them, stay invisible to another thread, can
 * be cleared and are cut when too long.
 */
#include "internal/tracerprovider/profiler_labels.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace internal::tracerprovider {
namespace {

TEST(ProfilerLabelsTest, PerThreadSetReadAndClear) {
  // Labels stay on the thread until replaced, so the test starts from a cleared state and both
  // tests clear up at their end.
  SetCurrentThreadProfilerLabels({});
  ProfilerLabelsSnapshot snap;
  EXPECT_FALSE(CurrentThreadProfilerLabels(snap));

  ProfilerLabels labels{"sdk.queryData", "00f067aa0ba902b7", "4bf92f3577b34da6a3ce929d0e0e4736"};
  SetCurrentThreadProfilerLabels(labels);
  ASSERT_TRUE(CurrentThreadProfilerLabels(snap));
  EXPECT_STREQ(snap.span_name, "sdk.queryData");
  EXPECT_STREQ(snap.span_id, "00f067aa0ba902b7");
  EXPECT_STREQ(snap.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(CurrentThreadProfilerLabels(), labels);

  // Another thread has none of this thread's labels.
  std::thread([] { EXPECT_TRUE(CurrentThreadProfilerLabels().empty()); }).join();

  SetCurrentThreadProfilerLabels({});
  EXPECT_TRUE(CurrentThreadProfilerLabels().empty());
}

TEST(ProfilerLabelsTest, LongSpanNamesAreCut) {
  // Of the 500 characters 127 remain, which leaves the last byte of the 128-byte array for the
  // terminator.
  SetCurrentThreadProfilerLabels({std::string(500, 'n'), "", ""});
  EXPECT_EQ(CurrentThreadProfilerLabels().span_name, std::string(kMaxSpanNameLabel, 'n'));
  SetCurrentThreadProfilerLabels({});
}

}  // namespace
}  // namespace internal::tracerprovider
