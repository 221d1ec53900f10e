/*
 * Runs the built worker as a child process with TZ fixed, so that its local time stamps are nine
 * hours ahead of UTC, and parses its standard output into JSON report lines. The helpers then read
 * those lines: they filter lines by type, convert their times, compare stamps to the second and
 * check an unfollow run's final result.
 */
#include "worker_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "report_lines.h"

namespace {

// POSIX form: the offset is west of UTC, so this zone is UTC+9 without any zone data.
constexpr const char* kWorkerZone = "UTC-9";
// Must agree with kWorkerZone; worker_local_time adds this offset directly rather than reading the
// zone.
constexpr auto kWorkerOffset = std::chrono::hours(9);

}  // namespace

WorkerRun run_brantel(const std::vector<std::string>& args, testing_support::RunOptions options) {
  std::vector<std::string> argv{BRANTEL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  // Overrides any TZ the caller put in options.
  options.env["TZ"] = kWorkerZone;
  const auto result = testing_support::run_program(argv, options);
  WorkerRun run{result.exit_code, result.out, result.err, {}};
  run.lines = parse_report_lines(result.out);
  return run;
}

std::vector<nlohmann::json> lines_of_type(const std::vector<nlohmann::json>& lines, const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const auto& line : lines) {
    if (line.value("type", "") == type) found.push_back(line);
  }
  return found;
}

std::string worker_local_time(std::chrono::system_clock::time_point at) {
  // Shifting first and then reading as UTC keeps the test process's own zone out; 00:00:00 UTC
  // becomes 09:00:00.
  const std::time_t shifted = std::chrono::system_clock::to_time_t(at + kWorkerOffset);
  std::tm fields{};
  gmtime_r(&shifted, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  return text;
}

std::chrono::system_clock::time_point line_time(const nlohmann::json& line) {
  const std::string stamp = line.at("time");
  std::tm fields{};
  int microseconds = 0;
  // Fields the stamp lacks keep their zero, so a stamp with no fraction gives 0 microseconds.
  std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
              &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &microseconds);
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  // timegm reads the local fields as UTC, so the result is nine hours off, but the distance
  // between two lines is kept.
  return std::chrono::system_clock::from_time_t(timegm(&fields)) + std::chrono::microseconds(microseconds);
}

bool stamped_between(const std::string& stamp, const std::string& earliest, const std::string& latest) {
  // The first 19 characters are date and time to the second; text order matches time order because
  // every field is fixed width, largest unit first.
  const std::string seconds = stamp.substr(0, 19);
  return earliest <= seconds && seconds <= latest;
}

void expect_unfollow_complete(const WorkerRun& run, std::int64_t total, std::int64_t unfollowed) {
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.lines.empty()) << run.out << run.err;
  // The line's own time is copied into the expected object, so every field except the time is
  // compared.
  EXPECT_EQ(run.lines.back(), (nlohmann::json{{"type", "result"},
                                              {"success", true},
                                              {"count", total},
                                              {"unfollowed", unfollowed},
                                              {"message", "Auto unfollow complete"},
                                              {"time", run.lines.back()["time"]}}));
  for (const nlohmann::json& line : lines_of_type(run.lines, "log")) EXPECT_FALSE(line.contains("level")) << line;
}
