// fake_row_writer DB COUNT: inserts user_0 .. user_{COUNT-1}, each on its own connection,
// and prints each one's "user" line after its commit, as the collector does.
#include <cstdio>
#include <iostream>
#include <string>

#include "store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fake_row_writer DB COUNT\n";
    return 2;
  }
  const std::string database_path = argv[1];
  // std::stoi throws on a count that is not a number; zero or below writes no rows and only the
  // result line.
  const int count = std::stoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const std::string username = "user_" + std::to_string(i);
    // A fresh connection for each row, closed when the loop turns, so each insert stands alone
    // before its line is printed.
    auto connection = store::Connection::open(database_path);
    if (!connection) {
      std::cerr << connection.error() << "\n";
      return 1;
    }
    auto statement = store::prepare(
        *connection,
        "INSERT OR IGNORE INTO following_users (username, display_name, avatar_url, created_at, updated_at) "
        "VALUES (?, NULL, NULL, '2026-01-01T00:00:00', '2026-01-01T00:00:00')");
    if (!statement) {
      std::cerr << statement.error() << "\n";
      return 1;
    }
    auto ran = statement->bind(1, std::string_view(username)).run();
    if (!ran) {
      std::cerr << ran.error() << "\n";
      return 1;
    }
    std::printf("{\"type\": \"user\", \"username\": \"%s\", \"display_name\": null, \"avatar_url\": null}\n",
                username.c_str());
    // Flushed at once so a reader of the pipe sees each user as it is written, not when the
    // program ends.
    std::fflush(stdout);
  }
  // inserted repeats count even when OR IGNORE skipped an existing username.
  std::printf("{\"type\": \"result\", \"success\": true, \"count\": %d, \"inserted\": %d, \"message\": \"done\"}\n",
              count, count);
  return 0;
}
