#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A database file with the desktop program's schema, and the reads and writes the task tests need.
namespace accounts_db {

struct Account {
  std::string username;
  std::optional<std::string> display_name = std::nullopt;
  std::optional<std::string> avatar_url = std::nullopt;
  std::int64_t followers_count = 0;
  std::int64_t following_count = 0;
  std::optional<std::string> last_post_at = std::nullopt;
  std::optional<std::string> last_reply_at = std::nullopt;
  std::optional<std::string> last_checked_at = std::nullopt;
  bool is_inactive = false;
  bool is_suspended = false;
  bool unfollowed = false;
  std::optional<std::string> unfollowed_at = std::nullopt;
  std::string created_at = "2024-01-01T00:00:00";
  std::string updated_at = "2024-01-01T00:00:00";
};

struct ActionLog {
  std::string username;
  std::string action_type;
  std::string status;
  std::optional<std::string> detail = std::nullopt;
  std::string created_at;
};

void create_schema(const std::filesystem::path& db);
// One account of each kind the selections tell apart, in this id order: quiet (inactive), busy (active),
// gone (inactive, unfollowed), limited (inactive, limited), later (inactive).
void insert_selection_accounts(const std::filesystem::path& db);
void insert_account(const std::filesystem::path& db, const Account& account);
std::vector<Account> accounts(const std::filesystem::path& db);  // in id order
std::optional<Account> account(const std::filesystem::path& db, const std::string& username);
std::vector<ActionLog> action_logs(const std::filesystem::path& db);
void execute(const std::filesystem::path& db, const std::string& sql);
// The app_config value of the key; none when the key has no row.
std::optional<std::string> config_value(const std::filesystem::path& db, const std::string& key);
void set_config(const std::filesystem::path& db, const std::string& key, const std::string& value);

// The worker's time stamp form: local time, no zone, microseconds only when non-zero.
bool is_local_timestamp(const std::string& text);

}  // namespace accounts_db
