/*
 * Simulates another program holding the database: it opens its own connection and begins an
 * exclusive transaction on it, and throws if either step fails. release(), or the destructor,
 * rolls the transaction back once, and any later call only clears the flag.
 */
#include "database_hold.h"

#include <stdexcept>

namespace {

store::Connection exclusive_connection(const std::filesystem::path& db) {
  auto connection = store::Connection::open(db.string());
  if (!connection) throw std::runtime_error("cannot open " + db.string() + ": " + connection.error());
  if (auto begun = connection->exec("BEGIN EXCLUSIVE"); !begun) throw std::runtime_error(begun.error());
  return std::move(*connection);
}

}  // namespace

DatabaseHold::DatabaseHold(const std::filesystem::path& db) : connection_(exclusive_connection(db)) {}

DatabaseHold::~DatabaseHold() { release(); }

void DatabaseHold::release() {
  if (held_) (void)connection_.exec("ROLLBACK");
  held_ = false;
}
