// An unfollow that X took while its answer was missed, or that was made on X by other means, is settled by the next
// run from X's own profile page: the built brantel against headless Chromium and the fake site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <optional>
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

// The last report line's message for a run that went through its list; the Home case expects it as
// well, because leaving the page does not end the run.
const std::string kComplete = "Auto unfollow complete";
const std::string kTabClosed = "The working tab was closed";
const std::string kBrowserLost = "Lost the connection to the browser: it was closed or has crashed";
// The settling run must log exactly this text, so rewording the worker's message fails every case
// of the suite.
const std::string kNoLongerFollowed = "@quiet_01 is no longer followed on X: recorded as unfollowed";
// The shared start of the first run's verdict; each case appends the reason the answer was missed.
const std::string kCouldNotTell = "Could not tell whether X took the unfollow of @quiet_01: ";
// A scenario key for the fake site; the case names read its value as the milliseconds the answer
// to the unfollow request is held.
constexpr auto kAnswerDelay = "unfollow_answer_delay_ms";
// The fake profile's user id; unfollow_by_hand posts this same id, so the two must agree for the
// site to count quiet_01 as unfollowed.
constexpr int kUserId = 4242;

// What the person does once the site has X's unfollow request, before the page has its answer.
enum class Act { go_home, close_tab, close_browser };

// With act empty, nobody acts and only the held answer makes the run miss it; `after` is the pause
// between the site seeing the request and the act.
struct Missed {
  json site;  // scenario keys of the first run
  std::optional<Act> act;
  std::chrono::milliseconds after{0};
  // verdict must be among the first run's log messages, and first_result is the message of its
  // last line.
  std::string verdict;
  std::string first_result;
};

// A case with missed empty has the person unfollow by hand, so no run ever sends the unfollow
// before the settling run.
struct Case {
  const char* name;
  // The first run, whose unfollow X takes while the run cannot tell; none: the person unfollows on X before any run.
  std::optional<Missed> missed;
  bool spanish = false;  // the worker's language file and X's page in Spanish
};

// gtest prints a failing parameter by this name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Each delay is longer than its `after` (3000 over 1000 and 500, 1000 over 6), so the act comes
// while the answer is still held; the first case has no act, and its 35000 ms outlasts the 30000
// ms its verdict names.
const Case kCases[] = {
    {.name = "the answer held 35 s, past the bound",
     .missed = Missed{.site = {{kAnswerDelay, 35000}},
                      .act = std::nullopt,
                      .verdict = kCouldNotTell + "no answer came within 30000 ms",
                      .first_result = kComplete}},
    {.name = "Home clicked 1 s after the request",
     .missed = Missed{.site = {{kAnswerDelay, 3000}},
                      .act = Act::go_home,
                      .after = std::chrono::milliseconds(1000),
                      .verdict = kCouldNotTell + "the page was left before the answer came",
                      .first_result = kComplete}},
    {.name = "the tab closed 0.5 s after the request",
     .missed = Missed{.site = {{kAnswerDelay, 3000}},
                      .act = Act::close_tab,
                      .after = std::chrono::milliseconds(500),
                      .verdict = kCouldNotTell + "the tab was closed before the answer came",
                      .first_result = kTabClosed}},
    {.name = "the browser closed 6 ms after the request",
     .missed = Missed{.site = {{kAnswerDelay, 1000}},
                      .act = Act::close_browser,
                      .after = std::chrono::milliseconds(6),
                      .verdict = kCouldNotTell + "the browser was lost before the answer came",
                      .first_result = kBrowserLost}},
    {.name = "unfollowed by hand on X before the run", .missed = std::nullopt},
    {.name = "unfollowed by hand, X's page and the worker in Spanish", .missed = std::nullopt, .spanish = true},
};

// Used twice: set_site hands all four labels to the fake page, while SetUp writes only three of
// them, leaving out "follow", into the worker's language file.
const json kSpanishLabels = {{"subscribe", "Suscribirse a @{username}"},
                             {"unfollow", "Dejar de seguir a @{username}"},
                             {"following", "Siguiendo a @{username}"},
                             {"follow", "Seguir a @{username}"}};

class UnfollowSettled : public testing::TestWithParam<Case> {
 protected:
  // quiet_01 is the only row and is inactive and not unfollowed, so every run starts with exactly
  // one candidate.
  void SetUp() override {
    accounts_db::create_schema(db_);
    accounts_db::set_config(db_, "collected_account", "me");
    accounts_db::insert_account(db_, {.username = "quiet_01", .is_inactive = true});
    if (GetParam().spanish) {
      testing_support::write_file(dir_ / "lang_config.json",
                                  json{{"currentLanguage", "es-ES"},
                                       {"languages",
                                        {{"es-ES",
                                          {{"ariaLabels",
                                            {{"subscribe", kSpanishLabels["subscribe"]},
                                             {"unfollow", kSpanishLabels["unfollow"]},
                                             {"following", kSpanishLabels["following"]}}}}}}}}
                                      .dump());
    }
  }

  // update() merges `keys` last, so a key passed in replaces the base key of the same name, and
  // passing an empty object drops the first run's answer delay.
  void set_site(const json& keys) {
    json scenario = {{"profiles", {{"quiet_01", {{"user_id", kUserId}}}}}};
    if (GetParam().spanish) scenario["labels"] = kSpanishLabels;
    scenario.update(keys);
    site_.set_scenario(scenario);
  }

  // Both delay bounds are zero, so the run does not pause between its steps.
  WorkerRun unfollow() {
    return run_brantel({"unfollow", "--cdp-url", browser_->endpoint(), "--db-path", db_.string(), "--delay-min", "0",
                        "--delay-max", "0"});
  }

  // Waits up to 60 s for a record of this kind and returns false if none comes by then.
  bool site_has(const std::string& kind) const {
    return site_.wait_for_records(
        [&](const std::vector<json>& records) {
          return std::ranges::any_of(records, [&](const json& r) { return r.value("kind", "") == kind; });
        },
        std::chrono::seconds(60));
  }

  // A count of click records so far; the test compares it before and after the settling run to
  // prove nothing was clicked.
  std::size_t clicks() const {
    return std::ranges::count_if(site_.records(), [](const json& r) { return r.value("kind", "") == "click"; });
  }

  // The person acts on the tab that shows the profile, `after` the site has the page's unfollow request.
  bool act(const Missed& missed) {
    const auto tab = testing_support::wait_for_tab_at(*browser_, "https://x.com/quiet_01");
    // Waiting for the api_request record ties `after` to the moment the request reached the site
    // rather than to the run's start.
    if (!tab || !site_has("api_request")) return false;
    std::this_thread::sleep_for(missed.after);
    switch (*missed.act) {
      case Act::go_home:
        return testing_support::navigate_tab(*browser_, *tab, "https://x.com/home").has_value();
      case Act::close_tab:
        return testing_support::close_tab(*browser_, *tab);
      case Act::close_browser:
        return testing_support::close_browser(*browser_);
    }
    // Reached only for a value outside the three enumerators.
    return false;
  }

  // The person unfollows the account on X themselves, from a page of the site in a tab of their own.
  void unfollow_by_hand() {
    const auto home = testing_support::wait_for_tab_at(*browser_, "https://x.com/home", std::chrono::seconds(10));
    ASSERT_TRUE(home);
    // The tab names its address before its document has loaded; until then the page cannot post, so it waits.
    const std::string post =
        "location.origin !== 'https://x.com' ? 'not loaded' : fetch('/i/api/1.1/friendships/destroy.json', "
        "{method: 'POST', headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: 'user_id=" +
        std::to_string(kUserId) + "'}).then(r => r.status)";
    // Polls every 100 ms for at most 10 s while the page answers "not loaded"; an error or any
    // other answer ends the loop at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto posted = testing_support::evaluate_in_tab(*browser_, *home, post);
    while (posted && *posted == "not loaded" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      posted = testing_support::evaluate_in_tab(*browser_, *home, post);
    }
    ASSERT_TRUE(posted) << posted.error();
    ASSERT_EQ(*posted, 200);
  }

  // After a run that could not tell, the account row must still read followed and no action log
  // may exist.
  void expect_untouched_store() const {
    EXPECT_FALSE(accounts_db::account(db_, "quiet_01")->unfollowed);
    EXPECT_TRUE(accounts_db::action_logs(db_).empty());
  }

  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
  testing_support::FakeSite site_;
  // Held in an optional so that the close_browser case can start a fresh Chromium with emplace;
  // the first one opens the home page.
  std::optional<testing_support::Chromium> browser_{std::in_place, site_,
                                                    testing_support::ChromiumOptions{{"https://x.com/home"}}};
};

TEST_P(UnfollowSettled, TheNextRunRecordsWhatXsOwnPageShows) {
  const Case& c = GetParam();
  if (c.missed) {
    set_site(c.missed->site);
    std::future<bool> hand;
    // The act runs on its own thread because unfollow() blocks until the worker exits; when there
    // is no act, hand stays empty and valid() is false.
    if (c.missed->act) hand = std::async(std::launch::async, [&] { return act(*c.missed); });
    const WorkerRun first = unfollow();
    if (hand.valid()) {
      ASSERT_TRUE(hand.get()) << "the person did not act";
    }
    // The worker exits with 0 even when the tab or the browser was lost; the loss shows only in
    // the last line's message.
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_FALSE(first.lines.empty()) << first.out;
    EXPECT_THAT(log_messages(first.lines), Contains(c.missed->verdict)) << json(log_messages(first.lines)).dump(1);
    EXPECT_EQ(first.lines.back()["message"], c.missed->first_result);
    EXPECT_EQ(first.lines.back()["unfollowed"], 0);
    expect_untouched_store();
    // X took it all the same, once it answered.
    ASSERT_TRUE(site_has("unfollow"));
    // The first browser was closed, so a new one is started, with no start page, for the settling
    // run.
    if (c.missed->act == Act::close_browser) browser_.emplace(site_, testing_support::ChromiumOptions{});
  } else {
    set_site(json::object());
    unfollow_by_hand();
  }
  // Both branches meet here: the site shows quiet_01 unfollowed while the store still says
  // followed.
  ASSERT_EQ(site_.unfollowed_handles(), std::vector<std::string>{"quiet_01"});
  // A fresh scenario with no answer delay, so the settling run sees the profile as it now stands.
  set_site(json::object());

  const std::size_t clicks_before = clicks();
  const WorkerRun settling = unfollow();
  const auto messages = log_messages(settling.lines);
  EXPECT_THAT(messages, Contains(kNoLongerFollowed)) << json(messages).dump(1);
  // The settling run must not look for or press the button, since X already took the unfollow.
  EXPECT_THAT(messages, Not(Contains(StartsWith("Click unfollow button"))));
  EXPECT_THAT(messages, Not(Contains(HasSubstr("button not found"))));
  // Not this run's unfollow: counted nowhere, and nothing clicked or posted to X again.
  expect_unfollow_complete(settling, 1, 0);
  EXPECT_THAT(messages, Contains("Total 1 users, unfollowed 0 users"));
  EXPECT_EQ(clicks(), clicks_before);
  EXPECT_EQ(site_.unfollowed_handles(), std::vector<std::string>{"quiet_01"});

  const auto row = accounts_db::account(db_, "quiet_01");
  // mark_unfollowed uses one time stamp for the row and its log, so unfollowed_at, updated_at and
  // created_at must all be equal.
  EXPECT_TRUE(row->unfollowed);
  ASSERT_TRUE(row->unfollowed_at.has_value());
  EXPECT_TRUE(accounts_db::is_local_timestamp(*row->unfollowed_at)) << *row->unfollowed_at;
  EXPECT_EQ(row->updated_at, *row->unfollowed_at);
  const auto logs = accounts_db::action_logs(db_);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].username, "quiet_01");
  EXPECT_EQ(logs[0].action_type, "unfollow");
  EXPECT_EQ(logs[0].status, "success");
  EXPECT_EQ(logs[0].detail, "no_longer_followed_on_x");
  EXPECT_EQ(logs[0].created_at, *row->unfollowed_at);

  // A third run finds no candidate, because the account is now marked unfollowed, and it adds no
  // second log.
  const WorkerRun after = unfollow();
  expect_unfollow_complete(after, 0, 0);
  EXPECT_THAT(log_messages(after.lines), Contains("Total 0 users to unfollow"));
  EXPECT_EQ(accounts_db::action_logs(db_).size(), 1u);
}

// case_name<Case> turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(Cases, UnfollowSettled, testing::ValuesIn(kCases), case_name<Case>);

// Only the account's own profile, loaded by the run, showing its own follow button marked not followed, is X's
// word. Every other page leaves the account as it was: a candidate whose button was not found.
TEST(UnfollowEvidence, NothingButTheAccountsOwnPageMarkedNotFollowedCounts) {
  // This local Case hides the suite's Case inside this test.
  struct Case {
    const char* name;
    json site;
  };
  // A profile box that names @someone_else, with a follow button for that account, served at
  // quiet_01's address.
  const std::string other_page =
      R"(<div data-testid="UserName"><span>Someone</span> <span>@someone_else</span></div>)"
      R"(<div data-testid="placementTracking"><div class="follow-slot"></div>)"
      R"(<button data-testid="77-follow" aria-label="Follow @someone_else">Follow</button></div>)";
  // quiet_01's box is empty, and the only follow button sits in an aside for another account.
  const std::string side_suggestion =
      R"(<div data-testid="UserName"><span>Quiet</span> <span>@quiet_01</span></div>)"
      R"(<div data-testid="placementTracking"></div>)"
      R"(<aside><button data-testid="55-follow" aria-label="Follow @suggested">Follow</button></aside>)";
  // Two follow buttons inside the box, neither one with an aria-label naming an account.
  const std::string two_users =
      R"(<div data-testid="UserName"><span>Quiet</span> <span>@quiet_01</span></div>)"
      R"(<div data-testid="placementTracking"><button data-testid="55-follow">Follow</button>)"
      R"(<button data-testid="66-follow">Follow</button></div>)";
  const Case cases[] = {
      {"a missing account", {{"profiles", json::object()}}},
      {"a limited account shown not followed",
       {{"profiles", {{"quiet_01", {{"limited", true}, {"follow", "not_following"}}}}}}},
      {"another account's page at its address",
       {{"profiles", {{"quiet_01", json::object()}}}, {"pages", {{"/quiet_01", {{"html", other_page}}}}}}},
      {"a suggested account's button beside its page",
       {{"profiles", {{"quiet_01", json::object()}}}, {"pages", {{"/quiet_01", {{"html", side_suggestion}}}}}}},
      {"two users' buttons in its box",
       {{"profiles", {{"quiet_01", json::object()}}}, {"pages", {{"/quiet_01", {{"html", two_users}}}}}}},
  };
  // One site and one browser serve every case, while each case gets its own temp dir and fresh
  // store.
  testing_support::FakeSite site;
  testing_support::Chromium browser(site);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const auto db = dir / "brantel.db";
    accounts_db::create_schema(db);
    accounts_db::set_config(db, "collected_account", "me");
    accounts_db::insert_account(db, {.username = "quiet_01", .is_inactive = true});
    site.set_scenario(c.site);
    const WorkerRun run = run_brantel({"unfollow", "--cdp-url", browser.endpoint(), "--db-path", db.string(),
                                       "--delay-min", "0", "--delay-max", "0"});
    expect_unfollow_complete(run, 1, 0);
    const auto messages = log_messages(run.lines);
    EXPECT_THAT(messages, Contains("Unfollow button not found for @quiet_01")) << json(messages).dump(1);
    EXPECT_THAT(messages, Not(Contains(HasSubstr("no longer followed"))));
    EXPECT_FALSE(accounts_db::account(db, "quiet_01")->unfollowed);
    EXPECT_TRUE(accounts_db::action_logs(db).empty());
  }
  // No case may lead the site to record an unfollow.
  EXPECT_TRUE(site.unfollows().empty());
}

}  // namespace
