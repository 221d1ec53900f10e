/*
 * Declares the commands the dispatcher calls for user pages and counts, user flags, unfollow
 * history, configuration, task progress and language. Each one takes the shared AppState, except
 * set_language, and answers with a CommandResult: a value, or the error text that becomes the
 * reply's error.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/app_state.h"
#include "commands/records.h"

// The data and settings commands. Each holds the database lock for its own statements only.
template <typename T>
using CommandResult = std::expected<T, std::string>;

CommandResult<std::vector<User>> get_users(AppState& state, std::int32_t page, std::int32_t page_size);
CommandResult<std::int64_t> get_user_count(AppState& state);
CommandResult<std::int64_t> get_unchecked_count(AppState& state);
CommandResult<std::vector<User>> get_users_filtered(AppState& state, UserFilter filter, std::int32_t page,
                                                    std::int32_t page_size);
CommandResult<std::int64_t> get_user_count_filtered(AppState& state, UserFilter filter);
CommandResult<void> set_user_inactive(AppState& state, const std::string& username, bool is_inactive);
CommandResult<void> set_user_unfollowed(AppState& state, const std::string& username, bool unfollowed);
// Gives a page of action logs together with the count of all logs.
CommandResult<HistoryResponse> get_unfollow_history(AppState& state, std::int32_t page, std::int32_t page_size);
// A key that was never stored gives the empty text.
CommandResult<std::string> get_config(AppState& state, const std::string& key);
CommandResult<void> set_config(AppState& state, const std::string& key, const std::string& value);
CommandResult<std::vector<std::pair<std::string, std::string>>> get_all_configs(AppState& state);
// An empty optional when no task of that type has a row.
CommandResult<std::optional<TaskProgress>> get_task_progress(AppState& state, const std::string& task_type);
// Takes the task's id, not its type, and changes only its stored status.
CommandResult<void> pause_task(AppState& state, std::int64_t task_id);
CommandResult<void> resume_task(AppState& state, std::int64_t task_id);
// Takes no lock of the shared state.
CommandResult<void> set_language(const std::string& lang_code);
