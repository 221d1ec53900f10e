// A handle is one account in any letter case, as X treats it: an account stored in other capitals than its page
// spells it is read like any other, and keeps the spelling it was stored with. Built brantel, headless Chromium
// and the fake site, which shows each profile under its own spelling whatever the address asks.
#include <gtest/gtest.h>

#include <chrono>

#include "checker_database.h"
#include "chromium_fixture.h"
#include "site_time.h"
#include "temp_dir.h"
#include "worker_run.h"

namespace {

using nlohmann::json;
using testing_support::site_time_days_ago;

const std::string kOldPost = site_time_days_ago(400);
const std::string kRecentReply = site_time_days_ago(2);

// Only the replies view shows active_02 active, so a post and a reply that are not read leave it inactive. The
// newer repost of another account's post is not its own, whatever the letter case.
const json kScenario = {
    {"profiles",
     {{"active_02",
       {{"followers", "3M"},
        {"following", "120"},
        {"articles", {{{"time", kOldPost}}, {{"time", site_time_days_ago(3)}, {"author", "Active_020"}}}},
        {"replies", {{{"time", kRecentReply}}}}}}}},
};

TEST(HandleCase, AnAccountStoredInOtherCapitalsIsReadAndKeepsItsSpelling) {
  const testing_support::FakeSite site{kScenario};
  const testing_support::Chromium browser{site};
  for (const char* task : {"check", "recheck"}) {
    for (const char* stored : {"ACTIVE_02", "Active_02"}) {
      SCOPED_TRACE(std::string(task) + " of @" + stored);
      const testing_support::TempDir dir;
      const auto db = dir.path() / "brantel.db";
      checker_database::create(db);
      const bool recheck = std::string(task) == "recheck";
      if (recheck)
        checker_database::add_inactive_account(db, stored, 5);
      else
        checker_database::add_account(db, stored);

      WorkerRun run({BRANTEL_EXE, task, "--cdp-url", browser.endpoint(), "--db-path", db.string(), "--config",
                     R"({"months": 6, "delay_min": 0, "delay_max": 0})"});
      ASSERT_EQ(run.wait_for_exit(std::chrono::minutes(2)), 0) << run.standard_error();
      const auto lines = run.report_lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back()["success"], true) << lines.back();
      json check;
      for (const auto& line : lines)
        if (line["type"] == "check") check = line;
      EXPECT_EQ(check.value("username", ""), stored) << json(lines).dump(1);

      const auto rows = checker_database::accounts(db);
      ASSERT_EQ(rows.size(), 1u);
      const auto& row = rows.front();
      EXPECT_EQ(row.username, stored);
      EXPECT_EQ(row.followers_count, 3000000);
      EXPECT_EQ(row.following_count, 120);
      EXPECT_EQ(row.last_post_at, kOldPost);
      EXPECT_EQ(row.last_reply_at, kRecentReply);
      EXPECT_EQ(row.is_inactive, 0);
    }
  }
}

}  // namespace
