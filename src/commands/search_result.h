#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// The result of a task command.
struct SearchResult {
  bool success = false;
  std::int64_t count = 0;
  std::int64_t inserted = 0;
  std::string message;

  bool operator==(const SearchResult&) const = default;
};

// The page reads the keys in this order: success, count, inserted, message.
inline nlohmann::ordered_json to_json(const SearchResult& result) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["success"] = result.success;
  object["count"] = result.count;
  object["inserted"] = result.inserted;
  object["message"] = result.message;
  return object;
}

// Lets nlohmann's conversions (`ordered_json j = result;`) use the same form.
inline void to_json(nlohmann::ordered_json& object, const SearchResult& result) { object = to_json(result); }
