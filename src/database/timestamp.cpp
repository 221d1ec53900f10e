/*
 * Formats a system-clock time point as RFC 3339 text in UTC. The time is first floored to 100 ns
 * ticks, so every platform yields the same digits, and then split into a date, a time of day and
 * the nanoseconds past the second. fraction_text then shortens those nanoseconds.
 */
#include "database/timestamp.h"

#include <cstdint>
#include <cstdio>

namespace {

// The Windows clock ticks in 100 ns; stored values keep that resolution on every platform.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// Picks the coarsest of three widths that loses nothing. For example, 500000000 gives ".500",
// 123400000 gives ".123400", and 100 gives ".000000100".
std::string fraction_text(std::int64_t nanoseconds) {
  char text[32];
  if (nanoseconds == 0) return "";
  if (nanoseconds % 1'000'000 == 0)
    std::snprintf(text, sizeof text, ".%03lld", static_cast<long long>(nanoseconds / 1'000'000));
  else if (nanoseconds % 1'000 == 0)
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(nanoseconds / 1'000));
  else
    std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(nanoseconds));
  return text;
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Uses floor rather than a cast so that times before the epoch round toward the earlier tick.
  // That keeps ticks minus day, and so the clock time and nanoseconds, non-negative.
  auto ticks = floor<Ticks>(time);
  auto day = floor<days>(ticks);
  year_month_day date{day};
  hh_mm_ss clock_time{floor<seconds>(ticks - day)};
  auto nanoseconds = duration_cast<std::chrono::nanoseconds>(ticks - floor<seconds>(ticks)).count();
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock_time.hours().count()), static_cast<int>(clock_time.minutes().count()),
                static_cast<long long>(clock_time.seconds().count()));
  return text + fraction_text(nanoseconds) + "+00:00";
}
