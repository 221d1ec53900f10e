/*
 * Test helpers that run an action with standard output captured by gtest, keep only the lines that
 * are JSON objects, and pull the log messages out of them.
 */
#include "report_lines.h"

#include <gtest/gtest.h>

#include <sstream>

std::vector<nlohmann::json> parse_report_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    // Only lines that start with '{' are parsed, and a malformed one makes json::parse throw.
    if (line.starts_with('{')) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

std::vector<nlohmann::json> capture_report_lines(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  return parse_report_lines(testing::internal::GetCapturedStdout());
}

std::vector<std::string> log_messages(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    if (line.value("type", "") == "log") messages.push_back(line.value("message", ""));
  }
  return messages;
}
