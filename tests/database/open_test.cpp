/*
 * Tests Database::open on a new file, a reopened file, a file with an older table and files that
 * cannot be opened. A test clock gives each reading a distinct second, so stored time stamps show
 * which write took which reading. The schema checks compare the exact CREATE TABLE text kept in
 * sqlite_master. probe_query and probe_exec read and change the file independently of the Database
 * object.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "database/database.h"
#include "sqlite_probe.h"
#include "temp_dir.h"

using namespace std::chrono;
using testing_support::TempDir;

namespace {

// 2025-03-03T12:05:30+00:00, then one second later at every reading.
Clock ticking_clock() {
  // The counter sits behind a shared_ptr, so copies of the returned clock share one count. Each
  // call returns the base time plus n seconds and then increments n.
  auto readings = std::make_shared<int>(0);
  return [readings] { return sys_days{2025y / 3 / 3} + 12h + 5min + 30s + seconds{(*readings)++}; };
}

// Compared character for character with sqlite_master, which stores the statement as written, so
// the newlines and indentation in these strings matter.
constexpr const char* following_users_sql =
    "CREATE TABLE following_users (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                username TEXT UNIQUE NOT NULL,\n"
    "                display_name TEXT,\n"
    "                avatar_url TEXT,\n"
    "                bio TEXT,\n"
    "                followers_count INTEGER DEFAULT 0,\n"
    "                following_count INTEGER DEFAULT 0,\n"
    "                last_post_at TEXT,\n"
    "                last_reply_at TEXT,\n"
    "                last_checked_at TEXT,\n"
    "                is_inactive INTEGER DEFAULT 0,\n"
    "                is_suspended INTEGER DEFAULT 0,\n"
    "                unfollowed INTEGER DEFAULT 0,\n"
    "                unfollowed_at TEXT,\n"
    "                created_at TEXT NOT NULL,\n"
    "                updated_at TEXT NOT NULL\n"
    "            )";

constexpr const char* action_logs_sql =
    "CREATE TABLE action_logs (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                username TEXT NOT NULL,\n"
    "                action_type TEXT NOT NULL,\n"
    "                status TEXT NOT NULL,\n"
    "                detail TEXT,\n"
    "                created_at TEXT NOT NULL\n"
    "            )";

constexpr const char* tasks_sql =
    "CREATE TABLE tasks (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                task_type TEXT NOT NULL,\n"
    "                status TEXT NOT NULL,\n"
    "                current_index INTEGER DEFAULT 0,\n"
    "                total_count INTEGER DEFAULT 0,\n"
    "                config TEXT,\n"
    "                created_at TEXT NOT NULL,\n"
    "                updated_at TEXT NOT NULL\n"
    "            )";

constexpr const char* app_config_sql =
    "CREATE TABLE app_config (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                config_key TEXT NOT NULL UNIQUE,\n"
    "                config_value TEXT,\n"
    "                updated_at TEXT NOT NULL\n"
    "            )";

// rowid order follows creation order. sqlite_sequence comes second because the first AUTOINCREMENT
// table creates it.
std::vector<ProbeRow> stored_tables(const std::filesystem::path& file) {
  return probe_query(file, "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
}

// A snapshot of the schema and every row of the four tables, for comparing before and after an
// open.
std::vector<ProbeRow> everything_in(const std::filesystem::path& file) {
  std::vector<ProbeRow> rows = stored_tables(file);
  for (const char* table : {"following_users", "action_logs", "tasks", "app_config"})
    for (auto& row : probe_query(file, std::string("SELECT * FROM ") + table + " ORDER BY id")) rows.push_back(row);
  return rows;
}

class OpenTest : public testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir / "brantel.db";
};

TEST_F(OpenTest, FreshFileGetsTheFourTablesAndThreeSeedsEachWithItsOwnTime) {
  ASSERT_TRUE(Database::open(file.string(), ticking_clock()));

  std::vector<ProbeRow> expected_tables = {{"following_users", following_users_sql},
                                           {"sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
                                           {"action_logs", action_logs_sql},
                                           {"tasks", tasks_sql},
                                           {"app_config", app_config_sql}};
  EXPECT_EQ(stored_tables(file), expected_tables);
  // The three seeds take readings 0, 1 and 2, so their updated_at values are 0, 1 and 2 seconds
  // after the base time.
  std::vector<ProbeRow> expected_settings = {
      {"1", "inactive_post_months", "6", "2025-03-03T12:05:30+00:00"},
      {"2", "inactive_reply_months", "6", "2025-03-03T12:05:31+00:00"},
      {"3", "unfollow_mode", "manual", "2025-03-03T12:05:32+00:00"},
  };
  EXPECT_EQ(probe_query(file, "SELECT * FROM app_config ORDER BY id"), expected_settings);
  for (const char* table : {"following_users", "action_logs", "tasks"})
    EXPECT_EQ(probe_query(file, std::string("SELECT COUNT(*) FROM ") + table), std::vector<ProbeRow>{{"0"}}) << table;
}

// The reopen must not reseed or overwrite anything. The edited value and its time stamp, the
// deleted and reinserted unfollow_mode row with its new id, and the user row all survive
// unchanged.
TEST_F(OpenTest, SecondOpenChangesNothingAndKeepsChangedSettings) {
  ASSERT_TRUE(Database::open(file.string(), ticking_clock()));
  probe_exec(file,
             "UPDATE app_config SET config_value = '12', updated_at = 'then' WHERE config_key = 'inactive_post_months';"
             "DELETE FROM app_config WHERE config_key = 'unfollow_mode';"
             "INSERT INTO app_config (config_key, config_value, updated_at) VALUES ('unfollow_mode', 'auto', 'then');"
             "INSERT INTO following_users (username, created_at, updated_at) VALUES ('kept', 'c', 'u');");
  auto before = everything_in(file);

  ASSERT_TRUE(Database::open(file.string(), ticking_clock()));

  EXPECT_EQ(everything_in(file), before);
}

// An older following_users table without is_suspended gains it as the sixteenth and last column
// with default 0. The old row then reads back with its inactive mark kept and is_suspended false.
TEST_F(OpenTest, TableWithoutIsSuspendedGetsItLastWithZeroInOldRows) {
  probe_exec(
      file,
      "CREATE TABLE following_users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL, "
      "display_name TEXT, avatar_url TEXT, bio TEXT, followers_count INTEGER DEFAULT 0, following_count "
      "INTEGER DEFAULT 0, last_post_at TEXT, last_reply_at TEXT, last_checked_at TEXT, is_inactive INTEGER "
      "DEFAULT 0, unfollowed INTEGER DEFAULT 0, unfollowed_at TEXT, created_at TEXT NOT NULL, updated_at TEXT "
      "NOT NULL);"
      "INSERT INTO following_users (username, is_inactive, created_at, updated_at) VALUES ('old', 1, 'c', 'u');");

  auto database = Database::open(file.string(), ticking_clock());
  ASSERT_TRUE(database) << database.error();

  auto columns = probe_query(file, "SELECT name, dflt_value FROM pragma_table_info('following_users')");
  ASSERT_EQ(columns.size(), 16u);
  EXPECT_EQ(columns.back(), (ProbeRow{"is_suspended", "0"}));
  auto users = database->get_users(1, 50);
  ASSERT_TRUE(users) << users.error();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].username, "old");
  EXPECT_TRUE((*users)[0].is_inactive);
  EXPECT_FALSE((*users)[0].is_suspended);
}

// Open deletes follower_condition_type and follower_threshold but keeps language. Two rounds show
// that this happens on every open, not only the first. language is deleted at the end of each
// round so that the next insert does not hit the UNIQUE key.
TEST_F(OpenTest, UnusedSettingsKeysAreGoneAfterEveryOpen) {
  ASSERT_TRUE(Database::open(file.string(), ticking_clock()));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    probe_exec(
        file,
        "INSERT INTO app_config (config_key, config_value, updated_at) VALUES "
        "('follower_condition_type', 'gt', 't'), ('follower_threshold', '100', 't'), ('language', 'zh-CN', 't')");

    ASSERT_TRUE(Database::open(file.string(), ticking_clock()));

    std::vector<ProbeRow> expected = {
        {"inactive_post_months"}, {"inactive_reply_months"}, {"unfollow_mode"}, {"language"}};
    EXPECT_EQ(probe_query(file, "SELECT config_key FROM app_config ORDER BY id"), expected);
    probe_exec(file, "DELETE FROM app_config WHERE config_key = 'language'");
  }
}

// Each failure returns the engine's message unchanged. A missing parent folder and a parent that
// is a regular file give the same message.
TEST(OpenFailureTest, EngineMessageIsTheError) {
  TempDir dir;
  testing_support::write_file(dir / "garbage.db", std::string(4096, 'x'));
  testing_support::write_file(dir / "plain_file", "not a folder");
  struct Case {
    const char* name;
    std::filesystem::path path;
    const char* message;
  };
  const Case cases[] = {
      {"file that is not a database", dir / "garbage.db", "file is not a database"},
      {"missing folder", dir / "missing" / "brantel.db", "unable to open database file"},
      {"folder that is a file", dir / "plain_file" / "brantel.db", "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto database = Database::open(c.path.string());
    ASSERT_FALSE(database);
    EXPECT_EQ(database.error(), c.message);
  }
  // The failed open leaves the non-database file byte for byte as it was.
  EXPECT_EQ(testing_support::read_file(dir / "garbage.db"), std::string(4096, 'x'));
}

}  // namespace
