#include "checker.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <thread>

#include "browser_session.h"
#include "lang/lang_config.h"
#include "profile_check.h"
#include "stop_request.h"
#include "store.h"

namespace checker {

namespace {

constexpr std::string_view select_unchecked_sql =
    "SELECT username FROM following_users WHERE unfollowed = 0 AND is_suspended = 0 AND last_checked_at IS NULL "
    "ORDER BY id";
constexpr std::string_view read_progress_sql =
    "SELECT config_value FROM app_config WHERE config_key = 'checker_progress'";
constexpr std::string_view store_result_sql =
    "UPDATE following_users SET followers_count=?, following_count=?, last_post_at=?, last_reply_at=?, "
    "last_checked_at=?, is_inactive=?, is_suspended=?, updated_at=? WHERE username=?";
constexpr std::string_view save_progress_sql =
    "INSERT OR REPLACE INTO app_config (config_key, config_value, updated_at) VALUES ('checker_progress', ?, ?)";
constexpr std::string_view clear_progress_sql = "DELETE FROM app_config WHERE config_key = 'checker_progress'";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view white_space = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
  const auto first = text.find_first_not_of(white_space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(white_space);
  return text.substr(first, last - first + 1);
}

// A file that is missing or cannot be read holds no word. Only plain files are read: a folder makes the
// stream throw, and a pipe of that name would block the run.
bool file_holds_word(const std::filesystem::path& path, std::string_view word) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return !file.bad() && trimmed(content) == word;
  } catch (const std::exception&) {
    return false;
  }
}

// The desktop program only ever writes plain files here; a folder of that name is not ours to remove.
void remove_control_file(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) return;
  std::filesystem::remove(path, error);
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with("+")) {
    text.remove_prefix(1);
    if (text.starts_with("-")) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What one run works with, fixed at its start.
struct Run {
  const std::string& endpoint;
  const std::string& db_path;
  const nlohmann::json& config;
  std::int64_t start_index;
  ControlFiles files;
  std::string language;
};

// How a run that got past its set-up ends: the fields of its result line.
struct RunEnd {
  bool success = false;
  std::int64_t checked = 0;
  std::int64_t stored = 0;
  std::string message;
};

RunEnd stopped(std::int64_t checked, std::int64_t stored) { return {false, checked, stored, "Check stopped"}; }

// One second at a time, so a stop written during the rest ends the run within a second.
bool rest_unless_stopped(const ControlFiles& files, std::int64_t batch_count, std::int64_t rest_minutes) {
  report::log("Checked " + std::to_string(batch_count) + " users, rest " + std::to_string(rest_minutes) +
              " minutes...");
  for (std::int64_t minute = 0; minute < rest_minutes; ++minute) {
    for (int second = 0; second < 60; ++second) {
      if (should_stop(files) || stop_request::requested()) {
        report::log("Check stopped by user during rest", "warning");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  report::log("Rest ended, resume checking...");
  return true;
}

std::expected<RunEnd, std::string> check_list(const Run& run, cdp::Tab& tab) {
  auto handles = get_users_from_db(run.db_path);
  if (!handles) return std::unexpected(handles.error());
  const auto total = static_cast<std::int64_t>(handles->size());
  const auto offset = run.start_index;
  // Positions count on from the start index; one that leaves no room for the list cannot be counted from.
  if (offset > std::numeric_limits<std::int64_t>::max() - total - 1)
    return std::unexpected("cannot resume from the saved progress " + std::to_string(offset) +
                           ": it leaves no room to count " + std::to_string(total) + " more accounts");
  if (offset > 0) report::log("From " + std::to_string(offset + 1) + " users, resume checking...");
  report::log("Total " + std::to_string(total) + " users pending check");
  report::emit_progress(offset, offset + total);

  auto batch_size = config_integer(run.config, "batch_size", 50);
  if (!batch_size) return std::unexpected(batch_size.error());
  auto rest_minutes = config_integer(run.config, "rest_minutes", 15);
  if (!rest_minutes) return std::unexpected(rest_minutes.error());
  // Read again by every profile check; a bad value would fail each check and leave every account checked empty.
  if (auto months = config_integer(run.config, "months", 6); !months) return std::unexpected(months.error());
  std::mt19937_64 generator{std::random_device{}()};
  std::int64_t checked = 0;
  std::int64_t stored = 0;
  std::int64_t batch_count = 0;
  for (std::int64_t p = 0; p < total; ++p) {
    const auto& handle = (*handles)[static_cast<std::size_t>(p)];
    const auto position = offset + p;
    if (should_stop(run.files) || stop_request::requested()) {
      report::log("Check stopped by user", "warning");
      return stopped(checked, stored);
    }
    if (should_pause(run.files)) {
      wait_while_paused(run.files, position, offset + total);
      if (stop_request::requested()) {
        report::log("Check stopped by user", "warning");
        return stopped(checked, stored);
      }
    }
    report::emit_progress(position + 1, offset + total);
    ++checked;
    ++batch_count;

    const auto result = check_user_activity(tab, handle, run.config, run.language);
    if (!result && result.error().browser_gone) return std::unexpected(result.error().reason);
    if (result) {
      if (auto written = update_user_in_db(run.db_path, *result); !written) return std::unexpected(written.error());
      if (auto saved = save_progress(run.db_path, position + 1); !saved) return std::unexpected(saved.error());
      ++stored;
      report::emit_check(*result);
      if (result->is_inactive) report::log("User @" + handle + " is inactive, status recorded");
    } else {
      // Left unchecked, so the next run takes it again.
      report::log("Could not read the profile of @" + handle + ", left unchecked: " + result.error().reason, "warning");
    }

    auto delay = draw_delay(run.config, generator);
    if (!delay) return std::unexpected(delay.error());
    report::log("Waiting " + std::to_string(*delay) + " seconds before continue...");
    std::this_thread::sleep_for(std::chrono::seconds(*delay));

    if (batch_count >= *batch_size && p + 1 < total) {
      if (!rest_unless_stopped(run.files, batch_count, *rest_minutes)) return stopped(checked, stored);
      batch_count = 0;
    }
  }

  clear_progress(run.db_path);
  clear_pause(run.files);
  clear_confirm(run.files);
  clear_stop(run.files);
  report::log("Check complete, total checked " + std::to_string(checked) + " users");
  return RunEnd{true, checked, stored, "Check complete"};
}

std::expected<RunEnd, std::string> check_all(const Run& run) {
  clear_pause(run.files);
  clear_confirm(run.files);
  clear_stop(run.files);
  auto session = browser_session::attach(run.endpoint);
  if (!session) {
    if (session.error().kind != browser_session::AttachFailure::no_context)
      return std::unexpected(session.error().text);
    report::log("No browser context found", "error");
    return RunEnd{false, 0, 0, "No browser context found"};
  }
  auto end = check_list(run, session->working_tab);
  browser_session::detach(*session);
  return end;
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
  return statement->first_column_texts();
}

std::expected<void, std::string> update_user_in_db(const std::string& db_path, const report::CheckResult& result) {
  auto connection = store::Connection::open(db_path);
  if (!connection) return std::unexpected(connection.error());
  auto statement = store::Statement::prepare(*connection, store_result_sql);
  if (!statement) return std::unexpected(statement.error());
  const auto now = report::local_timestamp();
  statement->bind(1, result.followers_count)
      .bind(2, result.following_count)
      .bind(3, result.last_post_at)
      .bind(4, result.last_reply_at)
      .bind(5, std::string_view(now))
      .bind(6, std::int64_t{result.is_inactive})
      .bind(7, std::int64_t{result.is_suspended})
      .bind(8, std::string_view(now))
      .bind(9, std::string_view(result.username));
  return statement->run();
}

std::expected<void, std::string> save_progress(const std::string& db_path, std::int64_t index) {
  auto connection = store::Connection::open(db_path);
  if (!connection) return std::unexpected(connection.error());
  auto statement = store::Statement::prepare(*connection, save_progress_sql);
  if (!statement) return std::unexpected(statement.error());
  const auto now = report::local_timestamp();
  const auto index_text = std::to_string(index);
  statement->bind(1, std::string_view(index_text)).bind(2, std::string_view(now));
  return statement->run();
}

void wait_while_paused(const ControlFiles& files, std::int64_t position, std::int64_t total) {
  while (should_pause(files)) {
    if (stop_request::requested()) return;
    report::emit_paused(position, total);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  report::log("Resume checking...");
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

int run_checker(const std::string& endpoint, const std::string& db_path, const nlohmann::json& config,
                std::int64_t start_index) {
  const auto files = checker::control_files_for(db_path);
  lang::init_config(db_path);
  const auto language = lang::get_current_language();
  report::log("Current language: " + language);
  report::log("Connecting to Chrome browser...");

  const checker::Run run{endpoint, db_path, config, std::max<std::int64_t>(start_index, 0), files, language};
  auto end = checker::check_all(run);
  if (!end) {
    report::log("Check failed: " + end.error(), "error");
    end = checker::RunEnd{false, 0, 0, end.error()};
  }
  report::emit_result(end->success, end->checked, report::Counter::inserted, end->stored, end->message);
  return 0;
}
