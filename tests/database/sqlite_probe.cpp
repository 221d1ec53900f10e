/*
 * Runs SQL against a database file through a fresh SQLite connection on each call, and reports
 * problems as non-fatal test failures instead of throwing or returning an error. Connection opens
 * the file and closes its handle when it goes out of scope. probe_query reads every column of
 * every row as text, and probe_exec runs statements without reading results.
 */
#include "sqlite_probe.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

struct Connection {
  explicit Connection(const std::filesystem::path& file) {
    // The failure is only recorded, so the test goes on with whatever handle was set, and the
    // destructor closes it either way.
    if (sqlite3_open(file.c_str(), &handle) != SQLITE_OK) ADD_FAILURE() << "cannot open " << file;
  }
  ~Connection() { sqlite3_close(handle); }
  sqlite3* handle = nullptr;
};

}  // namespace

std::vector<ProbeRow> probe_query(const std::filesystem::path& file, const std::string& sql) {
  Connection connection(file);
  sqlite3_stmt* statement = nullptr;
  std::vector<ProbeRow> rows;
  // A length of -1 reads up to the terminator, and only the first statement in sql is prepared.
  if (sqlite3_prepare_v2(connection.handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(connection.handle);
    return rows;
  }
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    ProbeRow row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      // SQLite converts numbers to their text form, so an integer 42 reads as "42"; only SQL NULL
      // gives a null pointer.
      auto text = sqlite3_column_text(statement, i);
      if (text)
        row.emplace_back(reinterpret_cast<const char*>(text));
      else
        row.emplace_back(std::nullopt);
    }
    rows.push_back(std::move(row));
  }
  // Rows stepped before an error are still returned.
  if (result != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(connection.handle);
  sqlite3_finalize(statement);
  return rows;
}

void probe_exec(const std::filesystem::path& file, const std::string& sql) {
  Connection connection(file);
  char* message = nullptr;
  // sqlite3_exec runs each statement of sql in turn and stops at the first that fails.
  if (sqlite3_exec(connection.handle, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
    ADD_FAILURE() << sql << ": " << (message ? message : "?");
  sqlite3_free(message);
}
