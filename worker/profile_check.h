#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cdp/cdp.h"
#include "report.h"

namespace checker {

// Opens the handle's profile in the working tab and reads what decides its activity. Never fails: an error
// is logged and the record comes back as filled so far, never marked inactive.
report::CheckResult check_user_activity(cdp::Tab& tab, const std::string& handle, const nlohmann::json& config,
                                        const std::string& language);

// The limited-account notice in one of the language's texts; any error reads as not limited.
bool check_suspended_account(const cdp::Tab& tab, const std::string& language);

struct FollowCounts {
  std::int64_t followers = 0;
  std::int64_t following = 0;
};

// A missing or unreadable link leaves its count at 0.
FollowCounts extract_follow_counts(const cdp::Tab& tab);

// The greatest "datetime" text among the articles now on the page that link to the handle (all articles
// without one); none when none qualifies or the walk fails.
std::optional<std::string> extract_last_post_time(const cdp::Tab& tab, const std::optional<std::string>& handle);

// A post time read from a page. A text without a zone has no offset and cannot be
// set against a UTC threshold.
struct Instant {
  std::chrono::sys_time<std::chrono::microseconds> time;  // UTC when offset is set, else the wall time as written
  std::optional<std::chrono::minutes> offset;
};

// Every "Z" becomes "+00:00", then the text is read as an ISO 8601 date and time.
std::optional<Instant> parse_datetime(const std::optional<std::string>& text);

// Inactive when both times are missing or earlier than now minus months x 30 days.
std::expected<bool, std::string> is_inactive(const std::optional<Instant>& last_post,
                                             const std::optional<Instant>& last_reply, std::int64_t months,
                                             std::chrono::system_clock::time_point now);

}  // namespace checker
