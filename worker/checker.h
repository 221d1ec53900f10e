#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "browser_session.h"
#include "control_files.h"

// Runs the check task; returns the worker's exit status (0 once the task returned).
// A start index above 0 (--resume) checks the whole list, since the accounts an earlier run stored are
// no longer in it; positions, progress lines and the saved index count on from the start index.
int run_checker(browser_session::Claimed claimed, const std::string& db_path, const nlohmann::json& config,
                std::int64_t start_index);

namespace checker {

// Prints a "paused" line every 2 seconds while the pause file says so; a stop request ends it at once.
void wait_while_paused(const control_files::ControlFiles& files, std::int64_t position, std::int64_t total);

}  // namespace checker
