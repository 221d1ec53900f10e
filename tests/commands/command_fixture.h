#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "temp_dir.h"

// Every write of the desktop program carries this time, so answers can be compared whole.
inline std::chrono::system_clock::time_point fixed_now() {
  using namespace std::chrono;
  return sys_days{year{2025} / 3 / 3} + hours{12} + minutes{5} + seconds{30};
}

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

// Events the task runs send, collected from any thread.
class EventRecorder {
 public:
  EventSink sink() {
    return [this](const std::string& name, const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
      std::lock_guard held(mutex_);
      events_.push_back({name, payload});
      changed_.notify_all();
      return {};
    };
  }

  bool wait_for_count(const std::string& name, std::size_t count,
                      std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock held(mutex_);
    return changed_.wait_for(held, bound, [&] { return count_locked(name) >= count; });
  }

  std::size_t count(const std::string& name) {
    std::lock_guard held(mutex_);
    return count_locked(name);
  }

  // The payloads sent under the name, in their order.
  std::vector<nlohmann::ordered_json> payloads(const std::string& name) {
    std::lock_guard held(mutex_);
    std::vector<nlohmann::ordered_json> found;
    for (const auto& event : events_)
      if (event.name == name) found.push_back(event.payload);
    return found;
  }

 private:
  std::size_t count_locked(const std::string& name) {
    std::size_t found = 0;
    for (const auto& event : events_) found += event.name == name;
    return found;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// The answers to one page call, however many arrive and from whichever thread.
class ReplyBox {
 public:
  Responder responder() {
    return [this](CommandReply reply) {
      std::lock_guard held(mutex_);
      replies_.push_back(std::move(reply));
      arrived_.notify_all();
    };
  }

  std::size_t count() {
    std::lock_guard held(mutex_);
    return replies_.size();
  }

  std::optional<CommandReply> wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock held(mutex_);
    if (!arrived_.wait_for(held, bound, [&] { return !replies_.empty(); })) return std::nullopt;
    return replies_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<CommandReply> replies_;
};

// A data folder of its own (APPDATA), the database in it, and the dispatcher over both.
class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("APPDATA", temp.path().c_str(), 1);
    // The language file of set_language lives under the local folder.
    setenv("LOCALAPPDATA", (temp.path() / "local").c_str(), 1);
    auto database = Database::open((app_data_dir() / "brantel.db").string(), fixed_now);
    ASSERT_TRUE(database) << database.error();
    state = std::make_unique<AppState>(std::move(*database));
    dispatcher = std::make_unique<Dispatcher>(*state, events.sink(), chrome_candidates(), task_threads());
  }

  void TearDown() override {
    dispatcher.reset();
    state.reset();
  }

  virtual std::vector<std::filesystem::path> chrome_candidates() { return {}; }
  virtual std::size_t task_threads() { return 2; }

  std::filesystem::path data_dir() const { return temp.path() / "Corvane"; }

  // A synchronous command: answered exactly once, before invoke_handler returns.
  CommandReply call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    std::vector<CommandReply> replies;
    invoke_handler(*dispatcher, command, args, [&](CommandReply reply) { replies.push_back(std::move(reply)); });
    EXPECT_EQ(replies.size(), 1u) << command;
    if (replies.empty()) return std::unexpected(std::string("no answer"));
    return replies.front();
  }

  // The worker's writes that the desktop program never makes itself (history, task rows).
  void execute_sql(const std::string& sql) {
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "brantel.db").c_str(), &connection), SQLITE_OK);
    char* message = nullptr;
    int result = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message);
    std::string error = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(connection);
    ASSERT_EQ(result, SQLITE_OK) << error;
  }

  void add_user(const std::string& username, std::int64_t followers, bool inactive) {
    auto db = state->db.lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->insert_user(username, std::nullopt, std::nullopt));
    ASSERT_TRUE((*db)->update_user_check(username, followers, 7, std::nullopt, std::nullopt, inactive, false));
  }

  // A holder that fails abnormally leaves the lock poisoned for good.
  template <typename T>
  static void poison(Guarded<T>& guarded) {
    try {
      auto held = guarded.lock();
      throw std::runtime_error("a fault inside the lock");
    } catch (const std::runtime_error&) {
    }
  }

  testing_support::TempDir temp;
  EventRecorder events;
  std::unique_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
};

inline std::string answer_text(const CommandReply& reply) { return reply ? reply->dump() : "error: " + reply.error(); }
