#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "report.h"

// Runs the check task; returns the worker's exit status (0 once the task returned).
// A start index above 0 (--resume) checks the whole list, since the accounts an earlier run stored are
// no longer in it; positions, progress lines and the saved index count on from the start index.
int run_checker(const std::string& endpoint, const std::string& db_path, const nlohmann::json& config,
                std::int64_t start_index);

// The saved position to resume a check from; 0 when none can be read.
std::int64_t get_saved_progress(const std::string& db_path);

namespace checker {

// The files through which the desktop program stops and pauses a run, beside the database.
struct ControlFiles {
  std::filesystem::path pause;
  std::filesystem::path confirm;
  std::filesystem::path stop;
};

ControlFiles control_files_for(const std::string& db_path);
bool should_stop(const ControlFiles& files);
bool should_pause(const ControlFiles& files);
void clear_pause(const ControlFiles& files);
void clear_confirm(const ControlFiles& files);
void clear_stop(const ControlFiles& files);

// A whole-number setting of the run's config; a missing key gives the fallback.
std::expected<std::int64_t, std::string> config_integer(const nlohmann::json& config, const std::string& key,
                                                        std::int64_t fallback);

// Seconds to wait after an account, uniform over delay_min..delay_max, both included.
std::expected<std::int64_t, std::string> draw_delay(const nlohmann::json& config, std::mt19937_64& generator);

std::expected<std::vector<std::string>, std::string> get_users_from_db(const std::string& db_path);
std::expected<void, std::string> update_user_in_db(const std::string& db_path, const report::CheckResult& result);
std::expected<void, std::string> save_progress(const std::string& db_path, std::int64_t index);
void clear_progress(const std::string& db_path);

// Prints a "paused" line every 2 seconds while the pause file says so.
void wait_while_paused(const ControlFiles& files, std::int64_t position, std::int64_t total);

}  // namespace checker
