#include "checker.h"

#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

#include "store.h"

namespace checker {

namespace {

constexpr std::string_view select_unchecked_sql =
    "SELECT username FROM following_users WHERE unfollowed = 0 AND is_suspended = 0 AND last_checked_at IS NULL "
    "ORDER BY id";
constexpr std::string_view read_progress_sql =
    "SELECT config_value FROM app_config WHERE config_key = 'checker_progress'";
constexpr std::string_view clear_progress_sql = "DELETE FROM app_config WHERE config_key = 'checker_progress'";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view white_space = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
  const auto first = text.find_first_not_of(white_space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(white_space);
  return text.substr(first, last - first + 1);
}

// A file that is missing or cannot be read holds no word.
bool file_holds_word(const std::filesystem::path& path, std::string_view word) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return false;
  return trimmed(content) == word;
}

// The desktop program only ever writes plain files here; a folder of that name is not ours to remove.
void remove_control_file(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) return;
  std::filesystem::remove(path, error);
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  text = trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

ControlFiles control_files_for(const std::string& db_path) {
  const auto folder = std::filesystem::path(db_path).parent_path();
  return {folder / ".checker_pause", folder / ".checker_confirm", folder / ".checker_stop"};
}

bool should_stop(const ControlFiles& files) { return file_holds_word(files.stop, "stop"); }
bool should_pause(const ControlFiles& files) { return file_holds_word(files.pause, "pause"); }
void clear_pause(const ControlFiles& files) { remove_control_file(files.pause); }
void clear_confirm(const ControlFiles& files) { remove_control_file(files.confirm); }
void clear_stop(const ControlFiles& files) { remove_control_file(files.stop); }

std::expected<std::int64_t, std::string> config_integer(const nlohmann::json& config, const std::string& key,
                                                        std::int64_t fallback) {
  if (!config.is_object()) return std::unexpected("the check config is not a JSON object");
  const auto found = config.find(key);
  if (found == config.end()) return fallback;
  if (found->is_number_integer() && !(found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX))
    return found->get<std::int64_t>();
  return std::unexpected("config value " + key + " is not a whole number: " + found->dump());
}

std::expected<std::int64_t, std::string> draw_delay(const nlohmann::json& config, std::mt19937_64& generator) {
  auto delay_min = config_integer(config, "delay_min", 5);
  if (!delay_min) return delay_min;
  auto delay_max = config_integer(config, "delay_max", 10);
  if (!delay_max) return delay_max;
  if (*delay_min > *delay_max)
    return std::unexpected("cannot draw a delay: delay_min " + std::to_string(*delay_min) +
                           " is greater than delay_max " + std::to_string(*delay_max));
  return std::uniform_int_distribution<std::int64_t>(*delay_min, *delay_max)(generator);
}

std::expected<std::vector<std::string>, std::string> get_users_from_db(const std::string& db_path) {
  auto connection = store::Connection::open(db_path);
  if (!connection) return std::unexpected(connection.error());
  auto statement = store::Statement::prepare(*connection, select_unchecked_sql);
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::string> handles;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return handles;
    handles.push_back(statement->column_text(0).value_or(""));
  }
}

void clear_progress(const std::string& db_path) {
  auto connection = store::Connection::open(db_path);
  if (!connection) return;
  auto statement = store::Statement::prepare(*connection, clear_progress_sql);
  if (statement) (void)statement->run();
}

}  // namespace checker

std::int64_t get_saved_progress(const std::string& db_path) {
  auto connection = store::Connection::open(db_path);
  if (!connection) return 0;
  auto statement = store::Statement::prepare(*connection, checker::read_progress_sql);
  if (!statement) return 0;
  auto row = statement->step();
  if (!row || !*row) return 0;
  auto value = statement->column_text(0);
  if (!value) return 0;
  return checker::parse_whole_number(*value).value_or(0);
}

int run_checker(const std::string&, const std::string&, const nlohmann::json&, std::int64_t) {
  std::cerr << "check is not built yet\n";
  return 1;
}
