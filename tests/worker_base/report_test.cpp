/*
 * Checks the report module, which writes JSON objects to standard output one per line. The tests
 * cover report::quote escaping, timestamp format and local time, each writer's keys and their
 * order, ordering with output::write_plain_line, and behaviour once standard output's reader is
 * gone. written_line captures one writer's output and masks the time value so whole lines can be
 * compared. Tests that replace standard output or raise SIGTERM run in death-test children so the
 * test process keeps its own.
 */
#include "report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <regex>
#include <string>

#include "output.h"
#include "stdout_capture.h"
#include "stop_request.h"

namespace {

// A stamp with an optional six-digit fraction.
const std::regex kTimestampForm(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");

TEST(ReportQuote, WritesPureAsciiWithTheShortAndUnicodeEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain ASCII and solidus", "a/b ~ {x}", R"("a/b ~ {x}")"},
      {"ten thousand", "1.2\u4e07", R"("1.2\u4e07")"},
      {"line break stays on the line", "one\ntwo", R"("one\ntwo")"},
      {"beyond the BMP as a surrogate pair", "\U0001F600!", R"("\ud83d\ude00!")"},
      {"quotes and backslashes", "say \"hi\" C:\\x", R"("say \"hi\" C:\\x")"},
      {"short escapes", "\b\f\r\t", R"("\b\f\r\t")"},
      {"other control characters and DEL", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'),
       R"("\u0001\u001f\u007f\u0000")"},
      {"Latin-1 range", "caf\u00e9", R"("caf\u00e9")"},
      {"stray byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"cut-off sequence at the end", "x\xe4\xb8", R"("x\ufffd\ufffd")"},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report::quote(c.text), c.expected);
  }
}

// Fields are year, month, day, hour, minute, second and microseconds. The year is zero-padded to
// four digits, and a microsecond value of zero drops the fraction.
TEST(ReportTimestamp, HasAFractionOnlyWhenMicrosecondsAreNonZero) {
  struct Case {
    report::LocalTime time;
    const char* expected;
  };
  const Case cases[] = {
      {{2024, 3, 7, 9, 5, 2, 0}, "2024-03-07T09:05:02"},
      {{2024, 12, 31, 23, 59, 59, 1}, "2024-12-31T23:59:59.000001"},
      {{2024, 1, 1, 0, 0, 0, 999999}, "2024-01-01T00:00:00.999999"},
      {{987, 1, 2, 3, 4, 5, 120000}, "0987-01-02T03:04:05.120000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(report::format_timestamp(c.time), c.expected);
  }
}

// Reads a stamp's wall-clock fields as if they were UTC and ignores any fraction, so subtracting
// the real UTC time leaves the zone offset.
std::chrono::sys_seconds parse_as_sys_time(const std::string& text) {
  std::tm parts{};
  strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  const std::chrono::year_month_day day{std::chrono::year(parts.tm_year + 1900), std::chrono::month(parts.tm_mon + 1),
                                        std::chrono::day(parts.tm_mday)};
  return std::chrono::sys_days(day) + std::chrono::hours(parts.tm_hour) + std::chrono::minutes(parts.tm_min) +
         std::chrono::seconds(parts.tm_sec);
}

TEST(ReportTimestamp, IsLocalWallClockTime) {
  // A zone five and a half hours east of UTC, without daylight saving, so the offset is known.
  setenv("TZ", "XST-05:30", 1);
  // tzset makes the C library read the new TZ before local_timestamp runs.
  tzset();
  const auto utc_now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string stamp = report::local_timestamp();
  ASSERT_TRUE(std::regex_match(stamp, kTimestampForm)) << stamp;
  EXPECT_FALSE(stamp.ends_with(".000000")) << stamp;
  const auto offset = parse_as_sys_time(stamp) - utc_now;
  // Two seconds of slack on each side covers the time between reading utc_now and taking the
  // stamp.
  EXPECT_GE(offset, std::chrono::hours(5) + std::chrono::minutes(30) - std::chrono::seconds(2)) << stamp;
  EXPECT_LE(offset, std::chrono::hours(5) + std::chrono::minutes(30) + std::chrono::seconds(2)) << stamp;
}

// Runs one writer and gives back its line with the time stamp's value replaced by TIME.
std::string written_line(const std::function<void()>& write) {
  StdoutCapture capture;
  write();
  std::string text = capture.text();
  // Only the time value is masked, so every other character and the key order are still compared
  // exactly.
  const std::regex time_member(R"lit("time": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")lit");
  return std::regex_replace(text, time_member, R"("time": "TIME")");
}

TEST(ReportLines, EachWriterGivesItsKeysInOrderOnOneFlushedLine) {
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* expected;
  };
  // The fields are positional and appear in the same order as the check line's keys: username, the
  // two counts, the last post time, no last reply, inactive and not suspended.
  report::CheckResult checked{"alice", 1200, 35, "2024-01-02T03:04:05.000Z", std::nullopt, true, false};
  const Case cases[] = {
      {"log with level", [] { report::log("Connecting to Chrome browser...", "info"); },
       R"({"type": "log", "message": "Connecting to Chrome browser...", "level": "info", "time": "TIME"})"},
      {"log with another level", [] { report::log("slow", "warning"); },
       R"({"type": "log", "message": "slow", "level": "warning", "time": "TIME"})"},
      {"log without level", [] { report::log("\u4e07 done\n"); },
       R"({"type": "log", "message": "\u4e07 done\n", "time": "TIME"})"},
      {"user without avatar", [] { report::emit_user("bob"); },
       R"({"type": "user", "username": "bob", "display_name": null, "avatar_url": null, "time": "TIME"})"},
      {"user with avatar", [] { report::emit_user("bob", std::nullopt, "https://pbs.twimg.com/a.jpg"); },
       R"({"type": "user", "username": "bob", "display_name": null, "avatar_url": "https://pbs.twimg.com/a.jpg", "time": "TIME"})"},
      {"progress", [] { report::emit_progress(3, 40); },
       R"({"type": "progress", "current": 3, "total": 40, "time": "TIME"})"},
      {"paused", [] { report::emit_paused(0, 9223372036854775807); },
       R"({"type": "paused", "current": 0, "total": 9223372036854775807, "message": "Check paused", "time": "TIME"})"},
      {"check", [&] { report::emit_check(checked); },
       R"({"type": "check", "username": "alice", "followers_count": 1200, "following_count": 35, "last_post_at": "2024-01-02T03:04:05.000Z", "last_reply_at": null, "is_inactive": true, "is_suspended": false, "time": "TIME"})"},
      {"collect result", [] { report::emit_result(true, 12, report::Counter::inserted, 5, "Collected 12"); },
       R"({"type": "result", "success": true, "count": 12, "inserted": 5, "message": "Collected 12", "time": "TIME"})"},
      {"recheck result", [] { report::emit_result(false, 0, report::Counter::updated, -1, ""); },
       R"({"type": "result", "success": false, "count": 0, "updated": -1, "message": "", "time": "TIME"})"},
      {"unfollow result", [] { report::emit_result(true, 2, report::Counter::unfollowed, 2, "ok"); },
       R"({"type": "result", "success": true, "count": 2, "unfollowed": 2, "message": "ok", "time": "TIME"})"},
      {"error has no time", [] { report::emit_error("install \"it\""); },
       R"({"type": "error", "message": "install \"it\""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every line ends in exactly one newline; the error line alone has no time member.
    EXPECT_EQ(written_line(c.write), std::string(c.expected) + "\n");
  }
}

TEST(ReportLines, PlainLinesKeepTheirPlaceBeforeTheNextReportLine) {
  StdoutCapture capture;
  // A plain line written first must appear before the following report line in the same captured
  // stream.
  output::write_plain_line("[Config] Failed to load /x/lang_config.json: broken");
  report::emit_progress(1, 2);
  const std::string text = capture.text();
  EXPECT_TRUE(text.starts_with("[Config] Failed to load /x/lang_config.json: broken\n{\"type\": \"progress\"")) << text;
}

// Once the reader has gone a stop is requested, and no later line is written even where a reader would be.
void write_after_the_reader_went(const std::function<void()>& write) {
  // A pipe with its read end closed takes the place of standard output after its reader has left,
  // so the write fails.
  int gone[2];
  if (pipe(gone) != 0) std::_Exit(90);
  close(gone[0]);
  if (dup2(gone[1], STDOUT_FILENO) < 0) std::_Exit(91);
  // Exit codes 92 to 94 tell which check failed: a stop already requested, no stop after the
  // failed write, or bytes reaching the new reader.
  if (stop_request::requested()) std::_Exit(92);
  write();
  if (!stop_request::requested()) std::_Exit(93);
  int listening[2];
  if (pipe(listening) != 0) std::_Exit(90);
  // Clearing the stream's error state means that any silence afterwards comes from the report code
  // dropping lines, not from std::cout refusing to write.
  std::cout.clear();
  if (dup2(listening[1], STDOUT_FILENO) < 0) std::_Exit(91);
  report::log("after the reader went");
  output::write_plain_line("[Config] plain");
  std::cout.flush();
  // A non-blocking read returns at once on an empty pipe, so reading any byte shows that a line
  // got through.
  fcntl(listening[0], F_SETFL, O_NONBLOCK);
  char byte;
  if (read(listening[0], &byte, 1) > 0) std::_Exit(94);
  std::_Exit(0);
}

TEST(ReportLinesDeathTest, ClosedStandardOutputRequestsAStopAndDropsLaterLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The notice is printed on standard error when the closed output is detected.
  EXPECT_EXIT(write_after_the_reader_went([] { report::emit_progress(1, 2); }), testing::ExitedWithCode(0),
              "standard output is closed, stopping at the next account");
  // A plain line followed by an error line also ends with the closed-output notice.
  EXPECT_EXIT(write_after_the_reader_went([] {
                output::write_plain_line("[Config] plain");
                report::emit_error("gone");
              }),
              testing::ExitedWithCode(0), "standard output is closed");
}

// After stop_request::install, SIGTERM sets the stop flag. Reaching _Exit with code 0 shows the
// signal neither ended the process nor went unrecorded.
TEST(StopRequestDeathTest, SigtermRequestsAStopInsteadOfEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        stop_request::install();
        if (stop_request::requested()) std::_Exit(92);
        raise(SIGTERM);
        std::_Exit(stop_request::requested() ? 0 : 93);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
