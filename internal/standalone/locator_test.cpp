/*
 * Checks the idle line in two time zones by changing TZ for the process and restoring it
 * afterwards.
 */
#include "internal/standalone/locator.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

namespace internal::standalone {
namespace {

TEST(LocatorTest, TheIdleLineShowsTheLocalTimeAndTheAddress) {
  const char* zone = getenv("TZ");
  // Copied, because setenv can invalidate the pointer from getenv.
  std::string saved = zone ? zone : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(UsingAddressLine(":5000", 1136214245), "[2006-01-02 15:04:05] using address: :5000\n");
  // POSIX offsets count westwards, so CET-1 is one hour ahead of UTC.
  setenv("TZ", "CET-1", 1);  // a POSIX zone: no time zone data needed
  tzset();
  EXPECT_EQ(UsingAddressLine("127.0.0.1:7", 1136214245),
            "[2006-01-02 16:04:05] using address: 127.0.0.1:7\n");
  if (zone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace internal::standalone
