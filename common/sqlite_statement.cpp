/*
 * Wraps one prepared SQLite statement and its connection. prepare returns either a Statement or
 * the connection's error text. The bind calls chain, and each keeps only the first failure; step
 * reports that failure instead of stepping, so a chain of binds needs one check at the end. The
 * typed readers check the column's storage class and the UTF-8 of text, and return an error that
 * names the column, while column_int64 and column_text read without checks. The object owns the
 * sqlite3_stmt and finalizes it on destruction; moving leaves the source holding a null statement.
 */
#include "common/sqlite_statement.h"

#include <climits>
#include <utility>

#include "common/utf8.h"

namespace sqlite {

namespace {

// Any type not listed, SQLITE_NULL included, is named "NULL".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

}  // namespace

// A null connection gives "out of memory" instead of calling sqlite3_errmsg on null.
std::string error_text(sqlite3* connection) { return connection ? sqlite3_errmsg(connection) : "out of memory"; }

std::expected<Statement, std::string> Statement::prepare(sqlite3* connection, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed, so sql need not end with a NUL.
  if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
    return std::unexpected(error_text(connection));
  return Statement(connection, statement);
}

// The moved-from object keeps a null statement, so its destructor finalizes nothing.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      statement_(std::exchange(other.statement_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::keep_bind_error(int result) {
  // Only the first failing bind is kept; later bind errors are dropped.
  if (result != SQLITE_OK && !bind_error_) bind_error_ = error_text(connection_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  keep_bind_error(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed string may end right after bind.
  keep_bind_error(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  keep_bind_error(sqlite3_bind_null(statement_, index));
  return *this;
}

Statement& Statement::bind_flag(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }

std::expected<bool, std::string> Statement::step() {
  // A pending bind error is returned without stepping the statement.
  if (bind_error_) return std::unexpected(*bind_error_);
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  return std::unexpected(error_text(connection_));
}

std::expected<void, std::string> Statement::run() {
  // Steps past every row and returns at SQLITE_DONE or at the first error.
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::string Statement::column_error(int column, const char* expected) const {
  const char* name = sqlite3_column_name(statement_, column);
  return "Invalid column type " + std::string(storage_class_name(sqlite3_column_type(statement_, column))) +
         " at index " + std::to_string(column) + " (" + (name ? name : "?") + "), expected " + expected;
}

std::expected<std::int64_t, std::string> Statement::integer(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER)
    return std::unexpected(column_error(column, "INTEGER"));
  return sqlite3_column_int64(statement_, column);
}

std::expected<bool, std::string> Statement::flag(int column) const {
  auto value = integer(column);
  if (!value) return std::unexpected(value.error());
  // Values outside int range fail, so 2147483648 is an error; any other nonzero value, such as 2
  // or -1, reads as true.
  if (*value < INT_MIN || *value > INT_MAX)
    return std::unexpected("Integer " + std::to_string(*value) + " out of range at index " + std::to_string(column));
  return *value != 0;
}

std::expected<std::string, std::string> Statement::text(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return std::unexpected(column_error(column, "TEXT"));
  return text_value(column);
}

std::expected<std::optional<std::string>, std::string> Statement::optional_text(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) return std::unexpected(column_error(column, "TEXT or NULL"));
  return text_value(column);
}

std::expected<std::string, std::string> Statement::text_value(int column) const {
  auto data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // SQLite can give a null pointer for empty text; that becomes an empty view of the given byte
  // length.
  std::string_view value(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  // Text that is not valid UTF-8 fails, and the error names the column index.
  if (!utf8::is_valid(value)) return std::unexpected("Invalid UTF-8 text at index " + std::to_string(column));
  return std::string(value);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(statement_, column); }

// Performs no type check; only a null pointer, as from a NULL column, gives nullopt, and other
// types come back in SQLite's text conversion.
std::optional<std::string> Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  if (!text) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

}  // namespace sqlite
