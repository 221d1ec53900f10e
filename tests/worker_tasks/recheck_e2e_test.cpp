// The recheck task of the built brantel against headless Chromium and the fake site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "accounts_db.h"
#include "chromium_fixture.h"
#include "report_lines.h"
#include "site_time.h"
#include "temp_dir.h"
#include "worker_run.h"

namespace {

using nlohmann::json;
using testing::Contains;
using testing_support::site_time_days_ago;

// Each test gets a temporary directory with a database whose schema exists before the test body.
// recheck runs the built worker against the given browser's endpoint with a JSON config and
// returns its exit code and report lines.
class RecheckRun : public testing::Test {
 protected:
  void SetUp() override { accounts_db::create_schema(db_); }

  WorkerRun recheck(const testing_support::Chromium& browser, const std::string& config) {
    return run_brantel({"recheck", "--cdp-url", browser.endpoint(), "--db-path", db_.string(), "--config", config});
  }

  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
};

// Builds an expected "check" line without its time field; the test erases that field before
// comparing. A nullptr post or reply time stands for a time that was not found.
json check_line(const std::string& username, std::int64_t followers, std::int64_t following, const json& post,
                const json& reply, bool inactive, bool suspended) {
  return {
      {"type", "check"},      {"username", username},   {"followers_count", followers}, {"following_count", following},
      {"last_post_at", post}, {"last_reply_at", reply}, {"is_inactive", inactive},      {"is_suspended", suspended}};
}

// Only rows stored as inactive and not unfollowed are rechecked. "busy" is active and "gone" is
// unfollowed, so the run counts 6 accounts in insertion order. Four of them turn active: fresh,
// limited, broken and o"brien.
TEST_F(RecheckRun, NowActiveStillInactiveLimitedAndFailing) {
  const std::string ten_days = site_time_days_ago(10);
  const std::string old_post = site_time_days_ago(400);
  const std::string old_reply = site_time_days_ago(300);
  // quiet stays inactive under the 6-month threshold. Its own post is 400 days old and its reply
  // 300 days old, and the newer article by someone else is not counted. Its counts are read as
  // 12500 and 1234. silent has only someone else's article, so no post time is found and it stays
  // inactive.
  const json profiles = {
      {"fresh", {{"articles", {{{"time", ten_days}}}}, {"replies_tab", false}}},
      {"quiet",
       {{"followers", "12.5K"},
        {"following", "1,234"},
        {"articles", {{{"time", old_post}}, {{"time", site_time_days_ago(20)}, {"author", "someone"}}}},
        {"replies", {{{"time", old_reply}}}}}},
      {"limited", {{"limited", true}, {"followers", "3M"}}},
      // a time without a zone cannot be set against the threshold: the check fails after the counts
      {"broken",
       {{"followers", "1.2K"},
        {"following", "345"},
        {"articles", {{{"time", "2024-01-15T10:30:00"}}}},
        {"replies_tab", false}}},
      {"o\"brien", {{"articles", {{{"time", ten_days}}}}, {"replies_tab", false}}},
      {"silent", {{"articles", {{{"time", ten_days}, {"author", "someone"}}}}, {"replies_tab", false}}},
  };
  testing_support::FakeSite site(json{{"profiles", profiles}});
  testing_support::Chromium browser(site);
  for (const accounts_db::Account& account : {
           accounts_db::Account{.username = "fresh", .followers_count = 9, .is_inactive = true},
           accounts_db::Account{.username = "busy"},
           accounts_db::Account{.username = "quiet", .is_inactive = true},
           accounts_db::Account{.username = "gone", .is_inactive = true, .unfollowed = true},
           accounts_db::Account{.username = "limited", .is_inactive = true, .is_suspended = true},
           accounts_db::Account{.username = "broken", .is_inactive = true},
           accounts_db::Account{.username = "o\"brien", .is_inactive = true},
           accounts_db::Account{.username = "silent", .is_inactive = true},
       }) {
    accounts_db::insert_account(db_, account);
  }
  // The recheck reads no control file and leaves the check run's files alone.
  testing_support::write_file(dir_ / ".checker_stop", "stop");
  testing_support::write_file(dir_ / ".checker_pause", "pause");

  // before and after bracket the run, with after widened by one second, so that the stored check
  // stamp can be tested to fall inside the run.
  const std::string before = worker_local_time(std::chrono::system_clock::now());
  const WorkerRun run = recheck(browser, R"({"months":6,"delay_min":0,"delay_max":0})");
  const std::string after = worker_local_time(std::chrono::system_clock::now() + std::chrono::seconds(1));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.lines.empty()) << run.out << run.err;

  std::vector<json> checks;
  // Each line's time differs from run to run, so it is erased to allow whole-object comparison.
  for (json line : lines_of_type(run.lines, "check")) {
    line.erase("time");
    checks.push_back(line);
  }
  // broken has its counts read (1200 and 345) and its zoneless time reported as given, yet it is
  // not marked inactive, although its check is logged as failed. limited reports counts of 0 and
  // suspended.
  EXPECT_EQ(checks, (std::vector<json>{check_line("fresh", 0, 0, ten_days, nullptr, false, false),
                                       check_line("quiet", 12500, 1234, old_post, old_reply, true, false),
                                       check_line("limited", 0, 0, nullptr, nullptr, false, true),
                                       check_line("broken", 1200, 345, "2024-01-15T10:30:00", nullptr, false, false),
                                       check_line("o\"brien", 0, 0, ten_days, nullptr, false, false),
                                       check_line("silent", 0, 0, nullptr, nullptr, true, false)}));
  // One progress line per account, numbered 1 to 6 out of 6, including the account whose check
  // failed.
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  for (const json& line : lines_of_type(run.lines, "progress")) progress.emplace_back(line["current"], line["total"]);
  EXPECT_EQ(progress,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));

  const auto messages = log_messages(run.lines);
  for (const std::string expected :
       {"Connecting to Chrome browser...", "Total 6 users to recheck", "Access user profile: https://x.com/fresh",
        "User fresh: is_inactive=False", "User @fresh now active", "Click replies tab: @quiet",
        "User quiet: is_inactive=True", "User @quiet still inactive", "User @limited account is suspended",
        "User @limited now active", "User @broken now active", "User @silent still inactive", "Waiting 0 seconds..."}) {
    EXPECT_THAT(messages, Contains(expected));
  }
  EXPECT_THAT(messages, Contains(testing::StartsWith("Failed to check user broken: ")));
  // With delays of 0 to 0, a wait is logged after each of the 6 accounts, the failed one and the
  // last one included.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Waiting 0 seconds..."), 6);
  EXPECT_EQ(messages.back(), "Recheck complete, total 6, updated 4 users");
  // None of this run's log lines carries a level field.
  for (const json& line : lines_of_type(run.lines, "log")) EXPECT_FALSE(line.contains("level")) << line;
  // The result line is compared whole, with its own time copied in because that value varies.
  EXPECT_EQ(run.lines.back(), (json{{"type", "result"},
                                    {"success", true},
                                    {"count", 6},
                                    {"updated", 4},
                                    {"message", "Recheck complete"},
                                    {"time", run.lines.back()["time"]}}));

  const auto quiet = accounts_db::account(db_, "quiet");
  EXPECT_EQ(quiet->followers_count, 12500);
  EXPECT_EQ(quiet->last_reply_at, old_reply);
  EXPECT_TRUE(quiet->is_inactive);
  ASSERT_TRUE(quiet->last_checked_at.has_value());
  // The check stamp falls inside the run, and updated_at gets the same value.
  EXPECT_TRUE(stamped_between(*quiet->last_checked_at, before, after)) << *quiet->last_checked_at;
  EXPECT_EQ(quiet->updated_at, *quiet->last_checked_at);
  const auto fresh = accounts_db::account(db_, "fresh");
  EXPECT_FALSE(fresh->is_inactive);
  EXPECT_EQ(fresh->followers_count, 0);
  EXPECT_EQ(fresh->last_post_at, ten_days);
  const auto limited = accounts_db::account(db_, "limited");
  EXPECT_TRUE(limited->is_suspended);
  EXPECT_FALSE(limited->is_inactive);
  const auto broken = accounts_db::account(db_, "broken");
  EXPECT_FALSE(broken->is_inactive);
  EXPECT_EQ(broken->following_count, 345);
  const auto silent = accounts_db::account(db_, "silent");
  EXPECT_TRUE(silent->is_inactive);
  EXPECT_EQ(silent->last_post_at, std::nullopt);
  EXPECT_TRUE(silent->last_checked_at.has_value());
  // Rows that were never rechecked keep a null last_checked_at.
  EXPECT_EQ(accounts_db::account(db_, "gone")->last_checked_at, std::nullopt);
  EXPECT_EQ(accounts_db::account(db_, "busy")->last_checked_at, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".checker_stop"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".checker_pause"));
}

// With no inactive account the run still succeeds: no progress lines, just three log lines, and a
// count and updated of 0.
TEST_F(RecheckRun, NoInactiveAccount) {
  testing_support::FakeSite site;
  testing_support::Chromium browser(site);
  accounts_db::insert_account(db_, {.username = "busy"});
  const WorkerRun run = recheck(browser, "{}");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(lines_of_type(run.lines, "progress").empty());
  EXPECT_EQ(log_messages(run.lines),
            (std::vector<std::string>{"Connecting to Chrome browser...", "Total 0 users to recheck",
                                      "Recheck complete, total 0, updated 0 users"}));
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back()["success"], true);
  EXPECT_EQ(run.lines.back()["count"], 0);
  EXPECT_EQ(run.lines.back()["updated"], 0);
}

// A delay range that cannot be drawn ends the run before any account is opened. Exactly two lines
// are written: the "Recheck failed: " log and then a failed result. The exit code is still 0 and
// no row gets a check stamp.
TEST_F(RecheckRun, DelayThatCannotBeDrawnEndsTheRunBeforeTheFirstAccount) {
  testing_support::FakeSite site(json{{"profiles", {{"quiet", {{"replies_tab", false}}}}}});
  testing_support::Chromium browser(site);
  accounts_db::insert_account(db_, {.username = "quiet", .is_inactive = true});
  accounts_db::insert_account(db_, {.username = "other", .is_inactive = true});
  const WorkerRun run = recheck(browser, R"({"delay_min":2,"delay_max":1})");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(lines_of_type(run.lines, "check").empty());
  ASSERT_EQ(run.lines.size(), 2u) << run.out;
  const json& result = run.lines.back();
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["count"], 0);
  EXPECT_EQ(result["updated"], 0);
  EXPECT_EQ(result["message"], "Invalid delay range (delay_min 2, delay_max 1): delay_min is greater than delay_max");
  EXPECT_EQ(run.lines[0]["message"], "Recheck failed: " + result["message"].get<std::string>());
  EXPECT_FALSE(accounts_db::account(db_, "quiet")->last_checked_at.has_value());
  EXPECT_FALSE(accounts_db::account(db_, "other")->last_checked_at.has_value());
}

// bob's connection breaks and blank's timeline never renders. Each is logged as not rechecked and
// its row stays untouched, down to updated_at. The result counts all 3 accounts but updated only
// 1, fresh, and a wait is logged after each of the 3.
TEST_F(RecheckRun, AProfileThatCouldNotBeReadKeepsItsStoredData) {
  const std::string ten_days = site_time_days_ago(10);
  const json profiles = {
      {"bob", {{"broken_connection", true}}},
      {"blank", {{"articles", {{{"time", ten_days}}}}, {"timeline_never_renders", true}}},
      {"fresh", {{"articles", {{{"time", ten_days}}}}, {"replies_tab", false}}},
  };
  testing_support::FakeSite site(json{{"profiles", profiles}});
  testing_support::Chromium browser(site);
  const accounts_db::Account bob{.username = "bob",
                                 .followers_count = 777,
                                 .last_post_at = "2023-01-01T00:00:00.000Z",
                                 .last_checked_at = "2024-02-01T00:00:00",
                                 .is_inactive = true};
  accounts_db::insert_account(db_, bob);
  accounts_db::insert_account(db_, {.username = "blank", .followers_count = 5, .is_inactive = true});
  accounts_db::insert_account(db_, {.username = "fresh", .is_inactive = true});

  const WorkerRun run = recheck(browser, R"({"months":6,"delay_min":0,"delay_max":0})");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.lines.empty()) << run.out << run.err;
  const auto checks = lines_of_type(run.lines, "check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["username"], "fresh");
  const auto messages = log_messages(run.lines);
  for (const char* handle : {"bob", "blank"}) {
    SCOPED_TRACE(handle);
    EXPECT_THAT(messages, Contains(testing::StartsWith("User @" + std::string(handle) +
                                                       " could not be rechecked, stored data kept: ")));
    EXPECT_THAT(messages, testing::Not(Contains("User @" + std::string(handle) + " now active")));
  }
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Waiting 0 seconds..."), 3);
  EXPECT_EQ(run.lines.back(), (json{{"type", "result"},
                                    {"success", true},
                                    {"count", 3},
                                    {"updated", 1},
                                    {"message", "Recheck complete"},
                                    {"time", run.lines.back()["time"]}}));
  const auto stored_bob = accounts_db::account(db_, "bob");
  EXPECT_EQ(stored_bob->followers_count, 777);
  EXPECT_EQ(stored_bob->last_post_at, bob.last_post_at);
  EXPECT_EQ(stored_bob->last_checked_at, bob.last_checked_at);
  EXPECT_TRUE(stored_bob->is_inactive);
  EXPECT_EQ(stored_bob->updated_at, bob.updated_at);
  const auto blank = accounts_db::account(db_, "blank");
  EXPECT_TRUE(blank->is_inactive);
  EXPECT_EQ(blank->followers_count, 5);
  EXPECT_EQ(blank->last_checked_at, std::nullopt);
  EXPECT_FALSE(accounts_db::account(db_, "fresh")->is_inactive);
}

// The killer thread polls every 50 ms, for up to 60 s, until first gets a check stamp, then kills
// the browser during the 3 s wait that follows. The result reports failure with count and updated
// at 0 even though one check line was written.
TEST_F(RecheckRun, ABrowserLostMidRunEndsTheRunAsFailed) {
  const json quiet = {{"replies_tab", false}, {"articles", {{{"time", site_time_days_ago(400)}}}}};
  testing_support::FakeSite site(json{{"profiles", {{"first", quiet}, {"second", quiet}, {"third", quiet}}}});
  testing_support::Chromium browser(site);
  for (const char* handle : {"first", "second", "third"})
    accounts_db::insert_account(db_, {.username = handle, .followers_count = 42, .is_inactive = true});
  // The browser goes while the run waits after its first account.
  std::thread killer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!accounts_db::account(db_, "first")->last_checked_at && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    browser.kill();
  });
  const WorkerRun run = recheck(browser, R"({"months":6,"delay_min":3,"delay_max":3})");
  // The thread is joined before any ASSERT can return from the test; a still-joinable std::thread
  // would call std::terminate when destroyed.
  killer.join();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_GE(run.lines.size(), 2u) << run.out << run.err;
  const json& result = run.lines.back();
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["count"], 0);
  EXPECT_EQ(result["updated"], 0);
  const std::string message = result["message"];
  EXPECT_NE(message.find("browser"), std::string::npos) << message;
  // The line just before the result repeats its message behind the "Recheck failed: " prefix.
  EXPECT_EQ(run.lines[run.lines.size() - 2]["message"], "Recheck failed: " + message);
  ASSERT_EQ(lines_of_type(run.lines, "check").size(), 1u);
  // The accounts after the lost browser keep their stored counts and flags and are never stamped.
  for (const char* handle : {"second", "third"}) {
    SCOPED_TRACE(handle);
    const auto row = accounts_db::account(db_, handle);
    EXPECT_EQ(row->last_checked_at, std::nullopt);
    EXPECT_EQ(row->followers_count, 42);
    EXPECT_TRUE(row->is_inactive);
  }
}

}  // namespace
