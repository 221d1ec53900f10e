#pragma once

#include <string>

namespace testing_support {

// A post time in the site's own form (UTC, milliseconds, "Z"), this many days ago.
std::string site_time_days_ago(int days);

}  // namespace testing_support
