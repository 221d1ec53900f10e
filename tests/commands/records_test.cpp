/*
 * Tests that the record types serialize to ordered_json with keys in declaration order and with
 * empty optionals written as null, which is the form the page receives. task_progress_from_row
 * narrows a task row to five progress fields, dropping config and both timestamps.
 */
#include "commands/records.h"

#include <gtest/gtest.h>

namespace {

TEST(RecordsTest, UserCarriesEveryRowFieldInColumnOrder) {
  User user{.id = 7,
            .username = "alice",
            .display_name = "Alice",
            .avatar_url = std::nullopt,
            .bio = std::nullopt,
            .followers_count = 1200,
            .following_count = -3,
            .last_post_at = "2024-01-01T00:00:00Z",
            .last_reply_at = std::nullopt,
            .last_checked_at = "2025-03-03T12:05:30+00:00",
            .is_inactive = true,
            .is_suspended = true,
            .unfollowed = false,
            .unfollowed_at = std::nullopt,
            .created_at = "c",
            .updated_at = "u"};
  // following_count -3 comes out unchanged. Each JSON key matches its field name, in the order the
  // fields are declared.
  EXPECT_EQ(nlohmann::ordered_json(user).dump(),
            R"({"id":7,"username":"alice","display_name":"Alice","avatar_url":null,"bio":null,)"
            R"("followers_count":1200,"following_count":-3,"last_post_at":"2024-01-01T00:00:00Z",)"
            R"("last_reply_at":null,"last_checked_at":"2025-03-03T12:05:30+00:00","is_inactive":true,)"
            R"("is_suspended":true,"unfollowed":false,"unfollowed_at":null,"created_at":"c","updated_at":"u"})");
}

TEST(RecordsTest, HistoryAndTaskProgressKeepTheirKeyOrder) {
  HistoryResponse history{.logs = {ActionLog{.id = 2,
                                             .username = "bob",
                                             .action_type = "unfollow",
                                             .status = "success",
                                             .detail = std::nullopt,
                                             .created_at = "t2"},
                                   ActionLog{.id = 1,
                                             .username = "alice",
                                             .action_type = "unfollow",
                                             .status = "failed",
                                             .detail = "button missing",
                                             .created_at = "t1"}},
                          .total = 45};
  // Logs keep the order they are given in (id 2 before id 1), and total is independent of the list
  // length: 45 alongside two logs. An absent detail becomes null.
  EXPECT_EQ(nlohmann::ordered_json(history).dump(),
            R"({"logs":[{"id":2,"username":"bob","action_type":"unfollow","status":"success","detail":null,)"
            R"("created_at":"t2"},{"id":1,"username":"alice","action_type":"unfollow","status":"failed",)"
            R"("detail":"button missing","created_at":"t1"}],"total":45})");

  TaskRow row{.id = 3,
              .task_type = "check",
              .status = "paused",
              .current_index = 12,
              .total_count = 40,
              .config = "{}",
              .created_at = "c",
              .updated_at = "u"};
  // task_progress_from_row renames id to task_id and leaves out config, created_at and updated_at,
  // so the five keys appear in the order shown.
  EXPECT_EQ(nlohmann::ordered_json(task_progress_from_row(row)).dump(),
            R"({"task_id":3,"task_type":"check","status":"paused","current_index":12,"total_count":40})");
}

}  // namespace
