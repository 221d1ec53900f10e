/*
 * Runs the dispatcher's task commands end to end against a worker script beside the test program,
 * then checks the worker's recorded arguments, the answers and the events. The script writes each
 * run's arguments to an args.* file in a scratch folder, prints the JSON lines prepared in a
 * "lines" file, and waits while a "hold" file exists. A typical test prepares lines, may hold
 * workers, invokes a command through invoke_handler with a ReplyBox, and then checks the recorded
 * command lines, the answer text and the events the fixture recorded. Holding lets a test look at
 * a run while it is under way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.h"

namespace {

using testing_support::write_file;

// The stand-in worker beside the test program (fake_worker.sh) records its command line in
// this folder and holds while a "hold" file is there.
class TaskInvocationsTest : public CommandFixture {
 protected:
  // The folder must exist before any worker writes into it. The variable is overwritten so that
  // workers started later by the dispatcher inherit it and find this case's folder.
  void SetUp() override {
    CommandFixture::SetUp();
    std::filesystem::create_directories(worker_dir());
    setenv("CORVANE_FAKE_WORKER_DIR", worker_dir().c_str(), 1);
  }

  // A held worker would keep its runtime thread, and so the fixture's teardown, forever.
  void TearDown() override {
    // filesystem::remove on a missing file returns false without throwing, so a test that never
    // held its workers also passes through here cleanly.
    release_workers();
    CommandFixture::TearDown();
  }

  std::filesystem::path worker_dir() const { return temp.path() / "worker"; }
  // Only the file's presence matters, so it is written empty.
  void hold_workers() { write_file(worker_dir() / "hold", ""); }
  void release_workers() { std::filesystem::remove(worker_dir() / "hold"); }
  // Replaces the output for every worker started afterwards, one JSON object per line. The
  // per-case cleanup in the argument test leaves this file in place.
  void prepare_lines(const std::string& lines) { write_file(worker_dir() / "lines", lines); }

  // The command lines of the workers started so far.
  std::vector<std::vector<std::string>> worker_runs() {
    std::vector<std::vector<std::string>> runs;
    for (const auto& entry : std::filesystem::directory_iterator(worker_dir())) {
      // rfind at position 0 is a prefix test, so only files whose names begin with "args." count
      // and the hold and lines files are skipped. Runs come in directory iteration order, which is
      // unspecified, so tests check only counts or a single run.
      if (entry.path().filename().string().rfind("args.", 0) != 0) continue;
      std::vector<std::string> arguments;
      std::string text = testing_support::read_file(entry.path());
      // Each argument is one newline-terminated line, so an empty argument, such as an empty
      // username, shows up as an empty string. The loop stops once start moves past the last
      // newline.
      for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      runs.push_back(arguments);
    }
    return runs;
  }

  // Workers receive this path as their --db-path value.
  std::string database_path() const { return (data_dir() / "brantel.db").string(); }

  // Blocks until the handler answers, then checks that the responder was called exactly once, so a
  // doubled answer fails the test.
  std::optional<CommandReply> run(const std::string& command, const nlohmann::json& args) {
    ReplyBox box;
    invoke_handler(*dispatcher, command, args, box.responder());
    auto reply = box.wait();
    EXPECT_EQ(box.count(), 1u);
    return reply;
  }
};

// Each case compares the whole argument list: the leading subcommand, then --cdp-url and
// --db-path, then the command's own arguments. The cases show that camelCase keys become
// snake_case inside --config, in a fixed key order and with the unknown "extra" key dropped. They
// also show that run_auto_unfollow passes its delays on even when min exceeds max, and that
// unfollow_user adds delays 1 and 2. For run_collector, an empty, null or absent username is left
// out, while surrounding spaces are kept.
TEST_F(TaskInvocationsTest, DecodedArgumentsReachTheWorkerInTheirOrder) {
  struct Case {
    const char* command;
    const char* args;
    std::vector<std::string> worker_arguments;  // after the database path
    std::vector<std::string> leading;
  };
  const std::string endpoint = "http://127.0.0.1:9222";
  const Case cases[] = {
      {"run_checker",
       R"({"restMinutes":15,"batchSize":50,"delayMax":10,"delayMin":5,"months":-1,"extra":true})",
       {"--config", R"({"months":-1,"delay_min":5,"delay_max":10,"batch_size":50,"rest_minutes":15})"},
       {"check"}},
      {"run_recheck_inactive",
       R"({"months":6,"delayMin":2,"delayMax":3})",
       {"--config", R"({"months":6,"delay_min":2,"delay_max":3})"},
       {"recheck"}},
      {"run_auto_unfollow", R"({"delayMin":10,"delayMax":5})", {"--delay-min", "10", "--delay-max", "5"}, {"unfollow"}},
      {"unfollow_user", R"({"username":""})", {"--username", "", "--delay-min", "1", "--delay-max", "2"}, {"unfollow"}},
      {"run_collector", R"({"username":" bob "})", {"--username", " bob "}, {"collect"}},
      {"run_collector", R"({"username":""})", {}, {"collect"}},
      {"run_collector", R"({"username":null})", {}, {"collect"}},
      {"run_collector", R"({})", {}, {"collect"}},
  };
  // One result line serves every case. The checks read only success and message, so the other
  // fields only need to be present.
  prepare_lines(R"({"success":true,"count":3,"inserted":2,"updated":2,"unfollowed":2,"type":"result",)"
                R"("message":"done"})"
                "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Removes the previous case's args file so that worker_runs sees exactly this case's run, and
    // keeps the prepared lines.
    for (const auto& entry : std::filesystem::directory_iterator(worker_dir()))
      if (entry.path().filename() != "lines") std::filesystem::remove(entry.path());

    auto reply = run(c.command, nlohmann::json::parse(c.args));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(*reply) << reply->error();
    EXPECT_EQ((**reply)["success"], true);
    EXPECT_EQ((**reply)["message"], "done");

    auto runs = worker_runs();
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> expected = c.leading;
    // Builds the expected list in order: subcommand words, the fixed endpoint, the database path,
    // then the case's own arguments.
    for (const auto& argument : {std::string("--cdp-url"), endpoint, std::string("--db-path"), database_path()})
      expected.push_back(argument);
    expected.insert(expected.end(), c.worker_arguments.begin(), c.worker_arguments.end());
    EXPECT_EQ(runs[0], expected);
  }
}

// The checker's worker is held, so its answer stays pending while get_user_count and stop_checker
// answer at once. A running task therefore does not block other commands.
TEST_F(TaskInvocationsTest, TaskAnswersWhenItsWorkerEndsWhileOtherCommandsAnswerAtOnce) {
  hold_workers();
  prepare_lines(R"({"type":"log","message":"checking","level":"info","time":"t"})"
                "\n"
                R"({"success":true,"count":3,"inserted":2,"message":"Check complete: 3"})"
                "\n");
  ReplyBox checker;
  invoke_handler(*dispatcher, "run_checker",
                 {{"months", 6}, {"delayMin", 5}, {"delayMax", 10}, {"batchSize", 50}, {"restMinutes", 15}},
                 checker.responder());
  // The first log event shows that the worker has started and printed its log line.
  ASSERT_TRUE(events.wait_for_count("checker-log", 1));

  EXPECT_EQ(answer_text(call("get_user_count")), "0");
  // stop_checker answers null here and does not end the held run, whose reply is still missing.
  EXPECT_EQ(answer_text(call("stop_checker")), "null");
  EXPECT_EQ(checker.count(), 0u);

  release_workers();
  auto reply = checker.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(answer_text(*reply), R"({"success":true,"count":3,"inserted":2,"message":"Check complete: 3"})");
  // Only one prepared line has type log, yet two checker-log events are counted. The result line
  // therefore produces a log event as well as the single checker-result.
  EXPECT_EQ(events.count("checker-log"), 2u);
  EXPECT_EQ(events.count("checker-result"), 1u);
  EXPECT_EQ(checker.count(), 1u);
}

// Each case expects a fixed error text that names one key and the command. With delayMin and
// delayMax both missing, delayMin is the one reported. 6.5 is not an integer, and 2147483648 is
// 2^31, one past the 32-bit maximum. Null is refused for unfollow_user, although run_collector
// accepts it, and the string "1" is not converted to a number.
TEST_F(TaskInvocationsTest, RejectedArgumentsAnswerWithoutStartingAWorker) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"run_checker", R"({"months":6,"delayMin":5,"delayMax":10,"batchSize":50})",
       "invalid args `restMinutes` for command `run_checker`: command run_checker missing required key restMinutes"},
      {"run_checker", R"({"months":6,"batchSize":50,"restMinutes":15})",
       "invalid args `delayMin` for command `run_checker`: command run_checker missing required key delayMin"},
      {"run_checker", R"({"months":6.5,"delayMin":5,"delayMax":10,"batchSize":50,"restMinutes":15})",
       "invalid args `months` for command `run_checker`: invalid type: floating point `6.5`, expected a 32-bit "
       "integer"},
      {"run_recheck_inactive", R"({"months":2147483648,"delayMin":5,"delayMax":10})",
       "invalid args `months` for command `run_recheck_inactive`: invalid value: integer `2147483648`, expected a "
       "32-bit integer"},
      {"run_collector", R"({"username":5})",
       "invalid args `username` for command `run_collector`: invalid type: integer `5`, expected a string"},
      {"unfollow_user", R"({"username":null})",
       "invalid args `username` for command `unfollow_user`: invalid type: null, expected a string"},
      {"run_auto_unfollow", R"({"delayMin":"1","delayMax":2})",
       "invalid args `delayMin` for command `run_auto_unfollow`: invalid type: string \"1\", expected a 32-bit "
       "integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto reply = run(c.command, nlohmann::json::parse(c.args));
    ASSERT_TRUE(reply);
    EXPECT_EQ(answer_text(*reply), std::string("error: ") + c.error);
  }
  // No args file exists, so none of the rejected commands started a worker.
  EXPECT_TRUE(worker_runs().empty());
}

// A page loaded during a run asks for the run under way, and hears of its end as an event sent
// before the answer, which goes to the page that started the run.
TEST_F(TaskInvocationsTest, TheRunUnderWayIsToldAndItsEndIsSentBeforeItsAnswer) {
  const std::string checker_args = R"({"months":6,"delayMin":5,"delayMax":10,"batchSize":50,"restMinutes":15})";
  struct Case {
    const char* command;
    std::string args;
    const char* log_event;
  };
  const Case cases[] = {
      {"run_collector", R"({"username":"me"})", "collector-log"},
      {"run_checker", checker_args, "checker-log"},
      {"run_recheck_inactive", R"({"months":6,"delayMin":5,"delayMax":10})", "action-log"},
      {"unfollow_user", R"({"username":"bob"})", "action-log"},
      {"run_auto_unfollow", R"({"delayMin":1,"delayMax":2})", "action-log"},
  };
  prepare_lines(R"({"type":"result","success":true,"count":1,"message":"done"})"
                "\n");
  EXPECT_EQ(answer_text(call("get_running_task")), "null");
  // Run ids start at 1 and go up by one per accepted run. The refused run takes no id, so case n
  // expects id n.
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ++id;
    // Holding the worker keeps the run under way, so it can be asked about and a second run
    // refused.
    hold_workers();
    const std::size_t logs = events.count(c.log_event);
    std::size_t ended_before_answer = 0;
    ReplyBox box;
    auto respond = box.responder();
    // The wrapper records how many task-ended events exist at the moment the answer arrives, which
    // shows whether the end event came first.
    invoke_handler(*dispatcher, c.command, nlohmann::json::parse(c.args), [&](CommandReply reply) {
      ended_before_answer = events.count("task-ended");
      respond(std::move(reply));
    });
    ASSERT_TRUE(events.wait_for_count(c.log_event, logs + 1));
    // ordered_json keeps id before command, matching the order of the dumped answer text.
    const nlohmann::ordered_json under_way{{"id", id}, {"command", c.command}};
    EXPECT_EQ(answer_text(call("get_running_task")), under_way.dump());

    auto refused = run("run_checker", nlohmann::json::parse(checker_args));
    ASSERT_TRUE(refused);
    EXPECT_EQ(answer_text(*refused), "error: Another task is running. Wait for it to end, or stop it, first.");
    EXPECT_EQ(answer_text(call("get_running_task")), under_way.dump()) << "a refused run changes nothing";

    release_workers();
    auto reply = box.wait();
    ASSERT_TRUE(reply && *reply);
    // Each earlier case added one task-ended event, so a count equal to id means this run's end
    // came before its answer and the refused run added none.
    EXPECT_EQ(ended_before_answer, id) << "each run's end, and nothing of the refused one, before its answer";
    auto ended = under_way;
    // The end event is the under-way object plus a result field holding the answer's value.
    ended["result"] = **reply;
    EXPECT_EQ(events.payloads("task-ended").back(), ended);
    EXPECT_EQ(answer_text(call("get_running_task")), "null");
  }
}

// With the database lock poisoned, handling the collector's user line fails. The answer is the
// error text, and the single task-ended event carries error in place of result, with id 1 because
// this is the fixture's first run.
TEST_F(TaskInvocationsTest, AFailedRunsEndCarriesItsErrorText) {
  prepare_lines(R"({"type":"user","username":"alice"})"
                "\n");
  poison(state->db);
  auto reply = run("run_collector", nlohmann::json::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ(answer_text(*reply), "error: poisoned lock: another task failed inside");
  EXPECT_EQ(events.payloads("task-ended"),
            (std::vector<nlohmann::ordered_json>{
                {{"id", 1}, {"command", "run_collector"}, {"error", "poisoned lock: another task failed inside"}}}));
}

class SingleThreadTaskInvocationsTest : public TaskInvocationsTest {
 protected:
  // Narrows the task pool to one thread, so a second task must queue behind a held one.
  std::size_t task_threads() override { return 1; }
};

TEST_F(SingleThreadTaskInvocationsTest, AFurtherTaskWaitsForAFreeThread) {
  hold_workers();
  ReplyBox first, second;
  invoke_handler(*dispatcher, "run_collector", nlohmann::json::object(), first.responder());
  invoke_handler(*dispatcher, "unfollow_user", {{"username", "bob"}}, second.responder());
  ASSERT_TRUE(events.wait_for_count("collector-log", 1));
  // The second worker would have started within this time if a thread were free.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Only the collector's args file exists, so unfollow_user has not started.
  EXPECT_EQ(worker_runs().size(), 1u);
  EXPECT_EQ(events.count("action-log"), 0u);

  release_workers();
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(second.wait());
  // Once the first run ends, the queued unfollow runs and its worker writes the second args file.
  EXPECT_EQ(worker_runs().size(), 2u);
  EXPECT_EQ(events.count("action-log"), 1u);
}

TEST_F(TaskInvocationsTest, ABodysFailureRejectsAndItsPlainEndResolves) {
  // The check run writes its "check" line under the database lock, so a poisoned lock ends it;
  // the automatic unfollow takes no lock and, without a result line, ends with its complete text.
  prepare_lines(R"({"type":"check","username":"alice","followers_count":1,"following_count":2})"
                "\n");
  poison(state->db);
  auto reply =
      run("run_checker", {{"months", 6}, {"delayMin", 5}, {"delayMax", 10}, {"batchSize", 50}, {"restMinutes", 15}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(answer_text(*reply), "error: poisoned lock: another task failed inside");

  // This runs after the poisoned failure, so the poisoned lock does not affect a run that takes no
  // lock.
  auto unfollowed = run("run_auto_unfollow", {{"delayMin", 1}, {"delayMax", 2}});
  ASSERT_TRUE(unfollowed);
  // Without a result line, the answer has zero counts and a fixed completion message.
  EXPECT_EQ(answer_text(*unfollowed), R"({"success":true,"count":0,"inserted":0,"message":"Auto unfollow complete"})");
}

}  // namespace
