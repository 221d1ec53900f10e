#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// The worker's language file: button labels, limited-account notices and count units of the language the
// browser shows. Every lookup reads the file afresh, so an edit takes effect during a run. A language code that
// is empty means the current language.
namespace lang {

// Key order matters: count units are tried in the order the file lists them.
using Config = nlohmann::ordered_json;

// Empty database path: the file in ~/.brantel, seeded from the default file.
void init_config(const std::string& db_path);
Config load_config();
std::string get_current_language();
Config get_language_config(std::string_view lang = {});
std::string get_aria_label(std::string_view key, std::string_view username, std::string_view lang = {});
std::string get_subscribe_aria_label(std::string_view username, std::string_view lang = {});
std::string get_unfollow_aria_label(std::string_view username, std::string_view lang = {});
std::string get_following_aria_label(std::string_view username, std::string_view lang = {});
std::vector<std::string> get_suspended_texts(std::string_view lang = {});
// The keys of the entry's "messages" the worker tells the user.
inline constexpr std::string_view kNotSignedInMessage = "notSignedIn";

// A message the worker tells the user, by its key in the entry's "messages".
std::string get_message(std::string_view key, std::string_view lang = {});
// 0 when no count is recognised.
std::int64_t parse_count_number(std::string_view text, std::string_view lang = {});

// The same rules on a configuration already read, and the steps behind init_config and load_config.
Config builtin_config();
std::filesystem::path default_config_file();
// The first that reads: the language file (a failure is told as a "[Config] Failed to load" line), the default
// file (silently), the built-in default.
Config read_config(const std::filesystem::path& config_file, const std::filesystem::path& default_file);
// The file under `home`, creating its folder and copying the default file there when it is missing.
std::filesystem::path prepare_home_config_file(const std::filesystem::path& home,
                                               const std::filesystem::path& default_file);
std::string current_language(const Config& config);
Config language_entry(const Config& config, std::string_view lang);
std::string aria_label(const Config& config, std::string_view key, std::string_view username, std::string_view lang);
std::vector<std::string> suspended_texts(const Config& config, std::string_view lang);
// The entry's text, else the English entry's of the same file, else the built-in English text; the key itself for
// a key that has none.
std::string message(const Config& config, std::string_view key, std::string_view lang);
std::int64_t parse_count(const Config& config, std::string_view text, std::string_view lang);

}  // namespace lang
