// Every task of the built brantel against an endpoint where nothing listens.
#include <gtest/gtest.h>

#include "accounts_db.h"
#include "chromium_fixture.h"
#include "temp_dir.h"
#include "worker_run.h"

namespace {

// Each task runs against a local port where nothing listens. The process still exits with 0 and
// writes its opening log lines, then one failure log, then one result line whose error message the
// failure line repeats after the task's prefix.
TEST(ClosedEndpoint, FailureLogAndResultAfterTheOpeningLines) {
  struct Case {
    const char* task;
    std::vector<std::string> options;
    std::vector<std::string> opening;
    const char* failure_prefix;
    const char* counter;
  };
  const Case cases[] = {
      {"collect", {"--username", "alice"}, {"Connecting to Chrome browser..."}, "Collection failed: ", "inserted"},
      {"unfollow",
       {"--delay-min", "0", "--delay-max", "0"},
       {"Current language: en-US", "Connecting to Chrome browser..."},
       "Auto unfollow failed: ",
       "unfollowed"},
      {"recheck", {"--config", "{}"}, {"Connecting to Chrome browser..."}, "Recheck failed: ", "updated"},
  };
  testing_support::TempDir dir;
  accounts_db::create_schema(dir / "brantel.db");
  // A port found unused, so the connection attempt is refused instead of reaching another service.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(testing_support::unused_local_port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    std::vector<std::string> args{c.task, "--cdp-url", endpoint, "--db-path", (dir / "brantel.db").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const WorkerRun run = run_brantel(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Exactly the opening lines plus the failure line and the result; any extra line fails the
    // case.
    ASSERT_EQ(run.lines.size(), c.opening.size() + 2) << run.out;
    for (std::size_t i = 0; i < c.opening.size(); ++i) EXPECT_EQ(run.lines[i]["message"], c.opening[i]);
    const nlohmann::json& failure = run.lines[c.opening.size()];
    const nlohmann::json& result = run.lines.back();
    const std::string error = result["message"];
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(failure["message"], c.failure_prefix + error);
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["count"], 0);
    // The task-specific counter ("inserted", "unfollowed" or "updated") must be zero, as "count"
    // is.
    EXPECT_EQ(result[c.counter], 0);
  }
}

}  // namespace
