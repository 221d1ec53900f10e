// An unfollow made on the site while another program holds the database: the built brantel against headless
// Chromium and the fake site, with the database locked from a connection of the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "accounts_db.h"
#include "chromium_fixture.h"
#include "database_hold.h"
#include "report_lines.h"
#include "streamed_run.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;
using testing::Contains;
using testing::Not;
using testing::StartsWith;

const std::vector<std::string> kHandles{"first", "second", "third", "fourth"};

class UnfollowWhileDatabaseHeld : public testing::Test {
 protected:
  void SetUp() override {
    accounts_db::create_schema(db_);
    accounts_db::set_config(db_, "collected_account", "me");
    for (const std::string& handle : kHandles) {
      accounts_db::insert_account(db_, {.username = handle, .is_inactive = true});
      profiles_[handle] = json::object();
    }
    site_.set_scenario({{"profiles", profiles_}});
  }

  StreamedRun start() {
    return StreamedRun({"unfollow", "--cdp-url", browser_.endpoint(), "--db-path", db_.string(), "--delay-min", "0",
                        "--delay-max", "0"});
  }

  json profiles_ = json::object();
  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
  testing_support::FakeSite site_;
  testing_support::Chromium browser_{site_};
};

bool is_log(const json& line, const std::string& message) {
  return line.value("type", "") == "log" && line.value("message", "") == message;
}

const std::string kRetry = "Could not mark @first yet, trying again: database is locked";

void expect_result(const json& line, std::int64_t total, std::int64_t unfollowed) {
  EXPECT_EQ(line, (json{{"type", "result"},
                        {"success", true},
                        {"count", total},
                        {"unfollowed", unfollowed},
                        {"message", "Auto unfollow complete"},
                        {"time", line["time"]}}));
}

// The lock is taken as the confirmation is clicked, about a second before the marking, and held for eight:
// longer than one busy wait of the worker, well within its retries.
TEST_F(UnfollowWhileDatabaseHeld, AnUnfollowMarkedWhileTheDatabaseIsLockedIsRecordedOnceItIsFree) {
  // X answers late enough that the hold is in place before the worker can mark, however busy the machine.
  constexpr auto answer_delay = std::chrono::seconds(3);
  site_.set_scenario(
      {{"profiles", profiles_}, {"unfollow_answer_delay_ms", std::chrono::milliseconds(answer_delay).count()}});
  StreamedRun run = start();
  ASSERT_TRUE(run.read_until([](const json& line) { return is_log(line, "Click confirmation button"); }))
      << json(run.lines()).dump(1);
  {
    DatabaseHold hold(db_);
    std::this_thread::sleep_for(answer_delay + std::chrono::seconds(8));
  }
  EXPECT_EQ(run.finish(), 0);

  const auto messages = log_messages(run.lines());
  // the lock did stand in the marking's way
  EXPECT_THAT(messages, Contains(kRetry));
  EXPECT_THAT(messages, Contains("Marked @first as unfollowed, affected 1 rows"));
  EXPECT_THAT(messages, Not(Contains(StartsWith("Failed to mark"))));
  EXPECT_THAT(messages, Not(Contains(testing::HasSubstr("could not record"))));
  EXPECT_EQ(messages.back(), "Total 4 users, unfollowed 4 users");
  expect_result(run.lines().back(), 4, 4);

  EXPECT_EQ(site_.unfollowed_handles(), kHandles);
  for (const std::string& handle : kHandles) EXPECT_TRUE(accounts_db::account(db_, handle)->unfollowed) << handle;
  const auto logs = accounts_db::action_logs(db_);
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].username, "first");
  EXPECT_EQ(logs[0].created_at, *accounts_db::account(db_, "first")->unfollowed_at);
}

// Held until the worker gives up on its own: it says which account the site and the database now disagree on,
// goes on with the next one, and ends by counting such accounts.
TEST_F(UnfollowWhileDatabaseHeld, AnUnfollowThatCannotBeRecordedIsReportedPlainlyAndCounted) {
  accounts_db::execute(db_, "DELETE FROM following_users WHERE username IN ('third', 'fourth')");
  StreamedRun run = start();
  ASSERT_TRUE(run.read_until([](const json& line) { return is_log(line, "Click confirmation button"); }));
  DatabaseHold hold(db_);
  const std::string gave_up = "Unfollowed @first on the site but could not record it: database is locked";
  ASSERT_TRUE(run.read_until([&](const json& line) { return is_log(line, gave_up); }, std::chrono::minutes(3)))
      << json(run.lines()).dump(1);
  hold.release();
  EXPECT_EQ(run.finish(), 0);

  const auto messages = log_messages(run.lines());
  EXPECT_GE(std::count(messages.begin(), messages.end(), kRetry), 2);
  EXPECT_THAT(messages, Contains("Marked @second as unfollowed, affected 1 rows"));
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Total 2 users, unfollowed 1 users");
  EXPECT_EQ(messages.back(), "1 users were unfollowed on the site but not recorded");
  expect_result(run.lines().back(), 2, 1);

  EXPECT_EQ(site_.unfollowed_handles(), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(accounts_db::account(db_, "first")->unfollowed);
  EXPECT_TRUE(accounts_db::account(db_, "second")->unfollowed);
  const auto logs = accounts_db::action_logs(db_);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].username, "second");

  // The next run finds it unfollowed on X's own page and brings the store in line, counting nothing.
  StreamedRun next = start();
  EXPECT_EQ(next.finish(), 0);
  EXPECT_THAT(log_messages(next.lines()), Contains("@first is no longer followed on X: recorded as unfollowed"))
      << json(next.lines()).dump(1);
  expect_result(next.lines().back(), 1, 0);
  EXPECT_TRUE(accounts_db::account(db_, "first")->unfollowed);
  EXPECT_EQ(accounts_db::action_logs(db_).size(), 2u);
  EXPECT_EQ(site_.unfollowed_handles(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
