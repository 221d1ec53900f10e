/*
 * Wraps one prepared statement together with its connection. prepare compiles the text, and the
 * bind calls fill placeholders, remembering only their first failure. step and run execute, and
 * the column readers check each value's storage class and UTF-8 before copying it out. A bind
 * failure is reported by the next step, so callers can chain binds and check once. The destructor
 * finalizes the handle; a moved-from object holds null, which finalize accepts as a no-op.
 */
#include "database/statement.h"

#include <climits>
#include <cstring>
#include <utility>

namespace database_detail {

namespace {

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Most stored texts are ASCII; take them eight bytes at a time.
    std::uint64_t chunk;
    // memcpy reads the eight bytes without needing alignment; the mask tests the top bit of each,
    // and a chunk with any non-ASCII byte falls through to the byte-by-byte check.
    if (i + sizeof chunk <= text.size()) {
      std::memcpy(&chunk, text.data() + i, sizeof chunk);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += sizeof chunk;
        continue;
      }
    }
    auto lead = static_cast<unsigned char>(text[i]);
    // Leads 0x80 to 0xC1 are continuation bytes or overlong two-byte forms, and 0xF5 and above
    // would encode past U+10FFFF, so all of these give length 0 and fail.
    size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    unsigned char low = 0x80, high = 0xBF;
    // Only the second byte's range is narrowed. After 0xE0 it must be at least 0xA0, so E0 80 80,
    // an overlong U+0000, fails. After 0xED it must be at most 0x9F, which excludes surrogates,
    // and 0xF0 and 0xF4 bound four-byte forms the same way.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    for (size_t k = 1; k < length; ++k) {
      auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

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

std::expected<Statement, std::string> Statement::prepare(sqlite3* connection, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed, so the text need not end in NUL; only the first statement in it is
  // compiled.
  if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(connection)));
  return Statement(connection, statement);
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      statement_(std::exchange(other.statement_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::keep_bind_error(int result) {
  if (result != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(connection_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  keep_bind_error(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes the engine copy the bytes, so the caller's string may end right after
  // the call.
  keep_bind_error(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  if (value) return bind(index, std::string_view(*value));
  keep_bind_error(sqlite3_bind_null(statement_, index));
  return *this;
}

Statement& Statement::bind_flag(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }

std::expected<bool, std::string> Statement::step() {
  // A statement with a failed bind is never executed, and every step returns the same kept
  // message.
  if (bind_error_) return std::unexpected(*bind_error_);
  int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  return std::unexpected(std::string(sqlite3_errmsg(connection_)));
}

std::expected<void, std::string> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// A NULL in column 1 named username gives "Invalid column type NULL at index 1 (username),
// expected TEXT".
std::string Statement::column_error(int column, const char* expected) const {
  const char* name = sqlite3_column_name(statement_, column);
  return "Invalid column type " + std::string(storage_class_name(sqlite3_column_type(statement_, column))) +
         " at index " + std::to_string(column) + " (" + (name ? name : "?") + "), expected " + expected;
}

std::expected<std::int64_t, std::string> Statement::integer(int column) const {
  // Only a stored INTEGER passes; a REAL such as 1.0, or numeric text, is refused rather than
  // converted.
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER)
    return std::unexpected(column_error(column, "INTEGER"));
  return sqlite3_column_int64(statement_, column);
}

std::expected<bool, std::string> Statement::flag(int column) const {
  auto value = integer(column);
  if (!value) return std::unexpected(value.error());
  // For example 2 reads as true, while 4294967296 is rejected rather than truncated.
  if (*value < INT_MIN || *value > INT_MAX)
    return std::unexpected("Integer " + std::to_string(*value) + " out of range at index " + std::to_string(column));
  return *value != 0;
}

std::expected<std::string, std::string> Statement::text(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return std::unexpected(column_error(column, "TEXT"));
  return text_value(column);
}

std::expected<std::optional<std::string>, std::string> Statement::optional_text(int column) const {
  int type = sqlite3_column_type(statement_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) return std::unexpected(column_error(column, "TEXT or NULL"));
  return text_value(column);
}

std::expected<std::string, std::string> Statement::text_value(int column) const {
  auto data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // column_bytes is read after column_text, so it counts the UTF-8 form. The length keeps embedded
  // NUL bytes, and a null pointer reads as empty text.
  std::string_view value(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  if (!is_valid_utf8(value)) return std::unexpected("Invalid UTF-8 text at index " + std::to_string(column));
  return std::string(value);
}

}  // namespace database_detail
