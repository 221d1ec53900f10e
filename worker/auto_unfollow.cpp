#include "auto_unfollow.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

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
constexpr int kAnswerTimeoutMs = std::chrono::milliseconds(protocol::kUnfollowAnswerBound).count();
constexpr auto kAfterCompletion = std::chrono::seconds(1);
// What X's page sends to unfollow an account.
constexpr std::string_view kUnfollowRequestPath = "/i/api/1.1/friendships/destroy.json";
constexpr std::string_view kDropdownSelector = R"(div[data-testid="Dropdown"])";
constexpr std::string_view kConfirmSelector = R"(button[data-testid="confirmationSheetConfirm"])";
// X marks the profile's own follow button "<user id>-follow" while the account is not followed and
// "<user id>-unfollow" while it is, in every language; buttons for other accounts lie outside this box.
constexpr std::string_view kFollowBox = R"(div[data-testid="placementTracking"])";
constexpr std::string_view kNotFollowedButton =
    R"(div[data-testid="placementTracking"] button[data-testid$="-follow"])";
constexpr std::string_view kFollowStateButtons = R"(div[data-testid="placementTracking"] button[data-testid])";
constexpr std::string_view kProfileName = R"(div[data-testid="UserName"])";
// Signed out, X shows its log-in bar where the side navigation's link to the signed-in account would be.
constexpr std::string_view kLogInBar = R"(a[data-testid="loginButton"])";
constexpr int kSessionTimeoutMs = 10000;
// A client may draw the follow button before its relationship data: its mark is X's word only once it has held
// this long after the load, with the page's requests done and quiet for a moment.
constexpr auto kMarkSettle = std::chrono::seconds(5);
constexpr int kRequestsQuietMs = 500;
// Past this, a mark whose page still waits for its requests is no evidence.
constexpr auto kMarkSettleBound = std::chrono::seconds(20);
constexpr std::string_view kNotFollowedSuffix = "-follow";
constexpr std::string_view kFollowedSuffix = "-unfollow";
// Says that the run cannot go on in the tab; a closed tab and a lost browser are told by the session.
constexpr std::string_view kTabCrashed = "The working tab crashed";

void pause_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Labels go into the selector as they are: they come from the user's own language file. X takes a handle in any
// letter case, so a stored handle may differ in capitals from the one its page shows.
std::string button_with_label(const std::string& label) { return "button[aria-label=\"" + label + "\" i]"; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), ascii_lower);
  return lower;
}

bool is_user_id(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The user id that a follow button's test id names, and whether it says the account is followed.
struct FollowState {
  std::string user_id;
  bool followed = false;
};

// The element at once, or after waiting for it to become visible; none when the wait fails.
cdp::Result<std::optional<cdp::Element>> find_or_wait(const cdp::Tab& tab, const std::string& selector,
                                                      int timeout_ms) {
  auto present = tab.query_selector(selector);
  if (!present || *present) return present;
  auto waited = tab.wait_for_selector(selector, timeout_ms);
  if (!waited) return std::nullopt;
  return std::optional<cdp::Element>(std::move(*waited));
}

std::optional<FollowState> follow_state_of(std::string_view test_id) {
  for (const auto& [suffix, followed] : {std::pair{kFollowedSuffix, true}, std::pair{kNotFollowedSuffix, false}}) {
    if (!test_id.ends_with(suffix)) continue;
    const std::string_view id = test_id.substr(0, test_id.size() - suffix.size());
    if (is_user_id(id)) return FollowState{std::string(id), followed};
  }
  return std::nullopt;
}

bool same_handle(std::string_view a, std::string_view b) { return lowered(a) == lowered(b); }

// The account that the page shows signed in; none signed out, or when the page shows no session within the bound.
cdp::Result<std::optional<std::string>> signed_in_account(const cdp::Tab& tab) {
  auto session = find_or_wait(tab, std::string(browser_session::kOwnProfileLink) + ", " + std::string(kLogInBar),
                              kSessionTimeoutMs);
  if (!session) return std::unexpected(session.error());
  if (!*session) return std::nullopt;
  return browser_session::signed_in_handle(tab);
}

// Still the document that the run loaded for the account, without a reload or a move: X's word is read on it alone.
bool still_loaded_profile(const cdp::Tab& tab, cdp::Tab::MoveMark loaded, const std::string& handle) {
  const auto went = tab.addresses_since(loaded);
  return went && went->size() == 1 && browser_session::shows_profile(went->front(), handle);
}

// X's own word that the account is not followed: the profile of this handle in any letter case, not a limited
// account's, and one user's follow button in the profile's box, marked not followed.
cdp::Result<bool> marked_not_followed(const cdp::Tab& tab, const std::string& handle, const std::string& language) {
  auto name = tab.query_selector(std::string(kProfileName));
  if (!name) return std::unexpected(name.error());
  if (!*name) return false;
  auto name_text = (*name)->inner_text();
  if (!name_text) return std::unexpected(name_text.error());
  if (lowered(*name_text).find("@" + lowered(handle)) == std::string::npos) return false;

  auto box = tab.query_selector(std::string(kFollowBox));
  if (!box) return std::unexpected(box.error());
  if (!*box) return false;
  auto box_text = (*box)->inner_text();
  if (!box_text) return std::unexpected(box_text.error());
  for (const std::string& limited : lang::get_suspended_texts(language)) {
    if (box_text->find(limited) != std::string::npos) return false;
  }

  auto buttons = tab.query_selector_all(std::string(kFollowStateButtons));
  if (!buttons) return std::unexpected(buttons.error());
  std::optional<std::string> user_id;
  bool not_followed = false;
  for (const cdp::Element& button : *buttons) {
    auto test_id = button.get_attribute("data-testid");
    if (!test_id) return std::unexpected(test_id.error());
    const auto state = *test_id ? follow_state_of(**test_id) : std::nullopt;
    if (!state) continue;
    // Two users' buttons, or both marks at once, tell nothing about this account.
    if (state->followed || (user_id && *user_id != state->user_id)) return false;
    user_id = state->user_id;
    not_followed = true;
  }
  return not_followed;
}

bool is_unfollow_request(const std::string& url, const std::string& method) {
  const auto path = browser_session::site_path(url);
  return method == "POST" && path && path->substr(0, path->find_first_of("?#")) == kUnfollowRequestPath;
}

// X's answer to the unfollow request that the click made the page send decides; X refuses unfollows at times
// (its rate limit answers 429) and then goes on showing the account followed.
Unfollow taken_by_x(const std::string& handle, bool subscribed, const std::string& button_label,
                    const cdp::Result<int>& answer) {
  if (answer && *answer >= 200 && *answer < 300) {
    report::log("Unfollowed @" + handle + (subscribed ? " (with subscription)" : " (without subscription)"));
    return Unfollow::taken;
  }
  if (answer && *answer >= 400) {
    report::log("X did not take the unfollow of @" + handle + ": its '" + button_label + "' button is still shown");
    return Unfollow::not_taken;
  }
  const std::string reason = answer ? "it answered HTTP " + std::to_string(*answer) : answer.error();
  report::log("Could not tell whether X took the unfollow of @" + handle + ": " + reason);
  return Unfollow::not_taken;
}

// After the follow button: the menu entry (subscribed) or the confirmation button completes the unfollow, and X's
// answer to the request that its click sends tells whether it took it.
cdp::Result<Unfollow> complete_unfollow(cdp::Tab& tab, const std::string& handle, bool subscribed,
                                        const std::string& button_label) {
  const std::string selector(subscribed ? kDropdownSelector : kConfirmSelector);
  auto completion = find_or_wait(tab, selector, kCompletionTimeoutMs);
  if (!completion) return std::unexpected(completion.error());
  if (!*completion) {
    report::log((subscribed ? "Dropdown not found for @" : "Confirmation button not found for @") + handle);
    return Unfollow::not_taken;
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
  // A tab gone by now is not waited on here; it ends the run once the answer is recorded.
  tab.stop_watching_requests();
  return taken_by_x(handle, subscribed, button_label, answer);
}

// The requests of the page that the run loaded, from its navigation on: each one the page sent, against what
// the page itself has finished (its own resource timing names both its document and every request it completed).
struct PageRequests {
  std::vector<std::string> sent;
  bool sent_lately = false;
};

// Takes in the requests that the page sent since the last look, hearing for quiet_ms more. The wait for an answer
// serves only to hear of them: it is told to want none, so it always runs out, and that is no failure.
void take_sent_requests(const cdp::Tab& tab, PageRequests& requests, int quiet_ms) {
  requests.sent_lately = false;
  const auto record = [&](const std::string& url, const std::string&) {
    if (url.starts_with("http://") || url.starts_with("https://")) {
      requests.sent.push_back(url);
      requests.sent_lately = true;
    }
    return false;
  };
  (void)tab.wait_for_answer(record, quiet_ms);
}

// The browser fetches a page's icons for itself, and its own timing never names them: they are not the page's.
constexpr std::string_view kDocumentScript =
    "JSON.stringify({origin: performance.timeOrigin, address: location.href, finished: "
    "performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))"
    ".map(e => e.name), icons: [new URL('/favicon.ico', location.href).href].concat("
    "Array.from(document.querySelectorAll('link[rel~=\"icon\" i]'), l => l.href))})";

struct DocumentState {
  double origin = 0;
  std::string address;
  std::vector<std::string> finished;
  std::vector<std::string> icons;
};

cdp::Result<DocumentState> document_state(const cdp::Tab& tab) {
  auto value = tab.evaluate(std::string(kDocumentScript));
  if (!value) return std::unexpected(value.error());
  try {
    const auto state = cdp::json::parse(value->get<std::string>());
    return DocumentState{state.at("origin").get<double>(), state.at("address").get<std::string>(),
                         state.at("finished").get<std::vector<std::string>>(),
                         state.at("icons").get<std::vector<std::string>>()};
  } catch (const cdp::json::exception& e) {
    return std::unexpected(std::string("the page's state could not be read: ") + e.what());
  }
}

// The requests that the page sent and has not finished, in the order they were sent.
std::vector<std::string> unfinished_requests(const PageRequests& requests, const DocumentState& page) {
  std::vector<std::string> finished = page.finished;
  std::vector<std::string> unfinished;
  for (const std::string& url : requests.sent) {
    if (std::ranges::find(page.icons, url) != page.icons.end()) continue;
    const auto match = std::ranges::find(finished, url);
    if (match == finished.end()) {
      unfinished.push_back(url);
    } else {
      finished.erase(match);
    }
  }
  return unfinished;
}

// Whether the profile's box now holds a follow button marked followed.
cdp::Result<bool> shows_followed(const cdp::Tab& tab) {
  auto buttons = tab.query_selector_all(std::string(kFollowStateButtons));
  if (!buttons) return std::unexpected(buttons.error());
  for (const cdp::Element& button : *buttons) {
    auto test_id = button.get_attribute("data-testid");
    if (!test_id) return std::unexpected(test_id.error());
    const auto state = *test_id ? follow_state_of(**test_id) : std::nullopt;
    if (state && state->followed) return true;
  }
  return false;
}

enum class Mark {
  held,         // X's settled word: the account is not followed
  followed,     // the page drew the account followed after all: the normal click path
  no_evidence,  // the page left, reloaded, never settled or could not be read
};

// Watches the mark on the same document until it has held past the settling time with the page's requests done,
// or the page drew the account followed.
cdp::Result<Mark> settled_mark(const cdp::Tab& tab, std::chrono::steady_clock::time_point loaded_at,
                               PageRequests& requests, const std::string& handle, const std::string& language) {
  auto first = document_state(tab);
  if (!first) return std::unexpected(first.error());
  const auto deadline = std::chrono::steady_clock::now() + kMarkSettleBound;
  std::vector<std::string> unfinished;
  while (std::chrono::steady_clock::now() < deadline) {
    take_sent_requests(tab, requests, kRequestsQuietMs);
    if (tab.closed() || tab.crashed() || stop_request::requested()) return Mark::no_evidence;
    auto followed = shows_followed(tab);
    if (!followed) return std::unexpected(followed.error());
    if (*followed) return Mark::followed;
    auto now = document_state(tab);
    if (!now) return std::unexpected(now.error());
    if (now->origin != first->origin || now->address != first->address) return Mark::no_evidence;
    unfinished = unfinished_requests(requests, *now);
    if (std::chrono::steady_clock::now() < loaded_at + kMarkSettle || requests.sent_lately || !unfinished.empty())
      continue;
    auto marked = marked_not_followed(tab, handle, language);
    if (!marked) return std::unexpected(marked.error());
    return *marked ? Mark::held : Mark::no_evidence;
  }
  report::log("The follow state of @" + handle + " did not settle within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kMarkSettleBound).count()) +
              " s: its page is no evidence" +
              (unfinished.empty() ? std::string() : " (it still waits for " + unfinished.front() + ")"));
  return Mark::no_evidence;
}

// What the profile shows of the account's follow state: the button to click, or X's mark that it is not followed.
struct ProfileFollow {
  std::optional<cdp::Element> button;
  bool no_longer_followed = false;
};

// How the run reads the profile it loaded: since when, with which of its requests, and whether X's mark counts.
struct LoadedProfile {
  cdp::Tab::MoveMark mark = 0;
  std::chrono::steady_clock::time_point at;
  PageRequests requests;
  bool mark_counts = false;
};

// Either is waited for within the follow button's bound; a mark that is no evidence, or that turns into the
// followed state, leaves the rest of the bound to the button.
cdp::Result<ProfileFollow> follow_button_or_mark(const cdp::Tab& tab, LoadedProfile& loaded, const std::string& handle,
                                                 const std::string& language, const std::string& button_selector) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFollowButtonTimeoutMs);
  const std::string wanted =
      loaded.mark_counts ? button_selector + ", " + std::string(kNotFollowedButton) : button_selector;
  auto shown = find_or_wait(tab, wanted, kFollowButtonTimeoutMs);
  if (!shown) return std::unexpected(shown.error());
  if (*shown && loaded.mark_counts) {
    auto test_id = (*shown)->get_attribute("data-testid");
    if (!test_id) return std::unexpected(test_id.error());
    if (*test_id && test_id->value().ends_with(kNotFollowedSuffix)) {
      auto marked = still_loaded_profile(tab, loaded.mark, handle) ? marked_not_followed(tab, handle, language) : false;
      if (!marked) return std::unexpected(marked.error());
      if (*marked) {
        auto settled = settled_mark(tab, loaded.at, loaded.requests, handle, language);
        if (!settled) return std::unexpected(settled.error());
        if (*settled == Mark::held) return ProfileFollow{.button = std::nullopt, .no_longer_followed = true};
        // The button drawn after the wait is given the follow button's bound anew.
        if (*settled == Mark::followed) {
          deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFollowButtonTimeoutMs);
        }
      }
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto button = find_or_wait(tab, button_selector, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  if (!button) return std::unexpected(button.error());
  return ProfileFollow{.button = std::move(*button)};
}

// Ends the watch of the page's requests however the account's turn ends.
class RequestWatch {
 public:
  explicit RequestWatch(cdp::Tab& tab) : tab_(tab) {}
  ~RequestWatch() { tab_.stop_watching_requests(); }
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

 private:
  cdp::Tab& tab_;
};

cdp::Result<Unfollow> unfollow_on_page(cdp::Tab& tab, const std::string& handle, std::int64_t delay_min,
                                       std::int64_t delay_max, std::string language, RunAccount& account) {
  if (language.empty()) language = lang::get_current_language();
  const std::string profile = browser_session::profile_address(handle);
  LoadedProfile loaded;
  loaded.mark_counts = account.recorded;
  std::optional<RequestWatch> watch;
  // The page's requests are told from its navigation on, so that none it sent before the mark was read is missed.
  if (loaded.mark_counts) {
    if (auto watching = tab.watch_requests(); !watching) return std::unexpected(watching.error());
    watch.emplace(tab);
  }
  report::log("Access user profile: " + profile);
  if (auto navigated = tab.navigate(profile, kNavigationTimeoutMs); !navigated) {
    return std::unexpected(navigated.error());
  }
  // What the page shows is X's word only on this fresh load, before any click of ours could change it.
  loaded.mark = tab.mark_moves();
  loaded.at = std::chrono::steady_clock::now();

  auto signed_in = signed_in_account(tab);
  if (!signed_in) return std::unexpected(signed_in.error());
  account.shown = *signed_in;
  if (!account.shown || (account.acting_as && !same_handle(*account.acting_as, *account.shown))) {
    return Unfollow::not_signed_in_as_run;
  }
  if (!account.acting_as) account.acting_as = account.shown;

  const auto delay = settings::draw_delay(delay_min, delay_max);
  if (!delay) return std::unexpected(delay.error());
  report::log("Waiting " + std::to_string(*delay) + " seconds...");
  if (!stop_request::pause_unless_stopped(std::chrono::seconds(std::max<std::int64_t>(*delay, 0)))) {
    report::log("Stopped before unfollowing @" + handle);
    return Unfollow::not_taken;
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
  auto follow = follow_button_or_mark(tab, loaded, handle, language, button_with_label(button_label));
  watch.reset();
  if (!follow) return std::unexpected(follow.error());
  if (follow->no_longer_followed) return Unfollow::no_longer_followed;
  if (!follow->button) {
    report::log("Unfollow button not found for @" + handle);
    return Unfollow::not_taken;
  }
  report::log("Click unfollow button for @" + handle);
  if (auto clicked = follow->button->click(); !clicked) return std::unexpected(clicked.error());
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

// The store's account; a store collected before it recorded one runs as before, on X's answers alone.
std::expected<RunAccount, std::string> run_account(const std::string& db_path) {
  auto recorded = account_store::collected_account(db_path);
  if (!recorded) return std::unexpected(recorded.error());
  if (!*recorded) {
    report::log(
        "No X account is recorded for this store yet (the next collect records it): an account counts as "
        "unfollowed only on X's answer to this run's unfollow");
  }
  return RunAccount{.acting_as = *recorded, .recorded = recorded->has_value(), .shown = std::nullopt};
}

// Why the run cannot act as its account: X signed out, or signed in as another account.
std::string not_signed_in_as_run(const RunAccount& account, const std::string& language) {
  if (!account.shown) return lang::get_message(lang::kNotSignedInMessage, language);
  const std::string& wanted = account.acting_as.value_or("");
  return "Signed in to X as @" + *account.shown + ", not as @" + wanted +
         (account.recorded ? ", whose following list this store holds" : ", as whom this run began") +
         ": switch X to @" + wanted + ", then run again";
}

// Everything after attaching; an error that reaches the caller is the run's failure.
std::expected<void, std::string> unfollow_selection(browser_session::Session& session, const std::string& db_path,
                                                    std::int64_t delay_min, std::int64_t delay_max,
                                                    const std::optional<std::string>& handle,
                                                    const std::string& language, Progress& progress) {
  const auto selection = account_store::unfollow_candidates(db_path, handle);
  if (!selection) return std::unexpected(selection.error());
  const auto total = static_cast<std::int64_t>(selection->size());
  progress.total = total;
  auto account = run_account(db_path);
  if (!account) return std::unexpected(account.error());
  report::log("Total " + std::to_string(total) + " users to unfollow");
  for (std::int64_t i = 0; i < total; ++i) {
    if (stop_request::requested()) {
      end_stopped(i, progress.unfollowed, progress.unrecorded);
      return {};
    }
    const std::string& candidate = (*selection)[i];
    report::log("Progress: " + std::to_string(i + 1) + "/" + std::to_string(total) + " - @" + candidate);
    // A completed unfollow is stored even when the browser goes away right after it.
    const Unfollow unfollow = do_unfollow(session.working_tab, candidate, delay_min, delay_max, language, *account);
    if (unfollow == Unfollow::not_signed_in_as_run) return std::unexpected(not_signed_in_as_run(*account, language));
    if (unfollow == Unfollow::taken) {
      const Marking marking = update_unfollowed_in_db(db_path, candidate);
      if (marking == Marking::marked) ++progress.unfollowed;
      if (marking == Marking::not_recorded) ++progress.unrecorded;
      (void)stop_request::pause_unless_stopped(std::chrono::seconds(1));
    }
    // Not this run's unfollow, so not counted; the store is brought in line with X.
    if (unfollow == Unfollow::no_longer_followed) (void)record_no_longer_followed(db_path, candidate);
    if (auto gone = browser_session::tab_gone(session.working_tab)) return std::unexpected(*gone);
    if (session.working_tab.crashed()) return std::unexpected(std::string(kTabCrashed));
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

Unfollow do_unfollow(cdp::Tab& tab, const std::string& handle, std::int64_t delay_min, std::int64_t delay_max,
                     std::string language, RunAccount& account) {
  auto unfollowed = unfollow_on_page(tab, handle, delay_min, delay_max, std::move(language), account);
  if (!unfollowed) {
    report::log("Failed to unfollow @" + handle + ": " + unfollowed.error());
    return Unfollow::not_taken;
  }
  return *unfollowed;
}

namespace {

// The rows changed, or why the database could not take the marking within the retry's budget.
std::expected<std::int64_t, std::string> mark_retrying(const std::string& db_path, const std::string& handle,
                                                       std::string_view detail, const MarkingRetry& retry) {
  const auto deadline = std::chrono::steady_clock::now() + retry.budget;
  // No stop request cuts this short: the account is already unfollowed on the site.
  for (;;) {
    const auto changed_rows = account_store::mark_unfollowed(db_path, handle, detail);
    if (changed_rows) return *changed_rows;
    const std::string& reason = changed_rows.error().text;
    if (!changed_rows.error().busy || std::chrono::steady_clock::now() + retry.pause >= deadline) {
      return std::unexpected(reason);
    }
    report::log("Could not mark @" + handle + " yet, trying again: " + reason);
    pause_for(retry.pause);
  }
}

}  // namespace

Marking update_unfollowed_in_db(const std::string& db_path, const std::string& handle, const MarkingRetry& retry) {
  const auto changed_rows = mark_retrying(db_path, handle, kUnfollowedByRunDetail, retry);
  if (!changed_rows) {
    report::log("Unfollowed @" + handle + " on the site but could not record it: " + changed_rows.error());
    return Marking::not_recorded;
  }
  report::log("Marked @" + handle + " as unfollowed, affected " + std::to_string(*changed_rows) + " rows");
  return *changed_rows > 0 ? Marking::marked : Marking::no_row_changed;
}

Marking record_no_longer_followed(const std::string& db_path, const std::string& handle, const MarkingRetry& retry) {
  const auto changed_rows = mark_retrying(db_path, handle, kNoLongerFollowedDetail, retry);
  if (!changed_rows) {
    report::log("@" + handle + " is no longer followed on X but could not be recorded: " + changed_rows.error());
    return Marking::not_recorded;
  }
  if (*changed_rows == 0) {
    report::log("@" + handle + " is no longer followed on X, but no row of it was left to record it in");
    return Marking::no_row_changed;
  }
  report::log("@" + handle + " is no longer followed on X: recorded as unfollowed");
  return Marking::marked;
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
