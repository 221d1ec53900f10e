#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace checker {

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
