// Every task of the built brantel when attaching ends the run: nothing listens, or the browser has no context.
#include <gtest/gtest.h>

#include "accounts_db.h"
#include "chromium_fixture.h"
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
};

class AttachEnds : public testing::Test {
 protected:
  void SetUp() override { accounts_db::create_schema(db_); }

  WorkerRun run(const TaskCase& c, const std::string& endpoint) {
    std::vector<std::string> args{c.task, "--cdp-url", endpoint, "--db-path", db_.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    return run_brantel(args);
  }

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

}  // namespace
