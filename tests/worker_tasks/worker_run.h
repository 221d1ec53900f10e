#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"

// One run of the built brantel, and what the tests read from it.
struct WorkerRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::vector<nlohmann::json> lines;  // the JSON report lines of standard output
};

// Runs brantel with these arguments; TZ is set so that local time is nine hours ahead of UTC.
WorkerRun run_brantel(const std::vector<std::string>& args, testing_support::RunOptions options = {});

std::vector<nlohmann::json> lines_of_type(const std::vector<nlohmann::json>& lines, const std::string& type);

// An unfollow run that ended normally, with these counts; its log lines carry no level.
void expect_unfollow_complete(const WorkerRun& run, std::int64_t total, std::int64_t unfollowed);

// The worker's local time as the runs above see it, in its time stamp form, to the second.
std::string worker_local_time(std::chrono::system_clock::time_point at);

// The time a report line's "time" names, read as UTC (enough to tell how far apart two lines are).
std::chrono::system_clock::time_point line_time(const nlohmann::json& line);

// True when `stamp` lies between the two times (to the second, both included).
bool stamped_between(const std::string& stamp, const std::string& earliest, const std::string& latest);
