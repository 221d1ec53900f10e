/*
 * Brings a connection's tables to the layout this program reads, on a new or an existing file. The
 * column lists in kTables are joined into CREATE TABLE IF NOT EXISTS statements. Next the defaults
 * in kSeededSettings are inserted wherever a key has no row yet. Then the columns of
 * following_users are listed so is_suspended can be added where absent, and finally two config
 * keys are deleted. Tables come first because every later step writes to or inspects them. Each
 * step commits on its own, so earlier steps stay applied when a later one fails.
 */
#include "database/schema.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite_statement.h"

namespace database_detail {

namespace {

using sqlite::Statement;

struct Table {
  std::string_view name;
  std::initializer_list<std::string_view> columns;
};

// The engine keeps each statement's text as the table's definition, so the layout is part of the file.
const Table kTables[] = {
    {"following_users",
     {"id INTEGER PRIMARY KEY AUTOINCREMENT", "username TEXT UNIQUE NOT NULL", "display_name TEXT", "avatar_url TEXT",
      "bio TEXT", "followers_count INTEGER DEFAULT 0", "following_count INTEGER DEFAULT 0", "last_post_at TEXT",
      "last_reply_at TEXT", "last_checked_at TEXT", "is_inactive INTEGER DEFAULT 0", "is_suspended INTEGER DEFAULT 0",
      "unfollowed INTEGER DEFAULT 0", "unfollowed_at TEXT", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
    {"action_logs",
     {"id INTEGER PRIMARY KEY AUTOINCREMENT", "username TEXT NOT NULL", "action_type TEXT NOT NULL",
      "status TEXT NOT NULL", "detail TEXT", "created_at TEXT NOT NULL"}},
    {"tasks",
     {"id INTEGER PRIMARY KEY AUTOINCREMENT", "task_type TEXT NOT NULL", "status TEXT NOT NULL",
      "current_index INTEGER DEFAULT 0", "total_count INTEGER DEFAULT 0", "config TEXT", "created_at TEXT NOT NULL",
      "updated_at TEXT NOT NULL"}},
    {"app_config",
     {"id INTEGER PRIMARY KEY AUTOINCREMENT", "config_key TEXT NOT NULL UNIQUE", "config_value TEXT",
      "updated_at TEXT NOT NULL"}},
};

const std::pair<std::string_view, std::string_view> kSeededSettings[] = {
    {"inactive_post_months", "6"},
    {"inactive_reply_months", "6"},
    {"unfollow_mode", "manual"},
};

// For app_config this gives "CREATE TABLE IF NOT EXISTS app_config (" followed by each column on
// its own indented line, a comma before every column but the first, then the closing parenthesis
// on its own line.
std::string create_table_sql(const Table& table) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(table.name) + " (";
  bool first = true;
  for (auto column : table.columns) {
    sql += first ? "\n                " : ",\n                ";
    sql += column;
    first = false;
  }
  return sql + "\n            )";
}

std::expected<void, std::string> run(sqlite3* connection, std::string_view sql) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  return statement->run();
}

std::expected<void, std::string> create_tables(sqlite3* connection) {
  for (const auto& table : kTables)
    if (auto created = run(connection, create_table_sql(table)); !created) return created;
  return {};
}

// INSERT OR IGNORE against the unique config_key keeps any value already stored for that key. The
// clock is read once per setting, so the three stamps may differ.
std::expected<void, std::string> seed_settings(sqlite3* connection, const Clock& clock) {
  for (const auto& [key, value] : kSeededSettings) {
    auto statement = Statement::prepare(
        connection, "INSERT OR IGNORE INTO app_config (config_key, config_value, updated_at) VALUES (?1, ?2, ?3)");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, key).bind(2, value).bind(3, std::string_view(format_timestamp(clock())));
    if (auto done = statement->run(); !done) return done;
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> following_users_columns(sqlite3* connection) {
  auto statement = Statement::prepare(connection, "SELECT name FROM pragma_table_info('following_users')");
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return names;
    auto name = statement->text(0);
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
}

std::expected<void, std::string> add_is_suspended(sqlite3* connection) {
  auto columns = following_users_columns(connection);
  if (!columns) return std::unexpected(columns.error());
  // A table just made by create_tables already has the column, so the ALTER runs only on a
  // following_users table that already existed without it.
  if (std::ranges::find(*columns, "is_suspended") != columns->end()) return {};
  return run(connection, "ALTER TABLE following_users ADD COLUMN is_suspended INTEGER DEFAULT 0");
}

}  // namespace

std::expected<void, std::string> prepare_schema(sqlite3* connection, const Clock& clock) {
  if (auto created = create_tables(connection); !created) return created;
  if (auto seeded = seed_settings(connection, clock); !seeded) return seeded;
  if (auto migrated = add_is_suspended(connection); !migrated) return migrated;
  return run(connection,
             "DELETE FROM app_config WHERE config_key IN ('follower_condition_type', 'follower_threshold')");
}

}  // namespace database_detail
