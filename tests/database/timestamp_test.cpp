/*
 * Checks that format_timestamp writes a UTC instant with a +00:00 zone and a fraction of 0, 3, 6
 * or 9 digits, the fewest that hold it once everything below 100 ns is cut. For example, 123456789
 * ns keeps .123456700, while 99 ns drops the fraction entirely.
 */
#include "database/timestamp.h"

#include <gtest/gtest.h>

using namespace std::chrono;

namespace {

TEST(TimestampTest, FractionHasTheFewestDigitsThatHoldIt) {
  const auto second = sys_days{2025y / 3 / 3} + 12h + 5min + 30s;
  struct Case {
    const char* name;
    system_clock::time_point time;
    const char* text;
  };
  const Case cases[] = {
      {"exact second", second, "2025-03-03T12:05:30+00:00"},
      {"whole milliseconds", second + 250ms, "2025-03-03T12:05:30.250+00:00"},
      {"whole microseconds", second + 250ms + 7us, "2025-03-03T12:05:30.250007+00:00"},
      {"100 ns", second + 100ns, "2025-03-03T12:05:30.000000100+00:00"},
      {"below 100 ns is cut off", second + 123456789ns, "2025-03-03T12:05:30.123456700+00:00"},
      {"only nanoseconds below 100 ns", second + 99ns, "2025-03-03T12:05:30+00:00"},
      {"last instant of a year", sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 999ms,
       "1999-12-31T23:59:59.999+00:00"},
      {"leap day at midnight", sys_days{2024y / 2 / 29}, "2024-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    // The trace names the case, so a failing expectation says which one failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_timestamp(c.time), c.text);
  }
}

}  // namespace
