#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/events.h"
#include "commands/guarded.h"
#include "commands/worker_slot.h"
#include "database/database.h"
#include "temp_dir.h"

namespace task_testing {

struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON text, keys in the order sent
};

// Keeps every event sent, from whichever thread sends it.
class EventRecorder {
 public:
  EventSink sink();
  std::vector<RecordedEvent> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

bool operator==(const RecordedEvent& a, const RecordedEvent& b);
void PrintTo(const RecordedEvent& event, std::ostream* out);

// An executable /bin/sh script with the given body.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

// The shell command that prints one line on standard output exactly as given (no quotes in it).
std::string print_line(const std::string& line);

// Waits, up to a bound, for a file to appear.
bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(20));

// true while the process runs (and is not a zombie waiting to be collected).
bool process_running(int pid);

// Runs a worker run on its own thread. A run that hangs past the limit fails the test
// process at once rather than hold the suite until its time-out.
template <typename F>
auto within(std::chrono::seconds limit, F run) -> decltype(run()) {
  using Result = decltype(run());
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  std::thread([promise, run = std::move(run)]() mutable { promise->set_value(run()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "the worker run did not end within %lld seconds\n", static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  return future.get();
}

Database open_database(const std::string& path);

// How long a worker asked to end gets in these tests before it is killed.
inline constexpr std::chrono::milliseconds test_grace{500};

// A fresh database file in a temporary folder behind the desktop lock, the worker slot and an
// event recorder.
struct TaskFixture {
  testing_support::TempDir dir;
  std::string database_path = (dir / "brantel.db").string();
  Guarded<Database> db{open_database(database_path)};
  WorkerSlot workers{test_grace};
  EventRecorder recorder;
};

}  // namespace task_testing
