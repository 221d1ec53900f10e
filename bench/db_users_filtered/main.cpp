// Database::get_users_filtered against the same statements stepped by hand on the SQLite C API,
// over 100,000 rows, pages of 50. Prints the time per call of each and their ratio per case.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "database/database.h"

// g++ 12 reports the std::optional<std::string> of the filter table as maybe uninitialized (a
// known false positive for arrays of aggregates at -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// fill inserts this many rows; page_size is the LIMIT of every page read.
constexpr int row_count = 100'000;
constexpr int page_size = 50;
// Each reported time is the mean over calls_per_round calls, taken as the best of `rounds` rounds.
constexpr int rounds = 9;
constexpr int calls_per_round = 40;

// The column order here fixes the indexes 0 to 15 that direct_page reads.
const std::string user_select =
    "SELECT id, username, display_name, avatar_url, bio, followers_count, following_count, last_post_at, "
    "last_reply_at, last_checked_at, is_inactive, is_suspended, unfollowed, unfollowed_at, created_at, updated_at "
    "FROM following_users";

// One benchmark case. page is 1-based, and filter is what Database receives.
struct Case {
  const char* name;
  UserFilter filter;
  int page;
  // The statement and values that Database builds for the filter, written out by hand.
  std::string where;
  // direct_page binds every text value before any number, so the placeholders in where must put
  // the text ones first.
  std::vector<std::string> text_values;
  std::vector<std::int64_t> number_values;
};

// Writes through a separate connection after Database::open. A single transaction means all
// 100,000 inserts commit once.
void fill(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO following_users (username, display_name, avatar_url, followers_count, "
                     "following_count, last_post_at, last_checked_at, is_inactive, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
                     -1, &insert, nullptr);
  for (int i = 0; i < row_count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "user%06d", i);
    std::string display = std::string("Display ") + name;
    std::string avatar = std::string("https://pbs.twimg.com/profile_images/") + name + ".jpg";
    sqlite3_bind_text(insert, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, display.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, avatar.c_str(), -1, SQLITE_TRANSIENT);
    // Spreads follower counts over 0 to 99,999 instead of letting them grow with id: i=1 gives
    // 7919, and i=13 gives 102,947 % 100,000 = 2947.
    sqlite3_bind_int64(insert, 4, (i * 7919LL) % 100'000);
    sqlite3_bind_int64(insert, 5, i % 3000);
    sqlite3_bind_text(insert, 6, "2024-05-01T10:00:00.000Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, "2025-03-03T12:05:30.123456700+00:00", -1, SQLITE_STATIC);
    // Every fifth row (i = 0, 5, 10, …) is stored as inactive (1); the rest get 0.
    sqlite3_bind_int64(insert, 8, i % 5 == 0);
    // Placeholder ?9 fills both created_at and updated_at.
    sqlite3_bind_text(insert, 9, "2025-03-01T08:00:00.250+00:00", -1, SQLITE_STATIC);
    sqlite3_step(insert);
    // Reset lets the same prepared insert be stepped again; the next pass rebinds all nine values.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// NULL gives nullopt; otherwise the text is copied with its byte length.
std::optional<std::string> optional_text(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                     sqlite3_column_bytes(statement, column));
}

// A NULL column reads as an empty string here.
std::string text(sqlite3_stmt* statement, int column) { return optional_text(statement, column).value_or(""); }

// The same work by hand: prepare, bind, step, read every column, finalize, print the line.
std::vector<UserRow> direct_page(sqlite3* db, const Case& c) {
  // Turns the 1-based page into rows skipped: page 1500 gives 1499 × 50 = 74,950.
  std::int32_t offset = (c.page - 1) * page_size;
  // LIMIT and OFFSET are written into the SQL text, so each call prepares a new statement.
  std::string sql =
      user_select + c.where + " ORDER BY id LIMIT " + std::to_string(page_size) + " OFFSET " + std::to_string(offset);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
  int index = 1;
  for (const auto& value : c.text_values)
    sqlite3_bind_text(statement, index++, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  for (auto value : c.number_values) sqlite3_bind_int64(statement, index++, value);
  std::vector<UserRow> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows.push_back({.id = sqlite3_column_int64(statement, 0),
                    .username = text(statement, 1),
                    .display_name = optional_text(statement, 2),
                    .avatar_url = optional_text(statement, 3),
                    .bio = optional_text(statement, 4),
                    .followers_count = sqlite3_column_int64(statement, 5),
                    .following_count = sqlite3_column_int64(statement, 6),
                    .last_post_at = optional_text(statement, 7),
                    .last_reply_at = optional_text(statement, 8),
                    .last_checked_at = optional_text(statement, 9),
                    .is_inactive = sqlite3_column_int64(statement, 10) != 0,
                    .is_suspended = sqlite3_column_int64(statement, 11) != 0,
                    .unfollowed = sqlite3_column_int64(statement, 12) != 0,
                    .unfollowed_at = optional_text(statement, 13),
                    .created_at = text(statement, 14),
                    .updated_at = text(statement, 15)});
  }
  sqlite3_finalize(statement);
  // While main has redirected cout, this line goes into the sink and not onto the table.
  std::cout << "[DB] Found " << rows.size() << " users\n" << std::flush;
  return rows;
}

// Starts at 1e300, so the first measured round always replaces it in the min.
struct Timing {
  double ours = 1e300;
  double theirs = 1e300;
};

// Rounds alternate between the two, so that a busy moment of the machine hits both alike; the
// best round of each counts.
template <typename Ours, typename Theirs>
Timing best_microseconds_per_call(Ours ours, Theirs theirs) {
  Timing best;
  // Mean microseconds per call over calls_per_round back-to-back calls.
  auto time = [](auto call) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls_per_round; ++i) call();
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / calls_per_round;
  };
  for (int round = 0; round < rounds; ++round) {
    best.ours = std::min(best.ours, time(ours));
    best.theirs = std::min(best.theirs, time(theirs));
  }
  return best;
}

}  // namespace

int main() {
  // Removing any leftover folder first means fill starts from no rows.
  auto folder = std::filesystem::temp_directory_path() / "corvane-bench-db-users-filtered";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto path = (folder / "brantel.db").string();

  // Opened before fill, which then inserts into following_users through its own connection.
  auto database = Database::open(path);
  if (!database) {
    std::cerr << "open failed: " << database.error() << "\n";
    return 1;
  }
  fill(path);
  sqlite3* direct = nullptr;
  // NOMUTEX drops SQLite's per-connection mutex; this connection is used only from main's thread.
  sqlite3_open_v2(path.c_str(), &direct, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);

  // The deep page skips 74,950 rows, so the OFFSET cost dominates that case.
  const std::vector<Case> cases = {
      {"no filter", {}, 1, "", {}, {}},
      {"username part", {.username = "12"}, 1, " WHERE username LIKE ?", {"%12%"}, {}},
      {"inactive flag", {.is_inactive = true}, 1, " WHERE is_inactive = ?", {}, {1}},
      {"follower range",
       {.min_followers = 1000, .max_followers = 2000},
       1,
       " WHERE followers_count >= ? AND followers_count <= ?",
       {},
       {1000, 2000}},
      {"deep page", {}, 1500, "", {}, {}},
  };

  std::printf("%-16s %14s %14s %8s\n", "case", "Database us", "C API us", "ratio");
  bool all_within_goal = true;
  for (const auto& c : cases) {
    std::ostringstream sink;
    // cout is sent to a sink while both sides run, so their per-call lines stay out of the output;
    // it is restored before printf.
    auto* console = std::cout.rdbuf(sink.rdbuf());
    auto check = database->get_users_filtered(c.filter, c.page, page_size);
    auto expected = direct_page(direct, c);
    // Only the ids are compared, in order, together with the row count.
    bool same_rows = check && check->size() == expected.size() &&
                     std::equal(check->begin(), check->end(), expected.begin(),
                                [](const UserRow& a, const UserRow& b) { return a.id == b.id; });
    auto timing = best_microseconds_per_call([&] { (void)database->get_users_filtered(c.filter, c.page, page_size); },
                                             [&] { (void)direct_page(direct, c); });
    std::cout.rdbuf(console);
    double ratio = timing.ours / timing.theirs;
    // The goal fails if any single case is over 1.3 times the C API time.
    all_within_goal = all_within_goal && ratio <= 1.3;
    std::printf("%-16s %14.1f %14.1f %7.2fx%s\n", c.name, timing.ours, timing.theirs, ratio,
                same_rows ? "" : "  (rows differ!)");
  }
  std::printf("goal: at most 1.30x in every case: %s\n", all_within_goal ? "met" : "not met");
  sqlite3_close(direct);
  // Replacing the value destroys the Database and closes its file before the folder is removed.
  database = std::unexpected(std::string("closed"));
  std::filesystem::remove_all(folder);
  return 0;
}
