/*
 * Turns each Database call into one prepared statement on the connection that open set up. The
 * method builds or picks its SQL and binds every value through Statement. It steps the statement
 * and, for queries, passes it to read_all, read_first or read_count with a per-row reader. Readers
 * take columns by position, so their indexes must follow the SELECT lists here. filter_clause
 * serves both the filtered list and its count, so the two agree on which rows match.
 */
#include "database/database.h"

#include <sqlite3.h>

#include <iostream>
#include <string_view>
#include <utility>

#include "database/row_reader.h"
#include "database/schema.h"

using database_detail::RowReader;
using sqlite::Statement;

namespace {

// Read-write with create makes a missing file, and URI lets the path be a file: URI. NOMUTEX drops
// the engine's per-connection lock, so one Database must not be used from two threads at once.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// While another connection holds a lock, the engine retries for up to five seconds before a
// statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// Column order here is the order read_user reads by index, so a new column must be added at the
// same position in both.
constexpr std::string_view kUserSelect =
    "SELECT id, username, display_name, avatar_url, bio, followers_count, following_count, last_post_at, "
    "last_reply_at, last_checked_at, is_inactive, is_suspended, unfollowed, unfollowed_at, created_at, updated_at "
    "FROM following_users";

// Pages are numbered from 1; the product wraps like the 32-bit arithmetic the callers expect.
std::int32_t page_offset(std::int32_t page, std::int32_t page_size) {
  // Subtracting in 64 bits keeps page INT32_MIN from overflowing before the unsigned cast. Page 3
  // of 20 gives 2 * 20 = 40. Page 0 gives 4294967295 * 20, which wraps to -20, and the engine
  // treats a negative OFFSET as zero.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(page - std::int64_t{1}) *
                                   static_cast<std::uint32_t>(page_size));
}

template <typename Row>
std::expected<Row, std::string> finished(Row row, const RowReader& reader) {
  if (reader.error()) return std::unexpected(*reader.error());
  return row;
}

// Every column is read even after a failure. Failed reads yield default values, and only the first
// message reaches finished, which then drops the half-filled row.
std::expected<UserRow, std::string> read_user(const Statement& row) {
  RowReader read(row);
  UserRow user{.id = read.integer(0),
               .username = read.text(1),
               .display_name = read.optional_text(2),
               .avatar_url = read.optional_text(3),
               .bio = read.optional_text(4),
               .followers_count = read.integer(5),
               .following_count = read.integer(6),
               .last_post_at = read.optional_text(7),
               .last_reply_at = read.optional_text(8),
               .last_checked_at = read.optional_text(9),
               .is_inactive = read.flag(10),
               .is_suspended = read.flag(11),
               .unfollowed = read.flag(12),
               .unfollowed_at = read.optional_text(13),
               .created_at = read.text(14),
               .updated_at = read.text(15)};
  return finished(std::move(user), read);
}

std::expected<TaskRow, std::string> read_task(const Statement& row) {
  RowReader read(row);
  TaskRow task{.id = read.integer(0),
               .task_type = read.text(1),
               .status = read.text(2),
               .current_index = read.integer(3),
               .total_count = read.integer(4),
               .config = read.optional_text(5),
               .created_at = read.text(6),
               .updated_at = read.text(7)};
  return finished(std::move(task), read);
}

std::expected<ActionLog, std::string> read_action_log(const Statement& row) {
  RowReader read(row);
  ActionLog log{.id = read.integer(0),
                .username = read.text(1),
                .action_type = read.text(2),
                .status = read.text(3),
                .detail = read.optional_text(4),
                .created_at = read.text(5)};
  return finished(std::move(log), read);
}

std::expected<ConfigPair, std::string> read_config_pair(const Statement& row) {
  RowReader read(row);
  // A NULL config_value becomes the empty text, while a NULL or non-text key still fails the row.
  ConfigPair pair{read.text(0), read.optional_text(1).value_or("")};
  return finished(std::move(pair), read);
}

std::expected<std::string, std::string> read_first_text(const Statement& row) { return row.text(0); }

std::expected<std::int64_t, std::string> read_first_integer(const Statement& row) { return row.integer(0); }

template <typename Row>
using RowReaderFunction = std::expected<Row, std::string> (*)(const Statement&);

// Every row or nothing: the first value that breaks its rule fails the whole list.
template <typename Row>
std::expected<std::vector<Row>, std::string> read_all(Statement& statement, RowReaderFunction<Row> read) {
  std::vector<Row> rows;
  // step gives true while a row is ready and false once the statement is done; a bind error kept
  // earlier surfaces here on the first step.
  for (;;) {
    auto ready = statement.step();
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return rows;
    auto row = read(statement);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

// The first row of the statement, or absent when it yields none.
template <typename Row>
std::expected<std::optional<Row>, std::string> read_first(Statement& statement, RowReaderFunction<Row> read) {
  // Steps only once, so any further rows the query could yield are never read.
  auto ready = statement.step();
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::nullopt;
  auto row = read(statement);
  if (!row) return std::unexpected(row.error());
  return std::optional<Row>(std::move(*row));
}

std::expected<std::int64_t, std::string> read_count(Statement& statement) {
  auto count = read_first(statement, read_first_integer);
  if (!count) return std::unexpected(count.error());
  // COUNT(*) yields one row even on an empty table, so this branch only guards an unexpected empty
  // result.
  if (!*count) return std::unexpected(std::string("Query returned no rows"));
  return **count;
}

// The username pattern, when present, is always the first value; the numbers follow in order.
struct FilterClause {
  std::string where;
  std::optional<std::string> username_pattern;
  std::vector<std::int64_t> numbers;
};

// A typed name matches as written: LIKE's wildcards and the escape character stand for themselves.
std::string contains_pattern(const std::string& part) {
  // For example "50%_x" becomes "%50\%\_x%", which matches any username containing that literal
  // text.
  std::string pattern = "%";
  for (char c : part) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// Only the values are bound, so nothing in the filter can change the statement.
FilterClause filter_clause(const UserFilter& filter) {
  std::vector<std::string> conditions;
  FilterClause clause;
  // The order conditions are pushed here must match bind_filter_values: the username placeholder
  // first, then each number in push order. Username "a_b" with min_followers 100 gives " WHERE
  // username LIKE ? ESCAPE '\' AND followers_count >= ?", binding "%a\_b%" at 1 and 100 at 2.
  if (filter.username && !filter.username->empty()) {
    conditions.push_back("username LIKE ? ESCAPE '\\'");
    clause.username_pattern = contains_pattern(*filter.username);
  }
  if (filter.is_inactive) {
    conditions.push_back("is_inactive = ?");
    clause.numbers.push_back(*filter.is_inactive ? 1 : 0);
  }
  if (filter.unfollowed) {
    conditions.push_back("unfollowed = ?");
    clause.numbers.push_back(*filter.unfollowed ? 1 : 0);
  }
  if (filter.min_followers) {
    conditions.push_back("followers_count >= ?");
    clause.numbers.push_back(*filter.min_followers);
  }
  if (filter.max_followers) {
    conditions.push_back("followers_count <= ?");
    clause.numbers.push_back(*filter.max_followers);
  }
  for (size_t i = 0; i < conditions.size(); ++i) clause.where += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  return clause;
}

void bind_filter_values(Statement& statement, const FilterClause& clause) {
  // Anonymous placeholders are numbered from 1 in the order they appear in the text, which is the
  // order filter_clause wrote them.
  int index = 1;
  if (clause.username_pattern) statement.bind(index++, *clause.username_pattern);
  for (auto number : clause.numbers) statement.bind(index++, number);
}

}  // namespace

DbResult<Database> Database::open(const std::string& path, Clock clock) {
  // c_str would end the path at the first NUL, so such a path would name a different file.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(std::string("database path contains a NUL character"));
  sqlite3* connection = nullptr;
  if (sqlite3_open_v2(path.c_str(), &connection, kOpenFlags, nullptr) != SQLITE_OK) {
    std::string message = sqlite::error_text(connection);
    // The engine can return a handle even when opening fails, so it is closed here, after its
    // message has been read.
    sqlite3_close(connection);
    return std::unexpected(message);
  }
  // From here the connection belongs to database, so every early return below closes it through
  // the destructor.
  Database database(connection, std::move(clock));
  sqlite3_extended_result_codes(connection, 1);
  sqlite3_busy_timeout(connection, kBusyTimeoutMs);
  // Schema work runs on every open; tables, seeded settings and the column migration are each
  // created only when missing.
  if (auto ready = database_detail::prepare_schema(connection, database.clock_); !ready)
    return std::unexpected(ready.error());
  return database;
}

// The source is left with a null connection, and the engine treats closing a null handle as a
// harmless no-op, so the source's destructor does nothing.
Database::Database(Database&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), clock_(std::move(other.clock_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Closes this object's own connection before taking over the other's; self-assignment is
    // skipped so the connection is not closed and then kept.
    sqlite3_close(connection_);
    connection_ = std::exchange(other.connection_, nullptr);
    clock_ = std::move(other.clock_);
  }
  return *this;
}

Database::~Database() { sqlite3_close(connection_); }

// Every timestamp this class writes comes from here, so all of them follow format_timestamp and
// the clock given to open.
std::string Database::now() const { return format_timestamp(clock_()); }

DbResult<std::optional<std::string>> Database::get_config(const std::string& key) {
  auto statement = Statement::prepare(connection_, "SELECT config_value FROM app_config WHERE config_key = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, key);
  // A missing key gives an absent value; a stored NULL fails instead, since read_first_text
  // requires TEXT.
  return read_first(*statement, read_first_text);
}

DbResult<void> Database::set_config(const std::string& key, const std::string& value) {
  // REPLACE on the unique config_key deletes an existing row and inserts a new one, so the key's
  // id changes on every overwrite.
  auto statement = Statement::prepare(
      connection_, "INSERT OR REPLACE INTO app_config (config_key, config_value, updated_at) VALUES (?1, ?2, ?3)");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, key).bind(2, value).bind(3, now());
  return statement->run();
}

DbResult<std::vector<ConfigPair>> Database::get_all_configs() {
  auto statement = Statement::prepare(connection_, "SELECT config_key, config_value FROM app_config");
  if (!statement) return std::unexpected(statement.error());
  return read_all(*statement, read_config_pair);
}

DbResult<void> Database::insert_user(const std::string& username, const std::optional<std::string>& display_name,
                                     const std::optional<std::string>& avatar_url) {
  auto statement = Statement::prepare(connection_,
                                      "INSERT OR IGNORE INTO following_users (username, display_name, avatar_url, "
                                      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!statement) return std::unexpected(statement.error());
  // One stamp serves both columns, so a new row starts with created_at equal to updated_at.
  auto stamp = now();
  statement->bind(1, username).bind(2, display_name).bind(3, avatar_url);
  statement->bind(4, stamp).bind(5, stamp);
  return statement->run();
}

DbResult<std::int64_t> Database::get_user_count() {
  auto statement = Statement::prepare(connection_, "SELECT COUNT(*) FROM following_users");
  if (!statement) return std::unexpected(statement.error());
  return read_count(*statement);
}

DbResult<std::int64_t> Database::get_unchecked_count() {
  auto statement =
      Statement::prepare(connection_, "SELECT COUNT(*) FROM following_users WHERE last_checked_at IS NULL");
  if (!statement) return std::unexpected(statement.error());
  return read_count(*statement);
}

DbResult<std::vector<UserRow>> Database::get_users(std::int32_t page, std::int32_t page_size) {
  auto statement = Statement::prepare(connection_, std::string(kUserSelect) + " ORDER BY id LIMIT ?1 OFFSET ?2");
  if (!statement) return std::unexpected(statement.error());
  // For page 0 or below the offset is negative, and a negative LIMIT removes the upper bound;
  // together these give the paging rules stated for this method.
  statement->bind(1, std::int64_t{page_size}).bind(2, std::int64_t{page_offset(page, page_size)});
  return read_all(*statement, read_user);
}

DbResult<std::vector<UserRow>> Database::get_users_filtered(const UserFilter& filter, std::int32_t page,
                                                            std::int32_t page_size) {
  auto clause = filter_clause(filter);
  // Page size and offset go into the text as decimal integers, so the only placeholders are the
  // filter's, numbered from 1.
  auto sql = std::string(kUserSelect) + clause.where + " ORDER BY id LIMIT " + std::to_string(page_size) + " OFFSET " +
             std::to_string(page_offset(page, page_size));
  auto statement = Statement::prepare(connection_, sql);
  if (!statement) return std::unexpected(statement.error());
  bind_filter_values(*statement, clause);
  auto users = read_all(*statement, read_user);
  // A failed read returns before the log line, so the line is written only on success.
  if (!users) return users;
  std::cout << "[DB] Found " << users->size() << " users\n" << std::flush;
  return users;
}

DbResult<std::int64_t> Database::get_user_count_filtered(const UserFilter& filter) {
  auto clause = filter_clause(filter);
  auto statement = Statement::prepare(connection_, "SELECT COUNT(*) FROM following_users" + clause.where);
  if (!statement) return std::unexpected(statement.error());
  bind_filter_values(*statement, clause);
  return read_count(*statement);
}

// A username not in the table updates no rows and still returns success.
DbResult<void> Database::set_user_inactive(const std::string& username, bool is_inactive) {
  auto statement = Statement::prepare(
      connection_, "UPDATE following_users SET is_inactive = ?1, updated_at = ?2 WHERE username = ?3");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_flag(1, is_inactive).bind(2, now()).bind(3, username);
  return statement->run();
}

DbResult<void> Database::set_user_unfollowed(const std::string& username, bool unfollowed) {
  // ?1 appears twice, so unfollowed_at and updated_at get the same stamp; undoing the unfollow
  // sets unfollowed_at back to NULL.
  auto statement = Statement::prepare(
      connection_, unfollowed ? "UPDATE following_users SET unfollowed = 1, unfollowed_at = ?1, updated_at = ?1 "
                                "WHERE username = ?2"
                              : "UPDATE following_users SET unfollowed = 0, unfollowed_at = NULL, updated_at = ?1 "
                                "WHERE username = ?2");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, now()).bind(2, username);
  return statement->run();
}

DbResult<void> Database::update_user_check(const std::string& username, std::int64_t followers_count,
                                           std::int64_t following_count, const std::optional<std::string>& last_post_at,
                                           const std::optional<std::string>& last_reply_at, bool is_inactive,
                                           bool is_suspended) {
  auto statement = Statement::prepare(
      connection_,
      "UPDATE following_users SET followers_count = ?1, following_count = ?2, last_post_at = ?3, last_reply_at = ?4, "
      "last_checked_at = ?5, is_inactive = ?6, is_suspended = ?7, updated_at = ?8 WHERE username = ?9");
  if (!statement) return std::unexpected(statement.error());
  // last_checked_at and updated_at share one stamp. An absent last_post_at or last_reply_at is
  // stored as NULL, erasing any earlier value.
  auto stamp = now();
  statement->bind(1, followers_count).bind(2, following_count).bind(3, last_post_at).bind(4, last_reply_at);
  statement->bind(5, stamp).bind_flag(6, is_inactive).bind_flag(7, is_suspended);
  statement->bind(8, stamp).bind(9, username);
  return statement->run();
}

// The highest id of that type counts as the latest; a type with no task gives an absent value.
DbResult<std::optional<TaskRow>> Database::get_latest_task(const std::string& task_type) {
  auto statement = Statement::prepare(connection_,
                                      "SELECT id, task_type, status, current_index, total_count, config, created_at, "
                                      "updated_at FROM tasks WHERE task_type = ?1 ORDER BY id DESC LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, task_type);
  return read_first(*statement, read_task);
}

// An unknown task_id changes nothing and still succeeds; total_count and config keep their values.
DbResult<void> Database::update_task(std::int64_t task_id, std::int64_t current_index, const std::string& status) {
  auto statement = Statement::prepare(
      connection_, "UPDATE tasks SET current_index = ?1, status = ?2, updated_at = ?3 WHERE id = ?4");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, current_index).bind(2, status).bind(3, now());
  statement->bind(4, task_id);
  return statement->run();
}

DbResult<std::vector<ActionLog>> Database::get_action_logs(std::int32_t page, std::int32_t page_size) {
  auto statement = Statement::prepare(connection_,
                                      "SELECT id, username, action_type, status, detail, created_at FROM action_logs "
                                      "ORDER BY id DESC LIMIT ?1 OFFSET ?2");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, std::int64_t{page_size}).bind(2, std::int64_t{page_offset(page, page_size)});
  return read_all(*statement, read_action_log);
}

DbResult<std::int64_t> Database::get_action_log_count() {
  auto statement = Statement::prepare(connection_, "SELECT COUNT(*) FROM action_logs");
  if (!statement) return std::unexpected(statement.error());
  return read_count(*statement);
}
