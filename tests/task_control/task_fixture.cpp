/*
 * Implements the helpers the task tests share. These are a recorder that serves as the event sink
 * from any thread, shell scripts that act as workers, polling for a file or a live process, and
 * opening a database or throwing.
 */
#include "task_fixture.h"

#include <fstream>
#include <ostream>
#include <stdexcept>

namespace task_testing {

EventSink EventRecorder::sink() {
  // The sink captures this, so the recorder must outlive every run it is given to; it stores each
  // payload as compact JSON text and never reports a failure.
  return [this](const std::string& name, const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
    std::lock_guard held(mutex_);
    events_.push_back({name, payload.dump()});
    return {};
  };
}

std::vector<RecordedEvent> EventRecorder::events() const {
  std::lock_guard held(mutex_);
  // Returns a copy taken under the lock, so a test can read it while a run still sends events.
  return events_;
}

void EventRecorder::clear() {
  std::lock_guard held(mutex_);
  events_.clear();
}

bool operator==(const RecordedEvent& a, const RecordedEvent& b) { return a.name == b.name && a.payload == b.payload; }

void PrintTo(const RecordedEvent& event, std::ostream* out) { *out << event.name << " " << event.payload; }

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  // The shebang makes the file run under /bin/sh, and the added line feed ends the body's last
  // line.
  testing_support::write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return path;
}

// The line goes inside single quotes, so it must hold none; printf '%s\n' prints it as data,
// leaving any percent signs or backslashes in it alone.
std::string print_line(const std::string& line) { return "printf '%s\\n' '" + line + "'\n"; }

bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms; the deadline is checked only while the file is missing, so a file already
  // there returns true even with a zero limit.
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool process_running(int pid) {
  // A process that has ended and been collected has no stat entry, so the failed read gives false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The state follows the parenthesised command name.
  auto close = text.rfind(')');
  // Searching from the end skips any ')' inside the command name, and the size check guards
  // reading the state letter; for "12 (sh) S", close is 6 and the state 'S' is at 8.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

Database open_database(const std::string& path) {
  auto database = Database::open(path);
  // Throws so that a fixture member built from this fails the test at construction instead of
  // holding an unusable database.
  if (!database) throw std::runtime_error("cannot open the test database: " + database.error());
  return std::move(*database);
}

}  // namespace task_testing
