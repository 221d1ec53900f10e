#include "report.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "lang/unicode.h"
#include "stop_request.h"

namespace report {
namespace {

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
  line += line.size() == 1 ? "" : ", ";
  line += quote(key);
  line += ": ";
  line += value_text;
}

void add_text(std::string& line, std::string_view key, std::string_view value) { add_raw(line, key, quote(value)); }
void add_int(std::string& line, std::string_view key, std::int64_t value) { add_raw(line, key, std::to_string(value)); }
void add_bool(std::string& line, std::string_view key, bool value) { add_raw(line, key, value ? "true" : "false"); }
void add_optional(std::string& line, std::string_view key, const std::optional<std::string>& value) {
  add_raw(line, key, value ? quote(*value) : "null");
}

std::string begin_line(std::string_view type) {
  std::string line = "{";
  add_text(line, "type", type);
  return line;
}

// Set once a line could not be written; every later line is dropped.
bool output_lost = false;

void lose_output() {
  output_lost = true;
  stop_request::request();
  std::cerr << "brantel: standard output is closed, stopping at the next account" << std::endl;
}

void write_line(std::string line) {
  if (output_lost) return;
  ignore_broken_pipe();
  line += "}\n";
  std::cout << line;
  std::cout.flush();
  if (!std::cout) lose_output();
}

void write_timed_line(std::string line) {
  add_text(line, "time", local_timestamp());
  write_line(std::move(line));
}

std::string_view counter_key(Counter counter) {
  switch (counter) {
    case Counter::inserted:
      return "inserted";
    case Counter::updated:
      return "updated";
    case Counter::unfollowed:
      return "unfollowed";
  }
  return "inserted";
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t pos = 0; pos < text.size();) append_escaped(out, unicode::next_code_point(text, pos));
  out += '"';
  return out;
}

void log(std::string_view message, std::string_view level) {
  std::string line = begin_line("log");
  add_text(line, "message", message);
  add_text(line, "level", level);
  write_timed_line(std::move(line));
}

void emit_log(std::string_view message) {
  std::string line = begin_line("log");
  add_text(line, "message", message);
  write_timed_line(std::move(line));
}

void emit_user(std::string_view username, const std::optional<std::string>& display_name,
               const std::optional<std::string>& avatar_url) {
  std::string line = begin_line("user");
  add_text(line, "username", username);
  add_optional(line, "display_name", display_name);
  add_optional(line, "avatar_url", avatar_url);
  write_timed_line(std::move(line));
}

void emit_progress(std::int64_t current, std::int64_t total) {
  std::string line = begin_line("progress");
  add_int(line, "current", current);
  add_int(line, "total", total);
  write_timed_line(std::move(line));
}

void emit_paused(std::int64_t current, std::int64_t total) {
  std::string line = begin_line("paused");
  add_int(line, "current", current);
  add_int(line, "total", total);
  add_text(line, "message", "Check paused");
  write_timed_line(std::move(line));
}

void emit_check(const CheckResult& result) {
  std::string line = begin_line("check");
  add_text(line, "username", result.username);
  add_int(line, "followers_count", result.followers_count);
  add_int(line, "following_count", result.following_count);
  add_optional(line, "last_post_at", result.last_post_at);
  add_optional(line, "last_reply_at", result.last_reply_at);
  add_bool(line, "is_inactive", result.is_inactive);
  add_bool(line, "is_suspended", result.is_suspended);
  write_timed_line(std::move(line));
}

void emit_result(bool success, std::int64_t count, Counter counter, std::int64_t counter_value,
                 std::string_view message) {
  std::string line = begin_line("result");
  add_bool(line, "success", success);
  add_int(line, "count", count);
  add_int(line, counter_key(counter), counter_value);
  add_text(line, "message", message);
  write_timed_line(std::move(line));
}

void emit_error(std::string_view message) {
  std::string line = begin_line("error");
  add_text(line, "message", message);
  write_line(std::move(line));
}

void write_plain_line(std::string_view text) {
  if (output_lost) return;
  ignore_broken_pipe();
  std::cout << text << '\n';
}

std::string format_timestamp(const LocalTime& time) {
  char text[40];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", time.year, time.month, time.day,
                             time.hour, time.minute, time.second);
  if (time.microsecond != 0) {
    length += std::snprintf(text + length, sizeof text - length, ".%06d", time.microsecond);
  }
  return std::string(text, length);
}

std::string local_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
  // Windows: localtime_s
  localtime_r(&whole, &parts);
  return format_timestamp({parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                           parts.tm_sec, static_cast<int>(microseconds.count())});
}

void ignore_broken_pipe() {
  // Windows: a write to a closed pipe already fails with ERROR_NO_DATA instead of raising a signal.
  static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;
}

}  // namespace report
