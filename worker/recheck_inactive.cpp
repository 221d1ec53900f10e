/*
 * Rechecks every account the store lists as inactive, one profile at a time in the session's
 * working tab, and stores what each profile shows now. run_recheck_inactive loads the language
 * units, attaches to the browser and hands the session to recheck_selection. recheck_selection
 * reads each profile through check_user_activity, which is profile_reader with the recheck's own
 * limited test and log lines, then stores and prints each reading and waits a random delay. A stop
 * request ends the loop with a failed "Recheck stopped" result. Any failure that leaves the
 * attached run is logged and reported as a failed result line carrying its text.
 */
#include "recheck_inactive.h"

#include <algorithm>
#include <vector>

#include "account_store.h"
#include "browser_session.h"
#include "lang/lang_config.h"
#include "profile_reader.h"
#include "settings.h"
#include "stop_request.h"

namespace recheck_inactive {

// The exact phrase is searched first; only when it is missing is a lowered copy searched for a
// phrase without its first word. That way "THIS ACCOUNT HAS BEEN TEMPORARILY LIMITED" still
// matches.
bool is_limited_notice(std::string_view rendered_text) {
  constexpr std::string_view kNotice = "This account has been temporarily limited";
  constexpr std::string_view kLowerNotice = "account has been temporarily limited";
  if (rendered_text.find(kNotice) != std::string_view::npos) return true;
  std::string lower(rendered_text);
  // Only the ASCII capitals A to Z are folded; every other byte, including each byte of a
  // multi-byte UTF-8 sequence, is left as it is.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find(kLowerNotice) != std::string::npos;
}

namespace {

// The recheck's result line always carries the "updated" counter.
void emit_recheck_result(bool success, std::int64_t total, std::int64_t updated, std::string_view message) {
  report::emit_result(success, total, report::Counter::updated, updated, message);
}

// Everything after attaching; an error that reaches the caller is the run's failure.
std::expected<void, std::string> recheck_selection(browser_session::Session& session, const std::string& db_path,
                                                   const nlohmann::json& config) {
  // Settings are read before the store, so a bad config value fails the run before any account is
  // selected.
  const auto read = settings::read_settings(config);
  if (!read) return std::unexpected(read.error());
  const auto selection = account_store::inactive_accounts(db_path);
  if (!selection) return std::unexpected(selection.error());
  // The selection is taken once; total is its size when the run starts.
  const auto total = static_cast<std::int64_t>(selection->size());
  report::log("Total " + std::to_string(total) + " users to recheck");
  std::int64_t updated = 0;
  for (std::int64_t position = 0; position < total; ++position) {
    // Tested before each account is read. The count reported is position, the number of accounts
    // already handled, whether or not they could be read. Stopping before the fourth account gives
    // count 3.
    if (stop_request::requested()) {
      report::log("Recheck stopped, updated " + std::to_string(updated) + " users");
      emit_recheck_result(false, position, updated, "Recheck stopped");
      return {};
    }
    const std::string& handle = (*selection)[position];
    // Progress is 1-based: the first account reports 1/total.
    report::emit_progress(position + 1, total);
    report::log("Progress: " + std::to_string(position + 1) + "/" + std::to_string(total));
    const auto result = check_user_activity(session.working_tab, handle, read->months);
    // Only a closed tab or connection ends the run. A page or moved failure is logged, the stored
    // record is left untouched, and the loop goes on to the delay and the next account.
    if (!result && result.error().kind == profile_reader::NotRead::Kind::gone)
      return std::unexpected(result.error().reason);
    if (!result) {
      report::log("User @" + handle + " could not be rechecked, stored data kept: " + result.error().reason);
    } else {
      // The record is stored before its check line is printed, and a store failure ends the run,
      // so a check line is only printed for a stored record.
      if (auto stored = account_store::store_check(db_path, *result); !stored) return stored;
      report::emit_check(*result);
      // updated counts only the accounts the reading no longer judges inactive.
      if (result->is_inactive) {
        report::log("User @" + handle + " still inactive");
      } else {
        report::log("User @" + handle + " now active");
        ++updated;
      }
    }
    // A delay is drawn after every account, the last one and unread ones included. The draw fails
    // only when delay_min exceeds delay_max.
    const auto delay = settings::draw_delay(read->delay_min, read->delay_max);
    if (!delay) return std::unexpected(delay.error());
    report::log("Waiting " + std::to_string(*delay) + " seconds...");
    // A stop request cuts the wait short; the next account's test obeys it.
    stop_request::pause_unless_stopped(std::chrono::seconds(std::max<std::int64_t>(*delay, 0)));
  }
  report::log("Recheck complete, total " + std::to_string(total) + ", updated " + std::to_string(updated) + " users");
  emit_recheck_result(true, total, updated, "Recheck complete");
  return {};
}

}  // namespace

std::expected<report::CheckResult, profile_reader::NotRead> check_user_activity(cdp::Tab& tab,
                                                                                const std::string& handle,
                                                                                std::int64_t months) {
  // The recheck's log lines carry no level, so the level argument is dropped.
  const profile_reader::Variant variant{
      .log = [](const std::string& message, std::string_view) { report::log(message); },
      .is_limited = [](const cdp::Tab& page) { return check_suspended_account(page); },
      .months = months,
      .report_limited = [](const std::string& name) { report::log("User @" + name + " account is suspended"); },
      .report_judged =
          [](const report::CheckResult& record) {
            report::log("User " + record.username + ": is_inactive=" + (record.is_inactive ? "True" : "False"));
          },
  };
  return profile_reader::read_profile(tab, handle, variant);
}

// Gives false when the page has no readable notice; otherwise the notice text decides.
bool check_suspended_account(const cdp::Tab& tab) {
  const auto text = profile_reader::limited_notice_text(tab);
  return text && is_limited_notice(*text);
}

}  // namespace recheck_inactive

int run_recheck_inactive(browser_session::Claimed claimed, const std::string& db_path, const nlohmann::json& config) {
  // The counts are read with the units of the language file beside the database.
  lang::init_config(db_path);
  report::log("Connecting to Chrome browser...");
  auto outcome = browser_session::run_attached(std::move(claimed), [&](browser_session::Session& session) {
    return recheck_inactive::recheck_selection(session, db_path, config);
  });
  // A missing browser context gets its own message; any other failure reports its own text.
  if (!outcome && outcome.error().kind == browser_session::AttachFailure::no_context) {
    report::log("No browser context found");
    recheck_inactive::emit_recheck_result(false, 0, 0, "No browser context found");
  } else if (!outcome) {
    report::log("Recheck failed: " + outcome.error().text);
    recheck_inactive::emit_recheck_result(false, 0, 0, outcome.error().text);
  }
  // The exit code is 0 whatever happened; the outcome is carried by the result lines.
  return 0;
}
