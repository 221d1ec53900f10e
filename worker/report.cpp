#include "report.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/protocol.h"
#include "output.h"
#include "unicode.h"

namespace report {
namespace {

namespace keys = protocol::key;
namespace line_type = protocol::line;

constexpr char kHexDigits[] = "0123456789abcdef";

void append_unit_escape(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(unit >> shift) & 0xF];
}

void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c >= 0x20 && c <= 0x7E) {
    out += static_cast<char>(c);
  } else if (c < 0x10000) {
    append_unit_escape(out, c);
  } else {
    const char32_t offset = c - 0x10000;
    append_unit_escape(out, 0xD800 + (offset >> 10));
    append_unit_escape(out, 0xDC00 + (offset & 0x3FF));
  }
}

// A line is built member by member; every member but the first is preceded by ", ".
void add_raw(std::string& line, std::string_view key, std::string_view value_text) {
  // A line of size 1 holds only "{", so the first member gets no separator. Since begin_line
  // always writes the type member first, every later member is preceded by ", ".
  line += line.size() == 1 ? "" : ", ";
  line += quote(key);
  line += ": ";
  line += value_text;
}

void add_text(std::string& line, std::string_view key, std::string_view value) { add_raw(line, key, quote(value)); }
void add_int(std::string& line, std::string_view key, std::int64_t value) { add_raw(line, key, std::to_string(value)); }
void add_bool(std::string& line, std::string_view key, bool value) { add_raw(line, key, value ? "true" : "false"); }
void add_optional(std::string& line, std::string_view key, const std::optional<std::string>& value) {
  // An absent value is written as JSON null, not as an empty string.
  add_raw(line, key, value ? quote(*value) : "null");
}

std::string begin_line(std::string_view type) {
  std::string line = "{";
  add_text(line, protocol::line::kTypeKey, type);
  return line;
}

// The closing brace is added only here, so every member must be added before the line is written.
void write_line(std::string line) {
  line += '}';
  output::write_line(std::move(line));
}

void write_timed_line(std::string line) {
  add_text(line, keys::kTime, local_timestamp());
  write_line(std::move(line));
}

// Maps the counter to the key of the result line's second number. Any value outside the three
// enumerators falls back to the inserted key.
std::string_view counter_key(Counter counter) {
  switch (counter) {
    case Counter::inserted:
      return keys::kInserted;
    case Counter::updated:
      return keys::kUpdated;
    case Counter::unfollowed:
      return keys::kUnfollowed;
  }
  return keys::kInserted;
}

}  // namespace

// The reserve covers only the unescaped length; escapes grow the string past it. The loop ends
// because next_code_point advances pos.
std::string quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t pos = 0; pos < text.size();) append_escaped(out, unicode::next_code_point(text, pos));
  out += '"';
  return out;
}

void log(std::string_view message, std::optional<std::string_view> level) {
  std::string line = begin_line(line_type::kLog);
  add_text(line, keys::kMessage, message);
  // The level member, when given, follows the message and comes before the time.
  if (level) add_text(line, keys::kLevel, *level);
  write_timed_line(std::move(line));
}

void emit_user(std::string_view username, const std::optional<std::string>& display_name,
               const std::optional<std::string>& avatar_url) {
  std::string line = begin_line(line_type::kUser);
  add_text(line, keys::kUsername, username);
  add_optional(line, keys::kDisplayName, display_name);
  add_optional(line, keys::kAvatarUrl, avatar_url);
  write_timed_line(std::move(line));
}

void emit_progress(std::int64_t current, std::int64_t total) {
  std::string line = begin_line(line_type::kProgress);
  add_int(line, keys::kCurrent, current);
  add_int(line, keys::kTotal, total);
  write_timed_line(std::move(line));
}

void emit_paused(std::int64_t current, std::int64_t total) {
  std::string line = begin_line(line_type::kPaused);
  add_int(line, keys::kCurrent, current);
  add_int(line, keys::kTotal, total);
  add_text(line, keys::kMessage, "Check paused");
  write_timed_line(std::move(line));
}

void emit_check(const CheckResult& result) {
  std::string line = begin_line(line_type::kCheck);
  add_text(line, keys::kUsername, result.username);
  add_int(line, keys::kFollowersCount, result.followers_count);
  add_int(line, keys::kFollowingCount, result.following_count);
  // Missing post or reply times are written as null.
  add_optional(line, keys::kLastPostAt, result.last_post_at);
  add_optional(line, keys::kLastReplyAt, result.last_reply_at);
  add_bool(line, keys::kIsInactive, result.is_inactive);
  add_bool(line, keys::kIsSuspended, result.is_suspended);
  write_timed_line(std::move(line));
}

void emit_result(bool success, std::int64_t count, Counter counter, std::int64_t counter_value,
                 std::string_view message) {
  std::string line = begin_line(line_type::kResult);
  add_bool(line, keys::kSuccess, success);
  add_int(line, keys::kCount, count);
  // The counter's key depends on the task, so one result shape serves inserting, updating and
  // unfollowing runs.
  add_int(line, counter_key(counter), counter_value);
  add_text(line, keys::kMessage, message);
  write_timed_line(std::move(line));
}

void emit_error(std::string_view message) {
  std::string line = begin_line(line_type::kError);
  add_text(line, keys::kMessage, message);
  // Unlike every other emitter, this one goes through write_line directly, so the line has no time
  // member.
  write_line(std::move(line));
}

std::string format_timestamp(const LocalTime& time) {
  char text[40];
  // The fixed part is 19 characters and the fraction adds 7, so 26 characters fit the 40-character
  // buffer.
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", time.year, time.month, time.day,
                             time.hour, time.minute, time.second);
  // The fraction is left out when it is zero, so a time exactly on a second has no dot.
  // Microsecond 5000 prints as ".005000".
  if (time.microsecond != 0) {
    length += std::snprintf(text + length, sizeof text - length, ".%06d", time.microsecond);
  }
  return std::string(text, length);
}

std::string local_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  // The remainder after flooring to whole seconds lies in 0 to 999999 microseconds.
  const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
  // Windows: localtime_s
  localtime_r(&whole, &parts);
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  return format_timestamp({parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                           parts.tm_sec, static_cast<int>(microseconds.count())});
}

}  // namespace report
