#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Checks the inactive accounts again and stores what their profiles show now.
int run_recheck_inactive(const std::string& endpoint, const std::string& db_path, const nlohmann::json& config);
