#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

// Every statement the tasks run on the accounts in the worker's database, each on a connection of its own.
namespace account_store {

// A write that failed; busy when another connection held the database, so that a later try may succeed.
struct WriteFailure {
  std::string text;
  bool busy = false;
};

// Not unfollowed, not limited, never checked; in the order they were collected.
std::expected<std::vector<std::string>, std::string> unchecked_accounts(const std::string& db_path);
// Marked inactive and not unfollowed, limited ones included.
std::expected<std::vector<std::string>, std::string> inactive_accounts(const std::string& db_path);
// With a handle: that account unless it is unfollowed or limited; else every such inactive account.
std::expected<std::vector<std::string>, std::string> unfollow_candidates(const std::string& db_path,
                                                                         const std::optional<std::string>& handle);

// The whole check record, with one time stamp for the check and the row's change.
std::expected<void, std::string> store_check(const std::string& db_path, const report::CheckResult& result);
// INSERT OR IGNORE: an account collected before keeps its row.
std::expected<void, std::string> insert_collected(const std::string& db_path, const std::string& handle,
                                                  const std::optional<std::string>& display_name,
                                                  const std::optional<std::string>& avatar_url);
// Marks the account and records the action, with its detail, in one transaction; the number of account rows changed.
std::expected<std::int64_t, WriteFailure> mark_unfollowed(const std::string& db_path, const std::string& handle,
                                                          std::string_view detail);

// The X account whose following list the store holds (app_config key collected_account): the one the latest collect
// read; none before any collect recorded one.
std::expected<std::optional<std::string>, std::string> collected_account(const std::string& db_path);
// Replaces the account recorded before.
std::expected<void, std::string> record_collected_account(const std::string& db_path, const std::string& handle);

// The check's saved position.
std::expected<void, std::string> save_progress(const std::string& db_path, std::int64_t index);
// 0 when none can be read.
std::int64_t saved_progress(const std::string& db_path);
void clear_progress(const std::string& db_path);

}  // namespace account_store
