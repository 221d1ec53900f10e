#include "profile_check.h"

#include <algorithm>
#include <string_view>

namespace checker {

namespace {

using std::chrono::microseconds;

// Reads the text left to right; every reader fails without consuming on a mismatch.
struct Cursor {
  std::string_view rest;

  std::optional<int> digits(std::size_t count) {
    if (rest.size() < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
      value = value * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(count);
    return value;
  }

  bool take(char c) {
    if (rest.empty() || rest.front() != c) return false;
    rest.remove_prefix(1);
    return true;
  }

  bool take_any_of(std::string_view chars) {
    if (rest.empty() || chars.find(rest.front()) == std::string_view::npos) return false;
    rest.remove_prefix(1);
    return true;
  }
};

std::optional<std::chrono::sys_days> read_date(Cursor& cursor) {
  auto year = cursor.digits(4);
  if (!year || !cursor.take('-')) return std::nullopt;
  auto month = cursor.digits(2);
  if (!month || !cursor.take('-')) return std::nullopt;
  auto day = cursor.digits(2);
  if (!day) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (*year < 1 || !date.ok()) return std::nullopt;
  return std::chrono::sys_days{date};
}

// Digits beyond microseconds are dropped, as they carry nothing the rule can use.
std::optional<microseconds> read_fraction(Cursor& cursor) {
  if (!cursor.take_any_of(".,")) return microseconds{0};
  std::int64_t value = 0;
  int count = 0;
  while (auto digit = cursor.digits(1)) {
    if (count < 6) value = value * 10 + *digit;
    ++count;
  }
  if (count == 0) return std::nullopt;
  for (int i = std::min(count, 6); i < 6; ++i) value *= 10;
  return microseconds{value};
}

std::optional<microseconds> read_time_of_day(Cursor& cursor) {
  auto hours = cursor.digits(2);
  if (!hours || *hours > 23 || !cursor.take(':')) return std::nullopt;
  auto minutes = cursor.digits(2);
  if (!minutes || *minutes > 59) return std::nullopt;
  int seconds = 0;
  microseconds fraction{0};
  if (cursor.take(':')) {
    auto read_seconds = cursor.digits(2);
    if (!read_seconds || *read_seconds > 59) return std::nullopt;
    seconds = *read_seconds;
    auto read = read_fraction(cursor);
    if (!read) return std::nullopt;
    fraction = *read;
  }
  return std::chrono::hours{*hours} + std::chrono::minutes{*minutes} + std::chrono::seconds{seconds} + fraction;
}

// An offset is "+HH:MM" or "+HHMM" (or "-"); nothing at all leaves the time without a zone.
std::optional<std::optional<std::chrono::minutes>> read_offset(Cursor& cursor) {
  if (cursor.rest.empty()) return std::optional<std::chrono::minutes>{};
  int sign = cursor.take('+') ? 1 : cursor.take('-') ? -1 : 0;
  if (sign == 0) return std::nullopt;
  auto hours = cursor.digits(2);
  if (!hours || *hours > 23) return std::nullopt;
  cursor.take(':');
  auto minutes = cursor.digits(2);
  if (!minutes || *minutes > 59) return std::nullopt;
  return std::optional<std::chrono::minutes>{sign * (std::chrono::hours{*hours} + std::chrono::minutes{*minutes})};
}

std::string with_zulu_as_offset(std::string_view text) {
  std::string replaced;
  for (char c : text) {
    if (c == 'Z')
      replaced += "+00:00";
    else
      replaced += c;
  }
  return replaced;
}

// Far enough to put the threshold before or after any time a page can carry, near
// enough to stay inside the clock's range.
constexpr std::int64_t months_limit = 1'000'000;

}  // namespace

std::optional<Instant> parse_datetime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const std::string normalized = with_zulu_as_offset(*text);
  Cursor cursor{normalized};
  auto date = read_date(cursor);
  if (!date || !cursor.take_any_of("Tt ")) return std::nullopt;
  auto time_of_day = read_time_of_day(cursor);
  if (!time_of_day) return std::nullopt;
  auto offset = read_offset(cursor);
  if (!offset || !cursor.rest.empty()) return std::nullopt;
  Instant instant{*date + *time_of_day, *offset};
  if (instant.offset) instant.time -= *instant.offset;
  return instant;
}

std::expected<bool, std::string> is_inactive(const std::optional<Instant>& last_post,
                                             const std::optional<Instant>& last_reply, std::int64_t months,
                                             std::chrono::system_clock::time_point now) {
  const auto bounded_months = std::clamp(months, -months_limit, months_limit);
  const auto threshold = std::chrono::time_point_cast<microseconds>(now) - std::chrono::days{bounded_months * 30};
  auto older_than_threshold = [&](const std::optional<Instant>& instant) -> std::expected<bool, std::string> {
    if (!instant) return true;
    if (!instant->offset) return std::unexpected("a time without a zone offset cannot be compared with UTC");
    return instant->time < threshold;
  };
  auto post_inactive = older_than_threshold(last_post);
  if (!post_inactive) return post_inactive;
  auto reply_inactive = older_than_threshold(last_reply);
  if (!reply_inactive) return reply_inactive;
  return *post_inactive && *reply_inactive;
}

}  // namespace checker
