#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The JSON report lines of a worker's standard output, in order; plain lines are left out.
std::vector<nlohmann::json> parse_report_lines(const std::string& out);

// The report lines that `action` writes on this process's standard output.
std::vector<nlohmann::json> capture_report_lines(const std::function<void()>& action);

// The messages of the "log" lines, in order.
std::vector<std::string> log_messages(const std::vector<nlohmann::json>& lines);
