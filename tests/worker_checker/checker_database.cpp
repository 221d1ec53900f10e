/*
 * Test helpers that seed and read back the checker's database with raw SQL through store, so tests
 * can set up and inspect rows without going through the code under test. create opens the file
 * through Database::open and is called before the others, whose SQL expects the following_users
 * and app_config tables to exist. Every other helper opens its own connection and drops it on
 * return, so no connection state is shared between calls. Writes fail the test through gtest
 * assertions, while reads record a non-fatal failure and return what they have.
 */
#include "checker_database.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "database/database.h"
#include "store.h"

namespace checker_database {

namespace {

// This throws instead of using ASSERT_TRUE because gtest's fatal assertions can only be used in
// functions returning void, and this one returns the connection.
store::Connection open(const std::filesystem::path& path) {
  auto connection = store::Connection::open(path.string());
  if (!connection) throw std::runtime_error("cannot open the test database: " + connection.error());
  return std::move(*connection);
}

// A fatal assertion here returns only from run, not from the calling helper or test, so the caller
// carries on after a failed statement.
void run(const std::filesystem::path& path, const std::string& sql,
         const std::vector<std::optional<std::string>>& values) {
  auto connection = open(path);
  auto statement = store::prepare(connection, sql);
  ASSERT_TRUE(statement.has_value()) << statement.error();
  // Placeholders are numbered from 1, so values[0] binds to the first "?".
  for (std::size_t i = 0; i < values.size(); ++i) statement->bind(static_cast<int>(i + 1), values[i]);
  auto done = statement->run();
  ASSERT_TRUE(done.has_value()) << done.error();
}

}  // namespace

void create(const std::filesystem::path& path) {
  auto database = Database::open(path.string());
  ASSERT_TRUE(database.has_value()) << database.error();
}

// The flags are bound as the texts "1" and "0", and both timestamps are fixed so rows do not
// depend on the clock.
void add_account(const std::filesystem::path& path, const std::string& handle, bool unfollowed, bool suspended,
                 const std::optional<std::string>& last_checked_at) {
  run(path,
      "INSERT INTO following_users (username, unfollowed, is_suspended, last_checked_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
      {handle, unfollowed ? "1" : "0", suspended ? "1" : "0", last_checked_at});
}

// The row is marked inactive and given a last_checked_at, so it looks like an account an earlier
// check has already handled.
void add_inactive_account(const std::filesystem::path& path, const std::string& handle, std::int64_t followers) {
  run(path,
      "INSERT INTO following_users (username, followers_count, is_inactive, last_checked_at, created_at, updated_at) "
      "VALUES (?, ?, 1, '2024-01-01T00:00:00', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
      {handle, std::to_string(followers)});
}

// Returns nullopt when the checker_progress row is absent or stepping fails, so tests can tell a
// cleared value from a stored "0".
std::optional<std::string> saved_progress(const std::filesystem::path& path) {
  auto connection = open(path);
  auto statement =
      store::prepare(connection, "SELECT config_value FROM app_config WHERE config_key = 'checker_progress'");
  if (!statement) {
    ADD_FAILURE() << statement.error();
    return std::nullopt;
  }
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return statement->column_text(0);
}

// The value is bound as arbitrary text, which lets tests store strings that are not numbers.
void set_saved_progress(const std::filesystem::path& path, const std::string& value) {
  run(path,
      "INSERT OR REPLACE INTO app_config (config_key, config_value, updated_at) VALUES ('checker_progress', ?, "
      "'2024-01-01T00:00:00')",
      {value});
}

// Rows come back in id order, which is insertion order for these helpers. A NULL username or
// updated_at becomes "", while the three timestamp columns keep nullopt.
std::vector<StoredAccount> accounts(const std::filesystem::path& path) {
  auto connection = open(path);
  auto statement = store::prepare(
      connection,
      "SELECT username, followers_count, following_count, last_post_at, last_reply_at, last_checked_at, is_inactive, "
      "is_suspended, updated_at, unfollowed FROM following_users ORDER BY id");
  std::vector<StoredAccount> rows;
  if (!statement) {
    ADD_FAILURE() << statement.error();
    return rows;
  }
  while (true) {
    auto row = statement->step();
    // The loop ends both when no row is left and when stepping fails, returning the rows read so
    // far.
    if (!row || !*row) return rows;
    rows.push_back({statement->column_text(0).value_or(""), statement->column_int64(1), statement->column_int64(2),
                    statement->column_text(3), statement->column_text(4), statement->column_text(5),
                    statement->column_int64(6), statement->column_int64(7), statement->column_text(8).value_or(""),
                    statement->column_int64(9)});
  }
}

}  // namespace checker_database
