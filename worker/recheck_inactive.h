#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "browser_session.h"
#include "cdp/cdp.h"
#include "profile_reader.h"
#include "report.h"

// Checks the inactive accounts again and stores what their profiles show now.
int run_recheck_inactive(browser_session::Claimed claimed, const std::string& db_path, const nlohmann::json& config);

namespace recheck_inactive {

// The notice text of a limited account, in either letter case.
bool is_limited_notice(std::string_view rendered_text);

// The recheck's own reading of a profile: its limited test, its log lines.
std::expected<report::CheckResult, profile_reader::NotRead> check_user_activity(cdp::Tab& tab,
                                                                                const std::string& handle,
                                                                                std::int64_t months);
bool check_suspended_account(const cdp::Tab& tab);

}  // namespace recheck_inactive
