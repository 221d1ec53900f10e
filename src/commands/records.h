#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"

// The followed account as the page sees it: every field of the row, under the same names.
using User = UserRow;

struct HistoryResponse {
  std::vector<ActionLog> logs;
  std::int64_t total = 0;
};

struct TaskProgress {
  std::int64_t task_id = 0;
  std::string task_type;
  std::string status;
  std::int64_t current_index = 0;
  std::int64_t total_count = 0;
};

TaskProgress task_progress_from_row(const TaskRow& row);

// JSON forms, keys in field order.
void to_json(nlohmann::ordered_json& json, const User& user);
void to_json(nlohmann::ordered_json& json, const ActionLog& log);
void to_json(nlohmann::ordered_json& json, const HistoryResponse& history);
void to_json(nlohmann::ordered_json& json, const TaskProgress& progress);
