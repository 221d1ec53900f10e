/*
 * Tests the task profiles: the command line each profile builds for the worker, and how
 * run_worker, given a profile, turns the worker's output into events, stored rows and a
 * SearchResult. The command-line cases call profile.arguments directly with a database path. The
 * other tests write a shell script as the worker and run it with the fixture's database, worker
 * slot and recorder. They then compare the recorded events, and the rows read back under the
 * desktop lock, with what each profile should give.
 */
#include "commands/task_commands.h"

#include <gtest/gtest.h>

#include "task_fixture.h"

namespace {

using task_testing::print_line;
using task_testing::RecordedEvent;
using Arguments = std::vector<std::string>;

TEST(TaskProfileTest, CommandLines) {
  // Any path works here, since it is passed through untouched as the --db-path value.
  const std::string d = "/data/Corvane/brantel.db";
  const std::string endpoint = "http://127.0.0.1:9222";
  struct Case {
    const char* name;
    TaskProfile profile;
    Arguments expected;
  };
  // Every profile starts with its subcommand and the fixed --cdp-url endpoint. Collect adds
  // --username only for a non-empty name and keeps its spaces, but a single unfollow always passes
  // it, even empty. Numbers go into --config JSON in a fixed key order with no range checks, so
  // the int limits and a minimum delay above the maximum pass through unchanged.
  const Case cases[] = {
      {"collect without a username",
       collector_profile(std::nullopt),
       {"collect", "--cdp-url", endpoint, "--db-path", d}},
      {"collect with an empty username", collector_profile(""), {"collect", "--cdp-url", endpoint, "--db-path", d}},
      {"collect keeps spaces around the username",
       collector_profile("  alice "),
       {"collect", "--cdp-url", endpoint, "--db-path", d, "--username", "  alice "}},
      {"check with its five numbers",
       checker_profile(6, 5, 10, 50, 15),
       {"check", "--cdp-url", endpoint, "--db-path", d, "--config",
        R"({"months":6,"delay_min":5,"delay_max":10,"batch_size":50,"rest_minutes":15})"}},
      {"check with a negative month count",
       checker_profile(-1, 0, 2147483647, -2147483648, 0),
       {"check", "--cdp-url", endpoint, "--db-path", d, "--config",
        R"({"months":-1,"delay_min":0,"delay_max":2147483647,"batch_size":-2147483648,"rest_minutes":0})"}},
      {"recheck with three numbers",
       recheck_inactive_profile(3, 7, 9),
       {"recheck", "--cdp-url", endpoint, "--db-path", d, "--config", R"({"months":3,"delay_min":7,"delay_max":9})"}},
      {"single unfollow with fixed delays",
       unfollow_user_profile("bob"),
       {"unfollow", "--cdp-url", endpoint, "--db-path", d, "--username", "bob", "--delay-min", "1", "--delay-max",
        "2"}},
      {"single unfollow passes an empty username",
       unfollow_user_profile(""),
       {"unfollow", "--cdp-url", endpoint, "--db-path", d, "--username", "", "--delay-min", "1", "--delay-max", "2"}},
      {"automatic unfollow keeps its delays as given",
       auto_unfollow_profile(10, 5),
       {"unfollow", "--cdp-url", endpoint, "--db-path", d, "--delay-min", "10", "--delay-max", "5"}},
  };
  // SCOPED_TRACE names the failing case, since all cases share one EXPECT_EQ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.profile.arguments(d), c.expected);
  }
}

class TaskCommandsTest : public ::testing::Test, public task_testing::TaskFixture {
 protected:
  // Writes the body as worker.sh in the fixture's folder, replacing any earlier script, and runs
  // it under a 60-second bound; a hang ends the whole test process rather than this test alone.
  std::expected<SearchResult, std::string> run_script(const std::string& body, const TaskProfile& profile) {
    auto worker = task_testing::write_script(dir / "worker.sh", body);
    return task_testing::within(std::chrono::seconds(60),
                                [&] { return run_worker(worker, database_path, db, workers, recorder.sink(), profile); });
  }

  // Scans the rows get_users(1, -1) returns for an exact name match; a missing row fails the test
  // but returns a default row, so the caller's later checks still run.
  UserRow user(const std::string& username) {
    auto database = db.lock();
    auto rows = (*database)->get_users(1, -1);
    for (const auto& row : rows.value())
      if (row.username == username) return row;
    ADD_FAILURE() << "no row for " << username;
    return {};
  }

  // Adds the row a check line needs to update; a failed ASSERT here returns only from this helper,
  // so the calling test goes on.
  void add_user(const std::string& username) {
    auto database = db.lock();
    ASSERT_TRUE((*database)->insert_user(username, std::nullopt, std::nullopt).has_value());
  }
};

// A check line whose is_suspended is the number 1 rather than a boolean; the check test relies on
// this to show that only a JSON boolean sets the flag.
const std::string alice_check =
    R"({"type":"check","username":"alice","followers_count":12,"following_count":3,)"
    R"("last_post_at":"2024-01-02T03:04:05.000Z","last_reply_at":null,"is_inactive":true,"is_suspended":1})";

// Each output line type maps to its own checker- event, and stderr lines become checker-error
// events after all output events. Only the check line with a text username is stored and relayed;
// the one with a numeric username gives neither a row nor an event.
TEST_F(TaskCommandsTest, ACheckRunStoresItsCheckLinesAndRelaysEveryKind) {
  add_user("alice");
  const std::string numbered = R"({"type":"check","username":7,"followers_count":99})";
  const std::string progress = R"({"type":"progress","current":1,"total":2})";
  const std::string paused = R"({"type":"paused","current":1,"total":2,"message":"Check paused"})";
  const std::string confirm = R"({"type":"unfollow_confirm","username":"alice"})";
  const std::string result = R"({"type":"result","success":true,"count":1,"inserted":1,"message":"Check complete"})";
  auto outcome = run_script(print_line(progress) + print_line(alice_check) + print_line(numbered) + print_line(paused) +
                                print_line(confirm) + print_line(result) + "echo warn >&2",
                            checker_profile(6, 5, 10, 50, 15));
  // Both counts come from the result line's own numbers, not from how many check lines were seen.
  EXPECT_EQ(outcome, (SearchResult{true, 1, 1, "Check complete"}));
  std::vector<RecordedEvent> expected = {
      {"checker-progress", progress}, {"user-checked", alice_check},
      {"checker-paused", paused},     {"unfollow-confirm", confirm},
      {"checker-result", result},     {"checker-error", R"({"type":"error","message":"warn"})"}};
  EXPECT_EQ(recorder.events(), expected);

  UserRow alice = user("alice");
  EXPECT_EQ(alice.followers_count, 12);
  EXPECT_EQ(alice.following_count, 3);
  EXPECT_EQ(alice.last_post_at, "2024-01-02T03:04:05.000Z");
  // A null last_reply_at in the line is stored as an absent value, not an empty text.
  EXPECT_EQ(alice.last_reply_at, std::nullopt);
  EXPECT_TRUE(alice.is_inactive);
  EXPECT_FALSE(alice.is_suspended) << "a number is not a boolean";
  // last_checked_at is set by the store rather than copied from the line, so only its presence is
  // checked.
  EXPECT_TRUE(alice.last_checked_at.has_value());
}

// A recheck relays the same user-checked event but leaves the desktop row untouched; its log,
// result and stderr events use action- and recheck- names instead of checker- ones.
TEST_F(TaskCommandsTest, ARecheckRelaysCheckLinesWithoutWriting) {
  add_user("alice");
  const std::string log = R"({"type":"log","message":"Recheck"})";
  auto outcome = run_script(print_line(log) + print_line(alice_check) +
                                print_line(R"({"type":"result","success":true,"count":1,"updated":1,"message":"ok"})") +
                                "echo oops >&2",
                            recheck_inactive_profile(6, 5, 10));
  // The second count here comes from the line's updated field, as the counter test below also
  // shows.
  EXPECT_EQ(outcome, (SearchResult{true, 1, 1, "ok"}));
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (RecordedEvent{"action-log", log}));
  EXPECT_EQ(events[1], (RecordedEvent{"user-checked", alice_check}));
  EXPECT_EQ(events[2].name, "recheck-result");
  EXPECT_EQ(events[3], (RecordedEvent{"action-error", R"({"type":"error","message":"oops"})"}));
  EXPECT_EQ(user("alice").last_checked_at, std::nullopt) << "the worker alone stores recheck results";
}

// Each profile reads its second count from a different field: inserted for collect, updated for
// recheck, unfollowed for automatic unfollow. A single unfollow reads neither, so it reports 0 for
// both counts even when the line carries them. A result with success false is still a value, not
// an error, for example {false, 6, 5, "m"}.
TEST_F(TaskCommandsTest, ResultCountsFollowEachTasksCounter) {
  struct Case {
    const char* name;
    TaskProfile profile;
    std::string line;
    SearchResult expected;
  };
  const Case cases[] = {
      {"collect counts inserted",
       collector_profile(std::nullopt),
       R"({"type":"result","success":true,"count":4,"inserted":2,"message":"m"})",
       {true, 4, 2, "m"}},
      {"recheck counts updated, not inserted",
       recheck_inactive_profile(6, 5, 10),
       R"({"type":"result","success":true,"count":4,"inserted":9,"updated":3,"message":"m"})",
       {true, 4, 3, "m"}},
      {"single unfollow reads neither count",
       unfollow_user_profile("alice"),
       R"({"type":"result","success":true,"count":1,"unfollowed":1,"message":"m"})",
       {true, 0, 0, "m"}},
      {"automatic unfollow counts unfollowed",
       auto_unfollow_profile(5, 10),
       R"({"type":"result","success":false,"count":6,"unfollowed":5,"message":"m"})",
       {false, 6, 5, "m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_script(print_line(c.line), c.profile), c.expected);
  }
}

// With no result line, exit 0 gives success with zero counts and the profile's complete text. Exit
// 1 with an empty stderr gives an error whose detail repeats the failed text, for example "Check
// failed: Check failed".
TEST_F(TaskCommandsTest, EachTaskEndsWithItsOwnTexts) {
  struct Case {
    const char* name;
    TaskProfile profile;
    std::string complete;
    std::string failed;
  };
  const Case cases[] = {
      {"collect", collector_profile(std::nullopt), "Collection complete", "Collection failed"},
      {"check", checker_profile(6, 5, 10, 50, 15), "Check complete", "Check failed"},
      {"recheck", recheck_inactive_profile(6, 5, 10), "Recheck complete", "Recheck failed"},
      {"single unfollow", unfollow_user_profile("a"), "Unfollow complete", "Unfollow failed"},
      {"automatic unfollow", auto_unfollow_profile(5, 10), "Auto unfollow complete", "Auto unfollow failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_script("exit 0", c.profile), (SearchResult{true, 0, 0, c.complete}));
    EXPECT_EQ(run_script("exit 1", c.profile), std::unexpected(c.failed + ": " + c.failed));
  }
}

}  // namespace
