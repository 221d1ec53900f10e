#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cdp/cdp.h"
#include "report.h"

// Reading one profile in the working tab, shared by the check run and the recheck: the limited notice, the
// two counts, the newest post and reply times, and the inactivity rule over them.
namespace profile_reader {

// What the two tasks read differently.
struct Variant {
  // The task's own log line; the recheck's carry no level.
  std::function<void(const std::string& message, std::string_view level)> log;
  std::function<bool(const cdp::Tab&)> is_limited;
  std::int64_t months = 6;
  // The task's lines for a limited account and for one the rule has judged.
  std::function<void(const std::string& handle)> report_limited;
  std::function<void(const report::CheckResult&)> report_judged;
};

// The page could not be read, so nothing of it may be stored or judged.
struct NotRead {
  enum class Kind {
    page,   // this profile only: the run goes on with the next account
    moved,  // the tab left the profile while it was read (a click of the user's): the same
    gone,   // the working tab was closed or the DevTools connection closed: the run cannot go on
  };
  std::string reason;  // for `gone`, the run's failure text
  Kind kind = Kind::page;
};

// Opens the profile, waits until its timeline has rendered (on the posts and on the replies view), and reads
// it. A limited account comes back at once with is_suspended set. Times that the rule cannot compare are
// logged as a failed check and leave the record not inactive.
// What is read counts only when the tab showed the account's view, in one document, from before the read until
// after it; when it did not, the profile is read once more, and a second move leaves it not read.
std::expected<report::CheckResult, NotRead> read_profile(cdp::Tab& tab, const std::string& handle,
                                                         const Variant& variant);

// The rendered text of the limited-account notice; none when the page shows no notice or it cannot be read.
std::optional<std::string> limited_notice_text(const cdp::Tab& tab);

struct FollowCounts {
  std::int64_t followers = 0;
  std::int64_t following = 0;
};

// Read with the language file's count units; a missing or unreadable link leaves its count at 0.
FollowCounts extract_follow_counts(const cdp::Tab& tab);

// The greatest "datetime" text among the articles now on the page that link to the handle, in any letter case
// (all articles without one); none when none qualifies; an error when the walk fails.
std::expected<std::optional<std::string>, std::string> extract_last_post_time(const cdp::Tab& tab,
                                                                              const std::optional<std::string>& handle);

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

}  // namespace profile_reader
