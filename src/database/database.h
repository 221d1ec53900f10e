#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/app_data_dir.h"
#include "database/timestamp.h"

struct sqlite3;

// One row of following_users, fields in column order.
struct UserRow {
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

// One row of tasks.
struct TaskRow {
  std::int64_t id = 0;
  std::string task_type;
  std::string status;
  std::int64_t current_index = 0;
  std::int64_t total_count = 0;
  std::optional<std::string> config;
  std::string created_at;
  std::string updated_at;
};

// One row of action_logs.
struct ActionLog {
  std::int64_t id = 0;
  std::string username;
  std::string action_type;
  std::string status;
  std::optional<std::string> detail;
  std::string created_at;
};

// Every field narrows the users list only when present; an empty username narrows nothing.
struct UserFilter {
  std::optional<std::string> username = std::nullopt;
  std::optional<bool> is_inactive = std::nullopt;
  std::optional<bool> unfollowed = std::nullopt;
  std::optional<std::int64_t> min_followers = std::nullopt;
  std::optional<std::int64_t> max_followers = std::nullopt;
};

// (config_key, config_value) of one app_config row.
using ConfigPair = std::pair<std::string, std::string>;

template <typename T>
using DbResult = std::expected<T, std::string>;

// The desktop program's one connection to brantel.db. Every operation prepares its statement
// for the call and finalizes it before returning; errors carry the engine's message.
class Database {
 public:
  // Opens or creates the file, then creates, seeds and migrates the schema.
  static DbResult<Database> open(const std::string& path, Clock clock = std::chrono::system_clock::now);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  DbResult<std::optional<std::string>> get_config(const std::string& key);
  DbResult<void> set_config(const std::string& key, const std::string& value);
  // A NULL value reads as the empty text here.
  DbResult<std::vector<ConfigPair>> get_all_configs();

  // A username that is already stored keeps its row untouched.
  DbResult<void> insert_user(const std::string& username, const std::optional<std::string>& display_name,
                             const std::optional<std::string>& avatar_url);
  DbResult<std::int64_t> get_user_count();
  DbResult<std::int64_t> get_unchecked_count();
  // Pages start at 1; page 0 and below read as page 1, a page size of 0 gives nothing and a
  // negative one everything from the offset on.
  DbResult<std::vector<UserRow>> get_users(std::int32_t page, std::int32_t page_size);
  // Also writes "[DB] Found N users" to standard output.
  DbResult<std::vector<UserRow>> get_users_filtered(const UserFilter& filter, std::int32_t page,
                                                    std::int32_t page_size);
  DbResult<std::int64_t> get_user_count_filtered(const UserFilter& filter);
  DbResult<void> set_user_inactive(const std::string& username, bool is_inactive);
  DbResult<void> set_user_unfollowed(const std::string& username, bool unfollowed);
  DbResult<void> update_user_check(const std::string& username, std::int64_t followers_count,
                                   std::int64_t following_count, const std::optional<std::string>& last_post_at,
                                   const std::optional<std::string>& last_reply_at, bool is_inactive,
                                   bool is_suspended);

  DbResult<std::optional<TaskRow>> get_latest_task(const std::string& task_type);
  DbResult<void> update_task(std::int64_t task_id, std::int64_t current_index, const std::string& status);

  // Newest first.
  DbResult<std::vector<ActionLog>> get_action_logs(std::int32_t page, std::int32_t page_size);
  DbResult<std::int64_t> get_action_log_count();

 private:
  Database(sqlite3* connection, Clock clock) : connection_(connection), clock_(std::move(clock)) {}
  std::string now() const;

  sqlite3* connection_ = nullptr;
  Clock clock_;
};
