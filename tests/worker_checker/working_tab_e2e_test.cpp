// The worker's tab is the user's own: while a run reads a profile, the user may click in it or close it.
// Built brantel, headless Chromium and the fake site; the user's hand is a DevTools connection of the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "checker_database.h"
#include "chromium_fixture.h"
#include "site_time.h"
#include "tab_hand.h"
#include "temp_dir.h"
#include "worker_run.h"

namespace {

using nlohmann::json;
using testing_support::site_time_days_ago;
using testing_support::TempDir;

const std::string kOldPost = site_time_days_ago(400);
const std::string kRecentReply = site_time_days_ago(2);
const std::string kRecentPost = site_time_days_ago(1);

// active_02 posts rarely but replies: only its replies view shows it active. reposter_old is quiet.
const json kScenario = {
    {"profiles",
     {{"active_02",
       {{"followers", "3M"},
        {"following", "120"},
        {"articles", {{{"time", kOldPost}}}},
        {"replies", {{{"time", kRecentReply}}}}}},
      {"reposter_old", {{"followers", "64"}, {"following", "9"}}},
      {"first", {{"followers", "7"}, {"replies_tab", false}, {"articles", {{{"time", site_time_days_ago(1)}}}}}},
      {"second", {{"followers", "8"}, {"replies_tab", false}}},
      {"third", {{"followers", "9"}, {"replies_tab", false}}},
      // Its page reloads itself once in the middle of the first read: the timeline is drawn only after that.
      {"reloaded",
       {{"followers", "41"},
        {"following", "42"},
        {"replies_tab", false},
        {"reloads_after_ms", 3500},
        {"timeline_delay_ms", 5000},
        {"articles", {{{"time", kRecentPost}}}}}}}},
    {"following_lists", {{"me", {{"generate", 40}, {"batch", 20}}}}},
};

std::vector<std::string> messages_of(const std::vector<json>& lines) {
  std::vector<std::string> messages;
  for (const auto& line : lines)
    if (line["type"] == "log") messages.push_back(line["message"]);
  return messages;
}

bool contains(const std::vector<std::string>& messages, const std::string& message) {
  return std::ranges::find(messages, message) != messages.end();
}

std::optional<checker_database::StoredAccount> row_of(const std::filesystem::path& db, const std::string& handle) {
  for (auto& row : checker_database::accounts(db))
    if (row.username == handle) return row;
  return std::nullopt;
}

class WorkingTab : public testing::Test {
 protected:
  // A database of its own for each run, all against the one browser.
  std::filesystem::path fresh_database() {
    databases_.push_back(std::make_unique<TempDir>());
    auto db = databases_.back()->path() / "brantel.db";
    checker_database::create(db);
    return db;
  }

  std::unique_ptr<WorkerRun> start(const std::string& task, const std::filesystem::path& db) {
    std::vector<std::string> argv = {BRANTEL_EXE, task, "--cdp-url", browser_.endpoint(), "--db-path", db.string()};
    if (task == "check" || task == "recheck") {
      argv.insert(argv.end(), {"--config", R"({"months": 6, "delay_min": 0, "delay_max": 0})"});
    } else if (task == "unfollow") {
      argv.insert(argv.end(), {"--delay-min", "0", "--delay-max", "0"});
    } else {
      argv.insert(argv.end(), {"--username", "me"});
    }
    return std::make_unique<WorkerRun>(argv);
  }

  std::vector<std::unique_ptr<TempDir>> databases_;
  testing_support::FakeSite site_{kScenario};
  testing_support::Chromium browser_{site_};
};

// A click that takes the tab from the account's page to another account's, at the moment the tab shows the
// profile or its replies view: that account's counts and times must never be stored under this handle.
TEST_F(WorkingTab, AProfileIsKeptOnlyWhenTheTabShowedItsPageThroughoutTheRead) {
  struct Case {
    const char* name;
    const char* shown;  // the page at which the tab is taken away
    int moves;
    bool read;  // else left as it was, with the line saying why
  };
  const Case cases[] = {
      {"moved from the profile", "https://x.com/active_02", 1, true},
      {"moved from the replies view", "https://x.com/active_02/with_replies", 1, true},
      {"moved from the profile on both reads", "https://x.com/active_02", 2, false},
  };
  const std::string away = "https://x.com/reposter_old";
  const std::string left = "the tab left @active_02's page for " + away;
  for (const char* task : {"check", "recheck"}) {
    const bool recheck = std::string(task) == "recheck";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(task) + ", " + c.name);
      const auto db = fresh_database();
      for (const char* handle : {"active_02", "third"}) {
        if (recheck)
          checker_database::add_inactive_account(db, handle, 5);
        else
          checker_database::add_account(db, handle);
      }
      const auto before = row_of(db, "active_02");
      testing_support::TabUser user(browser_, c.shown, away, c.moves);
      auto run = start(task, db);
      ASSERT_EQ(run->wait_for_exit(std::chrono::minutes(2)), 0) << run->standard_error();
      EXPECT_EQ(user.acted(), c.moves);
      const auto lines = run->report_lines();
      const auto messages = messages_of(lines);
      EXPECT_TRUE(contains(messages, "Reading @active_02 again: " + left));
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back()["success"], true) << lines.back();

      const auto row = row_of(db, "active_02");
      ASSERT_TRUE(row.has_value());
      if (c.read) {
        EXPECT_EQ(row->followers_count, 3000000);
        EXPECT_EQ(row->following_count, 120);
        EXPECT_EQ(row->last_post_at, kOldPost);
        EXPECT_EQ(row->last_reply_at, kRecentReply);
        EXPECT_EQ(row->is_inactive, 0);
      } else {
        const std::string why = left + ", the second time it was read";
        EXPECT_TRUE(contains(messages, recheck ? "User @active_02 could not be rechecked, stored data kept: " + why
                                               : "Could not read the profile of @active_02, left unchecked: " + why));
        EXPECT_EQ(row->followers_count, before->followers_count);
        EXPECT_EQ(row->last_checked_at, before->last_checked_at);
        EXPECT_EQ(row->is_inactive, before->is_inactive);
        EXPECT_EQ(row->updated_at, before->updated_at) << "the row is not written at all";
      }
      EXPECT_EQ(row_of(db, "third")->followers_count, 9) << "the run goes on";
    }
  }
}

// A page loaded anew in the tab while the run reads it, even at the same address (a reload, another run's load of
// the profile), is a move too: what was read may be of either page.
TEST_F(WorkingTab, AProfileLoadedAnewDuringTheReadIsReadAgain) {
  for (const char* task : {"check", "recheck"}) {
    SCOPED_TRACE(task);
    const auto db = fresh_database();
    if (std::string(task) == "recheck")
      checker_database::add_inactive_account(db, "reloaded", 5);
    else
      checker_database::add_account(db, "reloaded");
    // Each run in a browser of its own: the page reloads once per tab.
    const testing_support::Chromium browser(site_);
    WorkerRun run({BRANTEL_EXE, task, "--cdp-url", browser.endpoint(), "--db-path", db.string(), "--config",
                   R"({"months": 6, "delay_min": 0, "delay_max": 0})"});
    ASSERT_EQ(run.wait_for_exit(std::chrono::minutes(2)), 0) << run.standard_error();
    const auto lines = run.report_lines();
    const auto messages = messages_of(lines);
    EXPECT_TRUE(contains(messages, "Reading @reloaded again: the tab loaded @reloaded's page anew while it was read"))
        << json(messages).dump(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["success"], true) << lines.back();

    const auto row = row_of(db, "reloaded");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->followers_count, 41);
    EXPECT_EQ(row->following_count, 42);
    EXPECT_EQ(row->last_post_at, kRecentPost);
    EXPECT_EQ(row->is_inactive, 0);
  }
}

// Closing the tab ends the run as losing the browser does: failed, with what was done before it kept.
TEST_F(WorkingTab, ARunWhoseTabIsClosedEndsAsFailed) {
  struct Case {
    const char* task;
    const char* shown;  // the tab is closed as it shows this
    const char* failed;
    const char* complete;
    const char* closed;  // the run's reason
  };
  const char* tab_closed = "The working tab was closed";
  const Case cases[] = {
      {"check", "https://x.com/second", "Check failed: ", "Check complete", tab_closed},
      {"recheck", "https://x.com/second", "Recheck failed: ", "Recheck complete", tab_closed},
      {"unfollow", "https://x.com/second", "Auto unfollow failed: ", "Auto unfollow complete", tab_closed},
      // A collect tells how much of the list it stored.
      {"collect", "https://x.com/me/following", "Collection failed: ", "Collection complete",
       "The tab of the following list of @me was closed before its end: 0 users stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    const std::string task = c.task;
    const auto db = fresh_database();
    for (const char* handle : {"first", "second", "third"}) {
      if (task == "check")
        checker_database::add_account(db, handle);
      else if (task != "collect")
        checker_database::add_inactive_account(db, handle, 5);
    }
    testing_support::TabUser user(browser_, c.shown, "");
    auto run = start(task, db);
    ASSERT_EQ(run->wait_for_exit(std::chrono::minutes(2)), 0) << run->standard_error();
    EXPECT_EQ(user.acted(), 1);
    const auto lines = run->report_lines();
    ASSERT_FALSE(lines.empty());
    const json& result = lines.back();
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["message"], c.closed);
    const auto messages = messages_of(lines);
    EXPECT_TRUE(contains(messages, c.failed + std::string(c.closed))) << json(messages).dump(1);
    EXPECT_FALSE(std::ranges::any_of(messages, [&](const std::string& m) { return m.starts_with(c.complete); }));
    if (task == "collect") continue;

    const auto first = row_of(db, "first");
    if (task == "unfollow") {
      EXPECT_EQ(first->unfollowed, 1) << "done before the tab was closed";
    } else {
      EXPECT_EQ(first->followers_count, 7) << "read before the tab was closed";
    }
    for (const char* handle : {"second", "third"}) {
      SCOPED_TRACE(handle);
      const auto row = row_of(db, handle);
      EXPECT_EQ(row->updated_at, "2024-01-01T00:00:00+00:00") << "the row is not written at all";
      EXPECT_EQ(row->unfollowed, 0);
    }
  }
}

}  // namespace
