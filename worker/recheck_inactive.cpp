#include "recheck_inactive.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "browser_session.h"
#include "lang/unicode.h"
#include "profile_reader.h"
#include "stop_request.h"
#include "store.h"

namespace recheck_inactive {
namespace {

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(unicode::next_code_point(text, pos));
  return out;
}

std::u32string strip(const std::u32string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && unicode::is_space(text[begin])) ++begin;
  while (end > begin && unicode::is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::int64_t saturate(double value) {
  if (!(value < 9.2233720368547758e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::trunc(value));
}

// Moves i past a run of digits, appending them to number as ASCII digits.
void take_digits(const std::u32string& text, std::size_t& i, std::string& number) {
  for (; i < text.size(); ++i) {
    const auto digit = unicode::decimal_digit_value(text[i]);
    if (!digit) return;
    number.push_back(static_cast<char>('0' + *digit));
  }
}

// Leftmost "digits[.digits] [white space] unit letter"; the number part in ASCII digits.
std::optional<std::string> number_before_unit(const std::u32string& text, char32_t upper, char32_t lower) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    std::string number;
    std::size_t i = start;
    take_digits(text, i, number);
    if (number.empty()) continue;
    if (i + 1 < text.size() && text[i] == U'.' && unicode::decimal_digit_value(text[i + 1])) {
      number.push_back('.');
      take_digits(text, ++i, number);
    }
    while (i < text.size() && unicode::is_space(text[i])) ++i;
    if (i < text.size() && (text[i] == upper || text[i] == lower)) return number;
  }
  return std::nullopt;
}

std::int64_t scaled(const std::string& number, double multiplier) {
  double value = 0;
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
  if (parsed.ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  return saturate(value * multiplier);
}

// The first run of digits and commas, commas dropped; commas alone read as 0.
std::int64_t plain_number(const std::u32string& text) {
  auto is_part = [](char32_t c) { return c == U',' || unicode::decimal_digit_value(c).has_value(); };
  const auto begin = std::find_if(text.begin(), text.end(), is_part);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (auto it = begin; it != text.end() && is_part(*it); ++it) {
    if (*it == U',') continue;
    const int digit = *unicode::decimal_digit_value(*it);
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

}  // namespace

std::int64_t parse_count_number(std::string_view text) {
  const std::u32string stripped = strip(decode_utf8(text));
  if (auto thousands = number_before_unit(stripped, U'K', U'k')) return scaled(*thousands, 1000.0);
  if (auto millions = number_before_unit(stripped, U'M', U'm')) return scaled(*millions, 1000000.0);
  return plain_number(stripped);
}

bool is_limited_notice(std::string_view rendered_text) {
  constexpr std::string_view kNotice = "This account has been temporarily limited";
  constexpr std::string_view kLowerNotice = "account has been temporarily limited";
  if (rendered_text.find(kNotice) != std::string_view::npos) return true;
  std::string lower(rendered_text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find(kLowerNotice) != std::string::npos;
}

std::expected<RecheckSettings, std::string> read_settings(const nlohmann::json& config) {
  RecheckSettings settings;
  for (auto [key, value] : {std::pair{"months", &settings.months}, std::pair{"delay_min", &settings.delay_min},
                            std::pair{"delay_max", &settings.delay_max}}) {
    const auto read = checker::config_integer(config, key, *value);
    if (!read) return std::unexpected(read.error());
    *value = *read;
  }
  return settings;
}

std::expected<std::int64_t, std::string> draw_delay_seconds(std::int64_t delay_min, std::int64_t delay_max) {
  if (delay_min > delay_max) {
    return std::unexpected("empty range for delay: minimum " + std::to_string(delay_min) + " is above maximum " +
                           std::to_string(delay_max));
  }
  static std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(delay_min, delay_max)(engine);
}

namespace {

constexpr std::string_view kNoticeSelector = R"(div[data-testid="placementTracking"])";

void emit_recheck_result(bool success, std::int64_t total, std::int64_t updated, std::string_view message) {
  report::emit_result(success, total, report::Counter::updated, updated, message);
}

// Everything after attaching; an error that reaches the caller is the run's failure.
std::expected<void, std::string> recheck_selection(browser_session::Session& session, const std::string& db_path,
                                                   const nlohmann::json& config) {
  const auto settings = read_settings(config);
  if (!settings) return std::unexpected(settings.error());
  const auto selection = get_inactive_users_from_db(db_path);
  if (!selection) return std::unexpected(selection.error());
  const auto total = static_cast<std::int64_t>(selection->size());
  report::emit_log("Total " + std::to_string(total) + " users to recheck");
  std::int64_t updated = 0;
  for (std::int64_t position = 0; position < total; ++position) {
    if (stop_request::requested()) {
      report::emit_log("Recheck stopped, updated " + std::to_string(updated) + " users");
      emit_recheck_result(false, position, updated, "Recheck stopped");
      return {};
    }
    const std::string& handle = (*selection)[position];
    report::emit_progress(position + 1, total);
    report::emit_log("Progress: " + std::to_string(position + 1) + "/" + std::to_string(total));
    const auto result = check_user_activity(session.working_tab, handle, *settings);
    if (!result && result.error().browser_gone) return std::unexpected(result.error().reason);
    if (!result) {
      report::emit_log("User @" + handle + " could not be rechecked, stored data kept: " + result.error().reason);
    } else {
      if (auto stored = update_user_in_db(db_path, *result); !stored) return stored;
      report::emit_check(*result);
      if (result->is_inactive) {
        report::emit_log("User @" + handle + " still inactive");
      } else {
        report::emit_log("User @" + handle + " now active");
        ++updated;
      }
    }
    const auto delay = draw_delay_seconds(settings->delay_min, settings->delay_max);
    if (!delay) return std::unexpected(delay.error());
    report::emit_log("Waiting " + std::to_string(*delay) + " seconds...");
    std::this_thread::sleep_for(std::chrono::seconds(std::max<std::int64_t>(*delay, 0)));
  }
  report::emit_log("Recheck complete, total " + std::to_string(total) + ", updated " + std::to_string(updated) +
                   " users");
  emit_recheck_result(true, total, updated, "Recheck complete");
  return {};
}

}  // namespace

std::expected<report::CheckResult, profile_reader::NotRead> check_user_activity(cdp::Tab& tab,
                                                                                const std::string& handle,
                                                                                const RecheckSettings& settings) {
  const profile_reader::Variant variant{
      .log = [](const std::string& message, std::string_view) { report::emit_log(message); },
      .is_limited = [](const cdp::Tab& page) { return check_suspended_account(page); },
      .parse_count = [](std::string_view text) { return parse_count_number(text); },
      .months = settings.months,
      .report_limited = [](const std::string& name) { report::emit_log("User @" + name + " account is suspended"); },
      .report_judged =
          [](const report::CheckResult& record) {
            report::emit_log("User " + record.username + ": is_inactive=" + (record.is_inactive ? "True" : "False"));
          },
  };
  return profile_reader::read_profile(tab, handle, variant);
}

bool check_suspended_account(const cdp::Tab& tab) {
  auto notice = tab.query_selector(std::string(kNoticeSelector));
  if (!notice || !*notice) return false;
  auto text = (*notice)->inner_text();
  return text && is_limited_notice(*text);
}

std::expected<std::vector<std::string>, std::string> get_inactive_users_from_db(const std::string& db_path) {
  auto connection = store::Connection::open(db_path);
  if (!connection) return std::unexpected(connection.error());
  auto statement = store::Statement::prepare(
      *connection, "SELECT username FROM following_users WHERE is_inactive = 1 AND unfollowed = 0");
  if (!statement) return std::unexpected(statement.error());
  return statement->first_column_texts();
}

}  // namespace recheck_inactive

int run_recheck_inactive(const std::string& endpoint, const std::string& db_path, const nlohmann::json& config) {
  report::emit_log("Connecting to Chrome browser...");
  auto outcome = browser_session::run_attached(endpoint, [&](browser_session::Session& session) {
    return recheck_inactive::recheck_selection(session, db_path, config);
  });
  if (!outcome && outcome.error().kind == browser_session::AttachFailure::no_context) {
    report::emit_log("No browser context found");
    recheck_inactive::emit_recheck_result(false, 0, 0, "No browser context found");
  } else if (!outcome) {
    report::emit_log("Recheck failed: " + outcome.error().text);
    recheck_inactive::emit_recheck_result(false, 0, 0, outcome.error().text);
  }
  return 0;
}
