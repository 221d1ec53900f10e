#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// Runs the check task; returns the worker's exit status (0 once the task returned).
int run_checker(const std::string& endpoint, const std::string& db_path, const nlohmann::json& config,
                std::int64_t start_index);

// The saved position to resume a check from (0 when none).
std::int64_t get_saved_progress(const std::string& db_path);
