#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "browser_session.h"
#include "cdp/cdp.h"
#include "common/protocol.h"

// Unfollows the accounts marked inactive, with a random pause between them.
int run_auto_unfollow(browser_session::Claimed claimed, const std::string& db_path, std::int64_t delay_min,
                      std::int64_t delay_max, const std::optional<std::string>& handle);

namespace auto_unfollow {

// True when X answered that it took the unfollow that the page sent it.
bool do_unfollow(cdp::Tab& tab, const std::string& handle, std::int64_t delay_min, std::int64_t delay_max,
                 std::string language);

// How long an unfollow already made on the site goes on being offered to a database that another program holds.
struct MarkingRetry {
  std::chrono::milliseconds budget = protocol::kUnfollowMarkingBudget;
  std::chrono::milliseconds pause = std::chrono::seconds(1);
};

enum class Marking {
  marked,
  no_row_changed,
  // Unfollowed on the site, missing from the database.
  not_recorded,
};

// Marks the account and records the action in one transaction, trying again while the database is busy.
Marking update_unfollowed_in_db(const std::string& db_path, const std::string& handle, const MarkingRetry& retry = {});

}  // namespace auto_unfollow
