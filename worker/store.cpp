#include "store.h"

#include <utility>

namespace store {

namespace {
constexpr int busy_timeout_ms = 5000;

std::string error_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }
}  // namespace

std::expected<Connection, std::string> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = error_of(db);
    sqlite3_close(db);
    return std::unexpected(message);
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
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
    std::string text = message ? message : error_of(db_);
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return {};
}

int Connection::changes() const { return sqlite3_changes(db_); }

std::expected<Statement, std::string> Statement::prepare(Connection& connection, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK)
    return std::unexpected(error_of(connection.handle()));
  return Statement(connection.handle(), statement);
}

Statement::Statement(Statement&& other) noexcept
    : bind_error_(std::move(other.bind_error_)), db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK && bind_error_.empty()) bind_error_ = error_of(db_);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  if (sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK &&
      bind_error_.empty())
    bind_error_ = error_of(db_);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  if (sqlite3_bind_null(statement_, index) != SQLITE_OK && bind_error_.empty()) bind_error_ = error_of(db_);
  return *this;
}

std::expected<bool, std::string> Statement::step() {
  if (!bind_error_.empty()) return std::unexpected(bind_error_);
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_));
}

std::expected<void, std::string> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::expected<std::vector<std::string>, std::string> Statement::first_column_texts() {
  std::vector<std::string> texts;
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return texts;
    texts.push_back(column_text(0).value_or(""));
  }
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<std::string> Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  if (!text) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

std::expected<Transaction, std::string> Transaction::begin(Connection& connection) {
  if (auto begun = connection.exec("BEGIN"); !begun) return std::unexpected(begun.error());
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  if (connection_) (void)connection_->exec("ROLLBACK");
}

std::expected<void, std::string> Transaction::commit() {
  auto committed = connection_->exec("COMMIT");
  if (committed) connection_ = nullptr;
  return committed;
}

}  // namespace store
