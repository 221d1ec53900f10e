/*
 * Reads the tasks' whole-number settings from the config JSON and draws the random wait between
 * accounts. Each key falls back to the value the struct already holds. read_settings and
 * read_batches list their keys in order for read_integers, which stops at the first bad one.
 * delay_range_problem and draw_delay check the delay bounds.
 */
#include "settings.h"

#include <cstdint>
#include <random>
#include <utility>

namespace settings {

std::expected<std::int64_t, std::string> config_integer(const nlohmann::json& config, const std::string& key,
                                                        std::int64_t fallback) {
  // A config that is not an object fails on every key, even one that would fall back.
  if (!config.is_object()) return std::unexpected("the check config is not a JSON object");
  const auto found = config.find(key);
  if (found == config.end()) return fallback;
  // Floats such as 6.0 are rejected, since they are not integers. Unsigned values above INT64_MAX
  // are rejected too rather than wrapped: 9223372036854775808 fails, 9223372036854775807 passes.
  if (found->is_number_integer() && !(found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX))
    return found->get<std::int64_t>();
  return std::unexpected("config value " + key + " is not a whole number: " + found->dump());
}

namespace {

// Reads the keys in the order given, so the first bad one is the one told.
template <std::size_t N>
std::expected<void, std::string> read_integers(const nlohmann::json& config,
                                               const std::pair<const char*, std::int64_t*> (&keys)[N]) {
  for (const auto& [key, value] : keys) {
    // The fallback is the field's current value, so a missing key keeps the struct's default.
    const auto read = config_integer(config, key, *value);
    if (!read) return std::unexpected(read.error());
    *value = *read;
  }
  return {};
}

}  // namespace

std::expected<Settings, std::string> read_settings(const nlohmann::json& config) {
  Settings read;
  const std::pair<const char*, std::int64_t*> keys[] = {
      {"months", &read.months}, {"delay_min", &read.delay_min}, {"delay_max", &read.delay_max}};
  if (auto done = read_integers(config, keys); !done) return std::unexpected(done.error());
  return read;
}

std::expected<Batches, std::string> read_batches(const nlohmann::json& config) {
  Batches read;
  const std::pair<const char*, std::int64_t*> keys[] = {{"batch_size", &read.batch_size},
                                                        {"rest_minutes", &read.rest_minutes}};
  if (auto done = read_integers(config, keys); !done) return std::unexpected(done.error());
  return read;
}

std::optional<std::string> delay_range_problem(std::int64_t delay_min, std::int64_t delay_max) {
  const std::string bounds = "delay_min " + std::to_string(delay_min) + ", delay_max " + std::to_string(delay_max);
  // Negativity is tested first, so delay_min -1 with delay_max -5 reports a negative delay rather
  // than the inverted range.
  if (delay_min < 0 || delay_max < 0) return "Invalid delay range (" + bounds + "): a delay cannot be negative";
  if (delay_min > delay_max) return "Invalid delay range (" + bounds + "): delay_min is greater than delay_max";
  return std::nullopt;
}

std::expected<std::int64_t, std::string> draw_delay(std::int64_t delay_min, std::int64_t delay_max) {
  if (delay_min > delay_max)
    return std::unexpected("cannot draw a delay: delay_min " + std::to_string(delay_min) +
                           " is greater than delay_max " + std::to_string(delay_max));
  // One engine, seeded once from random_device, serves every draw in the process.
  static std::mt19937_64 engine{std::random_device{}()};
  // Both bounds are included: 2 and 5 can give 2, 3, 4 or 5, and equal bounds always give that
  // value.
  return std::uniform_int_distribution<std::int64_t>(delay_min, delay_max)(engine);
}

}  // namespace settings
