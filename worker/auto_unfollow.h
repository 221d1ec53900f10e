#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cdp/cdp.h"

// Unfollows the accounts marked inactive, with a random pause between them.
int run_auto_unfollow(const std::string& endpoint, const std::string& db_path, std::int64_t delay_min,
                      std::int64_t delay_max, const std::optional<std::string>& handle);

namespace auto_unfollow {

// True when the unfollow was completed on the page.
bool do_unfollow(cdp::Tab& tab, const std::string& handle, std::int64_t delay_min, std::int64_t delay_max,
                 std::string language);

// Marks the account and records the action in one transaction; true when the account row changed.
bool update_unfollowed_in_db(const std::string& db_path, const std::string& handle);

}  // namespace auto_unfollow
