#include "auto_unfollow.h"

#include <chrono>
#include <thread>

#include "account_store.h"
#include "browser_session.h"
#include "lang/lang_config.h"
#include "report.h"
#include "settings.h"
#include "stop_request.h"

namespace auto_unfollow {
namespace {

constexpr int kNavigationTimeoutMs = 60000;
constexpr int kFollowButtonTimeoutMs = 10000;
constexpr int kCompletionTimeoutMs = 5000;
// X under load answers late; a page shown before its answer is no evidence either way.
constexpr int kAnswerTimeoutMs = 30000;
constexpr auto kAfterCompletion = std::chrono::seconds(1);
// What X's page sends to unfollow an account.
constexpr std::string_view kUnfollowRequestPath = "/i/api/1.1/friendships/destroy.json";
constexpr std::string_view kDropdownSelector = R"(div[data-testid="Dropdown"])";
constexpr std::string_view kConfirmSelector = R"(button[data-testid="confirmationSheetConfirm"])";

void pause_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Labels go into the selector as they are: they come from the user's own language file. X takes a handle in any
// letter case, so a stored handle may differ in capitals from the one its page shows.
std::string button_with_label(const std::string& label) { return "button[aria-label=\"" + label + "\" i]"; }

bool is_unfollow_request(const std::string& url, const std::string& method) {
  const auto path = browser_session::site_path(url);
  return method == "POST" && path && path->substr(0, path->find_first_of("?#")) == kUnfollowRequestPath;
}

// The element at once, or after waiting for it to become visible; none when the wait fails.
cdp::Result<std::optional<cdp::Element>> find_or_wait(const cdp::Tab& tab, const std::string& selector,
                                                      int timeout_ms) {
  auto present = tab.query_selector(selector);
  if (!present || *present) return present;
  auto waited = tab.wait_for_selector(selector, timeout_ms);
  if (!waited) return std::nullopt;
  return std::optional<cdp::Element>(std::move(*waited));
}

// X's answer to the unfollow request that the click made the page send decides; X refuses unfollows at times
// (its rate limit answers 429) and then goes on showing the account followed.
bool taken_by_x(const std::string& handle, bool subscribed, const std::string& button_label,
                const cdp::Result<int>& answer) {
  if (answer && *answer >= 200 && *answer < 300) {
    report::log("Unfollowed @" + handle + (subscribed ? " (with subscription)" : " (without subscription)"));
    return true;
  }
  if (answer && *answer >= 400) {
    report::log("X did not take the unfollow of @" + handle + ": its '" + button_label + "' button is still shown");
    return false;
  }
  const std::string reason = answer ? "it answered HTTP " + std::to_string(*answer) : answer.error();
  report::log("Could not tell whether X took the unfollow of @" + handle + ": " + reason);
  return false;
}

// After the follow button: the menu entry (subscribed) or the confirmation button completes the unfollow, and X's
// answer to the request that its click sends tells whether it took it.
cdp::Result<bool> complete_unfollow(cdp::Tab& tab, const std::string& handle, bool subscribed,
                                    const std::string& button_label) {
  const std::string selector(subscribed ? kDropdownSelector : kConfirmSelector);
  auto completion = find_or_wait(tab, selector, kCompletionTimeoutMs);
  if (!completion) return std::unexpected(completion.error());
  if (!*completion) {
    report::log((subscribed ? "Dropdown not found for @" : "Confirmation button not found for @") + handle);
    return false;
  }
  report::log(subscribed ? "Click Dropdown to complete unfollow" : "Click confirmation button");
  if (auto watching = tab.watch_requests(); !watching) return std::unexpected(watching.error());
  if (auto clicked = (*completion)->click(); !clicked) {
    tab.stop_watching_requests();
    return std::unexpected(clicked.error());
  }
  const auto clicked_at = std::chrono::steady_clock::now();
  const auto answer = tab.wait_for_answer(is_unfollow_request, kAnswerTimeoutMs);
  std::this_thread::sleep_until(clicked_at + kAfterCompletion);
  // Its call also takes in what the browser said meanwhile: a tab closed by now ends the run.
  tab.stop_watching_requests();
  return taken_by_x(handle, subscribed, button_label, answer);
}

cdp::Result<bool> unfollow_on_page(cdp::Tab& tab, const std::string& handle, std::int64_t delay_min,
                                   std::int64_t delay_max, std::string language) {
  if (language.empty()) language = lang::get_current_language();
  const std::string profile = browser_session::profile_address(handle);
  report::log("Access user profile: " + profile);
  if (auto navigated = tab.navigate(profile, kNavigationTimeoutMs); !navigated) {
    return std::unexpected(navigated.error());
  }
  const auto delay = settings::draw_delay(delay_min, delay_max);
  if (!delay) return std::unexpected(delay.error());
  report::log("Waiting " + std::to_string(*delay) + " seconds...");
  if (!stop_request::pause_unless_stopped(std::chrono::seconds(std::max<std::int64_t>(*delay, 0)))) {
    report::log("Stopped before unfollowing @" + handle);
    return false;
  }

  const std::string subscribe_label = lang::get_subscribe_aria_label(handle, language);
  const std::string unfollow_label = lang::get_unfollow_aria_label(handle, language);
  const std::string following_label = lang::get_following_aria_label(handle, language);
  report::log("Language: " + language);
  report::log("Subscribe label: '" + subscribe_label + "'");
  report::log("Unfollow label: '" + unfollow_label + "'");
  report::log("Following label: '" + following_label + "'");

  auto subscribe_button = tab.query_selector(button_with_label(subscribe_label));
  if (!subscribe_button) return std::unexpected(subscribe_button.error());
  const bool subscribed = subscribe_button->has_value();
  report::log("User @" + handle + " has subscription: " + (subscribed ? "True" : "False"));
  report::log(subscribed ? "Looking for Unfollow button (with subscription)"
                         : "Looking for Following button (without subscription)");

  const std::string& button_label = subscribed ? unfollow_label : following_label;
  auto button = find_or_wait(tab, button_with_label(button_label), kFollowButtonTimeoutMs);
  if (!button) return std::unexpected(button.error());
  if (!*button) {
    report::log("Unfollow button not found for @" + handle);
    return false;
  }
  report::log("Click unfollow button for @" + handle);
  if (auto clicked = (*button)->click(); !clicked) return std::unexpected(clicked.error());
  pause_for(std::chrono::seconds(2));
  return complete_unfollow(tab, handle, subscribed, button_label);
}

void emit_unfollow_result(bool success, std::int64_t total, std::int64_t unfollowed, std::string_view message) {
  report::emit_result(success, total, report::Counter::unfollowed, unfollowed, message);
}

// The last log line of a run that leaves the site and the database telling different stories.
void log_unrecorded(std::int64_t unrecorded) {
  if (unrecorded > 0) report::log(std::to_string(unrecorded) + " users were unfollowed on the site but not recorded");
}

void end_stopped(std::int64_t handled, std::int64_t unfollowed, std::int64_t unrecorded) {
  report::log("Auto unfollow stopped, unfollowed " + std::to_string(unfollowed) + " users");
  log_unrecorded(unrecorded);
  emit_unfollow_result(false, handled, unfollowed, "Auto unfollow stopped");
}

// What a run has done so far; it outlives the run, so that a failed run's result still counts what was recorded.
struct Progress {
  std::int64_t total = 0;
  std::int64_t unfollowed = 0;
  std::int64_t unrecorded = 0;
};

// Everything after attaching; an error that reaches the caller is the run's failure.
std::expected<void, std::string> unfollow_selection(browser_session::Session& session, const std::string& db_path,
                                                    std::int64_t delay_min, std::int64_t delay_max,
                                                    const std::optional<std::string>& handle,
                                                    const std::string& language, Progress& progress) {
  const auto selection = account_store::unfollow_candidates(db_path, handle);
  if (!selection) return std::unexpected(selection.error());
  const auto total = static_cast<std::int64_t>(selection->size());
  progress.total = total;
  report::log("Total " + std::to_string(total) + " users to unfollow");
  for (std::int64_t i = 0; i < total; ++i) {
    if (stop_request::requested()) {
      end_stopped(i, progress.unfollowed, progress.unrecorded);
      return {};
    }
    const std::string& account = (*selection)[i];
    report::log("Progress: " + std::to_string(i + 1) + "/" + std::to_string(total) + " - @" + account);
    // A completed unfollow is stored even when the browser goes away right after it.
    if (do_unfollow(session.working_tab, account, delay_min, delay_max, language)) {
      const Marking marking = update_unfollowed_in_db(db_path, account);
      if (marking == Marking::marked) ++progress.unfollowed;
      if (marking == Marking::not_recorded) ++progress.unrecorded;
      (void)stop_request::pause_unless_stopped(std::chrono::seconds(1));
    }
    if (auto gone = browser_session::tab_gone(session.working_tab)) return std::unexpected(*gone);
    if (i + 1 < total) (void)stop_request::pause_unless_stopped(std::chrono::seconds(2));
  }
  // The last account's turn is a boundary too: one stopped before its click was not unfollowed.
  if (stop_request::requested()) {
    end_stopped(total, progress.unfollowed, progress.unrecorded);
    return {};
  }
  report::log("Auto unfollow complete...");
  (void)stop_request::pause_unless_stopped(std::chrono::seconds(3));
  report::log("Total " + std::to_string(total) + " users, unfollowed " + std::to_string(progress.unfollowed) +
              " users");
  log_unrecorded(progress.unrecorded);
  emit_unfollow_result(true, total, progress.unfollowed, "Auto unfollow complete");
  (void)stop_request::pause_unless_stopped(std::chrono::seconds(2));
  return {};
}

}  // namespace

bool do_unfollow(cdp::Tab& tab, const std::string& handle, std::int64_t delay_min, std::int64_t delay_max,
                 std::string language) {
  auto unfollowed = unfollow_on_page(tab, handle, delay_min, delay_max, std::move(language));
  if (!unfollowed) {
    report::log("Failed to unfollow @" + handle + ": " + unfollowed.error());
    return false;
  }
  return *unfollowed;
}

Marking update_unfollowed_in_db(const std::string& db_path, const std::string& handle, const MarkingRetry& retry) {
  const auto deadline = std::chrono::steady_clock::now() + retry.budget;
  // No stop request cuts this short: the account is already unfollowed on the site.
  for (;;) {
    const auto changed_rows = account_store::mark_unfollowed(db_path, handle);
    if (changed_rows) {
      report::log("Marked @" + handle + " as unfollowed, affected " + std::to_string(*changed_rows) + " rows");
      return *changed_rows > 0 ? Marking::marked : Marking::no_row_changed;
    }
    const std::string& reason = changed_rows.error().text;
    if (!changed_rows.error().busy || std::chrono::steady_clock::now() + retry.pause >= deadline) {
      report::log("Unfollowed @" + handle + " on the site but could not record it: " + reason);
      return Marking::not_recorded;
    }
    report::log("Could not mark @" + handle + " yet, trying again: " + reason);
    pause_for(retry.pause);
  }
}

}  // namespace auto_unfollow

int run_auto_unfollow(browser_session::Claimed claimed, const std::string& db_path, std::int64_t delay_min,
                      std::int64_t delay_max, const std::optional<std::string>& handle) {
  lang::init_config(db_path);
  const std::string language = lang::get_current_language();
  report::log("Current language: " + language);
  report::log("Connecting to Chrome browser...");

  auto_unfollow::Progress progress;
  auto outcome = browser_session::run_attached(std::move(claimed), [&](browser_session::Session& session) {
    return auto_unfollow::unfollow_selection(session, db_path, delay_min, delay_max, handle, language, progress);
  });
  if (!outcome && outcome.error().kind == browser_session::AttachFailure::no_context) {
    report::log("No browser context found");
    auto_unfollow::emit_unfollow_result(false, 0, 0, "No browser context found");
  } else if (!outcome) {
    report::log("Auto unfollow failed: " + outcome.error().text);
    auto_unfollow::log_unrecorded(progress.unrecorded);
    // Unfollows recorded before the tab or the browser went away are in the store and on the site: counted here too.
    auto_unfollow::emit_unfollow_result(false, progress.total, progress.unfollowed, outcome.error().text);
  }
  return 0;
}
