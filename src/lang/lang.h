#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lang/language_config.h"

// The user's language file: <local application data>/.brantel/lang_config.json. Nothing is created.
std::filesystem::path lang_config_path();

// The shipped "lang/config.json" for a program at program_path: the first candidate around the
// program's folder that exists, else "lang/config.json" relative to the working folder.
std::filesystem::path find_default_language_file(const std::optional<std::filesystem::path>& program_path);

// Start-up: fills the process-wide configuration from the user file, else from the default file
// (copied to the user file when that is missing), else from the built-in content. Never fails.
void load_language_config();
// The same with the default file already chosen.
void load_language_config(const std::filesystem::path& default_file);

// The body of the command set_language: re-reads the user file, switches and rewrites it.
// Fails with "Config file not found", "Language {code} not supported", "Failed to serialize
// config: ..." or "Failed to write config: ..."; on failure the current configuration stays.
std::expected<void, std::string> set_current_language(const std::string& code);

// The text of one of the 22 back-end message keys in the current language (English when there
// is no entry for it); any other key comes back unchanged.
std::string get_backend_message(std::string_view key);

// The current language code, "en-US" before a configuration is loaded.
std::string get_current_language();
