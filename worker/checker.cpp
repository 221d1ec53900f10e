/*
 * Checks the stored unchecked accounts one at a time in a browser tab. run_checker builds a Run
 * from the database path, the configuration, the start index clamped at 0, the control files and
 * the language. check_all clears the control files, attaches a browser session, runs check_list on
 * its working tab and detaches. check_list tests for stop and pause before each account, checks
 * its profile, stores the result and the saved progress, waits a drawn delay and rests after each
 * batch. An error from any step ends the run and is reported as a failed result line.
 */
#include "checker.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "account_store.h"
#include "browser_session.h"
#include "lang/lang_config.h"
#include "profile_check.h"
#include "report.h"
#include "settings.h"
#include "stop_request.h"

namespace checker {

namespace {

using control_files::ControlFiles;
using control_files::should_pause;
using control_files::should_stop;

// What one run works with, fixed at its start.
struct Run {
  // These reference members point at run_checker's own arguments, so a Run must not outlive that
  // call.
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

// A stopped run is not a success, but it keeps the counts reached so far.
RunEnd stopped(std::int64_t checked, std::int64_t stored) { return {false, checked, stored, "Check stopped"}; }

void clear_control_files(const ControlFiles& files) {
  control_files::clear_pause(files);
  control_files::clear_confirm(files);
  control_files::clear_stop(files);
}

// One second at a time, so a stop file written during the rest ends the run within a second.
bool rest_unless_stopped(const ControlFiles& files, std::int64_t batch_count, std::int64_t rest_minutes) {
  report::log("Checked " + std::to_string(batch_count) + " users, rest " + std::to_string(rest_minutes) + " minutes...",
              "info");
  // With rest_minutes at zero or below, the loop does not run and the rest ends at once.
  for (std::int64_t minute = 0; minute < rest_minutes; ++minute) {
    for (int second = 0; second < 60; ++second) {
      // A false return from pause_unless_stopped is taken as a stop request, just like the stop
      // file.
      if (should_stop(files) || !stop_request::pause_unless_stopped(std::chrono::seconds(1))) {
        report::log("Check stopped by user during rest", "warning");
        return false;
      }
    }
  }
  report::log("Rest ended, resume checking...", "info");
  return true;
}

std::expected<RunEnd, std::string> check_list(const Run& run, cdp::Tab& tab) {
  auto handles = account_store::unchecked_accounts(run.db_path);
  if (!handles) return std::unexpected(handles.error());
  const auto total = static_cast<std::int64_t>(handles->size());
  const auto offset = run.start_index;
  // Positions count on from the start index; one that leaves no room for the list cannot be counted from.
  if (offset > std::numeric_limits<std::int64_t>::max() - total - 1)
    return std::unexpected("cannot resume from the saved progress " + std::to_string(offset) +
                           ": it leaves no room to count " + std::to_string(total) + " more accounts");
  // The log shows positions from 1, so a saved index of 40 is logged as resuming from user 41.
  if (offset > 0) report::log("From " + std::to_string(offset + 1) + " users, resume checking...", "info");
  report::log("Total " + std::to_string(total) + " users pending check", "info");
  // The first progress line counts the accounts of earlier runs as done, for example 40 of 40 +
  // 60.
  report::emit_progress(offset, offset + total);

  const auto batches = settings::read_batches(run.config);
  if (!batches) return std::unexpected(batches.error());
  const auto read = settings::read_settings(run.config);
  if (!read) return std::unexpected(read.error());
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
      // The wait can end because of a stop request rather than a resume, so the request is tested
      // again before the account is checked.
      wait_while_paused(run.files, position, offset + total);
      if (stop_request::requested()) {
        report::log("Check stopped by user", "warning");
        return stopped(checked, stored);
      }
    }
    report::emit_progress(position + 1, offset + total);
    // checked counts every account tried, including those whose profile could not be read. stored
    // counts only those written to the store.
    ++checked;
    ++batch_count;

    const auto result = check_user_activity(tab, handle, read->months, run.language);
    // Only the gone kind ends the run. Any other read failure skips just this account.
    if (!result && result.error().kind == profile_reader::NotRead::Kind::gone)
      return std::unexpected(result.error().reason);
    if (result) {
      if (auto written = account_store::store_check(run.db_path, *result); !written)
        return std::unexpected(written.error());
      // The saved index moves only after a stored account. A later resume takes the accounts still
      // unchecked and counts on from this number.
      if (auto saved = account_store::save_progress(run.db_path, position + 1); !saved)
        return std::unexpected(saved.error());
      ++stored;
      report::emit_check(*result);
      if (result->is_inactive) report::log("User @" + handle + " is inactive, status recorded", "info");
    } else {
      // Left unchecked, so the next run takes it again.
      report::log("Could not read the profile of @" + handle + ", left unchecked: " + result.error().reason, "warning");
    }

    auto delay = settings::draw_delay(read->delay_min, read->delay_max);
    if (!delay) return std::unexpected(delay.error());
    report::log("Waiting " + std::to_string(*delay) + " seconds before continue...", "info");
    // Cut short by a stop request, which the next account's stop test then obeys.
    if (!stop_request::pause_unless_stopped(std::chrono::seconds(*delay))) continue;

    // The test p + 1 < total means no rest comes after the last account. With a batch size of 50
    // and 120 accounts, rests come after the 50th and the 100th, and the last 20 end the run
    // without one.
    if (batch_count >= batches->batch_size && p + 1 < total) {
      if (!rest_unless_stopped(run.files, batch_count, batches->rest_minutes)) return stopped(checked, stored);
      batch_count = 0;
    }
  }

  // Progress and control files are cleared only after the whole list was walked. A stop or an
  // error leaves the saved index for a resume.
  account_store::clear_progress(run.db_path);
  clear_control_files(run.files);
  report::log("Check complete, total checked " + std::to_string(checked) + " users", "info");
  return RunEnd{true, checked, stored, "Check complete"};
}

std::expected<RunEnd, std::string> check_all(const Run& run, browser_session::Claimed claimed) {
  clear_control_files(run.files);
  auto session = browser_session::attach(std::move(claimed));
  if (!session) {
    // Only a missing browser context becomes an ordinary failed end with its own message. Every
    // other attach failure is passed up as an error.
    if (session.error().kind != browser_session::AttachFailure::no_context)
      return std::unexpected(session.error().text);
    report::log("No browser context found", "error");
    return RunEnd{false, 0, 0, "No browser context found"};
  }
  auto end = check_list(run, session->working_tab);
  // The session is detached after check_list returns, whatever its outcome.
  browser_session::detach(*session);
  return end;
}

}  // namespace

void wait_while_paused(const control_files::ControlFiles& files, std::int64_t position, std::int64_t total) {
  // The pause file is read again after each wait of up to 2 seconds. A stop request returns at
  // once, without the resume line.
  while (should_pause(files)) {
    if (stop_request::requested()) return;
    report::emit_paused(position, total);
    stop_request::pause_unless_stopped(std::chrono::seconds(2));
  }
  report::log("Resume checking...", "info");
}

}  // namespace checker

int run_checker(browser_session::Claimed claimed, const std::string& db_path, const nlohmann::json& config,
                std::int64_t start_index) {
  const auto files = control_files::control_files_for(db_path);
  lang::init_config(db_path);
  const auto language = lang::get_current_language();
  report::log("Current language: " + language, "info");
  report::log("Connecting to Chrome browser...", "info");

  // A negative start index counts as 0.
  const checker::Run run{db_path, config, std::max<std::int64_t>(start_index, 0), files, language};
  auto end = checker::check_all(run, std::move(claimed));
  if (!end) {
    report::log("Check failed: " + end.error(), "error");
    // An error gives a failed end with zero counts, whatever was checked before it.
    end = checker::RunEnd{false, 0, 0, end.error()};
  }
  report::emit_result(end->success, end->checked, report::Counter::inserted, end->stored, end->message);
  // The exit status is 0 whatever the outcome, which is told only by the result line.
  return 0;
}
