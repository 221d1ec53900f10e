/*
 * Tests Database's reads and writes on a file opened in SetUp, with a clock that moves on 250 ms
 * per reading. The stored time stamps therefore show which reading each write took. Helpers add
 * ten users with known follower counts and flags, turn list results into names, and swallow the
 * line that filtered listing prints. The cases cover paging arithmetic, filter combination and
 * escaping, the printed count line and its flushing, the fields of each row, the time stamps and
 * marks set by writes, counts, settings, task rows, action history, and stored values that break a
 * column's type.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include "database/database.h"
#include "sqlite_probe.h"
#include "temp_dir.h"

// g++ 12 reports the std::optional<std::string> members of the filter tables below as maybe
// uninitialized (a known false positive for arrays of aggregates at -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

using namespace std::chrono;
using testing_support::TempDir;

namespace {

// Starts at 2025-03-03T12:05:30+00:00 and moves on 250 ms at every reading, so each write's
// time stamp tells which reading it took.
class OperationsTest : public testing::Test {
 protected:
  // The lambda captures a copy of the shared_ptr, so the test and the clock share one counter.
  // Resetting it to 0 after open discards the readings the seeds took, so each test's first write
  // lands on the base time.
  void SetUp() override {
    auto database = Database::open(file.string(), [readings = readings] {
      return sys_days{2025y / 3 / 3} + 12h + 5min + 30s + milliseconds{250 * (*readings)++};
    });
    ASSERT_TRUE(database) << database.error();
    db = std::make_unique<Database>(std::move(*database));
    *readings = 0;
  }

  // Users u01..u10: followers 10, 20, ... 100; every third inactive; u10 unfollowed.
  void add_ten_users() {
    // Followers are i*10, and i % 3 == 0 marks u03, u06 and u09 inactive. Each user is inserted
    // and then checked, in that order, because update_user_check only changes an existing row.
    for (int i = 1; i <= 10; ++i) {
      std::string name = i < 10 ? "u0" + std::to_string(i) : "u10";
      ASSERT_TRUE(db->insert_user(name, std::nullopt, std::nullopt));
      ASSERT_TRUE(db->update_user_check(name, i * 10, 1, std::nullopt, std::nullopt, i % 3 == 0, false));
    }
    ASSERT_TRUE(db->set_user_unfollowed("u10", true));
  }

  // EXPECT is used rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value. A failed list gives an empty vector.
  std::vector<std::string> names(const DbResult<std::vector<UserRow>>& users) {
    std::vector<std::string> result;
    EXPECT_TRUE(users) << users.error();
    if (users)
      for (const auto& user : *users) result.push_back(user.username);
    return result;
  }

  std::vector<std::string> filtered(const UserFilter& filter, int page = 1, int page_size = 50) {
    // The capture swallows the line that get_users_filtered prints, keeping test output clean.
    testing::internal::CaptureStdout();
    auto users = db->get_users_filtered(filter, page, page_size);
    testing::internal::GetCapturedStdout();
    return names(users);
  }

  TempDir dir;
  std::filesystem::path file = dir / "brantel.db";
  std::shared_ptr<int> readings = std::make_shared<int>(0);
  std::unique_ptr<Database> db;
};

TEST_F(OperationsTest, PagingFollowsTheEngineRulesForOddPagesAndSizes) {
  add_ten_users();
  struct Case {
    const char* name;
    int page, page_size;
    std::vector<std::string> expected;
  };
  // The cases fit offset = (page-1)*size with that size as LIMIT, under the engine's rules: a
  // negative OFFSET acts as 0, LIMIT 0 returns nothing, and a negative LIMIT returns all remaining
  // rows. Page 0 with size -1 gives offset (0-1)*(-1) = 1, which starts at u02. Page -1 with size
  // -3 gives offset (-2)*(-3) = 6, which starts at u07.
  const Case cases[] = {
      {"first page", 1, 3, {"u01", "u02", "u03"}},
      {"later page", 3, 3, {"u07", "u08", "u09"}},
      {"last partial page", 4, 3, {"u10"}},
      {"past the end", 5, 3, {}},
      {"page 0 reads as page 1", 0, 3, {"u01", "u02", "u03"}},
      {"page size 0", 1, 0, {}},
      {"negative page size: all rows", 2, -1, {"u01", "u02", "u03", "u04", "u05", "u06", "u07", "u08", "u09", "u10"}},
      {"negative page size from the offset on", 0, -1, {"u02", "u03", "u04", "u05", "u06", "u07", "u08", "u09", "u10"}},
      {"negative page and size", -1, -3, {"u07", "u08", "u09", "u10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(db->get_users(c.page, c.page_size)), c.expected);
    // An empty filter must page exactly like the plain list.
    EXPECT_EQ(filtered({}, c.page, c.page_size), c.expected);
  }
}

TEST_F(OperationsTest, FilterConditionsCombineAndCountAgreesWithList) {
  add_ten_users();
  ASSERT_TRUE(db->insert_user("Axb", std::nullopt, std::nullopt));
  ASSERT_TRUE(db->insert_user("o'brien", std::nullopt, std::nullopt));
  for (const char* name : {"john_doe", "johnxdoe", "50%off", "50xoff", "a\\b", "axb2"})
    ASSERT_TRUE(db->insert_user(name, std::nullopt, std::nullopt));
  struct Case {
    const char* name;
    UserFilter filter;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> everyone = {"u01",      "u02",      "u03",    "u04",    "u05",  "u06",
                                             "u07",      "u08",      "u09",    "u10",    "Axb",  "o'brien",
                                             "john_doe", "johnxdoe", "50%off", "50xoff", "a\\b", "axb2"};
  // The username filter matches any substring, ignoring letter case. _, % and backslash match only
  // themselves, as "N_D" finding john_doe but not johnxdoe shows. Quotes and SQL text are matched
  // as plain values, and the final total of 18 shows the table survived. The follower range
  // includes both ends, since 30 to 50 gives u03 to u05, and a minimum above the maximum gives an
  // empty list rather than an error.
  const Case cases[] = {
      {"no field", {}, everyone},
      {"empty username", {.username = ""}, everyone},
      {"username part", {.username = "u0"}, {"u01", "u02", "u03", "u04", "u05", "u06", "u07", "u08", "u09"}},
      {"underscore matches itself, letter case ignored", {.username = "N_D"}, {"john_doe"}},
      {"underscore matches no other character", {.username = "a_B"}, {}},
      {"percent matches itself", {.username = "0%o"}, {"50%off"}},
      {"percent matches no run of characters", {.username = "1%0"}, {}},
      {"the escape character matches itself", {.username = "a\\b"}, {"a\\b"}},
      {"letter case is ignored", {.username = "AXB"}, {"Axb", "axb2"}},
      {"quote matches as a value", {.username = "o'b"}, {"o'brien"}},
      {"SQL text matches as a value", {.username = "' OR 1=1 --"}, {}},
      {"statement text matches as a value", {.username = "%'; DROP TABLE following_users; --"}, {}},
      {"inactive", {.is_inactive = true}, {"u03", "u06", "u09"}},
      {"active and unfollowed", {.is_inactive = false, .unfollowed = true}, {"u10"}},
      {"follower range", {.min_followers = 30, .max_followers = 50}, {"u03", "u04", "u05"}},
      {"min above max", {.min_followers = 60, .max_followers = 50}, {}},
      {"all fields",
       {.username = "u", .is_inactive = true, .unfollowed = false, .min_followers = 40, .max_followers = 90},
       {"u06", "u09"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filtered(c.filter), c.expected);
    // For each filter the count query must agree with the number of listed rows.
    auto count = db->get_user_count_filtered(c.filter);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, static_cast<std::int64_t>(c.expected.size()));
  }
  EXPECT_EQ(db->get_user_count().value(), 18);
}

TEST_F(OperationsTest, EveryFilteredListWritesOneFoundLine) {
  add_ten_users();
  struct Case {
    UserFilter filter;
    const char* line;
  };
  // The line reports how many rows were listed, and a match of zero still prints one.
  const Case cases[] = {{{.is_inactive = true}, "[DB] Found 3 users\n"},
                        {{.username = "nobody"}, "[DB] Found 0 users\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(db->get_users_filtered(c.filter, 1, 50));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

// The desktop program's standard output is a pipe that its reader follows while it runs, and the
// C library holds pipe output back until its buffer fills. A child that lists and then ends
// without the library's exit flush shows what reached the pipe at once.
TEST_F(OperationsTest, FoundLineReachesAPipeWhileTheProgramRuns) {
  add_ten_users();
  db.reset();  // no connection may cross the fork
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Both the C++ and the C buffers are emptied before the fork. Pending output would otherwise be
  // copied into the child and, if the child flushed, reach the pipe and spoil the exact
  // comparison.
  std::cout.flush();
  std::fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(ends[1], STDOUT_FILENO);
    close(ends[0]);
    close(ends[1]);
    // Full buffering gives the child's stdout the same behavior the C library uses for a pipe.
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    auto database = Database::open(file.string());
    bool listed = database && database->get_users_filtered({.is_inactive = true}, 1, 50);
    // _exit skips the C library's exit flush, so only output that get_users_filtered pushed out
    // itself reaches the pipe.
    _exit(listed ? 0 : 1);
  }
  // The parent closes its own write end; otherwise read would never see end of file after the
  // child exits.
  close(ends[1]);
  std::string out;
  char buffer[256];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(got));
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Exit status 0 means both the open and the listing succeeded in the child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out, "[DB] Found 3 users\n");
}

TEST_F(OperationsTest, UserRowCarriesEveryColumn) {
  // Readings: the insert takes 0, update_user_check takes 1 (250 ms) and set_user_unfollowed takes
  // 2 (500 ms). This is why last_checked_at ends in .250 and both unfollowed_at and updated_at end
  // in .500.
  ASSERT_TRUE(db->insert_user("full", "Full Name", "https://pbs.example/a.jpg"));
  ASSERT_TRUE(db->update_user_check("full", 1234, 56, "2025-01-01T00:00:00.000Z", std::nullopt, true, true));
  ASSERT_TRUE(db->set_user_unfollowed("full", true));

  auto users = db->get_users(1, 50);
  ASSERT_TRUE(users) << users.error();
  ASSERT_EQ(users->size(), 1u);
  const UserRow& user = (*users)[0];
  EXPECT_EQ(user.id, 1);
  EXPECT_EQ(user.username, "full");
  EXPECT_EQ(user.display_name, "Full Name");
  EXPECT_EQ(user.avatar_url, "https://pbs.example/a.jpg");
  EXPECT_EQ(user.bio, std::nullopt);
  EXPECT_EQ(user.followers_count, 1234);
  EXPECT_EQ(user.following_count, 56);
  EXPECT_EQ(user.last_post_at, "2025-01-01T00:00:00.000Z");
  EXPECT_EQ(user.last_reply_at, std::nullopt);
  // Fractions appear only off the whole second. created_at at reading 0 has none.
  EXPECT_EQ(user.last_checked_at, "2025-03-03T12:05:30.250+00:00");
  EXPECT_TRUE(user.is_inactive);
  EXPECT_TRUE(user.is_suspended);
  EXPECT_TRUE(user.unfollowed);
  EXPECT_EQ(user.unfollowed_at, "2025-03-03T12:05:30.500+00:00");
  EXPECT_EQ(user.created_at, "2025-03-03T12:05:30+00:00");
  EXPECT_EQ(user.updated_at, "2025-03-03T12:05:30.500+00:00");
}

TEST_F(OperationsTest, WritesStoreTheirTimeStampsAndMarks) {
  ASSERT_TRUE(db->insert_user("a", "A", std::nullopt));
  auto times = [&] {
    return probe_query(file,
                       "SELECT last_post_at, last_reply_at, last_checked_at, is_inactive, unfollowed, unfollowed_at, "
                       "created_at, updated_at FROM following_users WHERE username = 'a'")
        .at(0);
  };
  EXPECT_EQ(times(), (ProbeRow{std::nullopt, std::nullopt, std::nullopt, "0", "0", std::nullopt,
                               "2025-03-03T12:05:30+00:00", "2025-03-03T12:05:30+00:00"}));

  // A second insert of an existing name changes nothing, yet it still uses reading 1. The first
  // check then takes reading 2, and the second check reading 3, at 750 ms.
  ASSERT_TRUE(db->insert_user("a", "Other", "x"));
  EXPECT_EQ(probe_query(file, "SELECT display_name, avatar_url, updated_at FROM following_users"),
            (std::vector<ProbeRow>{{"A", std::nullopt, "2025-03-03T12:05:30+00:00"}}));

  ASSERT_TRUE(db->update_user_check("a", 5, 6, "p", "r", true, false));
  ASSERT_TRUE(db->update_user_check("a", 5, 6, std::nullopt, std::nullopt, true, false));
  // The second check with nullopt post and reply times clears the p and r stored by the first.
  EXPECT_EQ(times(), (ProbeRow{std::nullopt, std::nullopt, "2025-03-03T12:05:30.750+00:00", "1", "0", std::nullopt,
                               "2025-03-03T12:05:30+00:00", "2025-03-03T12:05:30.750+00:00"}));

  ASSERT_TRUE(db->set_user_inactive("a", false));
  ASSERT_TRUE(db->set_user_unfollowed("a", true));
  // Here set_user_inactive took reading 4, and set_user_unfollowed took reading 5 (1.250 s after
  // the base) for both unfollowed_at and updated_at.
  EXPECT_EQ(times(),
            (ProbeRow{std::nullopt, std::nullopt, "2025-03-03T12:05:30.750+00:00", "0", "1",
                      "2025-03-03T12:05:31.250+00:00", "2025-03-03T12:05:30+00:00", "2025-03-03T12:05:31.250+00:00"}));

  // Clearing the mark also clears unfollowed_at, and updated_at takes reading 6.
  ASSERT_TRUE(db->set_user_unfollowed("a", false));
  EXPECT_EQ(times(), (ProbeRow{std::nullopt, std::nullopt, "2025-03-03T12:05:30.750+00:00", "0", "0", std::nullopt,
                               "2025-03-03T12:05:30+00:00", "2025-03-03T12:05:31.500+00:00"}));

  auto before = probe_query(file, "SELECT * FROM following_users");
  // Writes for an unknown name succeed and change no row.
  ASSERT_TRUE(db->set_user_inactive("nobody", true));
  ASSERT_TRUE(db->update_user_check("nobody", 1, 1, std::nullopt, std::nullopt, true, true));
  EXPECT_EQ(probe_query(file, "SELECT * FROM following_users"), before);
}

TEST_F(OperationsTest, CountsSeeUncheckedAccounts) {
  ASSERT_TRUE(db->insert_user("a", std::nullopt, std::nullopt));
  ASSERT_TRUE(db->insert_user("b", std::nullopt, std::nullopt));
  ASSERT_TRUE(db->update_user_check("b", 1, 1, std::nullopt, std::nullopt, false, false));
  EXPECT_EQ(db->get_user_count().value(), 2);
  // b has been checked, so only a counts as unchecked.
  EXPECT_EQ(db->get_unchecked_count().value(), 1);
}

TEST_F(OperationsTest, SettingsReadWriteAndReplace) {
  auto missing = db->get_config("missing");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_EQ(db->get_config("unfollow_mode").value(), "manual");

  // Setting an existing key replaces its row: the new id 4 and the time at reading 0 show a fresh
  // row.
  ASSERT_TRUE(db->set_config("unfollow_mode", "auto"));
  EXPECT_EQ(probe_query(file, "SELECT id, config_value, updated_at FROM app_config WHERE config_key = 'unfollow_mode'"),
            (std::vector<ProbeRow>{{"4", "auto", "2025-03-03T12:05:30+00:00"}}));
  ASSERT_TRUE(db->set_config("language", "zh-CN"));
  EXPECT_EQ(db->get_config("language").value(), "zh-CN");

  // A NULL value makes get_config fail, while get_all_configs lists the same key with an empty
  // string. The list follows id order.
  probe_exec(file, "INSERT INTO app_config (config_key, config_value, updated_at) VALUES ('empty', NULL, 't')");
  EXPECT_FALSE(db->get_config("empty"));
  auto all = db->get_all_configs();
  ASSERT_TRUE(all) << all.error();
  std::vector<ConfigPair> expected = {{"inactive_post_months", "6"},
                                      {"inactive_reply_months", "6"},
                                      {"unfollow_mode", "auto"},
                                      {"language", "zh-CN"},
                                      {"empty", ""}};
  EXPECT_EQ(*all, expected);
}

TEST_F(OperationsTest, TaskRowsReadLatestOfTypeAndUpdate) {
  auto absent = db->get_latest_task("check");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, std::nullopt);

  probe_exec(file,
             "INSERT INTO tasks (task_type, status, current_index, total_count, config, created_at, updated_at) VALUES "
             "('check', 'done', 5, 5, NULL, 'c1', 'u1'), ('check', 'running', 2, 9, '{\"months\":6}', 'c2', 'u2'), "
             "('collect', 'running', 0, 0, NULL, 'c3', 'u3')");
  // The latest task of a type is its highest id, so row 2 wins over row 1, and the collect row is
  // ignored.
  auto latest = db->get_latest_task("check");
  ASSERT_TRUE(latest && *latest);
  const TaskRow& task = **latest;
  EXPECT_EQ(task.id, 2);
  EXPECT_EQ(task.task_type, "check");
  EXPECT_EQ(task.status, "running");
  EXPECT_EQ(task.current_index, 2);
  EXPECT_EQ(task.total_count, 9);
  EXPECT_EQ(task.config, "{\"months\":6}");
  EXPECT_EQ(task.created_at, "c2");
  EXPECT_EQ(task.updated_at, "u2");

  // update_task sets the index, the status and a new updated_at. An unknown id succeeds and
  // changes no row.
  ASSERT_TRUE(db->update_task(2, 4, "paused"));
  ASSERT_TRUE(db->update_task(99, 4, "paused"));
  EXPECT_EQ(
      probe_query(file, "SELECT id, current_index, status, updated_at FROM tasks ORDER BY id"),
      (std::vector<ProbeRow>{
          {"1", "5", "done", "u1"}, {"2", "4", "paused", "2025-03-03T12:05:30+00:00"}, {"3", "0", "running", "u3"}}));
}

TEST_F(OperationsTest, ActionHistoryPagesNewestFirst) {
  probe_exec(file,
             "INSERT INTO action_logs (username, action_type, status, detail, created_at) VALUES "
             "('a', 'unfollow', 'success', NULL, 't1'), ('b', 'unfollow', 'failed', 'no button', 't2'), "
             "('c', 'unfollow', 'success', NULL, 't3')");
  // Entries come newest first by id, so page 1 of size 2 holds c and b, and page 2 holds only a.
  auto page = db->get_action_logs(1, 2);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].id, 3);
  EXPECT_EQ((*page)[0].username, "c");
  EXPECT_EQ((*page)[1].username, "b");
  EXPECT_EQ((*page)[1].action_type, "unfollow");
  EXPECT_EQ((*page)[1].status, "failed");
  EXPECT_EQ((*page)[1].detail, "no button");
  EXPECT_EQ((*page)[1].created_at, "t2");
  auto rest = db->get_action_logs(2, 2);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].username, "a");
  EXPECT_EQ((*rest)[0].detail, std::nullopt);
  EXPECT_EQ(db->get_action_log_count().value(), 3);
}

TEST_F(OperationsTest, ValueBreakingItsColumnRuleFailsTheWholeList) {
  add_ten_users();
  struct Case {
    const char* name;
    const char* corruption;
    bool lists_fail;
  };
  // A flag of 2 is nonzero and reads as true. Each other value breaks its column's type, including
  // a flag above 32 bits and invalid UTF-8. One bad row then fails the whole plain and filtered
  // list, and no count line is printed.
  const Case cases[] = {
      {"flag 2 reads as true", "UPDATE following_users SET is_suspended = 2 WHERE username = 'u05'", false},
      {"NULL followers_count", "UPDATE following_users SET followers_count = NULL WHERE username = 'u05'", true},
      {"text followers_count", "UPDATE following_users SET followers_count = 'many' WHERE username = 'u05'", true},
      {"flag beyond 32 bits", "UPDATE following_users SET unfollowed = 4294967296 WHERE username = 'u05'", true},
      {"blob created_at", "UPDATE following_users SET created_at = x'41' WHERE username = 'u05'", true},
      {"blob display_name", "UPDATE following_users SET display_name = x'41' WHERE username = 'u05'", true},
      {"invalid UTF-8 text", "UPDATE following_users SET bio = CAST(x'C328' AS TEXT) WHERE username = 'u05'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the table before corrupting it, so each case starts from the same ten rows.
    probe_exec(file, "DROP TABLE IF EXISTS saved; CREATE TABLE saved AS SELECT * FROM following_users");
    probe_exec(file, c.corruption);

    auto plain = db->get_users(1, 50);
    testing::internal::CaptureStdout();
    auto filtered = db->get_users_filtered({.username = "u"}, 1, 50);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(!plain, c.lists_fail);
    EXPECT_EQ(!filtered, c.lists_fail);
    EXPECT_EQ(printed.empty(), c.lists_fail);
    if (!c.lists_fail) {
      // Index 4 is u05, the corrupted row.
      EXPECT_TRUE((*plain)[4].is_suspended);
    }
    // The counts read no row values, so they still see ten users.
    EXPECT_EQ(db->get_user_count().value(), 10);
    EXPECT_EQ(db->get_user_count_filtered({.username = "u"}).value(), 10);

    // SELECT * includes id, so the restored rows keep their original ids.
    probe_exec(file, "DELETE FROM following_users; INSERT INTO following_users SELECT * FROM saved");
  }
}

}  // namespace
