/*
 * Tests the data commands against the fixture's database. It checks the settings of a fresh
 * database, paging of the unfollow history, how stored flags and times become JSON, updates aimed
 * at rows that do not exist, and how database errors and a poisoned lock reach the caller. Rows
 * that the desktop program never writes itself go in through execute_sql on a separate connection,
 * and users go in through add_user.
 */
#include "commands/data_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "command_fixture.h"

namespace {

using DataCommandsTest = CommandFixture;

TEST_F(DataCommandsTest, SettingsOfAFreshDatabase) {
  // A fresh database already holds three settings, returned as [key, value] pairs. An unknown key
  // reads as an empty string rather than an error, and a task type with no row answers null.
  EXPECT_EQ(answer_text(call("get_all_configs")),
            R"([["inactive_post_months","6"],["inactive_reply_months","6"],["unfollow_mode","manual"]])");
  EXPECT_EQ(answer_text(call("get_config", {{"key", "never_stored"}})), R"("")");
  EXPECT_EQ(answer_text(call("get_task_progress", {{"taskType", "check"}})), "null");
}

TEST_F(DataCommandsTest, HistoryPagesNewestFirstWithTheTotal) {
  EXPECT_EQ(answer_text(call("get_unfollow_history", {{"page", 1}, {"pageSize", 20}})), R"({"logs":[],"total":0})");

  std::string inserts;
  for (int i = 1; i <= 45; ++i)
    inserts += "INSERT INTO action_logs (username, action_type, status, detail, created_at) VALUES ('user" +
               std::to_string(i) + "', 'unfollow', 'success', NULL, 't');";
  execute_sql(inserts);

  // Ordered newest first, page 3 of size 20 skips the 40 rows with ids 45 down to 6 and holds ids
  // 5 to 1. Total still counts all 45 rows.
  auto third_page = call("get_unfollow_history", {{"page", 3}, {"pageSize", 20}});
  ASSERT_TRUE(third_page) << third_page.error();
  EXPECT_EQ((*third_page)["total"], 45);
  ASSERT_EQ((*third_page)["logs"].size(), 5u);
  EXPECT_EQ((*third_page)["logs"][0]["id"], 5);
  EXPECT_EQ((*third_page)["logs"][4]["username"], "user1");
}

TEST_F(DataCommandsTest, SuspendedFlagReachesThePageAsABoolean) {
  add_user("limited", 3, false);
  add_user("fine", 4, false);
  // is_suspended is stored as an integer, set here to 1, and arrives on the page as a JSON
  // boolean. last_checked_at is the fixture's fixed time written by update_user_check, given with
  // a +00:00 offset.
  execute_sql("UPDATE following_users SET is_suspended = 1 WHERE username = 'limited'");

  auto users = call("get_users", {{"page", 1}, {"pageSize", 10}});
  ASSERT_TRUE(users) << users.error();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0]["is_suspended"], true);
  EXPECT_EQ((*users)[1]["is_suspended"], false);
  EXPECT_EQ((*users)[0]["last_checked_at"], "2025-03-03T12:05:30+00:00");
}

TEST_F(DataCommandsTest, UpdatesOfMissingRowsSucceedAndChangeNothing) {
  add_user("alice", 10, false);
  execute_sql(
      "INSERT INTO tasks (task_type, status, current_index, total_count, created_at, updated_at) "
      "VALUES ('check', 'running', 4, 9, 'c', 'u')");
  const char* updates[][2] = {{"set_user_inactive", R"({"username":"nobody","isInactive":true})"},
                              {"set_user_unfollowed", R"({"username":"nobody","unfollowed":true})"},
                              {"pause_task", R"({"taskId":99})"},
                              {"resume_task", R"({"taskId":99})"}};
  // Each update that names a missing user or task id answers null. The reads afterwards show alice
  // still counted as active and not unfollowed, and the check task still running at index 4 of 9.
  for (const auto& [command, args] : updates) {
    SCOPED_TRACE(command);
    EXPECT_EQ(answer_text(call(command, nlohmann::json::parse(args))), "null");
  }
  EXPECT_EQ(answer_text(call("get_user_count_filtered", {{"isInactive", false}, {"unfollowed", false}})), "1");
  EXPECT_EQ(answer_text(call("get_task_progress", {{"taskType", "check"}})),
            R"({"task_id":1,"task_type":"check","status":"running","current_index":4,"total_count":9})");
}

TEST_F(DataCommandsTest, DatabaseErrorsPassThroughUnchanged) {
  execute_sql("DROP TABLE action_logs");
  // The SQLite message becomes the error text with no prefix added. Commands whose tables still
  // exist keep working and count 0 users.
  EXPECT_EQ(answer_text(call("get_unfollow_history", {{"page", 1}, {"pageSize", 20}})),
            "error: no such table: action_logs");
  EXPECT_EQ(answer_text(call("get_user_count")), "0");
}

TEST_F(DataCommandsTest, PoisonedDatabaseLockFailsEveryDataCommand) {
  poison(state->db);
  const char* calls[][2] = {
      {"get_users", R"({"page":1,"pageSize":10})"},
      {"get_user_count", "{}"},
      {"get_unchecked_count", "{}"},
      {"get_users_filtered", R"({"page":1,"pageSize":10})"},
      {"get_user_count_filtered", "{}"},
      {"set_user_inactive", R"({"username":"a","isInactive":true})"},
      {"set_user_unfollowed", R"({"username":"a","unfollowed":true})"},
      {"get_unfollow_history", R"({"page":1,"pageSize":10})"},
      {"get_config", R"({"key":"unfollow_mode"})"},
      {"set_config", R"({"key":"k","value":"v"})"},
      {"get_all_configs", "{}"},
      {"get_task_progress", R"({"taskType":"check"})"},
      {"pause_task", R"({"taskId":1})"},
      {"resume_task", R"({"taskId":1})"},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    // Once poison has run, every data command answers this fixed text instead of touching the
    // database.
    EXPECT_EQ(answer_text(call(command, nlohmann::json::parse(args))),
              "error: poisoned lock: another task failed inside");
  }
  // Neither the language nor the browser depends on the database lock.
  EXPECT_EQ(answer_text(call("set_language", {{"langCode", "zh-CN"}})), "null");
  // The code just set reads back as a JSON string.
  EXPECT_EQ(answer_text(call("get_current_language")), R"("zh-CN")");
  EXPECT_EQ(answer_text(call("stop_chrome")), "null");
  EXPECT_EQ(answer_text(call("set_language", {{"langCode", "en-US"}})), "null");
}

}  // namespace
