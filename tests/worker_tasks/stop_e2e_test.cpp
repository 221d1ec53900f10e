// A worker told to stop (SIGTERM, its standard output gone, or its desktop program gone) ends at the next account
// boundary: the account in hand is finished and stored, nothing new is started. Built brantel, headless Chromium, the
// fake site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>

#include "accounts_db.h"
#include "chromium_fixture.h"
#include "streamed_run.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;

// The following list of alice is generated as 200 users, loaded in batches of 20 with a 200 ms
// delay between loads, so the collection is spread over several loads. Among the profiles, subbed
// is marked subscribed and plain is not.
const json kScenario = {
    {"profiles",
     {{"subbed", {{"subscribed", true}}},
      {"plain", json::object()},
      {"ann", {{"articles", json::array({{{"time", "2020-01-01T00:00:00.000Z"}}})}}},
      {"ben", {{"articles", json::array({{{"time", "2020-02-01T00:00:00.000Z"}}})}}}}},
    {"following_lists", {{"alice", {{"generate", 200}, {"batch", 20}, {"load_delay_ms", 200}}}}},
    // The collect below makes the store @alice's: its unfollows are made signed in as @alice.
    {"signed_in", "alice"},
};

class StopRequest : public testing::Test {
 protected:
  // Every case in the first three tests deletes these rows first. Only the closed-output test
  // relies on subbed and plain being here, inserted in that order.
  void SetUp() override {
    accounts_db::create_schema(db_);
    for (const char* handle : {"subbed", "plain"})
      accounts_db::insert_account(db_, {.username = handle, .is_inactive = true});
  }

  // The browser address and the database path are appended after the task's own arguments.
  StreamedRun start(std::vector<std::string> args, const StreamedRun::Options& options = {}) {
    args.insert(args.end(), {"--cdp-url", browser_.endpoint(), "--db-path", db_.string()});
    return StreamedRun(args, options);
  }

  testing_support::TempDir dir_;
  std::filesystem::path db_ = dir_ / "brantel.db";
  testing_support::FakeSite site_{kScenario};
  testing_support::Chromium browser_{site_};
};

bool is_message(const json& line, const std::string& message) {
  return line.value("type", "") == "log" && line.value("message", "") == message;
}

bool is_type(const json& line, const std::string& type) { return line.value("type", "") == type; }

// Each task is stopped by SIGTERM once its first account is seen. It must then log its stop
// message and report a failed result, with its count and counter covering only the work done so
// far.
TEST_F(StopRequest, SigtermEndsEachTaskAtTheNextAccount) {
  struct Case {
    const char* task;
    std::vector<std::string> args;
    std::vector<accounts_db::Account> accounts;
    std::function<bool(const json&)> in_first_account;
    const char* last_log;
    const char* counter;
    std::int64_t count;  // -1: as many as were reported
    std::int64_t counter_value;
    const char* message;
  };
  const Case cases[] = {
      {"collect",
       {"collect", "--username", "alice"},
       {},
       [](const json& line) { return is_type(line, "user"); },
       "Collection stopped by user",
       "inserted",
       -1,
       -1,
       "Collection stopped by user"},
      {"check",
       {"check", "--config", R"({"delay_min": 2, "delay_max": 2})"},
       {{.username = "ann"}, {.username = "ben"}},
       [](const json& line) { return is_type(line, "check"); },
       "Check stopped by user",
       "inserted",
       1,
       1,
       "Check stopped"},
      {"recheck",
       {"recheck", "--config", R"({"delay_min": 2, "delay_max": 2})"},
       {{.username = "ann", .is_inactive = true}, {.username = "ben", .is_inactive = true}},
       [](const json& line) { return is_type(line, "check"); },
       "Recheck stopped, updated 0 users",
       "updated",
       1,
       0,
       "Recheck stopped"},
      {"unfollow",
       {"unfollow", "--delay-min", "0", "--delay-max", "0"},
       {{.username = "subbed", .is_inactive = true}, {.username = "plain", .is_inactive = true}},
       [](const json& line) { return is_message(line, "Click Dropdown to complete unfollow"); },
       "Auto unfollow stopped, unfollowed 1 users",
       "unfollowed",
       1,
       1,
       "Auto unfollow stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    // Each case starts from an empty table holding only its own accounts.
    accounts_db::execute(db_, "DELETE FROM following_users");
    for (const auto& account : c.accounts) accounts_db::insert_account(db_, account);

    StreamedRun run = start(c.args);
    // read_until waits for the task's marker of its first account. If it is never seen, the ASSERT
    // ends the whole test.
    ASSERT_TRUE(run.read_until(c.in_first_account)) << json(run.lines()).dump(1);
    run.send_sigterm();
    EXPECT_EQ(run.finish(), 0);

    const auto& lines = run.lines();
    ASSERT_GE(lines.size(), 2u);
    // The stop log must come second to last, just before the result line.
    EXPECT_EQ(lines[lines.size() - 2]["message"], c.last_log);
    const json& result = lines.back();
    const auto users = std::count_if(lines.begin(), lines.end(), [](const json& l) { return is_type(l, "user"); });
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["success"], false);
    // For collect, the expected count is however many user lines were streamed before the stop.
    EXPECT_EQ(result["count"], c.count < 0 ? users : c.count);
    EXPECT_EQ(result[c.counter], c.counter_value < 0 ? users : c.counter_value);
    EXPECT_EQ(result["message"], c.message);
    // one account checked or unfollowed, not the next
    EXPECT_LE(std::count_if(lines.begin(), lines.end(), [](const json& l) { return is_type(l, "check"); }), 1);
  }
  // These checks follow the loop and so see the last case, unfollow. Only the first account was
  // unfollowed, both in the store and on the site.
  EXPECT_EQ(accounts_db::account(db_, "subbed")->unfollowed, true);
  EXPECT_EQ(accounts_db::account(db_, "plain")->unfollowed, false);
  std::vector<std::string> unfollowed;
  for (const json& record : site_.unfollows()) unfollowed.push_back(record["handle"]);
  EXPECT_EQ(unfollowed, std::vector<std::string>{"subbed"});
}

// Nothing is in hand during a rest or a pause, so a stop request ends them at once rather than after them.
TEST_F(StopRequest, SigtermEndsACheckThatRestsOrIsPausedWithoutWaitingForIt) {
  struct Case {
    const char* name;
    const char* config;
    bool pause_after_first_check;
    std::function<bool(const json&)> waiting;
    const char* last_log;
  };
  // Resting uses a batch of one account, so the 5-minute rest starts right after the first check.
  // Paused writes the pause file after the first check and then waits for the paused line.
  const Case cases[] = {
      {"resting", R"({"delay_min": 1, "delay_max": 1, "batch_size": 1, "rest_minutes": 5})", false,
       [](const json& line) { return is_message(line, "Checked 1 users, rest 5 minutes..."); },
       "Check stopped by user during rest"},
      {"paused", R"({"delay_min": 2, "delay_max": 2})", true, [](const json& line) { return is_type(line, "paused"); },
       "Check stopped by user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accounts_db::execute(db_, "DELETE FROM following_users");
    for (const char* handle : {"ann", "ben"}) accounts_db::insert_account(db_, {.username = handle});

    StreamedRun run = start({"check", "--config", c.config});
    ASSERT_TRUE(run.read_until([](const json& line) { return is_type(line, "check"); }));
    // The pause file lives in the directory of the database file.
    if (c.pause_after_first_check) std::ofstream(dir_ / ".checker_pause") << "pause";
    ASSERT_TRUE(run.read_until(c.waiting)) << json(run.lines()).dump(1);
    run.send_sigterm();
    // The 10-second limit is far below the 5-minute rest, so passing shows that the stop did not
    // wait for the rest or the pause to end.
    EXPECT_EQ(run.finish(std::chrono::seconds(10)), 0);

    const auto& lines = run.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2]["message"], c.last_log);
    EXPECT_EQ(lines.back()["message"], "Check stopped");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& l) { return is_type(l, "check"); }), 1);
  }
}

// The desktop program asks for the watch through the environment and holds the worker's input pipe; when it goes,
// the pipe ends and the worker stops as on SIGTERM. A worker not asked to watch keeps running.
TEST_F(StopRequest, AWatchedWorkerWhoseDesktopProgramIsGoneStopsAtTheNextAccount) {
  using Input = StreamedRun::Input;
  // A nullopt value means the variable is left out of the worker's environment, matching the case
  // names "without the variable".
  const std::map<std::string, std::optional<std::string>> watched = {{"BRANTEL_WATCH_PARENT", "stdin"}};
  const std::map<std::string, std::optional<std::string>> unwatched = {{"BRANTEL_WATCH_PARENT", std::nullopt}};
  const auto long_delay = R"({"delay_min": 60, "delay_max": 60})";
  const auto rest = R"({"delay_min": 1, "delay_max": 1, "batch_size": 1, "rest_minutes": 5})";
  const auto in_delay = [](const json& line) { return line.value("message", "").starts_with("Waiting 60 seconds"); };
  const auto in_rest = [](const json& line) { return is_message(line, "Checked 1 users, rest 5 minutes..."); };
  // A progress line with current 1 marks the reading of the first profile, before its check line.
  const auto in_first_read = [](const json& line) { return is_type(line, "progress") && line["current"] == 1; };
  const auto paused = [](const json& line) { return is_type(line, "paused"); };
  struct Case {
    const char* name;
    const char* task;
    const char* config;
    std::map<std::string, std::optional<std::string>> env;
    Input input;
    bool pause_after_first_check;
    std::function<bool(const json&)> gone_at;  // where the pipe's write end is closed
    bool stops;
    const char* last_log;  // of a run that stops: its own; otherwise that of the SIGTERM that ends it
    const char* message;
  };
  // A run stops on its own only when it is watched with the value "stdin" and has a pipe as input.
  // The variable left out, the value "1", and input from /dev/null all keep it running until
  // SIGTERM.
  const Case cases[] = {
      {"check, reading the first profile", "check", long_delay, watched, Input::pipe, false, in_first_read, true,
       "Check stopped by user", "Check stopped"},
      {"check, in a delay", "check", long_delay, watched, Input::pipe, false, in_delay, true, "Check stopped by user",
       "Check stopped"},
      {"check, in a batch rest", "check", rest, watched, Input::pipe, false, in_rest, true,
       "Check stopped by user during rest", "Check stopped"},
      {"check, paused", "check", R"({"delay_min": 1, "delay_max": 1})", watched, Input::pipe, true, paused, true,
       "Check stopped by user", "Check stopped"},
      {"recheck, in a delay", "recheck", long_delay, watched, Input::pipe, false, in_delay, true,
       "Recheck stopped, updated 0 users", "Recheck stopped"},
      {"check without the variable, in a batch rest", "check", rest, unwatched, Input::pipe, false, in_rest, false,
       "Check stopped by user during rest", "Check stopped"},
      {"check with another value, in a delay",
       "check",
       long_delay,
       {{"BRANTEL_WATCH_PARENT", "1"}},
       Input::pipe,
       false,
       in_delay,
       false,
       "Check stopped by user",
       "Check stopped"},
      {"recheck without the variable, input /dev/null", "recheck", long_delay, unwatched, Input::null, false, in_delay,
       false, "Recheck stopped, updated 0 users", "Recheck stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accounts_db::execute(db_, "DELETE FROM following_users");
    // Recheck only takes accounts marked inactive, so its rows are seeded that way.
    const bool recheck = std::string(c.task) == "recheck";
    for (const char* handle : {"ann", "ben"})
      accounts_db::insert_account(db_, {.username = handle, .is_inactive = recheck});
    const auto error_file = dir_ / "stderr.txt";

    // Standard error goes to a file so the reason for the stop can be searched for afterwards.
    StreamedRun run = start({c.task, "--config", c.config}, {.env = c.env, .input = c.input, .error_file = error_file});
    if (c.pause_after_first_check) {
      ASSERT_TRUE(run.read_until([](const json& line) { return is_type(line, "check"); }));
      std::ofstream(dir_ / ".checker_pause") << "pause";
    }
    ASSERT_TRUE(run.read_until(c.gone_at)) << json(run.lines()).dump(1);
    // Closing the write end of the pipe is what the worker sees when its desktop program is gone.
    run.close_input();
    const auto is_result = [](const json& line) { return is_type(line, "result"); };
    // A watched run must report its result within 15 seconds. An unwatched one must still be
    // running after 5 seconds, and is then ended by SIGTERM.
    if (c.stops) {
      EXPECT_TRUE(run.read_until(is_result, std::chrono::seconds(15))) << json(run.lines()).dump(1);
      EXPECT_NE(testing_support::read_file(error_file).find("desktop program is gone"), std::string::npos);
    } else {
      EXPECT_FALSE(run.read_until(is_result, std::chrono::seconds(5))) << json(run.lines()).dump(1);
      run.send_sigterm();
    }
    EXPECT_EQ(run.finish(std::chrono::seconds(10)), 0);
    // Removing the pause file keeps a later case from starting paused.
    std::filesystem::remove(dir_ / ".checker_pause");

    const auto& lines = run.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2]["message"], c.last_log);
    EXPECT_EQ(lines.back()["message"], c.message);
    // Whichever way it ended, every case checked and stored ann and never reached ben.
    EXPECT_EQ(lines.back()["count"], 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& l) { return is_type(l, "check"); }), 1);
    EXPECT_TRUE(accounts_db::account(db_, "ann")->last_checked_at.has_value());
    EXPECT_FALSE(accounts_db::account(db_, "ben")->last_checked_at.has_value());
  }
}

// Uses the accounts from SetUp. Closing standard output after the first click must still finish
// and store that unfollow, and must never open the next account's page.
TEST_F(StopRequest, ClosedOutputBetweenTheClicksStillStoresTheUnfollowAndStartsNoOther) {
  StreamedRun run = start({"unfollow", "--delay-min", "0", "--delay-max", "0"});
  ASSERT_TRUE(run.read_until([](const json& line) { return is_message(line, "Click Dropdown to complete unfollow"); }));
  run.close_output();
  EXPECT_EQ(run.finish(), 0);

  // Waits until the fake site has recorded an unfollow, rather than assuming the record is already
  // there when the worker exits.
  ASSERT_TRUE(site_.wait_for_records([](const std::vector<json>& records) {
    return std::any_of(records.begin(), records.end(), [](const json& r) { return r.value("kind", "") == "unfollow"; });
  }));
  const auto row = accounts_db::account(db_, "subbed");
  EXPECT_TRUE(row->unfollowed);
  EXPECT_TRUE(row->unfollowed_at.has_value());
  // Exactly one action log row means only one unfollow was stored.
  EXPECT_EQ(accounts_db::action_logs(db_).size(), 1u);
  EXPECT_FALSE(accounts_db::account(db_, "plain")->unfollowed);
  for (const json& record : site_.records()) EXPECT_NE(record.value("page", ""), "/plain") << record;
}

}  // namespace
