#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The tasks' settings from the --config object, read once at the start of a run, and the random pause
// between two accounts.
namespace settings {

// What every profile-reading task uses.
struct Settings {
  std::int64_t months = 6;
  std::int64_t delay_min = 5;
  std::int64_t delay_max = 10;
};

// The check's rests between batches of accounts.
struct Batches {
  std::int64_t batch_size = 50;
  std::int64_t rest_minutes = 15;
};

// A whole-number setting; a missing key gives the fallback.
std::expected<std::int64_t, std::string> config_integer(const nlohmann::json& config, const std::string& key,
                                                        std::int64_t fallback);

// The keys with their defaults; anything but integers is refused, other keys are ignored.
std::expected<Settings, std::string> read_settings(const nlohmann::json& config);
std::expected<Batches, std::string> read_batches(const nlohmann::json& config);

// The text of a range no delay can be drawn from; none for a usable one.
std::optional<std::string> delay_range_problem(std::int64_t delay_min, std::int64_t delay_max);

// Uniform whole seconds from delay_min to delay_max, both included.
std::expected<std::int64_t, std::string> draw_delay(std::int64_t delay_min, std::int64_t delay_max);

}  // namespace settings
