/*
 * Implements the data and settings commands as calls into Database, each run through
 * with_database, which locks the shared database for that one call and passes a lock failure on as
 * the command's error. A few commands reshape the result afterwards: get_config turns a missing
 * key into empty text, get_task_progress converts the latest task row, and get_unfollow_history
 * pairs a page of logs with their total.
 */
#include "commands/data_commands.h"

#include "lang/lang.h"

namespace {

// Runs one database operation under the database lock.
template <typename Operation>
auto with_database(AppState& state, Operation operation) -> decltype(operation(std::declval<Database&>())) {
  // The guard lives until the function returns, so the whole operation runs under the lock and
  // nothing after it does.
  auto db = state.db.lock();
  // The return type is the operation's own expected, so the lock's error text becomes its error;
  // each operation must therefore return an expected with a string error.
  if (!db) return std::unexpected(db.error());
  return operation(**db);
}

}  // namespace

CommandResult<std::vector<User>> get_users(AppState& state, std::int32_t page, std::int32_t page_size) {
  return with_database(state, [&](Database& db) { return db.get_users(page, page_size); });
}

CommandResult<std::int64_t> get_user_count(AppState& state) {
  return with_database(state, [](Database& db) { return db.get_user_count(); });
}

CommandResult<std::int64_t> get_unchecked_count(AppState& state) {
  return with_database(state, [](Database& db) { return db.get_unchecked_count(); });
}

CommandResult<std::vector<User>> get_users_filtered(AppState& state, UserFilter filter, std::int32_t page,
                                                    std::int32_t page_size) {
  return with_database(state, [&](Database& db) { return db.get_users_filtered(filter, page, page_size); });
}

CommandResult<std::int64_t> get_user_count_filtered(AppState& state, UserFilter filter) {
  return with_database(state, [&](Database& db) { return db.get_user_count_filtered(filter); });
}

CommandResult<void> set_user_inactive(AppState& state, const std::string& username, bool is_inactive) {
  return with_database(state, [&](Database& db) { return db.set_user_inactive(username, is_inactive); });
}

CommandResult<void> set_user_unfollowed(AppState& state, const std::string& username, bool unfollowed) {
  return with_database(state, [&](Database& db) { return db.set_user_unfollowed(username, unfollowed); });
}

CommandResult<HistoryResponse> get_unfollow_history(AppState& state, std::int32_t page, std::int32_t page_size) {
  // One holding of the lock, so the page and the total come from the same moment of ours.
  return with_database(state, [&](Database& db) -> CommandResult<HistoryResponse> {
    // Either failure ends the command with that error; no page is returned without its total.
    auto logs = db.get_action_logs(page, page_size);
    if (!logs) return std::unexpected(logs.error());
    auto total = db.get_action_log_count();
    if (!total) return std::unexpected(total.error());
    return HistoryResponse{.logs = std::move(*logs), .total = *total};
  });
}

CommandResult<std::string> get_config(AppState& state, const std::string& key) {
  auto value = with_database(state, [&](Database& db) { return db.get_config(key); });
  if (!value) return std::unexpected(value.error());
  // A stored empty value and a missing key give the same answer.
  return value->value_or("");
}

CommandResult<void> set_config(AppState& state, const std::string& key, const std::string& value) {
  return with_database(state, [&](Database& db) { return db.set_config(key, value); });
}

CommandResult<std::vector<std::pair<std::string, std::string>>> get_all_configs(AppState& state) {
  return with_database(state, [](Database& db) { return db.get_all_configs(); });
}

CommandResult<std::optional<TaskProgress>> get_task_progress(AppState& state, const std::string& task_type) {
  auto row = with_database(state, [&](Database& db) { return db.get_latest_task(task_type); });
  if (!row) return std::unexpected(row.error());
  // No task of that type yet is no error: the answer is an empty optional, which the reply shows
  // as null.
  if (!*row) return std::optional<TaskProgress>();
  return task_progress_from_row(**row);
}

CommandResult<void> pause_task(AppState& state, std::int64_t task_id) {
  // Only the task row's status changes here; no control file is written for a worker.
  return with_database(state, [&](Database& db) { return db.update_task(task_id, 0, "paused"); });
}

CommandResult<void> resume_task(AppState& state, std::int64_t task_id) {
  // The counterpart of pause_task, setting the same row's status back to running.
  return with_database(state, [&](Database& db) { return db.update_task(task_id, 0, "running"); });
}

// The result of set_current_language is passed on unchanged.
CommandResult<void> set_language(const std::string& lang_code) { return set_current_language(lang_code); }
