/*
 * Tests run_worker and the pieces around it, mostly by writing a shell script as the worker and
 * running it through the fixture under a 60-second bound. The script's output and stderr lines
 * become events and a SearchResult, rows are stored before their event, and one WorkerSlot allows
 * one run at a time and reports the run under way and its end. Scripts that must stay alive write
 * their pid, then wait for a go file that the test creates when the worker may finish. Other tests
 * cover stopping a worker on failure or on close, how the worker process is set up, which texts
 * follow the language, and how LineReader splits reads into lines.
 */
#include "commands/task_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "child_process.h"
#include "commands/task_commands.h"
#include "commands/worker_lookup.h"
#include "common/protocol.h"
#include "lang/lang.h"
#include "task_fixture.h"

namespace {

using task_testing::print_line;
using task_testing::RecordedEvent;
using Outcome = std::expected<SearchResult, std::string>;

// Bound for each run and for each future waited on below; within ends the test process when a run
// exceeds it.
constexpr auto run_limit = std::chrono::seconds(60);

// Builds the error side of an Outcome, so expectations read like the runner's own failure texts.
Outcome failed(std::string text) { return std::unexpected(std::move(text)); }

class TaskRunnerTest : public ::testing::Test, public task_testing::TaskFixture {
 protected:
  // Each call rewrites worker.sh, so a case's script replaces the previous case's.
  Outcome run_script(const std::string& body, const TaskProfile& profile) {
    auto worker = task_testing::write_script(dir / "worker.sh", body);
    return task_testing::within(
        run_limit, [&] { return run_worker(worker, database_path, db, workers, recorder.sink(), profile); });
  }
};

// One row of the output table; the profile defaults to collect, whose events are named collector-,
// and only the unfollow rows set another.
struct RunCase {
  const char* name;
  std::string script;
  Outcome expected;
  std::vector<RecordedEvent> events;
  TaskProfile profile = collector_profile(std::nullopt);
};

TEST_F(TaskRunnerTest, OutputLinesBecomeEventsAndTheResult) {
  // 20000 bytes, more than a single read takes in, so the line must be joined from several reads.
  const std::string long_message(20000, 'a');
  // 300 opening brackets inside a text value; counted as nesting they would trip the depth limit.
  const std::string deep_text(300, '[');
  const std::string result_line = R"({"type":"result","success":true,"count":2,"inserted":1,"message":"done"})";
  // Only a line that parses as a whole JSON object is considered. For collect, a type of log or
  // result, or a boolean success, picks the event, and a later result line replaces an earlier
  // one. Exit status matters only when no result line came. Stderr lines are relayed after all
  // output events and form the failure detail, with output read errors first. The worker's own
  // error line is dropped.
  const std::vector<RunCase> cases = {
      {.name = "blank, plain, empty and broken lines are ignored and reach no error list",
       .script = print_line("   ") + print_line("[Config] Failed to load /x/lang_config.json: bad") + "printf '\\n'\n" +
                 print_line("{not json") + print_line(R"({"type":"log","message":"m"} trailing)") +
                 print_line("[1,2]") + "exit 1",
       .expected = failed("Collection failed: Collection failed"),
       .events = {}},
      {.name = "carriage return before line feed is dropped",
       .script = "printf '%s\\r\\n' '{\"type\":\"log\",\"message\":\"a\"}'\nprintf '%s\\r\\n' '" + result_line + "'",
       .expected = SearchResult{true, 2, 1, "done"},
       .events = {{"collector-log", R"({"type":"log","message":"a"})"}, {"collector-result", result_line}}},
      {.name = "a log line holding success stays a log line",
       .script = print_line(R"({"type":"log","success":true,"message":"m"})"),
       .expected = SearchResult{true, 0, 0, "Collection complete"},
       .events = {{"collector-log", R"({"type":"log","success":true,"message":"m"})"}}},
      {.name = "the second result line wins",
       .script = print_line(R"({"type":"result","success":false,"count":1,"inserted":1,"message":"first"})") +
                 print_line(R"({"success":true,"count":7,"inserted":3,"message":"second"})"),
       .expected = SearchResult{true, 7, 3, "second"},
       .events = {{"collector-result", R"({"type":"result","success":false,"count":1,"inserted":1,"message":"first"})"},
                  {"collector-result", R"({"success":true,"count":7,"inserted":3,"message":"second"})"}}},
      {.name = "no result line and exit 0 completes",
       .script = "exit 0",
       .expected = SearchResult{true, 0, 0, "Collection complete"},
       .events = {}},
      {.name = "no result line, exit 1, nothing on stderr repeats the failed text",
       .script = "exit 1",
       .expected = failed("Collection failed: Collection failed"),
       .events = {}},
      {.name = "stderr lines make the detail, the empty one skipped, carriage returns dropped",
       .script = "printf 'x1\\r\\n\\r\\nx2\\n' >&2\nexit 1",
       .expected = failed("Collection failed: x1\nx2"),
       .events = {{"collector-error", R"({"type":"error","message":"x1"})"},
                  {"collector-error", R"({"type":"error","message":"x2"})"}}},
      {.name = "the worker's error line is neither relayed nor a result",
       .script = print_line(R"({"type":"error","message":"install the client"})") + "exit 1",
       .expected = failed("Collection failed: Collection failed"),
       .events = {}},
      {.name = "a result line holds against exit 1 and stderr",
       .script = print_line(result_line) + "echo boom >&2\nexit 1",
       .expected = SearchResult{true, 2, 1, "done"},
       .events = {{"collector-result", result_line}, {"collector-error", R"({"type":"error","message":"boom"})"}}},
      {.name = "stderr events follow the output's events even when written first",
       .script = "echo early >&2\nsleep 0.2\n" + print_line(R"({"type":"log","message":"late"})"),
       .expected = SearchResult{true, 0, 0, "Collection complete"},
       .events = {{"collector-log", R"({"type":"log","message":"late"})"},
                  {"collector-error", R"({"type":"error","message":"early"})"}}},
      {.name = "a non-UTF-8 output line is a read error",
       .script = "printf '\\377\\n'\n" + print_line(R"({"type":"log","message":"after"})") + "exit 1",
       .expected = failed("Collection failed: Read output error: stream did not contain valid UTF-8"),
       .events = {{"collector-log", R"({"type":"log","message":"after"})"}}},
      {.name = "a non-UTF-8 stderr line leaves no trace",
       .script = "printf '\\377\\nx\\n' >&2\nexit 1",
       .expected = failed("Collection failed: x"),
       .events = {{"collector-error", R"({"type":"error","message":"x"})"}}},
      {.name = "read errors come before stderr lines in the detail",
       .script = "printf 'e\\n' >&2\nprintf 'bad \\300\\257\\n'\nexit 2",
       .expected = failed("Collection failed: Read output error: stream did not contain valid UTF-8\ne"),
       .events = {{"collector-error", R"({"type":"error","message":"e"})"}}},
      {.name = "a line longer than the read buffer arrives whole",
       .script = print_line(R"({"type":"log","message":")" + long_message + R"("})"),
       .expected = SearchResult{true, 0, 0, "Collection complete"},
       .events = {{"collector-log", R"({"type":"log","message":")" + long_message + R"("})"}}},
      {.name = "the last line may lack its line feed",
       .script = "printf '%s' '{\"success\":false,\"count\":4,\"inserted\":2,\"message\":\"m\"}'",
       .expected = SearchResult{false, 4, 2, "m"},
       .events = {{"collector-result", R"({"success":false,"count":4,"inserted":2,"message":"m"})"}}},
      {.name = "a line nested too deep to handle safely is ignored; ordinary nesting is relayed",
       .script = "printf '{\"type\":\"log\",\"message\":'\nhead -c 100000 /dev/zero | tr '\\0' '['\n"
                 "head -c 100000 /dev/zero | tr '\\0' ']'\nprintf '}\\n'\n" +
                 print_line(R"({"type":"log","message":[[[[{"a":[1]}]]]]})"),
       .expected = SearchResult{true, 0, 0, "Collection complete"},
       .events = {{"collector-log", R"({"type":"log","message":[[[[{"a":[1]}]]]]})"}}},
      {.name = "brackets inside texts, after an escaped quote too, are not nesting",
       .script = print_line(R"({"type":"log","message":"a \")" + deep_text + R"("})"),
       .expected = SearchResult{true, 0, 0, "Collection complete"},
       .events = {{"collector-log", R"({"type":"log","message":"a \")" + deep_text + R"("})"}}},
      {.name = "a type that no rule names, with a non-boolean success, is dropped",
       .script = print_line(R"({"type":"progress","success":"yes","current":1})") + "exit 0",
       .expected = SearchResult{true, 0, 0, "Collection complete"},
       .events = {}},
      {.name = "unfollow: a result-type line without success fails but counts",
       .script = print_line(R"({"type":"result","count":5,"unfollowed":3,"message":"partly"})"),
       .expected = SearchResult{false, 5, 3, "partly"},
       .events = {{"unfollow-result", R"({"type":"result","count":5,"unfollowed":3,"message":"partly"})"}},
       .profile = auto_unfollow_profile(5, 10)},
      {.name = "unfollow: success without the result type is dropped",
       .script = print_line(R"({"type":"done","success":true,"count":1})"),
       .expected = SearchResult{true, 0, 0, "Auto unfollow complete"},
       .events = {},
       .profile = auto_unfollow_profile(5, 10)},
  };
  // The fixture, and so its recorder and slot, is shared by every case in this test, so the
  // recorder is cleared before each run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.clear();
    EXPECT_EQ(run_script(c.script, c.profile), c.expected);
    EXPECT_EQ(recorder.events(), c.events);
  }
}

// count and inserted take only JSON integers that fit in int64. A float such as 3.0 or 1e2, a
// quoted number, true, null, and values just past either end of the range, 2^64-1 and -2^63-1, all
// become 0, while both int64 limits pass through unchanged.
TEST_F(TaskRunnerTest, ResultLineValuesAreConverted) {
  struct Case {
    const char* value;
    std::int64_t count;
  };
  const Case cases[] = {
      {"3.0", 0},
      {"\"5\"", 0},
      {"-2", -2},
      {"18446744073709551615", 0},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", 0},
      {"1e2", 0},
      {"true", 0},
      {"null", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same value goes into both counters; with no type, the boolean success alone makes this
    // the result line, and it has no message.
    std::string line = std::string(R"({"success":true,"count":)") + c.value + R"(,"inserted":)" + c.value + "}";
    auto result = run_script(print_line(line), collector_profile(std::nullopt));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->count, c.count);
    EXPECT_EQ(result->inserted, c.count);
    EXPECT_EQ(result->message, "") << "a missing message is the empty text";
  }
}

// About 300 KB of stderr comes before any output line. A runner reading stderr only after the
// output ended would leave the worker blocked on a full pipe and never see the result, so this
// finishes only if both streams are drained as they arrive.
TEST_F(TaskRunnerTest, StderrBeyondAPipeBeforeOutputEndsDoesNotStall) {
  // About 300 KB, several times what a pipe holds, all before the first output line.
  const std::string script =
      "line=$(printf '%0100d' 0)\ni=0\nwhile [ $i -lt 3000 ]; do echo \"$line\" >&2; i=$((i+1)); done\n" +
      print_line(R"({"success":true,"count":1,"inserted":1,"message":"after the flood"})");
  auto result = run_script(script, collector_profile(std::nullopt));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->message, "after the flood");
  auto events = recorder.events();
  // 3000 stderr lines plus one result; the result event comes first although every stderr line was
  // written before it, because stderr events are sent after the output's.
  ASSERT_EQ(events.size(), 3001u);
  EXPECT_EQ(events.front().name, "collector-result");
  EXPECT_EQ(events.back().name, "collector-error");
}

// The sink opens a fresh connection at each event and counts rows for the event's username, so
// each true shows that the row was committed before its event was sent.
TEST_F(TaskRunnerTest, UserLinesAreStoredBeforeTheirEvent) {
  std::vector<std::pair<std::string, bool>> stored_at_event;
  auto sink = [&](const std::string& name, const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
    // A second connection sees only what the run has committed.
    auto observer = task_testing::open_database(database_path);
    UserFilter filter;
    filter.username = payload.value("username", "");
    auto count = observer.get_user_count_filtered(filter);
    stored_at_event.emplace_back(name, count.value_or(0) == 1);
    return {};
  };
  const std::string script =
      print_line(R"({"type":"user","username":"alice","display_name":"Alice","avatar_url":"https://a/x.png"})") +
      print_line(R"({"type":"user","username":42,"display_name":null})") +
      print_line(R"({"type":"user","username":"bob","display_name":7,"avatar_url":null})");
  auto worker = task_testing::write_script(dir / "worker.sh", script);
  auto result = task_testing::within(
      run_limit, [&] { return run_worker(worker, database_path, db, workers, sink, collector_profile(std::nullopt)); });
  ASSERT_TRUE(result.has_value()) << result.error();

  // Two events for three user lines: the line with a numeric username is skipped entirely.
  std::vector<std::pair<std::string, bool>> expected = {{"user-collected", true}, {"user-collected", true}};
  EXPECT_EQ(stored_at_event, expected) << "the number username is neither stored nor relayed";
  auto database = db.lock();
  auto rows = (*database)->get_users(1, -1).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].username, "alice");
  EXPECT_EQ(rows[0].display_name, "Alice");
  EXPECT_EQ(rows[0].avatar_url, "https://a/x.png");
  EXPECT_EQ(rows[1].username, "bob");
  EXPECT_EQ(rows[1].display_name, std::nullopt) << "a non-text display name is stored as NULL";
  EXPECT_EQ(rows[1].avatar_url, std::nullopt);
}

// Switches the desktop language for one test and back to English afterwards.
class ChineseTexts {
 public:
  // Sets LOCALAPPDATA to the temporary folder before switching, and keeps the switch's outcome for
  // the test to check instead of asserting here.
  ChineseTexts() {
    ::setenv("LOCALAPPDATA", language_dir_.path().c_str(), 1);
    switched_ = set_current_language("zh-CN");
  }
  // Switches back to English and removes the variable even when the first switch failed, so later
  // tests meet the English texts; the result of switching back is ignored.
  ~ChineseTexts() {
    (void)set_current_language("en-US");
    ::unsetenv("LOCALAPPDATA");
  }
  const std::expected<void, std::string>& switched() const { return switched_; }

 private:
  testing_support::TempDir language_dir_;
  std::expected<void, std::string> switched_;
};

// A worker script that sets its signal handling, writes its pid, runs the given lines, then
// waits up to 30 s for the file "go" while sleeping in short steps, so that a signal is
// handled within one of them.
std::string waiting_worker(const std::filesystem::path& dir, const std::string& trap, const std::string& lines) {
  // Written aside and moved into place, so that a reader never meets a half-written file.
  return trap + "echo $$ > '" + (dir / "pid.new").string() + "' && mv '" + (dir / "pid.new").string() + "' '" +
         (dir / "pid").string() + "'\n" + lines + "i=0\nwhile [ ! -e '" + (dir / "go").string() +
         "' ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done\n";
}

// How a worker meets SIGTERM: ends at once, noting it, or ignores it and has to be killed.
struct TermCase {
  const char* name;
  std::string trap;
  // True for the case whose trap touches the term file, so the file's presence afterwards shows
  // that the worker received SIGTERM.
  bool notes_term;
};

// The first trap notes SIGTERM in the file term and exits 0; the second ignores SIGTERM, so only
// killing it after the grace period ends that worker.
std::vector<TermCase> term_cases(const std::filesystem::path& dir) {
  return {
      {"a worker that ends on SIGTERM", "trap 'touch \"" + (dir / "term").string() + "\"; exit 0' TERM\n", true},
      {"a worker that ignores SIGTERM is killed", "trap '' TERM\n", false},
  };
}

// Dropping the table makes the first user line's insert fail. The run must then end with that
// database error, relay nothing after it and stop the worker, whether or not the worker obeys
// SIGTERM.
TEST_F(TaskRunnerTest, ADatabaseFailureEndsTheRunAndItsWorker) {
  // Without its table every insert fails with the engine's own message.
  auto sqlite = testing_support::run_program({"sqlite3", database_path, "DROP TABLE following_users;"});
  ASSERT_EQ(sqlite.exit_code, 0) << sqlite.err;
  for (const auto& c : term_cases(dir.path())) {
    SCOPED_TRACE(c.name);
    recorder.clear();
    std::filesystem::remove(dir / "term");
    // The worker logs, sends a user line, then waits for a go file that never comes, so only
    // run_worker can end it.
    auto result = run_script(waiting_worker(dir.path(), c.trap,
                                            print_line(R"({"type":"log","message":"before"})") +
                                                print_line(R"({"type":"user","username":"alice"})")),
                             collector_profile(std::nullopt));

    // The error is the database's own text, with no task prefix before it.
    EXPECT_EQ(result, failed("no such table: following_users"));
    std::vector<RecordedEvent> expected = {{"collector-log", R"({"type":"log","message":"before"})"}};
    EXPECT_EQ(recorder.events(), expected);
    // The pid is read after run_worker has returned, and the process must already be gone, so the
    // runner waits for the worker to end before returning.
    int pid = std::stoi(testing_support::read_file(dir / "pid"));
    EXPECT_FALSE(task_testing::process_running(pid)) << "the worker must not go on unseen";
    EXPECT_EQ(std::filesystem::exists(dir / "term"), c.notes_term);
  }
}

// While a first run holds the slot, a second is refused with the busy text in the current language
// and starts no worker. Once the first has ended, and also after a run that failed to start, the
// slot takes a new run.
TEST_F(TaskRunnerTest, OneRunAtATime) {
  const auto marker = dir / "second_started";
  const std::string second = "touch '" + marker.string() + "'\n";
  auto first_worker = task_testing::write_script(
      dir / "first.sh",
      waiting_worker(dir.path(), "", "") + print_line(R"({"success":true,"count":1,"inserted":1,"message":"first"})"));
  auto first = std::async(std::launch::async, [&] {
    return run_worker(first_worker, database_path, db, workers, recorder.sink(), collector_profile(std::nullopt));
  });
  // The pid file appears only once the first worker is running, so from here on the slot is held.
  ASSERT_TRUE(task_testing::wait_for_file(dir / "pid"));

  struct Case {
    const char* language;
    TaskProfile profile;
    std::string expected;
  };
  const Case cases[] = {
      {"en-US", checker_profile(6, 5, 10, 50, 15), "Another task is running. Wait for it to end, or stop it, first."},
      {"zh-CN", collector_profile(std::nullopt), "另一个任务正在运行，请等它结束或停止后再开始。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // Chinese texts are switched on only for the zh-CN case, and switched back when the optional
    // is destroyed at the end of that iteration.
    std::optional<ChineseTexts> chinese;
    if (std::string(c.language) == "zh-CN") chinese.emplace();
    EXPECT_EQ(run_script(second, c.profile), failed(c.expected));
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a refused run starts no worker";

  // Creating go lets the first worker leave its wait loop and print its result line.
  testing_support::write_file(dir / "go", "");
  ASSERT_EQ(first.wait_for(run_limit), std::future_status::ready);
  EXPECT_EQ(first.get(), (SearchResult{true, 1, 1, "first"}));
  // The collect profile's start-failure text does not follow the language: it is this same text
  // after switching back to English.
  EXPECT_EQ(run_worker(dir / "missing", database_path, db, workers, recorder.sink(), collector_profile(std::nullopt)),
            failed("执行失败: No such file or directory (os error 2)"));
  EXPECT_EQ(run_script(second, collector_profile(std::nullopt)), (SearchResult{true, 0, 0, "Collection complete"}))
      << "an ended run, a failed start included, frees the slot";
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// A page loaded during a run asks which run is under way, and hears of its end once the slot is
// free, so that asking again then names no run or a later one.
TEST_F(TaskRunnerTest, TheRunUnderWayIsKnownAndItsEndIsToldOnceTheSlotIsFree) {
  // What the end callback saw: the run, its outcome, and what under_way reported at that moment.
  struct Told {
    WorkerSlot::Run run;
    Outcome outcome;
    std::optional<WorkerSlot::Run> under_way;
    bool operator==(const Told&) const = default;
  };
  std::vector<Told> told;
  // Called once for each run that claimed the slot, after the slot is free again, so under_way
  // inside it must report no run.
  const RunEnd ended = [&](const WorkerSlot::Run& run, const Outcome& outcome) {
    told.push_back({run, outcome, workers.under_way()});
  };
  EXPECT_EQ(workers.under_way(), std::nullopt);

  auto worker = task_testing::write_script(
      dir / "first.sh",
      waiting_worker(dir.path(), "", "") + print_line(R"({"success":true,"count":2,"inserted":1,"message":"first"})"));
  auto first = std::async(std::launch::async, [&] {
    return run_worker(worker, database_path, db, workers, recorder.sink(), checker_profile(6, 5, 10, 50, 15), ended);
  });
  ASSERT_TRUE(task_testing::wait_for_file(dir / "pid"));
  // The first claim on the fixture's fresh slot gets id 1 and its command's name; the failed start
  // below gets id 2, so the refused run in between took no id.
  const WorkerSlot::Run checking{1, "run_checker"};
  EXPECT_EQ(workers.under_way(), checking);
  EXPECT_EQ(run_worker(worker, database_path, db, workers, recorder.sink(), collector_profile(std::nullopt), ended),
            failed("Another task is running. Wait for it to end, or stop it, first."));
  EXPECT_EQ(workers.under_way(), checking) << "a refused run is never the one under way";
  EXPECT_TRUE(told.empty()) << "a refused run has no end to tell";

  testing_support::write_file(dir / "go", "");
  ASSERT_EQ(first.wait_for(run_limit), std::future_status::ready);
  EXPECT_EQ(first.get(), (SearchResult{true, 2, 1, "first"}));
  EXPECT_EQ(
      run_worker(dir / "missing", database_path, db, workers, recorder.sink(), unfollow_user_profile("bob"), ended),
      failed("执行失败: No such file or directory (os error 2)"));
  // Two ends, in order and each with no run under way: the refused run told nothing, while the run
  // that failed to start still told its end.
  EXPECT_EQ(told,
            (std::vector<Told>{
                {checking, SearchResult{true, 2, 1, "first"}, std::nullopt},
                {{2, "unfollow_user"}, failed("执行失败: No such file or directory (os error 2)"), std::nullopt}}));
  EXPECT_EQ(workers.under_way(), std::nullopt);
}

// The payload names the run by id and command, then gives result with the SearchResult fields, or
// error with the text when the run failed; a result whose success is false still goes under
// result.
TEST(TaskEndedPayload, CarriesTheRunThenItsResultOrItsErrorText) {
  struct Case {
    Outcome outcome;
    const char* payload;
  };
  const Case cases[] = {
      {SearchResult{true, 3, 2, "done"},
       R"({"id":7,"command":"run_checker","result":{"success":true,"count":3,"inserted":2,"message":"done"}})"},
      {SearchResult{false, 0, 0, "No browser context found"},
       R"({"id":7,"command":"run_checker","result":{"success":false,"count":0,"inserted":0,"message":"No browser context found"}})"},
      {failed("Check failed: boom"), R"({"id":7,"command":"run_checker","error":"Check failed: boom"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(task_ended_payload({7, "run_checker"}, c.outcome).dump(), c.payload);
}

// end_running stops the slot's running worker, by SIGTERM or, for a worker that ignores it, by
// killing it after the grace period, and returns only once the worker has ended; the slot then
// refuses new claims.
TEST_F(TaskRunnerTest, ClosingEndsTheRunningWorker) {
  for (const auto& c : term_cases(dir.path())) {
    SCOPED_TRACE(c.name);
    // A slot of its own for each case, since a closed slot refuses every claim and the fixture's
    // slot must stay usable.
    WorkerSlot slot(task_testing::test_grace);
    std::filesystem::remove(dir / "pid");
    std::filesystem::remove(dir / "term");
    auto worker = task_testing::write_script(dir / "worker.sh", waiting_worker(dir.path(), c.trap, ""));
    auto run = std::async(std::launch::async, [&] {
      return run_worker(worker, database_path, db, slot, recorder.sink(), collector_profile(std::nullopt));
    });
    ASSERT_TRUE(task_testing::wait_for_file(dir / "pid"));
    int pid = std::stoi(testing_support::read_file(dir / "pid"));

    slot.end_running();
    EXPECT_FALSE(task_testing::process_running(pid)) << "close waits until the worker has ended";
    ASSERT_EQ(run.wait_for(run_limit), std::future_status::ready);
    EXPECT_EQ(std::filesystem::exists(dir / "term"), c.notes_term);
    auto outcome = run.get();
    // A worker that exits 0 on SIGTERM ends like a run that completed; a killed one leaves no
    // result line and no success exit, so the run fails with the repeated failed text.
    if (c.notes_term)
      EXPECT_EQ(outcome, (SearchResult{true, 0, 0, "Collection complete"}));
    else
      EXPECT_EQ(outcome, failed("Collection failed: Collection failed"));
    EXPECT_EQ(run_script("exit 0", collector_profile(std::nullopt)), (SearchResult{true, 0, 0, "Collection complete"}))
        << "the fixture's own slot is untouched";
    std::filesystem::remove(dir / "pid");
    EXPECT_FALSE(slot.claim("run_collector").has_value()) << "nothing starts once closing has begun";
  }
}

// The worker's standard input must be a pipe that the run holds open until it ends, and the
// worker's environment must carry the watch-parent setting. The variable is unset here first, so
// the value the script prints as its second word, stdin, can only come from run_worker.
TEST_F(TaskRunnerTest, TheWorkersInputIsAPipeThatEndsWithTheRunAndItsEnvironmentSaysSo) {
  ::unsetenv(std::string(protocol::kWatchParentVariable).c_str());
  const auto ended = dir / "input_ended";
  // A helper that outlives the worker keeps its input and notes when that input reaches its end; it
  // leaves the output pipes alone, so the run can end before it does.
  const std::string script = "exec 3<&0\n( timeout 60 cat <&3 >/dev/null; touch '" + ended.string() +
                             "' ) >/dev/null 2>&1 &\n"
                             "[ -p /dev/stdin ] && kind=pipe || kind=other\n"
                             "sleep 0.2\n[ -e '" +
                             ended.string() +
                             "' ] && state=ended || state=open\n"
                             "printf '{\"type\":\"log\",\"message\":\"%s %s %s\"}\\n' \"$kind\" "
                             "\"$BRANTEL_WATCH_PARENT\" \"$state\"\n";
  // The run ends while the helper still reads, since the helper's output goes to /dev/null rather
  // than to the run's pipes.
  EXPECT_EQ(run_script(script, collector_profile(std::nullopt)), (SearchResult{true, 0, 0, "Collection complete"}));
  std::vector<RecordedEvent> expected = {{"collector-log", R"({"type":"log","message":"pipe stdin open"})"}};
  EXPECT_EQ(recorder.events(), expected) << "a pipe, still open while the run lasts, and the variable set";
  // The helper sees the end of its input only after the run has closed the pipe; wait_for_file
  // polls for its marker for up to 20 seconds.
  EXPECT_TRUE(task_testing::wait_for_file(ended)) << "the input ends once the run has ended";
}

TEST_F(TaskRunnerTest, TheWorkerLeadsAProcessGroupOfItsOwn) {
  // A terminal's Ctrl-C goes to its foreground group: it must reach only us, who end the worker in order.
  const std::string script =
      "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = \"$$\" ] && group=own || group=shared\n"
      "printf '{\"type\":\"log\",\"message\":\"%s\"}\\n' \"$group\"\n";
  // The script compares its process group id with its own pid; they are equal only when it leads a
  // group of its own.
  EXPECT_EQ(run_script(script, collector_profile(std::nullopt)), (SearchResult{true, 0, 0, "Collection complete"}));
  std::vector<RecordedEvent> expected = {{"collector-log", R"({"type":"log","message":"own"})"}};
  EXPECT_EQ(recorder.events(), expected);
}

// Poisoning the desktop lock makes the first write fail: the log before the user line is relayed,
// the user line ends the run with the poison text, and the log after it is never read into an
// event.
TEST_F(TaskRunnerTest, APoisonedLockEndsTheRunWithoutWriting) {
  {
    auto database = db.lock();
    database->poison();
  }
  auto result = run_script(print_line(R"({"type":"log","message":"before"})") +
                               print_line(R"({"type":"user","username":"alice"})") +
                               print_line(R"({"type":"log","message":"after"})"),
                           collector_profile(std::nullopt));
  EXPECT_EQ(result, failed("poisoned lock: another task failed inside"));
  std::vector<RecordedEvent> expected = {{"collector-log", R"({"type":"log","message":"before"})"}};
  EXPECT_EQ(recorder.events(), expected);
}

// A result line already relayed does not rescue a run whose wait fails: the outcome is the wait
// error, though the result event was sent.
TEST_F(TaskRunnerTest, AFailedWaitEndsTheRunEvenAfterAResult) {
  // With SIGCHLD ignored the system collects the child itself and waitpid fails.
  auto previous = ::signal(SIGCHLD, SIG_IGN);
  auto result = run_script(print_line(R"({"success":true,"count":1,"inserted":1,"message":"done"})"),
                           collector_profile(std::nullopt));
  ::signal(SIGCHLD, previous);
  EXPECT_EQ(result, failed("Wait process failed: No child processes (os error 10)"));
  ASSERT_EQ(recorder.events().size(), 1u);
  EXPECT_EQ(recorder.events().front().name, "collector-result");
}

// A path that does not exist fails before any output and sends no event. The unfollow profile's
// text is the Chinese one and the recheck profile's is the English one, although the language is
// English here.
TEST_F(TaskRunnerTest, AWorkerThatCannotStartFailsWithTheFixedText) {
  struct Case {
    const char* name;
    TaskProfile profile;
    std::string expected;
  };
  const Case cases[] = {
      {"localized set", unfollow_user_profile("alice"), "执行失败: No such file or directory (os error 2)"},
      {"english set", recheck_inactive_profile(6, 5, 10), "Failed to execute: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_worker(dir / "missing" / "brantel", database_path, db, workers, recorder.sink(), c.profile);
    EXPECT_EQ(result, failed(c.expected));
  }
  EXPECT_TRUE(recorder.events().empty());
}

// With the language set to Chinese, collect and single unfollow localize both the failed text and
// the read-error prefix, while recheck and automatic unfollow localize only the failed text. The
// checker's complete text and the worker-not-found message follow the language too.
TEST_F(TaskRunnerTest, OnlyTheLocalizedTextSetFollowsTheLanguage) {
  ChineseTexts chinese;
  ASSERT_TRUE(chinese.switched().has_value()) << chinese.switched().error();
  // A non-UTF-8 byte on the output, then exit 1, makes the failure detail the read error alone.
  const std::string bad_line = "printf '\\377\\n'\nexit 1";
  struct Case {
    const char* name;
    TaskProfile profile;
    std::string expected;
  };
  const Case cases[] = {
      {"collect", collector_profile(std::nullopt), "采集失败: 读取输出错误: stream did not contain valid UTF-8"},
      {"single unfollow", unfollow_user_profile("a"), "取关失败: 读取输出错误: stream did not contain valid UTF-8"},
      // The failed text itself is always looked up; only the read error stays English.
      {"recheck", recheck_inactive_profile(6, 5, 10),
       "复测失败: Read output error: stream did not contain valid UTF-8"},
      {"automatic unfollow", auto_unfollow_profile(5, 10),
       "自动取关失败: Read output error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_script(bad_line, c.profile), failed(c.expected));
  }
  EXPECT_EQ(run_script("exit 0", checker_profile(6, 5, 10, 50, 15)), (SearchResult{true, 0, 0, "检测完成"}));
  EXPECT_TRUE(worker_not_found_message().starts_with("未找到 brantel，请重新安装。 Current directory: "));
}

// A folder descriptor fails every read the same way. The reader must give up after kMaxFailedReads
// failures, returning each failure as an error item first, instead of looping forever.
TEST(LineReaderTest, RepeatedReadFailuresEndTheStream) {
  testing_support::TempDir dir;
  // Reading a folder fails every time without consuming anything.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  platform::ReadPipe pipe(fd);
  LineReader reader(pipe);
  int failures = 0;
  while (auto line = reader.next()) {
    ASSERT_FALSE(line->has_value());
    EXPECT_EQ(line->error(), "Is a directory (os error 21)");
    // ASSERT_LE stops the loop if the reader yields more failures than its limit, so a reader that
    // never gives up fails instead of hanging.
    ASSERT_LE(++failures, LineReader::kMaxFailedReads);
  }
  EXPECT_EQ(failures, LineReader::kMaxFailedReads);
}

// Reads answered in turn from a script: a text is the bytes one read gives, absent a failed
// read; once the script is used up the stream ends.
LineReader::ReadFunction scripted_reads(std::vector<std::optional<std::string>> reads) {
  // The index lives in a shared_ptr because the returned lambda is not mutable and may be copied;
  // every copy then advances the same index.
  auto next = std::make_shared<std::size_t>(0);
  return [reads = std::move(reads), next](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    // Returning 0 bytes ends the stream once the script is used up.
    if (*next == reads.size()) return 0;
    const auto& read = reads[(*next)++];
    if (!read) return std::unexpected("Input/output error (os error 5)");
    // copy takes at most buffer.size() bytes, so each scripted read must fit the reader's buffer
    // to arrive whole.
    return read->copy(buffer.data(), buffer.size());
  };
}

// A failed read is reported as an item of its own. Lines split over reads are joined, and a CR
// separated from its LF is still dropped. The part of a line read before a failure is discarded up
// to the next line feed, so that line is never delivered, however many failures come in between.
TEST(LineReaderTest, LinesAcrossReadsAndFailures) {
  const std::string failure = "Input/output error (os error 5)";
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> reads;
    // A line, or the failure text where a read error is reported.
    std::vector<std::string> results;
  };
  const std::vector<Case> cases = {
      {"a carriage return and its line feed in different reads", {"x\r", "\ny\r\n"}, {"x", "y"}},
      {"a failed read between lines loses nothing", {"a\n", std::nullopt, "b\n"}, {"a", failure, "b"}},
      {"a failed read inside a line loses that line up to its line feed",
       {"{\"type\":\"lo", std::nullopt, "g\"}\nnext\n"},
       {failure, "next"}},
      {"two failed reads inside a line still lose only that line",
       {"{\"type\":\"lo", std::nullopt, std::nullopt, "{\"success\":true}\nnext\n"},
       {failure, failure, "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh reader and a fresh script index, so no state carries over between
    // cases.
    LineReader reader(scripted_reads(c.reads));
    std::vector<std::string> results;
    while (auto line = reader.next()) results.push_back(*line ? **line : line->error());
    EXPECT_EQ(results, c.results);
  }
}

}  // namespace
