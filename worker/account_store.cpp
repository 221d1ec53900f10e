/*
 * Each query runs on a connection of its own, through one helper that opens it, prepares the SQL,
 * binds the values in order and passes the statement to a finisher. The public functions differ
 * only in their SQL and finisher: handle lists for the selects, one optional text for app_config
 * reads, and nothing for plain writes. mark_unfollowed alone keeps its connection for a
 * transaction and returns the number of rows it changed. Every write stamps its rows with
 * report::local_timestamp, and the check's progress is kept as text and parsed back leniently.
 */
#include "account_store.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "store.h"

namespace account_store {
namespace {

// ORDER BY id gives the order in which the accounts were collected.
constexpr std::string_view kSelectUncheckedSql =
    "SELECT username FROM following_users WHERE unfollowed = 0 AND is_suspended = 0 AND last_checked_at IS NULL "
    "ORDER BY id";
// No is_suspended filter here, so limited accounts are included.
constexpr std::string_view kSelectInactiveSql =
    "SELECT username FROM following_users WHERE is_inactive = 1 AND unfollowed = 0";
// For a named handle, is_inactive is not required.
constexpr std::string_view kSelectOneCandidateSql =
    "SELECT username FROM following_users WHERE username = ? AND unfollowed = 0 AND is_suspended = 0";
constexpr std::string_view kSelectCandidatesSql =
    "SELECT username FROM following_users WHERE is_inactive = 1 AND unfollowed = 0 AND is_suspended = 0";
// Nine placeholders, bound in this order by store_check.
constexpr std::string_view kStoreCheckSql =
    "UPDATE following_users SET followers_count=?, following_count=?, last_post_at=?, last_reply_at=?, "
    "last_checked_at=?, is_inactive=?, is_suspended=?, updated_at=? WHERE username=?";
constexpr std::string_view kInsertCollectedSql =
    "INSERT OR IGNORE INTO following_users (username, display_name, avatar_url, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kMarkUnfollowedSql =
    "UPDATE following_users SET unfollowed = 1, unfollowed_at = ?, updated_at = ? WHERE username = ?";
// The action type and status are fixed in the SQL; only the handle, detail and time are bound.
constexpr std::string_view kLogUnfollowSql =
    "INSERT INTO action_logs (username, action_type, status, detail, created_at) "
    "VALUES (?, 'unfollow', 'success', ?, ?)";
constexpr std::string_view kReadProgressSql =
    "SELECT config_value FROM app_config WHERE config_key = 'checker_progress'";
// INSERT OR REPLACE keeps a single checker_progress row and overwrites it.
constexpr std::string_view kSaveProgressSql =
    "INSERT OR REPLACE INTO app_config (config_key, config_value, updated_at) VALUES ('checker_progress', ?, ?)";
constexpr std::string_view kReadCollectedAccountSql =
    "SELECT config_value FROM app_config WHERE config_key = 'collected_account'";
constexpr std::string_view kRecordCollectedAccountSql =
    "INSERT OR REPLACE INTO app_config (config_key, config_value, updated_at) VALUES ('collected_account', ?, ?)";
constexpr std::string_view kClearProgressSql = "DELETE FROM app_config WHERE config_key = 'checker_progress'";

// On a connection of its own: binds the parameters in order and hands the statement to `finish`.
template <typename Finish, typename... Values>
auto on_statement(const std::string& db_path, std::string_view sql, Finish finish, const Values&... values)
    -> decltype(finish(std::declval<sqlite::Statement&>())) {
  auto connection = store::Connection::open(db_path);
  if (!connection) return std::unexpected(connection.error());
  auto statement = store::prepare(*connection, sql);
  if (!statement) return std::unexpected(statement.error());
  // SQLite numbers its parameters from 1, hence the pre-increment; the comma fold binds them from
  // left to right.
  int index = 0;
  (statement->bind(++index, values), ...);
  return finish(*statement);
}

template <typename... Values>
std::expected<void, std::string> run_once(const std::string& db_path, std::string_view sql, const Values&... values) {
  return on_statement(
      db_path, sql, [](sqlite::Statement& statement) { return statement.run(); }, values...);
}

template <typename... Values>
std::expected<std::vector<std::string>, std::string> handles(const std::string& db_path, std::string_view sql,
                                                             const Values&... values) {
  return on_statement(db_path, sql, store::first_column_texts, values...);
}

// The first row's first column, when there is a row and it is not NULL.
std::expected<std::optional<std::string>, std::string> first_text(sqlite::Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return statement.column_text(0);
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  // Blanks at both ends are trimmed before parsing, so " 12\n" gives 12.
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
  const auto first = text.find_first_not_of(kWhiteSpace);
  text = first == std::string_view::npos ? std::string_view{}
                                         : text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
  // from_chars does not take a leading '+', so it is dropped; "+7" gives 7, while "+-7" is refused
  // rather than read as -7.
  if (text.starts_with("+")) {
    text.remove_prefix(1);
    if (text.starts_with("-")) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, a value out of range or trailing text such as "12a" gives none.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> unchecked_accounts(const std::string& db_path) {
  return handles(db_path, kSelectUncheckedSql);
}

std::expected<std::vector<std::string>, std::string> inactive_accounts(const std::string& db_path) {
  return handles(db_path, kSelectInactiveSql);
}

std::expected<std::vector<std::string>, std::string> unfollow_candidates(const std::string& db_path,
                                                                         const std::optional<std::string>& handle) {
  // An empty handle counts as none and returns every candidate.
  if (handle && !handle->empty()) return handles(db_path, kSelectOneCandidateSql, *handle);
  return handles(db_path, kSelectCandidatesSql);
}

std::expected<void, std::string> store_check(const std::string& db_path, const report::CheckResult& result) {
  // The same stamp fills both last_checked_at and updated_at.
  const auto now = report::local_timestamp();
  return run_once(db_path, kStoreCheckSql, result.followers_count, result.following_count, result.last_post_at,
                  result.last_reply_at, now, std::int64_t{result.is_inactive}, std::int64_t{result.is_suspended}, now,
                  result.username);
}

std::expected<void, std::string> insert_collected(const std::string& db_path, const std::string& handle,
                                                  const std::optional<std::string>& display_name,
                                                  const std::optional<std::string>& avatar_url) {
  const auto now = report::local_timestamp();
  return run_once(db_path, kInsertCollectedSql, handle, display_name, avatar_url, now, now);
}

std::expected<std::int64_t, WriteFailure> mark_unfollowed(const std::string& db_path, const std::string& handle,
                                                          std::string_view detail) {
  auto connection = store::Connection::open(db_path);
  if (!connection) return std::unexpected(WriteFailure{connection.error()});
  // Read at once: rolling the transaction back would overwrite the connection's last error.
  const auto failure = [&](std::string text) {
    return std::unexpected(WriteFailure{std::move(text), store::is_busy(connection->error_code())});
  };
  const std::string now = report::local_timestamp();
  // The update and the log row share one transaction, and any failure returns before commit.
  auto transaction = store::Transaction::begin(*connection);
  if (!transaction) return failure(transaction.error());
  auto update = store::prepare(*connection, kMarkUnfollowedSql);
  if (!update) return failure(update.error());
  if (auto ran = update->bind(1, now).bind(2, now).bind(3, handle).run(); !ran) return failure(ran.error());
  // Read right after the update: it is 0 when no row has this handle, yet the log row is still
  // written and committed.
  const std::int64_t changed_rows = connection->changes();
  auto action = store::prepare(*connection, kLogUnfollowSql);
  if (!action) return failure(action.error());
  if (auto ran = action->bind(1, handle).bind(2, detail).bind(3, now).run(); !ran) return failure(ran.error());
  if (auto committed = transaction->commit(); !committed) return failure(committed.error());
  return changed_rows;
}

std::expected<std::optional<std::string>, std::string> collected_account(const std::string& db_path) {
  auto account = on_statement(db_path, kReadCollectedAccountSql, first_text);
  if (!account) return std::unexpected(account.error());
  // A stored empty string reads as no account.
  if (*account && (*account)->empty()) return std::nullopt;
  return *account;
}

std::expected<void, std::string> record_collected_account(const std::string& db_path, const std::string& handle) {
  return run_once(db_path, kRecordCollectedAccountSql, handle, report::local_timestamp());
}

std::expected<void, std::string> save_progress(const std::string& db_path, std::int64_t index) {
  return run_once(db_path, kSaveProgressSql, std::to_string(index), report::local_timestamp());
}

std::int64_t saved_progress(const std::string& db_path) {
  const auto value = on_statement(db_path, kReadProgressSql, first_text);
  // A read error, a missing row or a NULL value all give 0, and so does text that does not parse.
  if (!value || !*value) return 0;
  return parse_whole_number(**value).value_or(0);
}

// Any error is ignored.
void clear_progress(const std::string& db_path) { (void)run_once(db_path, kClearProgressSql); }

}  // namespace account_store
