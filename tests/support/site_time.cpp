/*
 * Gives the UTC time a number of 24-hour days before now as year-month-day, T, time of day, a
 * fixed .000 and Z.
 */
#include "site_time.h"

#include <chrono>
#include <ctime>

namespace testing_support {

std::string site_time_days_ago(int days) {
  const std::time_t at =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(24) * days);
  std::tm fields{};
  gmtime_r(&at, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &fields);
  return text;
}

}  // namespace testing_support
