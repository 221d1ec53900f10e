// The worker and the desktop program writing one database file at once. Thousands of commits
// in a row make this suite sensitive to disk stalls from other suites, so it runs on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "commands/task_commands.h"
#include "commands/task_runner.h"
#include "task_fixture.h"

namespace {

class SharedDatabaseFile : public ::testing::Test, public task_testing::TaskFixture {
 protected:
  std::vector<std::string> usernames() {
    auto database = db.lock();
    auto rows = (*database)->get_users(1, -1);
    std::vector<std::string> names;
    for (const auto& row : rows.value()) names.push_back(row.username);
    return names;
  }
};

// Like brantel, the worker commits each row on its own connection before printing it, while
// a page reads through the desktop connection every few milliseconds.
TEST_F(SharedDatabaseFile, WorkerAndDesktopWritesShareTheFileWithoutLockErrors) {
  constexpr int rows = 5000;
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  std::string read_error;
  // A page reads when the user acts or an event comes; a reader that took the lock back at
  // once would starve the relay's writes, which no page does.
  constexpr auto between_reads = std::chrono::milliseconds(5);
  std::thread reader([&] {
    while (!done) {
      {
        auto database = db.lock();
        auto count = (*database)->get_user_count();
        auto page = (*database)->get_users(1, 50);
        auto unchecked = (*database)->get_unchecked_count();
        if (!count || !page || !unchecked) {
          read_error = !count ? count.error() : !page ? page.error() : unchecked.error();
          return;
        }
      }
      ++reads;
      std::this_thread::sleep_for(between_reads);
    }
  });
  auto result = task_testing::within(std::chrono::seconds(500), [&] {
    TaskProfile profile = collector_profile(std::nullopt);
    profile.arguments = [&](const std::string&) {
      return std::vector<std::string>{database_path, std::to_string(rows)};
    };
    return run_worker(FAKE_ROW_WRITER_EXE, database_path, db, workers, recorder.sink(), profile);
  });
  done = true;
  reader.join();

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (SearchResult{true, rows, rows, "done"}));
  EXPECT_EQ(read_error, "");
  EXPECT_GT(reads.load(), 0);
  auto names = usernames();
  EXPECT_EQ(names.size(), static_cast<std::size_t>(rows));
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(rows));
  EXPECT_EQ(recorder.events().size(), static_cast<std::size_t>(rows) + 1);
}

}  // namespace
