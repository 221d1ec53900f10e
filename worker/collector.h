#pragma once

#include <optional>
#include <string>

// Harvests the following list of the signed-in account into the accounts table.
int run_collector(const std::string& endpoint, const std::string& db_path, const std::optional<std::string>& handle);
