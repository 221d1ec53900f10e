#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/cdp.h"
#include "report.h"

// Checks the inactive accounts again and stores what their profiles show now.
int run_recheck_inactive(const std::string& endpoint, const std::string& db_path, const nlohmann::json& config);

namespace recheck_inactive {

using UtcMicros = std::chrono::sys_time<std::chrono::microseconds>;

// A post time as read from the page; a text without an offset cannot be set against UTC.
struct PostInstant {
  UtcMicros utc;
  bool has_offset = false;
};

struct RecheckSettings {
  std::int64_t months = 6;
  std::int64_t delay_min = 5;
  std::int64_t delay_max = 10;
};

// Counts as the profile links show them ("12.5K", "1,234", "3M"); 0 when nothing reads.
std::int64_t parse_count_number(std::string_view text);

// The notice text of a limited account, in either letter case.
bool is_limited_notice(std::string_view rendered_text);

std::optional<PostInstant> parse_datetime(const std::optional<std::string>& text);

// Inactive when both times are missing or older than months x 30 days before now.
std::expected<bool, std::string> is_inactive(const std::optional<PostInstant>& last_post,
                                             const std::optional<PostInstant>& last_reply, std::int64_t months,
                                             UtcMicros now);

// The keys the recheck reads, with their defaults; anything but integers is refused.
std::expected<RecheckSettings, std::string> read_settings(const nlohmann::json& config);

// Uniform whole seconds from delay_min to delay_max, both included.
std::expected<std::int64_t, std::string> draw_delay_seconds(std::int64_t delay_min, std::int64_t delay_max);

// The recheck's own profile check; a failure is logged and leaves the record as read so far.
report::CheckResult check_user_activity(cdp::Tab& tab, const std::string& handle, const RecheckSettings& settings);
bool check_suspended_account(const cdp::Tab& tab);

std::expected<std::vector<std::string>, std::string> get_inactive_users_from_db(const std::string& db_path);
std::expected<void, std::string> update_user_in_db(const std::string& db_path, const report::CheckResult& result);

}  // namespace recheck_inactive
