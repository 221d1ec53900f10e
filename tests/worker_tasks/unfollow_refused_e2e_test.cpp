// Unfollows that X refuses, as its rate limit does: the built brantel against headless Chromium and the fake
// site answering every unfollow request with 429 while the page keeps showing the account followed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts_db.h"
#include "chromium_fixture.h"
#include "report_lines.h"
#include "temp_dir.h"
#include "worker_run.h"

namespace {

using nlohmann::json;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// quiet_2 is subscribed, so its still-shown button is "Unfollow @quiet_2"; the others show
// "Following @...".
const std::vector<std::string> kQuiet{"quiet_1", "quiet_2", "quiet_3"};
const json kProfiles = {{"quiet_1", json::object()}, {"quiet_2", {{"subscribed", true}}}, {"quiet_3", json::object()}};

class UnfollowRefused : public testing::Test {
 protected:
  void SetUp() override {
    accounts_db::create_schema(db_);
    accounts_db::set_config(db_, "collected_account", "me");
    for (const std::string& handle : kQuiet)
      accounts_db::insert_account(db_, {.username = handle, .is_inactive = true});
    // Every test starts with X refusing unfollows.
    refuse(true);
  }

  // The scenario is rebuilt from kProfiles on each call, and rate_limited is added only when
  // refusing. So refuse(false) lifts the limit by leaving it out.
  void refuse(bool refused) {
    json scenario = {{"profiles", kProfiles}};
    if (refused) scenario["rate_limited"] = true;
    site_.set_scenario(scenario);
  }

  WorkerRun unfollow(const std::optional<std::string>& handle) {
    std::vector<std::string> args{"unfollow",    "--cdp-url", browser_.endpoint(), "--db-path", db_.string(),
                                  "--delay-min", "0",         "--delay-max",       "0"};
    if (handle) args.insert(args.end(), {"--username", *handle});
    return run_brantel(args);
  }

  // Gathers, in the site's record order, the handle of each unfollow request the site refused.
  std::vector<std::string> refused_handles() const {
    std::vector<std::string> handles;
    for (const json& record : site_.records()) {
      if (record.value("kind", "") == "unfollow_refused") handles.push_back(record.value("handle", ""));
    }
    return handles;
  }

  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
  testing_support::FakeSite site_;
  testing_support::Chromium browser_{site_};
};

// Nothing of a refused unfollow is claimed: no line, no mark, no history row.
void expect_not_taken(const WorkerRun& run, const std::string& handle, const std::string& button_label,
                      const std::filesystem::path& db) {
  // The refusal line names the button label that is still on the page. No "Unfollowed" or "Marked"
  // line for the handle may appear, and the row stays unmarked.
  const auto messages = log_messages(run.lines);
  EXPECT_THAT(messages, Contains("X did not take the unfollow of @" + handle + ": its '" + button_label +
                                 "' button is still shown"));
  EXPECT_THAT(messages, Not(Contains(StartsWith("Unfollowed @" + handle))));
  EXPECT_THAT(messages, Not(Contains(StartsWith("Marked @" + handle))));
  EXPECT_FALSE(accounts_db::account(db, handle)->unfollowed);
}

// Since none of the refused accounts were marked, the second run selects all three again and
// unfollows each one.
TEST_F(UnfollowRefused, AutomaticRunCountsNoneAndTheNextRunTakesThemAll) {
  const WorkerRun refused = unfollow(std::nullopt);
  expect_unfollow_complete(refused, 3, 0);
  expect_not_taken(refused, "quiet_1", "Following @quiet_1", db_);
  expect_not_taken(refused, "quiet_2", "Unfollow @quiet_2", db_);
  expect_not_taken(refused, "quiet_3", "Following @quiet_3", db_);
  EXPECT_EQ(log_messages(refused.lines).back(), "Total 3 users, unfollowed 0 users");
  // every unfollow was asked for, and refused
  EXPECT_EQ(refused_handles(), kQuiet);
  EXPECT_TRUE(site_.unfollows().empty());
  EXPECT_TRUE(accounts_db::action_logs(db_).empty());

  refuse(false);
  const WorkerRun lifted = unfollow(std::nullopt);
  expect_unfollow_complete(lifted, 3, 3);
  EXPECT_THAT(log_messages(lifted.lines), Contains("Total 3 users to unfollow"));
  EXPECT_THAT(log_messages(lifted.lines), Not(Contains(HasSubstr("did not take"))));
  EXPECT_EQ(site_.unfollowed_handles(), kQuiet);
  for (const std::string& handle : kQuiet) EXPECT_TRUE(accounts_db::account(db_, handle)->unfollowed) << handle;
  const auto logs = accounts_db::action_logs(db_);
  ASSERT_EQ(logs.size(), 3u);
  // Each of the three action logs has status "success".
  for (const auto& log : logs) EXPECT_EQ(log.status, "success");
}

TEST_F(UnfollowRefused, SingleUnfollowWithAndWithoutSubscription) {
  struct Case {
    const char* handle;
    const char* button_label;
  };
  const Case cases[] = {
      {"quiet_1", "Following @quiet_1"},
      {"quiet_2", "Unfollow @quiet_2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    // Refusal is turned back on for each case, because the previous case ended with it lifted.
    refuse(true);
    const WorkerRun refused = unfollow(std::string(c.handle));
    expect_unfollow_complete(refused, 1, 0);
    expect_not_taken(refused, c.handle, c.button_label, db_);
    EXPECT_THAT(refused_handles(), Contains(c.handle));
    EXPECT_TRUE(accounts_db::action_logs(db_).empty());

    refuse(false);
    expect_unfollow_complete(unfollow(std::string(c.handle)), 1, 1);
    EXPECT_TRUE(accounts_db::account(db_, c.handle)->unfollowed);
    EXPECT_THAT(site_.unfollowed_handles(), Contains(c.handle));
    const auto logs = accounts_db::action_logs(db_);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].username, c.handle);
    // The action logs are cleared so that the next case's check for exactly one row sees only its
    // own.
    accounts_db::execute(db_, "DELETE FROM action_logs");
  }
}

}  // namespace
