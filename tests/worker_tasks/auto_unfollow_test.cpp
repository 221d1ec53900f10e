#include "auto_unfollow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_store.h"
#include "accounts_db.h"
#include "report_lines.h"
#include "selection_accounts_test_base.h"
#include "temp_dir.h"

namespace {

class AutoUnfollowStore : public SelectionAccountsTest {};

TEST_F(AutoUnfollowStore, Selection) {
  struct Case {
    const char* name;
    std::optional<std::string> handle;
    std::vector<std::string> selected;
  };
  const Case cases[] = {
      {"all inactive, in id order", std::nullopt, {"quiet", "later"}},
      {"empty handle takes all", "", {"quiet", "later"}},
      {"one inactive account", "later", {"later"}},
      {"an active account all the same", "busy", {"busy"}},
      {"already unfollowed", "gone", {}},
      {"limited", "limited", {}},
      {"unknown", "nobody", {}},
      {"letter case counts", "Quiet", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto selection = account_store::unfollow_candidates(db_.string(), c.handle);
    ASSERT_TRUE(selection.has_value()) << selection.error();
    EXPECT_EQ(*selection, c.selected);
  }
}

TEST_F(AutoUnfollowStore, SelectionErrorIsReturned) {
  accounts_db::execute(db_, "DROP TABLE following_users");
  EXPECT_FALSE(account_store::unfollow_candidates(db_.string(), std::nullopt).has_value());
}

TEST_F(AutoUnfollowStore, MarkingWritesTheRowAndOneActionWithOneTimeStamp) {
  bool marked = false;
  const auto lines =
      capture_report_lines([&] { marked = auto_unfollow::update_unfollowed_in_db(db_.string(), "quiet"); });
  EXPECT_TRUE(marked);
  EXPECT_EQ(log_messages(lines), std::vector<std::string>{"Marked @quiet as unfollowed, affected 1 rows"});
  EXPECT_FALSE(lines.at(0).contains("level"));

  const auto row = accounts_db::account(db_, "quiet");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->unfollowed);
  ASSERT_TRUE(row->unfollowed_at.has_value());
  EXPECT_TRUE(accounts_db::is_local_timestamp(*row->unfollowed_at)) << *row->unfollowed_at;
  EXPECT_EQ(row->updated_at, *row->unfollowed_at);
  EXPECT_TRUE(row->is_inactive);

  const auto logs = accounts_db::action_logs(db_);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].username, "quiet");
  EXPECT_EQ(logs[0].action_type, "unfollow");
  EXPECT_EQ(logs[0].status, "success");
  EXPECT_EQ(logs[0].detail, "auto_unfollow");
  EXPECT_EQ(logs[0].created_at, *row->unfollowed_at);
  EXPECT_FALSE(accounts_db::account(db_, "later")->unfollowed);
}

TEST_F(AutoUnfollowStore, MarkingAnUnknownAccountChangesNoRow) {
  bool marked = true;
  const auto lines =
      capture_report_lines([&] { marked = auto_unfollow::update_unfollowed_in_db(db_.string(), "nobody"); });
  EXPECT_FALSE(marked);
  EXPECT_EQ(log_messages(lines), std::vector<std::string>{"Marked @nobody as unfollowed, affected 0 rows"});
}

TEST_F(AutoUnfollowStore, FailedMarkingLeavesNeitherRow) {
  accounts_db::execute(db_, "DROP TABLE action_logs");
  bool marked = true;
  const auto lines =
      capture_report_lines([&] { marked = auto_unfollow::update_unfollowed_in_db(db_.string(), "quiet"); });
  EXPECT_FALSE(marked);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0]["message"].get<std::string>(), testing::StartsWith("Failed to mark @quiet: no such table"));
  EXPECT_FALSE(accounts_db::account(db_, "quiet")->unfollowed);
  EXPECT_EQ(accounts_db::account(db_, "quiet")->unfollowed_at, std::nullopt);
}

}  // namespace
