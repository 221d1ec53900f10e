#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The worker's report lines on standard output (see output.h): one JSON object per line, keys in a fixed
// order, pure ASCII.
namespace report {

// One profile check as the check and recheck tasks store and print it.
struct CheckResult {
  std::string username;
  std::int64_t followers_count = 0;
  std::int64_t following_count = 0;
  std::optional<std::string> last_post_at;
  std::optional<std::string> last_reply_at;
  bool is_inactive = false;
  bool is_suspended = false;
};

// The key of a "result" line's own counter.
enum class Counter { inserted, updated, unfollowed };

// The collect and check tasks give every line a level; the recheck and unfollow tasks give none.
void log(std::string_view message, std::optional<std::string_view> level = std::nullopt);
void emit_user(std::string_view username, const std::optional<std::string>& display_name = std::nullopt,
               const std::optional<std::string>& avatar_url = std::nullopt);
void emit_progress(std::int64_t current, std::int64_t total);
// Its message is always "Check paused".
void emit_paused(std::int64_t current, std::int64_t total);
void emit_check(const CheckResult& result);
void emit_result(bool success, std::int64_t count, Counter counter, std::int64_t counter_value,
                 std::string_view message);
// The only line without a time stamp.
void emit_error(std::string_view message);

// Local wall-clock time "YYYY-MM-DDTHH:MM:SS[.ffffff]", the fraction only when non-zero; the worker's database
// time stamps use it too.
std::string local_timestamp();

struct LocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};
std::string format_timestamp(const LocalTime& time);

// A JSON string literal of UTF-8 text in the lines' ASCII form; bytes that are not UTF-8 become U+FFFD.
std::string quote(std::string_view text);

}  // namespace report
