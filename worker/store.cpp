/*
 * Wraps a SQLite handle in a move-only Connection that closes it when destroyed, and a Transaction
 * that issues BEGIN when made and ROLLBACK when destroyed unless commit succeeded. Errors come
 * back as text in std::expected. A Transaction keeps only a pointer to its Connection, so the
 * Connection must outlive it.
 */
#include "store.h"

#include <chrono>
#include <utility>

#include "common/protocol.h"

namespace store {

std::expected<Connection, std::string> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // A failed open may still hand back a handle that holds the error message, so the text is read
  // before that handle is closed.
  if (rc != SQLITE_OK) {
    std::string message = sqlite::error_text(db);
    sqlite3_close(db);
    return std::unexpected(message);
  }
  sqlite3_busy_timeout(db, static_cast<int>(std::chrono::milliseconds(protocol::kWorkerStatementBusyWait).count()));
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close(db_); }

std::expected<void, std::string> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite::error_text(db_);
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return {};
}

int Connection::changes() const { return sqlite3_changes(db_); }

int Connection::error_code() const { return sqlite3_extended_errcode(db_); }

bool is_busy(int result_code) {
  // The low byte of an extended result code is its primary code, so 261 (5 | 1 << 8) masks to 5
  // and still counts as busy.
  const int primary = result_code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::expected<sqlite::Statement, std::string> prepare(Connection& connection, std::string_view sql) {
  return sqlite::Statement::prepare(connection.handle(), sql);
}

std::expected<std::vector<std::string>, std::string> first_column_texts(sqlite::Statement& statement) {
  std::vector<std::string> texts;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return texts;
    texts.push_back(statement.column_text(0).value_or(""));
  }
}

std::expected<Transaction, std::string> Transaction::begin(Connection& connection) {
  if (auto begun = connection.exec("BEGIN"); !begun) return std::unexpected(begun.error());
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

// A moved-from or committed transaction holds null and does nothing here; a rollback error is
// dropped because a destructor cannot report it.
Transaction::~Transaction() {
  if (connection_) (void)connection_->exec("ROLLBACK");
}

std::expected<void, std::string> Transaction::commit() {
  auto committed = connection_->exec("COMMIT");
  // Only a successful COMMIT disarms the destructor; after a failed one, ROLLBACK is still issued.
  if (committed) connection_ = nullptr;
  return committed;
}

}  // namespace store
