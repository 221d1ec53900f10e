#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A database with the desktop program's schema, filled and read back by the check tests.
namespace checker_database {

void create(const std::filesystem::path& path);
void add_account(const std::filesystem::path& path, const std::string& handle, bool unfollowed = false,
                 bool suspended = false, const std::optional<std::string>& last_checked_at = std::nullopt);
// An account an earlier check found inactive, with the counts it stored then.
void add_inactive_account(const std::filesystem::path& path, const std::string& handle, std::int64_t followers);
std::optional<std::string> saved_progress(const std::filesystem::path& path);
void set_saved_progress(const std::filesystem::path& path, const std::string& value);

struct StoredAccount {
  std::string username;
  std::int64_t followers_count = 0;
  std::int64_t following_count = 0;
  std::optional<std::string> last_post_at;
  std::optional<std::string> last_reply_at;
  std::optional<std::string> last_checked_at;
  std::int64_t is_inactive = 0;
  std::int64_t is_suspended = 0;
  std::string updated_at;
  std::int64_t unfollowed = 0;
};

std::vector<StoredAccount> accounts(const std::filesystem::path& path);

}  // namespace checker_database
