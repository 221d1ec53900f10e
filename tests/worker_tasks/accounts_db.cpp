/*
 * Test helpers that read and write a database file with the worker's three tables. Each helper
 * opens its own connection, so calls can come in any order and hold no state between them. Store
 * errors become std::runtime_error through open and the two checked overloads. select_accounts
 * gives accounts and account their shared column-to-field mapping, and insert_account writes the
 * same columns back in the same order.
 */
#include "accounts_db.h"

#include <regex>

#include "store.h"

namespace accounts_db {
namespace {

store::Connection open(const std::filesystem::path& db) {
  auto connection = store::Connection::open(db.string());
  // Any failure to open throws, carrying the path and the store's message.
  if (!connection) throw std::runtime_error("cannot open " + db.string() + ": " + connection.error());
  return std::move(*connection);
}

// Turns a failed std::expected into a thrown runtime_error with its error text, so the helpers
// never need to check results themselves.
template <class T>
T checked(std::expected<T, std::string> value) {
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}

// The overload for statements that give no value, such as a run or an exec.
void checked(std::expected<void, std::string> value) {
  if (!value) throw std::runtime_error(value.error());
}

// Indexes 0 to 13 in select_accounts and bind positions 1 to 14 in insert_account follow this
// order, so adding or moving a column means changing all three together. bio is not listed, so it
// is never read or written here.
constexpr const char* kAccountColumns =
    "username, display_name, avatar_url, followers_count, following_count, last_post_at, last_reply_at, "
    "last_checked_at, is_inactive, is_suspended, unfollowed, unfollowed_at, created_at, updated_at";

// The where text is pasted into the query as it is, and when username is given it is bound to
// parameter 1, so that text must then hold exactly one placeholder. ORDER BY id returns the rows
// in insertion order.
std::vector<Account> select_accounts(const std::filesystem::path& db, const std::string& where,
                                     const std::optional<std::string>& username) {
  auto connection = open(db);
  auto statement = checked(store::prepare(
      connection, std::string("SELECT ") + kAccountColumns + " FROM following_users " + where + " ORDER BY id"));
  if (username) statement.bind(1, std::string_view(*username));
  std::vector<Account> rows;
  while (checked(statement.step())) {
    Account row;
    // username, created_at and updated_at become empty strings when NULL, while the other text
    // columns keep NULL as an empty optional.
    row.username = statement.column_text(0).value_or("");
    row.display_name = statement.column_text(1);
    row.avatar_url = statement.column_text(2);
    row.followers_count = statement.column_int64(3);
    row.following_count = statement.column_int64(4);
    row.last_post_at = statement.column_text(5);
    row.last_reply_at = statement.column_text(6);
    row.last_checked_at = statement.column_text(7);
    // Flags are stored as integers, and any non-zero value reads as true.
    row.is_inactive = statement.column_int64(8) != 0;
    row.is_suspended = statement.column_int64(9) != 0;
    row.unfollowed = statement.column_int64(10) != 0;
    row.unfollowed_at = statement.column_text(11);
    row.created_at = statement.column_text(12).value_or("");
    row.updated_at = statement.column_text(13).value_or("");
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

void create_schema(const std::filesystem::path& db) {
  // IF NOT EXISTS lets this run again on an existing file without error. The single string holds
  // three statements, which reach the store in one exec call.
  execute(db, R"(CREATE TABLE IF NOT EXISTS following_users (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                username TEXT UNIQUE NOT NULL,
                display_name TEXT,
                avatar_url TEXT,
                bio TEXT,
                followers_count INTEGER DEFAULT 0,
                following_count INTEGER DEFAULT 0,
                last_post_at TEXT,
                last_reply_at TEXT,
                last_checked_at TEXT,
                is_inactive INTEGER DEFAULT 0,
                is_suspended INTEGER DEFAULT 0,
                unfollowed INTEGER DEFAULT 0,
                unfollowed_at TEXT,
                created_at TEXT NOT NULL,
                updated_at TEXT NOT NULL
            );
            CREATE TABLE IF NOT EXISTS action_logs (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                username TEXT NOT NULL,
                action_type TEXT NOT NULL,
                status TEXT NOT NULL,
                detail TEXT,
                created_at TEXT NOT NULL
            );
            CREATE TABLE IF NOT EXISTS app_config (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                config_key TEXT NOT NULL UNIQUE,
                config_value TEXT,
                updated_at TEXT NOT NULL
            ))");
}

void insert_account(const std::filesystem::path& db, const Account& account) {
  auto connection = open(db);
  auto statement = checked(store::prepare(connection, std::string("INSERT INTO following_users (") + kAccountColumns +
                                                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  statement.bind(1, std::string_view(account.username))
      .bind(2, account.display_name)
      .bind(3, account.avatar_url)
      .bind(4, account.followers_count)
      .bind(5, account.following_count)
      .bind(6, account.last_post_at)
      .bind(7, account.last_reply_at)
      .bind(8, account.last_checked_at)
      .bind(9, std::int64_t{account.is_inactive})
      .bind(10, std::int64_t{account.is_suspended})
      .bind(11, std::int64_t{account.unfollowed})
      .bind(12, account.unfollowed_at)
      .bind(13, std::string_view(account.created_at))
      .bind(14, std::string_view(account.updated_at));
  // username is UNIQUE, so inserting a name twice makes the run fail, and checked then throws.
  checked(statement.run());
}

void insert_selection_accounts(const std::filesystem::path& db) {
  // Ids follow this list order from an empty table: quiet, busy, gone, limited, later.
  for (const Account& account : {
           Account{.username = "quiet", .is_inactive = true},
           Account{.username = "busy"},
           Account{.username = "gone", .is_inactive = true, .unfollowed = true},
           Account{.username = "limited", .is_inactive = true, .is_suspended = true},
           Account{.username = "later", .is_inactive = true},
       }) {
    insert_account(db, account);
  }
}

std::vector<Account> accounts(const std::filesystem::path& db) { return select_accounts(db, "", std::nullopt); }

// username is UNIQUE, so there is at most one row, and front picks it.
std::optional<Account> account(const std::filesystem::path& db, const std::string& username) {
  auto rows = select_accounts(db, "WHERE username = ?", username);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

std::vector<ActionLog> action_logs(const std::filesystem::path& db) {
  auto connection = open(db);
  auto statement = checked(store::prepare(
      connection, "SELECT username, action_type, status, detail, created_at FROM action_logs ORDER BY id"));
  std::vector<ActionLog> rows;
  while (checked(statement.step())) {
    // Only detail may stay NULL, and the other columns become empty strings.
    rows.push_back({statement.column_text(0).value_or(""), statement.column_text(1).value_or(""),
                    statement.column_text(2).value_or(""), statement.column_text(3),
                    statement.column_text(4).value_or("")});
  }
  return rows;
}

void execute(const std::filesystem::path& db, const std::string& sql) {
  auto connection = open(db);
  checked(connection.exec(sql));
}

std::optional<std::string> config_value(const std::filesystem::path& db, const std::string& key) {
  auto connection = open(db);
  auto statement = checked(store::prepare(connection, "SELECT config_value FROM app_config WHERE config_key = ?"));
  statement.bind(1, std::string_view(key));
  // step gives false when no row matches, which is returned as no value.
  if (!checked(statement.step())) return std::nullopt;
  return statement.column_text(0);
}

void set_config(const std::filesystem::path& db, const std::string& key, const std::string& value) {
  auto connection = open(db);
  // Because config_key is UNIQUE, OR REPLACE makes a second set for the same key replace the
  // earlier row. updated_at always gets the same fixed stamp.
  auto statement = checked(store::prepare(
      connection, "INSERT OR REPLACE INTO app_config (config_key, config_value, updated_at) VALUES (?, ?, ?)"));
  statement.bind(1, std::string_view(key))
      .bind(2, std::string_view(value))
      .bind(3, std::string_view("2024-01-01T00:00:00"));
  checked(statement.run());
}

bool is_local_timestamp(const std::string& text) {
  // regex_match must cover the whole text, so a trailing zone, a three-digit fraction or a space
  // in place of T does not match. Seconds with no fraction, or with exactly six fraction digits,
  // do.
  static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
  return std::regex_match(text, form);
}

}  // namespace accounts_db
