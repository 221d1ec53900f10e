/*
 * Turns a LanguageConfig into two-space JSON using ordered_json, which keeps members in insertion
 * order. The root fields come first, then each language's five fields, then the message keys in
 * table order. Entries from std::map come out sorted by key. Strict error handling makes invalid
 * UTF-8 a failure instead of altered text.
 */
#include <nlohmann/json.hpp>

#include "lang/language_config.h"

namespace {

// The library writes an empty map as {} but an empty list needs a real array value.
nlohmann::ordered_json text_list(const std::vector<std::string>& texts) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

// Each value goes through the library's conversion: strings become JSON strings and int64 values
// become numbers. An empty map still yields {} because the object starts empty.
template <typename T>
nlohmann::ordered_json map_object(const std::map<std::string, T>& entries) {
  auto object = nlohmann::ordered_json::object();
  for (const auto& [key, value] : entries) object[key] = value;
  return object;
}

nlohmann::ordered_json backend_messages_json(const BackendMessages& messages) {
  auto object = nlohmann::ordered_json::object();
  // Every key is written, including texts equal to their English defaults, so a rewritten file
  // lists all 22 keys.
  for (const auto& [key, member] : kBackendMessageKeys) object[std::string(key)] = messages.*member;
  return object;
}

nlohmann::ordered_json language_entry_json(const LanguageEntry& entry) {
  auto object = nlohmann::ordered_json::object();
  object["name"] = entry.name;
  object["aria_labels"] = map_object(entry.aria_labels);
  object["suspended_text"] = text_list(entry.suspended_text);
  object["number_units"] = map_object(entry.number_units);
  object["backend_messages"] = backend_messages_json(entry.backend_messages);
  return object;
}

}  // namespace

std::expected<std::string, std::string> language_config_to_json(const LanguageConfig& config) {
  auto root = nlohmann::ordered_json::object();
  root["current_language"] = config.current_language;
  root["default_language"] = config.default_language;
  auto languages = nlohmann::ordered_json::object();
  for (const auto& [code, entry] : config.languages) languages[code] = language_entry_json(entry);
  root["languages"] = std::move(languages);
  try {
    // With the strict handler, invalid UTF-8 in any text throws. The library's message then
    // becomes the error, and no partial text is returned.
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}
