// Every task of the built brantel when attaching ends the run: nothing listens, nothing answers, or the browser has
// no context.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "accounts_db.h"
#include "chromium_fixture.h"
#include "streamed_run.h"
#include "temp_dir.h"
#include "worker_run.h"

namespace {

struct TaskCase {
  const char* task;
  std::vector<std::string> options;
  std::vector<std::string> opening;
  const char* failure_prefix;
  const char* no_context_line;
  const char* level;  // of the task's log lines; empty when they carry none
  const char* counter;
};

const TaskCase kTasks[] = {
    {"collect",
     {"--username", "alice"},
     {"Connecting to Chrome browser..."},
     "Collection failed: ",
     "No browser context found, please make sure you are logged into X",
     "error",
     "inserted"},
    {"unfollow",
     {"--delay-min", "0", "--delay-max", "0"},
     {"Current language: en-US", "Connecting to Chrome browser..."},
     "Auto unfollow failed: ",
     "No browser context found",
     "",
     "unfollowed"},
    {"recheck",
     {"--config", "{}"},
     {"Connecting to Chrome browser..."},
     "Recheck failed: ",
     "No browser context found",
     "",
     "updated"},
    {"check",
     {"--config", "{}"},
     {"Current language: en-US", "Connecting to Chrome browser..."},
     "Check failed: ",
     "No browser context found",
     "error",
     "inserted"},
};

class AttachEnds : public testing::Test {
 protected:
  void SetUp() override { accounts_db::create_schema(db_); }

  std::vector<std::string> arguments(const TaskCase& c, const std::string& endpoint) const {
    std::vector<std::string> args{c.task, "--cdp-url", endpoint, "--db-path", db_.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    return args;
  }

  WorkerRun run(const TaskCase& c, const std::string& endpoint) { return run_brantel(arguments(c, endpoint)); }

  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
};

// The opening lines, then exactly a log line and the failed result.
void expect_two_closing_lines(const WorkerRun& run, const TaskCase& c, const std::string& log_line,
                              const std::string& message) {
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.lines.size(), c.opening.size() + 2) << run.out;
  for (std::size_t i = 0; i < c.opening.size(); ++i) EXPECT_EQ(run.lines[i]["message"], c.opening[i]);
  const nlohmann::json& log = run.lines[c.opening.size()];
  EXPECT_EQ(log["type"], "log");
  EXPECT_EQ(log["message"], log_line);
  EXPECT_EQ(log.value("level", ""), c.level);
  const nlohmann::json& result = run.lines.back();
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["count"], 0);
  EXPECT_EQ(result[c.counter], 0);
  EXPECT_EQ(result["message"], message);
}

TEST_F(AttachEnds, ClosedEndpointGivesTheFailureLines) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(testing_support::unused_local_port());
  for (const auto& c : kTasks) {
    SCOPED_TRACE(c.task);
    const WorkerRun ended = run(c, endpoint);
    ASSERT_FALSE(ended.lines.empty()) << ended.out << ended.err;
    const std::string error = ended.lines.back().value("message", "");
    EXPECT_FALSE(error.empty());
    expect_two_closing_lines(ended, c, c.failure_prefix + error, error);
  }
}

TEST_F(AttachEnds, BrowserWithoutContextGivesTheNoContextLines) {
  testing_support::ContextlessBrowser browser;
  for (const auto& c : kTasks) {
    SCOPED_TRACE(c.task);
    expect_two_closing_lines(run(c, browser.endpoint()), c, c.no_context_line, "No browser context found");
  }
}

// A loopback port that takes every connection and never answers on it, like a hung browser, and counts them.
class CountingListener {
 public:
  CountingListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot listen on a local port");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~CountingListener() {
    // Wakes the blocked accept, which then fails.
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (const int taken : taken_) ::close(taken);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  void accept_all() {
    for (;;) {
      const int taken = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (taken < 0) return;
      // Held open, so the worker waits for an answer rather than meets a closed connection.
      taken_.push_back(taken);
      ++connections_;
    }
  }

  int fd_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::vector<int> taken_;  // only the acceptor touches it until it has been joined
  std::thread acceptor_;
};

// An endpoint that takes the connection and then hangs is asked once for the browser's id, not once to tell
// whether another run holds the browser and again to attach: the run fails within one connection bound.
TEST_F(AttachEnds, AnEndpointThatNeverAnswersIsAskedOnce) {
  struct Hung {
    const TaskCase& task;
    std::unique_ptr<CountingListener> listener;
    std::unique_ptr<StreamedRun> run;
  };
  std::vector<Hung> hung;
  for (const auto& c : kTasks) hung.push_back({c, std::make_unique<CountingListener>(), nullptr});
  for (auto& h : hung) h.run = std::make_unique<StreamedRun>(arguments(h.task, h.listener->endpoint()));

  // Far beyond one 30 s bound, short of two.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  for (auto& h : hung) {
    SCOPED_TRACE(h.task.task);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    EXPECT_EQ(h.run->finish(std::max(left, std::chrono::milliseconds(0))), 0) << "the run did not end in time";
    EXPECT_EQ(h.listener->connections(), 1);
    WorkerRun ended;
    ended.exit_code = 0;
    ended.lines = h.run->lines();
    ended.out = nlohmann::json(ended.lines).dump(1);
    const std::string failure = "the browser at " + h.listener->endpoint() + " did not answer in time";
    expect_two_closing_lines(ended, h.task, h.task.failure_prefix + failure, failure);
  }
}

}  // namespace
