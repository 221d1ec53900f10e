#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The 22 back-end texts of one language. A member missing from a file keeps its English default.
struct BackendMessages {
  std::string db_error = "Database error";
  std::string exec_failed = "Execution failed";
  std::string stdout_error = "Failed to get stdout";
  std::string stderr_error = "Failed to get stderr";
  std::string wait_failed = "Wait process failed";
  std::string read_error = "Read output error";
  std::string collect_complete = "Collection complete";
  std::string collect_failed = "Collection failed";
  std::string check_complete = "Check complete";
  std::string check_failed = "Check failed";
  std::string unfollow_complete = "Unfollow complete";
  std::string unfollow_failed = "Unfollow failed";
  std::string recheck_complete = "Recheck complete";
  std::string recheck_failed = "Recheck failed";
  std::string auto_unfollow_complete = "Auto unfollow complete";
  std::string auto_unfollow_failed = "Auto unfollow failed";
  std::string pause_file_write_error = "Failed to write pause file";
  std::string pause_file_delete_error = "Failed to delete pause file";
  std::string stop_file_write_error = "Failed to write stop file";
  std::string confirm_file_write_error = "Failed to write confirm file";
  std::string brantel_not_found = "brantel not found. Please reinstall.";
  std::string brantel_not_found_reinstall = "brantel not found. Please reinstall.";

  bool operator==(const BackendMessages&) const = default;
};

// One language of the file. Only backend_messages is acted on by the desktop program; the other
// members are kept so that a rewrite gives them back.
struct LanguageEntry {
  std::string name;
  std::map<std::string, std::string> aria_labels = {};
  std::vector<std::string> suspended_text = {};
  std::map<std::string, std::int64_t> number_units = {};
  BackendMessages backend_messages = {};

  bool operator==(const LanguageEntry&) const = default;
};

// The root of the desktop language file.
struct LanguageConfig {
  std::string current_language;
  std::string default_language;
  std::map<std::string, LanguageEntry> languages;

  bool operator==(const LanguageConfig&) const = default;
};

// One BackendMessages member by its key in the file, in the order the writer emits them.
struct BackendMessageKey {
  std::string_view key;
  std::string BackendMessages::*member;
};
extern const BackendMessageKey kBackendMessageKeys[22];

// The member of messages under key (exact bytes), or nullptr for any other key.
const std::string* find_backend_message(const BackendMessages& messages, std::string_view key);

// The text of a file, or why it is unusable; no part of an unusable text is taken.
std::expected<LanguageConfig, std::string> parse_language_config(std::string_view text);

// Two-space pretty print, members in their fixed order, non-ASCII written as is.
std::expected<std::string, std::string> language_config_to_json(const LanguageConfig& config);

// The configuration written when there is no usable file: "en-US" and "zh-CN".
LanguageConfig builtin_language_config();

// Writes the built-in content to path, creating its folder; every failure is swallowed.
void write_default_language_config(const std::filesystem::path& path);
