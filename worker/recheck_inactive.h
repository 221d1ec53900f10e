#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/cdp.h"
#include "checker.h"
#include "profile_reader.h"
#include "report.h"

// Checks the inactive accounts again and stores what their profiles show now.
int run_recheck_inactive(const std::string& endpoint, const std::string& db_path, const nlohmann::json& config);

namespace recheck_inactive {

struct RecheckSettings {
  std::int64_t months = 6;
  std::int64_t delay_min = 5;
  std::int64_t delay_max = 10;
};

// Counts as the profile links show them ("12.5K", "1,234", "3M"); 0 when nothing reads.
std::int64_t parse_count_number(std::string_view text);

// The notice text of a limited account, in either letter case.
bool is_limited_notice(std::string_view rendered_text);

// The keys the recheck reads, with their defaults; anything but integers is refused.
std::expected<RecheckSettings, std::string> read_settings(const nlohmann::json& config);

// Uniform whole seconds from delay_min to delay_max, both included.
std::expected<std::int64_t, std::string> draw_delay_seconds(std::int64_t delay_min, std::int64_t delay_max);

// The recheck's own reading of a profile: its limited test and count parser, its log lines.
std::expected<report::CheckResult, profile_reader::NotRead> check_user_activity(cdp::Tab& tab,
                                                                                const std::string& handle,
                                                                                const RecheckSettings& settings);
bool check_suspended_account(const cdp::Tab& tab);

std::expected<std::vector<std::string>, std::string> get_inactive_users_from_db(const std::string& db_path);
// The same store statement as the check run's.
using checker::update_user_in_db;

}  // namespace recheck_inactive
