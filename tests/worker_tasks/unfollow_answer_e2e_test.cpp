// An unfollow counts when X took it: the built brantel against headless Chromium and the fake site, which
// answers late or refuses, shows the change before it answers, and meets a person's hand in the worker's tab.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <thread>

#include "accounts_db.h"
#include "case_name.h"
#include "chromium_fixture.h"
#include "report_lines.h"
#include "tab_hand.h"
#include "temp_dir.h"
#include "worker_run.h"

namespace {

using nlohmann::json;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// What the person does in the worker's tab once the unfollow is confirmed there.
struct Hand {
  // What the person does after the confirming click has been recorded: nothing, go to Home, or
  // close the tab.
  enum class Act { none, go_home, close } act = Act::none;
  // Measured from the moment the site records the confirming click.
  std::chrono::milliseconds after{0};
};

struct Case {
  const char* name;
  std::string stored;  // the handle as the database holds it
  // Chooses which click counts as confirming ("dropdown" or "confirm") and the "(with
  // subscription)" form of the verdict.
  bool subscribed;
  bool single;      // an unfollow of the one account, else the automatic run
  json first_site;  // scenario keys of the site during the first run
  Hand hand;
  // Decides the expected counts of both runs and whether the second run still finds the account to
  // unfollow.
  bool taken;  // by X during the first run
  // Must appear exactly among the first run's log messages.
  std::string verdict;
  // kComplete leads to the completion checks; any other message is expected as a failed result
  // with "Auto unfollow failed: " and this text in the log.
  std::string first_result;  // the first run's result message
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::string kComplete = "Auto unfollow complete";
const std::string kTabClosed = "The working tab was closed";
// Scenario keys of the fake site, set through first_site.
constexpr auto kRefusing = "rate_limited";
constexpr auto kAnswerDelay = "unfollow_answer_delay_ms";
constexpr auto kShownEarly = "unfollow_shown_early";
constexpr auto kRedirect = "unfollow_redirect";
constexpr auto kRedirectTo = "unfollow_redirect_to";

// A refusal, a tab that is closed or left, or a 301, 302 or 303 redirect to Home must not count as
// an unfollow. A late answer, capitals that differ from the page's, or a 307 redirect back to the
// unfollow address must count.
const Case kCases[] = {
    {.name = "refused, then a click on Home 1.5 s after the confirmation",
     .stored = "quiet_01",
     .subscribed = false,
     .single = false,
     .first_site = {{kRefusing, true}},
     .hand = {Hand::Act::go_home, std::chrono::milliseconds(1500)},
     .taken = false,
     .verdict = "X did not take the unfollow of @quiet_01: its 'Following @quiet_01' button is still shown",
     .first_result = kComplete},
    {.name = "taken, answered 12 s after the click",
     .stored = "quiet_01",
     .subscribed = false,
     .single = false,
     .first_site = {{kAnswerDelay, 12000}},
     .hand = {},
     .taken = true,
     .verdict = "Unfollowed @quiet_01 (without subscription)",
     .first_result = kComplete},
    {.name = "shown unfollowed at once, refused 3 s later",
     .stored = "quiet_01",
     .subscribed = true,
     .single = true,
     .first_site = {{kRefusing, true}, {kAnswerDelay, 3000}, {kShownEarly, true}},
     .hand = {},
     .taken = false,
     .verdict = "X did not take the unfollow of @quiet_01: its 'Unfollow @quiet_01' button is still shown",
     .first_result = kComplete},
    {.name = "taken at once, the tab closed 400 ms after the click",
     .stored = "quiet_01",
     .subscribed = false,
     .single = false,
     .first_site = json::object(),
     .hand = {Hand::Act::close, std::chrono::milliseconds(400)},
     .taken = true,
     .verdict = "Unfollowed @quiet_01 (without subscription)",
     .first_result = kTabClosed},
    {.name = "the tab closed 400 ms after the click, before X answers",
     .stored = "quiet_01",
     .subscribed = false,
     .single = false,
     .first_site = {{kRefusing, true}, {kAnswerDelay, 12000}},
     .hand = {Hand::Act::close, std::chrono::milliseconds(400)},
     .taken = false,
     .verdict = "Could not tell whether X took the unfollow of @quiet_01: the tab was closed before the answer came",
     .first_result = kTabClosed},
    {.name = "stored in other capitals than the page's",
     .stored = "QUIET_01",
     .subscribed = false,
     .single = false,
     .first_site = json::object(),
     .hand = {},
     .taken = true,
     .verdict = "Unfollowed @QUIET_01 (without subscription)",
     .first_result = kComplete},
    {.name = "stored in other capitals, subscribed, one account",
     .stored = "QUIET_01",
     .subscribed = true,
     .single = true,
     .first_site = json::object(),
     .hand = {},
     .taken = true,
     .verdict = "Unfollowed @QUIET_01 (with subscription)",
     .first_result = kComplete},
    {.name = "shown unfollowed at once, refused 3 s later, Home clicked 1 s after the click",
     .stored = "quiet_01",
     .subscribed = false,
     .single = false,
     .first_site = {{kRefusing, true}, {kAnswerDelay, 3000}, {kShownEarly, true}},
     .hand = {Hand::Act::go_home, std::chrono::milliseconds(1000)},
     .taken = false,
     .verdict = "Could not tell whether X took the unfollow of @quiet_01: the page was left before the answer came",
     .first_result = kComplete},
    // A proxy, a captive portal or a sign-in page sends the request elsewhere; the page follows and gets a 200.
    {.name = "redirected 301 to the home page",
     .stored = "quiet_01",
     .subscribed = false,
     .single = false,
     .first_site = {{kRedirect, 301}},
     .hand = {},
     .taken = false,
     .verdict = "Could not tell whether X took the unfollow of @quiet_01: the request was sent on to "
                "https://x.com/home (HTTP 301) and never reached its own address",
     .first_result = kComplete},
    {.name = "redirected 302 to the home page, subscribed",
     .stored = "quiet_01",
     .subscribed = true,
     .single = false,
     .first_site = {{kRedirect, 302}},
     .hand = {},
     .taken = false,
     .verdict = "Could not tell whether X took the unfollow of @quiet_01: the request was sent on to "
                "https://x.com/home (HTTP 302) and never reached its own address",
     .first_result = kComplete},
    {.name = "redirected 303 to the home page, one account",
     .stored = "quiet_01",
     .subscribed = false,
     .single = true,
     .first_site = {{kRedirect, 303}},
     .hand = {},
     .taken = false,
     .verdict = "Could not tell whether X took the unfollow of @quiet_01: the request was sent on to "
                "https://x.com/home (HTTP 303) and never reached its own address",
     .first_result = kComplete},
    {.name = "redirected 307 back to the unfollow address, which takes it",
     .stored = "quiet_01",
     .subscribed = false,
     .single = false,
     .first_site = {{kRedirect, 307}, {kRedirectTo, "https://x.com/i/api/1.1/friendships/destroy.json?again=1"}},
     .hand = {},
     .taken = true,
     .verdict = "Unfollowed @quiet_01 (without subscription)",
     .first_result = kComplete},
};

class UnfollowAnswer : public testing::TestWithParam<Case> {
 protected:
  // The store is recorded as "me" and holds one inactive account, so the automatic run and the
  // single run both find exactly this account.
  void SetUp() override {
    accounts_db::create_schema(db_);
    accounts_db::set_config(db_, "collected_account", "me");
    accounts_db::insert_account(db_, {.username = GetParam().stored, .is_inactive = true});
  }

  // Every scenario carries quiet_01's subscribed flag under the page's lower-case handle, even
  // when the store holds "QUIET_01". Case keys replace whole top-level keys, and an empty object
  // clears refusals, delays and redirects.
  void set_site(const json& keys) {
    json scenario = {{"profiles", {{"quiet_01", {{"subscribed", GetParam().subscribed}}}}}};
    scenario.update(keys);
    site_.set_scenario(scenario);
  }

  WorkerRun unfollow() {
    std::vector<std::string> args{"unfollow",    "--cdp-url", browser_.endpoint(), "--db-path", db_.string(),
                                  "--delay-min", "0",         "--delay-max",       "0"};
    // The single run names the account as stored, so "QUIET_01" is passed in capitals.
    if (GetParam().single) args.insert(args.end(), {"--username", GetParam().stored});
    return run_brantel(args);
  }

  // The hand acts on the tab that shows the profile, `after` the page has told the site of the confirming click.
  bool act(const Hand& hand) {
    const auto tab = testing_support::wait_for_tab_at(browser_, "https://x.com/quiet_01");
    if (!tab) return false;
    const std::string confirm = GetParam().subscribed ? "dropdown" : "confirm";
    if (!site_.wait_for_records(
            [&](const std::vector<json>& records) {
              return std::ranges::any_of(records, [&](const json& r) {
                return r.value("kind", "") == "click" && r.value("name", "") == confirm;
              });
            },
            std::chrono::seconds(60)))
      return false;
    std::this_thread::sleep_for(hand.after);
    if (hand.act == Hand::Act::close) return testing_support::close_tab(browser_, *tab);
    // Navigation goes through a DevTools connection of the test's own, not the worker's.
    return testing_support::navigate_tab(browser_, *tab, "https://x.com/home").has_value();
  }

  // Store, run and site tell one story: the account unfollowed in each, or in none.
  void expect_agreement(const WorkerRun& run, bool unfollowed, std::int64_t counted) {
    // `counted` is this run's result, while the action logs are read across both runs. A taken
    // unfollow leaves its single log from the first run, which still counts as 1 when the second
    // run is checked.
    const json& result = run.lines.back();
    EXPECT_EQ(result["unfollowed"], counted) << result;
    EXPECT_EQ(accounts_db::account(db_, GetParam().stored)->unfollowed, unfollowed);
    const auto logs = accounts_db::action_logs(db_);
    ASSERT_EQ(logs.size(), unfollowed ? 1u : 0u);
    if (unfollowed) {
      EXPECT_EQ(logs[0].username, GetParam().stored);
      EXPECT_EQ(logs[0].status, "success");
    }
    // The site holds the page's lower-case handle whatever capitals the store uses.
    EXPECT_EQ(site_.unfollowed_handles(),
              unfollowed ? std::vector<std::string>{"quiet_01"} : std::vector<std::string>{});
  }

  // Declaration order matters here: db_ needs dir_, and browser_ needs site_.
  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
  testing_support::FakeSite site_;
  testing_support::Chromium browser_{site_};
};

TEST_P(UnfollowAnswer, CountsExactlyWhenXTookIt) {
  const Case& c = GetParam();
  set_site(c.first_site);
  std::future<bool> hand;
  // The hand runs alongside the blocking run, and its future is read only after the run has
  // returned.
  if (c.hand.act != Hand::Act::none) hand = std::async(std::launch::async, [&] { return act(c.hand); });
  const WorkerRun first = unfollow();
  if (hand.valid()) {
    ASSERT_TRUE(hand.get()) << "the person's hand did not act";
  }

  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_FALSE(first.lines.empty()) << first.out;
  const auto messages = log_messages(first.lines);
  EXPECT_THAT(messages, Contains(c.verdict)) << json(messages).dump(1);
  EXPECT_EQ(first.lines.back()["message"], c.first_result);
  if (c.first_result == kComplete) {
    // One account is the candidate, and X took it or did not, as the case says.
    expect_unfollow_complete(first, 1, c.taken ? 1 : 0);
  } else {
    EXPECT_EQ(first.lines.back()["success"], false);
    // A run that ended on a closed tab still reports its one candidate in "count".
    EXPECT_EQ(first.lines.back()["count"], 1) << first.lines.back();
    EXPECT_THAT(messages, Contains("Auto unfollow failed: " + c.first_result));
  }
  if (c.taken) {
    // The store's message keeps the stored capitals, for example "Marked @QUIET_01".
    EXPECT_THAT(messages, Contains("Marked @" + c.stored + " as unfollowed, affected 1 rows"));
  } else {
    // When X did not take it, no message may claim the unfollow, and the store must not be marked.
    EXPECT_THAT(messages, Not(Contains(StartsWith("Unfollowed @"))));
    EXPECT_THAT(messages, Not(Contains(StartsWith("Marked @"))));
  }
  // A run that fails once its tab is gone still counts what it recorded before.
  expect_agreement(first, c.taken, c.taken ? 1 : 0);

  // X takes every unfollow now: what it refused, or what could not be told, is selected again and taken.
  set_site(json::object());
  // X now takes everything. An account X refused, or whose answer could not be told, is still in
  // the store as not unfollowed, so it is picked again.
  const WorkerRun next = unfollow();
  // A taken account leaves nothing to pick, so both counts are 0; otherwise both are 1.
  expect_unfollow_complete(next, c.taken ? 0 : 1, c.taken ? 0 : 1);
  EXPECT_THAT(log_messages(next.lines), Not(Contains(HasSubstr("did not take"))));
  // The store now shows the account as unfollowed after either kind of first run, with exactly one
  // log in total: a first run that was not taken left none.
  expect_agreement(next, true, c.taken ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnfollowAnswer, testing::ValuesIn(kCases), case_name<Case>);

}  // namespace
