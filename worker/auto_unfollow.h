#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser_session.h"
#include "cdp/cdp.h"
#include "common/protocol.h"

// Unfollows the accounts marked inactive, with a random pause between them.
int run_auto_unfollow(browser_session::Claimed claimed, const std::string& db_path, std::int64_t delay_min,
                      std::int64_t delay_max, const std::optional<std::string>& handle);

namespace auto_unfollow {

// The action_logs detail of an unfollow this run made, and of one that X's own page showed already made.
inline constexpr std::string_view kUnfollowedByRunDetail = "auto_unfollow";
inline constexpr std::string_view kNoLongerFollowedDetail = "no_longer_followed_on_x";

enum class Unfollow {
  // X answered that it took the unfollow that the page sent it.
  taken,
  // Refused, not told, or not completed on the page: the account stays a candidate.
  not_taken,
  // The account's own page, freshly loaded, showed it not followed before anything was clicked, and went on
  // showing it once the page had settled.
  no_longer_followed,
  // The page showed X signed out, or signed in as another account than the run's: nothing was done, and the run
  // cannot go on.
  not_signed_in_as_run,
};

// Whom a run acts as on X.
struct RunAccount {
  // The store's account; with none recorded, the one that the run's first profile page showed signed in.
  std::optional<std::string> acting_as;
  // Only a page seen as the store's own account says what that account follows.
  bool recorded = false;
  // Who the latest profile page showed signed in; none signed out.
  std::optional<std::string> shown;
};

Unfollow do_unfollow(cdp::Tab& tab, const std::string& handle, std::int64_t delay_min, std::int64_t delay_max,
                     std::string language, RunAccount& account);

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

// The same for an account that X's page showed no longer followed; it is not this run's unfollow.
Marking record_no_longer_followed(const std::string& db_path, const std::string& handle,
                                  const MarkingRetry& retry = {});

}  // namespace auto_unfollow
