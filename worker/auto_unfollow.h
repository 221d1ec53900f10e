#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Unfollows the accounts marked inactive, with a random pause between them.
int run_auto_unfollow(const std::string& endpoint, const std::string& db_path, std::int64_t delay_min,
                      std::int64_t delay_max, const std::optional<std::string>& handle);
