#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite_statement.h"

// The worker's own thin SQLite client: one short connection per statement or
// transaction, a 5-second busy wait, the file created when missing.
namespace store {

class Connection {
 public:
  static std::expected<Connection, std::string> open(const std::string& path);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }
  std::expected<void, std::string> exec(const std::string& sql);
  int changes() const;
  // The extended result code of the last call that failed, read before anything else runs on the connection.
  int error_code() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// SQLITE_BUSY or SQLITE_LOCKED with any extension: another connection has the database for now.
bool is_busy(int result_code);

std::expected<sqlite::Statement, std::string> prepare(Connection& connection, std::string_view sql);

// Steps to the end, collecting the first column of every row as text (NULL as "").
std::expected<std::vector<std::string>, std::string> first_column_texts(sqlite::Statement& statement);

// Rolls back unless committed.
class Transaction {
 public:
  static std::expected<Transaction, std::string> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  std::expected<void, std::string> commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;
};

}  // namespace store
