// The unfollow task of the built brantel against headless Chromium and the fake site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "accounts_db.h"
#include "chromium_fixture.h"
#include "report_lines.h"
#include "streamed_run.h"
#include "temp_dir.h"
#include "worker_run.h"

namespace {

using nlohmann::json;
using testing::Contains;
using testing::Not;

// Scenario for the fake site, keyed by profile handle. "subbed" and "submenu" are subscribed, so
// they go through the Unfollow button and a dropdown. The rest go through the Following button and
// a confirmation sheet. A "confirm" of "none" makes that second step fail with a not-found line.
// "nobutton" is shown as not followed. "gone" and "limited" have no profile here, and they are
// never navigated to.
const json kProfiles = {
    {"subbed", {{"subscribed", true}}},
    {"plain", json::object()},
    {"nobutton", {{"follow", "not_following"}}},
    {"later", json::object()},
    {"busy", json::object()},
    {"submenu", {{"subscribed", true}, {"confirm", "none"}}},
    {"nosheet", {{"confirm", "none"}}},
};

// Members are initialized in declaration order. That order is needed because db_ is built from
// dir_ and browser_ from site_. Each test gets its own database, fake site and Chromium.
class UnfollowRun : public testing::Test {
 protected:
  void SetUp() override {
    // The schema and the collected_account setting are written before any account row is inserted.
    accounts_db::create_schema(db_);
    accounts_db::set_config(db_, "collected_account", "me");
    // Seven rows go in. Only subbed, plain, nobutton and later are inactive, not unfollowed and
    // not suspended. Those are the four that the run without a handle selects, in this insertion
    // order: busy is skipped, so nobutton is 3/4 and later is 4/4.
    for (const accounts_db::Account& account : {
             accounts_db::Account{.username = "subbed", .is_inactive = true},
             accounts_db::Account{.username = "plain", .is_inactive = true},
             accounts_db::Account{.username = "busy"},
             accounts_db::Account{.username = "nobutton", .is_inactive = true},
             accounts_db::Account{.username = "gone", .is_inactive = true, .unfollowed = true},
             accounts_db::Account{.username = "limited", .is_inactive = true, .is_suspended = true},
             accounts_db::Account{.username = "later", .is_inactive = true},
         }) {
      accounts_db::insert_account(db_, account);
    }
  }

  // Both delays default to "0", so each navigation logs "Waiting 0 seconds...". With no handle,
  // --username is left off and the worker takes every eligible account.
  WorkerRun unfollow(const std::optional<std::string>& handle, const std::string& delay_min = "0",
                     const std::string& delay_max = "0") {
    std::vector<std::string> args{"unfollow",    "--cdp-url", browser_.endpoint(), "--db-path", db_.string(),
                                  "--delay-min", delay_min,   "--delay-max",       delay_max};
    if (handle) args.insert(args.end(), {"--username", *handle});
    return run_brantel(args);
  }

  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
  testing_support::FakeSite site_{json{{"profiles", kProfiles}}};
  testing_support::Chromium browser_{site_};
};

// Both cases share one fixture, so the site's unfollows and the database's action logs build up
// across the loop. That is why each case checks back(), and why the totals after the loop are two.
TEST_F(UnfollowRun, OneAccountWithAndWithoutSubscription) {
  struct Case {
    const char* handle;
    const char* via;
    std::vector<std::string> page_steps;
  };
  // The via value is the element that completed the unfollow on the site: the dropdown for a
  // subscribed profile, the sheet for a plain one.
  const Case cases[] = {
      {"subbed",
       "dropdown",
       {"User @subbed has subscription: True", "Looking for Unfollow button (with subscription)",
        "Click unfollow button for @subbed", "Click Dropdown to complete unfollow",
        "Unfollowed @subbed (with subscription)"}},
      {"plain",
       "sheet",
       {"User @plain has subscription: False", "Looking for Following button (without subscription)",
        "Click unfollow button for @plain", "Click confirmation button", "Unfollowed @plain (without subscription)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    const std::string handle = c.handle;
    // Passing a handle limits the run to that account, so "later" stays untouched through both
    // cases.
    const WorkerRun run = unfollow(handle);
    expect_unfollow_complete(run, 1, 1);

    // The whole log is compared exactly. The three label lines are the en-US templates with the
    // handle filled in, and they are logged before any page step.
    std::vector<std::string> expected{"Current language: en-US",
                                      "Connecting to Chrome browser...",
                                      "Total 1 users to unfollow",
                                      "Progress: 1/1 - @" + handle,
                                      "Access user profile: https://x.com/" + handle,
                                      "Waiting 0 seconds...",
                                      "Language: en-US",
                                      "Subscribe label: 'Subscribe to @" + handle + "'",
                                      "Unfollow label: 'Unfollow @" + handle + "'",
                                      "Following label: 'Following @" + handle + "'"};
    // The case's page steps go between the label lines and the marking, complete and total lines.
    expected.insert(expected.end(), c.page_steps.begin(), c.page_steps.end());
    expected.insert(expected.end(), {"Marked @" + handle + " as unfollowed, affected 1 rows",
                                     "Auto unfollow complete...", "Total 1 users, unfollowed 1 users"});
    EXPECT_EQ(log_messages(run.lines), expected);

    // The last site unfollow belongs to this case, because the cases run one after the other.
    const auto unfollows = site_.unfollows();
    ASSERT_FALSE(unfollows.empty());
    EXPECT_EQ(unfollows.back()["handle"], handle);
    EXPECT_EQ(unfollows.back()["via"], c.via);

    const auto row = accounts_db::account(db_, handle);
    EXPECT_TRUE(row->unfollowed);
    ASSERT_TRUE(row->unfollowed_at.has_value());
    // updated_at, unfollowed_at and the action log's created_at are expected to be the same
    // timestamp.
    EXPECT_EQ(row->updated_at, *row->unfollowed_at);
    const auto logs = accounts_db::action_logs(db_);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().username, handle);
    EXPECT_EQ(logs.back().detail, "auto_unfollow");
    EXPECT_EQ(logs.back().created_at, *row->unfollowed_at);
  }
  // One action log per case, in the order the cases ran.
  EXPECT_EQ(accounts_db::action_logs(db_).size(), 2u);
  EXPECT_EQ(site_.unfollowed_handles(), (std::vector<std::string>{"subbed", "plain"}));
  EXPECT_FALSE(accounts_db::account(db_, "later")->unfollowed);
}

// An account that X's page shows already unfollowed is recorded as such, but is not one of the run's unfollows.
TEST_F(UnfollowRun, AllInactiveAccountsOneAlreadyUnfollowedOnXIsRecordedNotCounted) {
  // No handle, so four accounts are selected. Only three count as unfollowed, because nobutton is
  // recorded without an unfollow being made.
  const WorkerRun run = unfollow(std::nullopt);
  expect_unfollow_complete(run, 4, 3);
  const auto messages = log_messages(run.lines);
  EXPECT_THAT(messages, Contains("Total 4 users to unfollow"));
  EXPECT_THAT(messages, Contains("Progress: 3/4 - @nobutton"));
  EXPECT_THAT(messages, Contains("@nobutton is no longer followed on X: recorded as unfollowed"));
  // For nobutton no click is made, and no "Marked" line is logged; it is recorded on a separate
  // path.
  EXPECT_THAT(messages, Not(Contains("Click unfollow button for @nobutton")));
  EXPECT_THAT(messages, Contains("Progress: 4/4 - @later"));
  EXPECT_THAT(messages, Not(Contains("Marked @nobutton as unfollowed, affected 1 rows")));
  EXPECT_EQ(messages.back(), "Total 4 users, unfollowed 3 users");

  EXPECT_EQ(site_.unfollowed_handles(), (std::vector<std::string>{"subbed", "plain", "later"}));
  // nobutton is marked even though it is not counted. busy (not inactive) and limited (suspended)
  // were never selected and stay unmarked.
  for (const auto& [handle, unfollowed] : std::vector<std::pair<std::string, bool>>{{"subbed", true},
                                                                                    {"plain", true},
                                                                                    {"later", true},
                                                                                    {"nobutton", true},
                                                                                    {"busy", false},
                                                                                    {"limited", false}}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(accounts_db::account(db_, handle)->unfollowed, unfollowed);
  }
  const auto logs = accounts_db::action_logs(db_);
  // Four rows: three "auto_unfollow" and one "no_longer_followed_on_x" for nobutton.
  ASSERT_EQ(logs.size(), 4u);
  for (const auto& log : logs) {
    SCOPED_TRACE(log.username);
    EXPECT_EQ(log.detail, log.username == "nobutton" ? "no_longer_followed_on_x" : "auto_unfollow");
  }
}

// Naming an already unfollowed or a suspended account still selects nothing. The run logs no
// progress or navigation lines and still ends as complete.
TEST_F(UnfollowRun, UnfollowedOrLimitedHandleSelectsNothing) {
  for (const std::string handle : {"gone", "limited"}) {
    SCOPED_TRACE(handle);
    const WorkerRun run = unfollow(handle);
    expect_unfollow_complete(run, 0, 0);
    EXPECT_EQ(log_messages(run.lines),
              (std::vector<std::string>{"Current language: en-US", "Connecting to Chrome browser...",
                                        "Total 0 users to unfollow", "Auto unfollow complete...",
                                        "Total 0 users, unfollowed 0 users"}));
  }
  EXPECT_TRUE(site_.unfollows().empty());
  EXPECT_TRUE(accounts_db::action_logs(db_).empty());
}

// The first click is made, but the dropdown or sheet that should follow never appears. The run
// completes, but the account is neither counted, marked nor logged.
TEST_F(UnfollowRun, NoMenuOrConfirmationAfterTheClickIsNotCounted) {
  struct Case {
    const char* handle;
    const char* clicked;
    const char* not_found;
  };
  const Case cases[] = {
      {"submenu", "unfollow_button", "Dropdown not found for @submenu"},
      {"nosheet", "following_button", "Confirmation button not found for @nosheet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    // These handles have profiles in kProfiles but no row in the fixture, so each case adds its
    // own inactive row.
    accounts_db::insert_account(db_, {.username = c.handle, .is_inactive = true});
    const WorkerRun run = unfollow(std::string(c.handle));
    expect_unfollow_complete(run, 1, 0);
    const auto messages = log_messages(run.lines);
    // The not-found line comes right after the click line, and both come before the last two lines
    // of the run.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[messages.size() - 4], "Click unfollow button for @" + std::string(c.handle));
    EXPECT_EQ(messages[messages.size() - 3], c.not_found);
    EXPECT_EQ(messages.back(), "Total 1 users, unfollowed 0 users");
    // the first click was made all the same
    EXPECT_TRUE(site_.wait_for_records([&](const std::vector<json>& records) {
      return std::any_of(records.begin(), records.end(), [&](const json& r) {
        return r.value("kind", "") == "click" && r.value("name", "") == c.clicked;
      });
    }));
    EXPECT_FALSE(accounts_db::account(db_, c.handle)->unfollowed);
  }
  EXPECT_TRUE(site_.unfollows().empty());
  EXPECT_TRUE(accounts_db::action_logs(db_).empty());
}

// Both lines of a run that failed before it did any work, and a browser that nothing navigated.
void expect_failed_before_work(const WorkerRun& run, const std::string& message,
                               const testing_support::Chromium& browser) {
  // A failed run still exits 0. The failure is reported only in its JSON lines: one log line
  // without a level, then the result.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 2u) << run.out;
  EXPECT_EQ(run.lines[0]["message"], "Auto unfollow failed: " + message);
  EXPECT_FALSE(run.lines[0].contains("level"));
  // The time field is copied from the line itself, so every other field is compared exactly.
  EXPECT_EQ(run.lines[1], (json{{"type", "result"},
                                {"success", false},
                                {"count", 0},
                                {"unfollowed", 0},
                                {"message", message},
                                {"time", run.lines[1]["time"]}}));
  // Every page target still showing about:blank shows that the worker never navigated.
  for (const json& target : browser.list_targets()) {
    if (target.value("type", "") == "page") {
      EXPECT_EQ(target["url"], "about:blank");
    }
  }
}

// Validation happens before the browser is touched. The -3..-1 case is in order but negative, so
// it is refused only for the negative delay.
TEST_F(UnfollowRun, ImpossibleDelayRangeFailsBeforeAnyWork) {
  struct Case {
    const char* delay_min;
    const char* delay_max;
    const char* message;
  };
  const Case cases[] = {
      {"3", "1", "Invalid delay range (delay_min 3, delay_max 1): delay_min is greater than delay_max"},
      {"-1", "2", "Invalid delay range (delay_min -1, delay_max 2): a delay cannot be negative"},
      {"-3", "-1", "Invalid delay range (delay_min -3, delay_max -1): a delay cannot be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.delay_min) + ".." + c.delay_max);
    expect_failed_before_work(unfollow(std::nullopt, c.delay_min, c.delay_max), c.message, browser_);
  }
  EXPECT_TRUE(site_.unfollows().empty());
  EXPECT_TRUE(accounts_db::action_logs(db_).empty());
}

TEST_F(UnfollowRun, GivenHandleIsTrimmedOrRefused) {
  // Surrounding spaces and a leading @ are stripped, so "  @plain " unfollows plain.
  expect_unfollow_complete(unfollow("  @plain "), 1, 1);
  EXPECT_EQ(site_.unfollowed_handles(), std::vector<std::string>{"plain"});
  EXPECT_TRUE(accounts_db::account(db_, "plain")->unfollowed);

  // A fresh browser is needed because the run above navigated browser_'s tab away from
  // about:blank, which would fail the no-navigation check.
  testing_support::Chromium fresh_browser(site_);
  std::vector<std::string> args{"unfollow",   "--cdp-url",   fresh_browser.endpoint(),
                                "--db-path",  db_.string(),  "--delay-min",
                                "0",          "--delay-max", "0",
                                "--username", "sub bed"};
  expect_failed_before_work(run_brantel(args),
                            "Invalid username \"sub bed\": an X username is 1 to 15 letters, digits or underscores",
                            fresh_browser);
  // The refused handle adds nothing to the site's unfollows.
  EXPECT_EQ(site_.unfollowed_handles(), std::vector<std::string>{"plain"});
}

TEST_F(UnfollowRun, BrowserLostMidRunEndsItAsFailedAndKeepsTheStoredUnfollow) {
  // The thread polls the database every 20 ms until subbed is marked, then kills the browser while
  // the run is still going. The 60 s deadline bounds the wait, and the kill happens either way.
  auto killer = std::async(std::launch::async, [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!accounts_db::account(db_, "subbed")->unfollowed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    browser_.kill();
  });
  const WorkerRun run = unfollow(std::nullopt);
  // get() waits for the killer thread and rethrows anything it threw.
  killer.get();

  const std::string lost = "Lost the connection to the browser: it was closed or has crashed";
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_GE(run.lines.size(), 2u) << run.out;
  EXPECT_EQ(run.lines.back()["message"], lost);
  EXPECT_EQ(run.lines.back()["success"], false);
  // The failure log line comes just before the result line, and there is only one result line.
  EXPECT_EQ(run.lines[run.lines.size() - 2]["message"], "Auto unfollow failed: " + lost);
  EXPECT_EQ(lines_of_type(run.lines, "result").size(), 1u);
  EXPECT_THAT(log_messages(run.lines), Not(Contains("Auto unfollow complete...")));
  // subbed's mark, made before the browser was lost, stays in the database. The accounts after it
  // are never marked, so only one action log exists.
  EXPECT_TRUE(accounts_db::account(db_, "subbed")->unfollowed);
  for (const char* handle : {"plain", "nobutton", "later"}) EXPECT_FALSE(accounts_db::account(db_, handle)->unfollowed);
  EXPECT_EQ(accounts_db::action_logs(db_).size(), 1u);
}

// Nothing has been clicked during the delay after the navigation, so a stop request ends the run there.
TEST_F(UnfollowRun, SigtermDuringTheDelayEndsTheRunWithoutAnyClick) {
  // StreamedRun lets the test read lines while the process runs and signal it. The 30 s delay
  // leaves a window after navigation in which nothing has been clicked yet.
  StreamedRun run({"unfollow", "--cdp-url", browser_.endpoint(), "--db-path", db_.string(), "--delay-min", "30",
                   "--delay-max", "30"});
  ASSERT_TRUE(run.read_until([](const json& line) { return line.value("message", "") == "Waiting 30 seconds..."; }))
      << json(run.lines()).dump(1);
  // The process must end within 10 s with exit 0, well short of the 30 s wait, so the stop has to
  // cut the delay short.
  run.send_sigterm();
  EXPECT_EQ(run.finish(std::chrono::seconds(10)), 0);

  const auto messages = log_messages(run.lines());
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[messages.size() - 3], "Waiting 30 seconds...");
  EXPECT_EQ(messages[messages.size() - 2], "Stopped before unfollowing @subbed");
  EXPECT_EQ(messages.back(), "Auto unfollow stopped, unfollowed 0 users");
  // A stopped run reports success false with the message "Auto unfollow stopped". time is copied
  // from the line, so only the other fields are compared.
  EXPECT_EQ(run.lines().back(), (json{{"type", "result"},
                                      {"success", false},
                                      {"count", 1},
                                      {"unfollowed", 0},
                                      {"message", "Auto unfollow stopped"},
                                      {"time", run.lines().back()["time"]}}));
  // No click of any kind reached the site.
  for (const json& record : site_.records()) EXPECT_NE(record.value("kind", ""), "click") << record;
  EXPECT_TRUE(site_.unfollows().empty());
  EXPECT_FALSE(accounts_db::account(db_, "subbed")->unfollowed);
  EXPECT_TRUE(accounts_db::action_logs(db_).empty());
}

TEST_F(UnfollowRun, LabelsComeFromTheLanguageFileBesideTheDatabase) {
  // The worker reads lang_config.json from the directory that holds the database. Its
  // currentLanguage selects the es-ES aria label templates, with {username} filled in per account.
  testing_support::write_file(dir_ / "lang_config.json", R"({
    "currentLanguage": "es-ES",
    "languages": {"es-ES": {"ariaLabels": {"subscribe": "Suscribirse a @{username}",
                                           "unfollow": "Dejar de seguir a @{username}",
                                           "following": "Siguiendo a @{username}"}}}})");
  // The site gets the same templates, so the labels on the page match what the worker looks for.
  // The profiles are passed again because the scenario is given whole.
  site_.set_scenario({{"profiles", kProfiles},
                      {"labels",
                       {{"subscribe", "Suscribirse a @{username}"},
                        {"unfollow", "Dejar de seguir a @{username}"},
                        {"following", "Siguiendo a @{username}"}}}});
  const WorkerRun run = unfollow("plain");
  expect_unfollow_complete(run, 1, 1);
  EXPECT_THAT(log_messages(run.lines), Contains("Following label: 'Siguiendo a @plain'"));
  EXPECT_EQ(site_.unfollowed_handles(), std::vector<std::string>{"plain"});
}

}  // namespace
