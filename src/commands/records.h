#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"

// The followed account as the page sees it: a UserRow under the same names.
struct User {
  std::int64_t id = 0;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> bio;
  std::int64_t followers_count = 0;
  std::int64_t following_count = 0;
  std::optional<std::string> last_post_at;
  std::optional<std::string> last_reply_at;
  std::optional<std::string> last_checked_at;
  bool is_inactive = false;
  bool is_suspended = false;
  bool unfollowed = false;
  std::optional<std::string> unfollowed_at;
  std::string created_at;
  std::string updated_at;
};

struct HistoryResponse {
  std::vector<ActionLog> logs;
  std::int64_t total = 0;
};

struct TaskProgress {
  std::int64_t task_id = 0;
  std::string task_type;
  std::string status;
  std::int64_t current_index = 0;
  std::int64_t total_count = 0;
};

std::vector<User> user_row_to_user(std::vector<UserRow> rows);
TaskProgress task_progress_from_row(const TaskRow& row);

// JSON forms, keys in field order.
void to_json(nlohmann::ordered_json& json, const User& user);
void to_json(nlohmann::ordered_json& json, const ActionLog& log);
void to_json(nlohmann::ordered_json& json, const HistoryResponse& history);
void to_json(nlohmann::ordered_json& json, const TaskProgress& progress);
