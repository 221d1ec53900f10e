#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sqlite {

// One prepared statement, finalized by its destructor. Bind failures are kept and reported by
// the first step, so a caller binds in a row and checks once.
class Statement {
 public:
  static std::expected<Statement, std::string> prepare(sqlite3* connection, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1, as in SQL.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind_null(int index);
  Statement& bind_flag(int index, bool value);

  // true while a row is ready, false once the statement is done.
  std::expected<bool, std::string> step();
  // Steps to the end, for statements that yield no rows worth reading.
  std::expected<void, std::string> run();

  // Columns count from 0. These hold a column to its storage class and its text to UTF-8.
  std::expected<std::int64_t, std::string> integer(int column) const;
  // An INTEGER within int's range, as 0 or not.
  std::expected<bool, std::string> flag(int column) const;
  std::expected<std::string, std::string> text(int column) const;
  std::expected<std::optional<std::string>, std::string> optional_text(int column) const;

  // Plain reads with SQLite's own conversions.
  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  std::optional<std::string> column_text(int column) const;

 private:
  Statement(sqlite3* connection, sqlite3_stmt* statement) : connection_(connection), statement_(statement) {}
  void keep_bind_error(int result);
  std::string column_error(int column, const char* expected) const;
  // The value of a column known to hold TEXT.
  std::expected<std::string, std::string> text_value(int column) const;

  sqlite3* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  std::optional<std::string> bind_error_;
};

// The connection's last error; a connection that could not be allocated has none.
std::string error_text(sqlite3* connection);

}  // namespace sqlite
