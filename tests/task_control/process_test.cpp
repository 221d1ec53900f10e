/*
 * Tests of platform::start_process and its child handle, run against real programs under /bin and
 * /usr/bin. run_to_end starts a child with pipes, reads all of stdout, then all of stderr, then
 * waits. It folds a start failure into the err text with exit code -1. Other tests take the
 * streams themselves and read lines with LineReader, or check process state through task_testing
 * helpers and /proc. Several tests change the process's working folder or environment and restore
 * them before checking.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "commands/task_runner.h"
#include "task_fixture.h"

namespace {

// Reads until a read fails or gives zero bytes, the end of the stream; a failure ends it quietly
// with what came so far.
std::string read_all(platform::ReadPipe& pipe) {
  std::string text;
  char buffer[4096];
  for (;;) {
    auto count = pipe.read(buffer);
    if (!count || *count == 0) return text;
    text.append(buffer, *count);
  }
}

struct Finished {
  std::string out;
  std::string err;
  int exit_code;
};

Finished run_to_end(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  auto child = platform::start_process(program, arguments, platform::ChildStreams::piped);
  if (!child) return {"", child.error(), -1};
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  Finished finished{read_all(*out), read_all(*err), -1};
  finished.exit_code = child->wait().value_or(-1);
  return finished;
}

TEST(ProcessTest, ArgumentsReachTheChildOneByOneWithoutAShell) {
  // printf repeats its format for each argument, so each lands in its own brackets; quotes, $, *
  // and ; come through unexpanded, and the empty one gives [].
  auto finished = run_to_end("/usr/bin/printf", {"[%s]", "a b", "$HOME", "*", "", "'q'", "x;y"});
  EXPECT_EQ(finished.out, "[a b][$HOME][*][]['q'][x;y]");
  EXPECT_EQ(finished.exit_code, 0);
}

TEST(ProcessTest, WorkingFolderAndEnvironmentAreInherited) {
  testing_support::TempDir dir;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ::setenv("CORVANE_PROCESS_PROBE", "inherited value", 1);
  auto finished =
      run_to_end("/bin/sh", {"-c", "pwd; echo \"$CORVANE_PROBE_MISSING$CORVANE_PROCESS_PROBE\"; echo e >&2"});
  std::filesystem::current_path(previous);
  ::unsetenv("CORVANE_PROCESS_PROBE");
  EXPECT_EQ(finished.out, std::filesystem::canonical(dir.path()).string() + "\ninherited value\n");
  EXPECT_EQ(finished.err, "e\n");
}

TEST(ProcessTest, ExitCodesAndSignalsAreReported) {
  struct Case {
    const char* script;
    int exit_code;
  };
  // A child ended by a signal reports 128 plus its number: TERM is 15, giving 143.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(run_to_end("/bin/sh", {"-c", c.script}).exit_code, c.exit_code);
  }
}

TEST(ProcessTest, AProgramThatCannotStartGivesTheSystemText) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "not_executable", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "not_executable", std::filesystem::perms::owner_read);
  struct Case {
    std::filesystem::path program;
    std::string error;
  };
  // Errors read as the system's text followed by (os error N), N being errno.
  const Case cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "not_executable", "Permission denied (os error 13)"},
      // No search of PATH: a bare name is a path relative to the working folder.
      {"sh", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto child = platform::start_process(c.program, {}, platform::ChildStreams::piped);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST(ProcessTest, InheritedStreamsGiveNoPipes) {
  auto child = platform::start_process("/bin/sh", {"-c", "exit 0"}, platform::ChildStreams::inherited);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_FALSE(child->take_stdout().has_value());
  EXPECT_FALSE(child->take_stderr().has_value());
  EXPECT_EQ(child->wait(), 0);
}

TEST(ProcessTest, KillEndsTheChildAndHasExitedSeesIt) {
  auto child = platform::start_process("/bin/sh", {"-c", "exec sleep 30"}, platform::ChildStreams::inherited);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->has_exited(), false);
  ASSERT_TRUE(child->kill().has_value());
  // kill sends signal 9, so wait reports 137.
  EXPECT_EQ(child->wait(), 128 + 9);
  EXPECT_EQ(child->has_exited(), true);
  EXPECT_TRUE(child->kill().has_value()) << "a child already collected is not signalled again";
}

TEST(ProcessTest, DroppingTheHandleLeavesTheChildRunningAndCollectsItLater) {
  testing_support::TempDir dir;
  const auto go = dir / "go";
  const auto done = dir / "done";
  int pid;
  {
    // The child waits for the go file, so it is still running after its handle is dropped at the
    // end of this block.
    auto child = platform::start_process(
        "/bin/sh", {"-c", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; touch '" + done.string() + "'"},
        platform::ChildStreams::piped);
    ASSERT_TRUE(child.has_value()) << child.error();
    pid = child->pid();
  }
  EXPECT_TRUE(task_testing::process_running(pid));
  testing_support::write_file(go, "");
  EXPECT_TRUE(task_testing::wait_for_file(done));
  // Collected once it ended: no zombie is left behind.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Its /proc entry lasts until it is collected; the loop waits up to 20 s for it to go.
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ProcessTest, AWatchedInputIsAPipeThatEndsWhenOurHandleGoes) {
  platform::ChildOptions options;
  options.streams = platform::ChildStreams::piped;
  options.watched_input = true;
  // HOME is replaced, not added beside the inherited one: grep -c counts one HOME entry.
  options.environment = {{"CORVANE_PROCESS_PROBE", "set"}, {"HOME", "replaced"}};
  auto child = platform::start_process(
      "/bin/sh",
      {"-c",
       "[ -p /dev/stdin ] && echo pipe; echo \"$CORVANE_PROCESS_PROBE $HOME\"; env | grep -c '^HOME='; cat; "
       "echo 'input ended'"},
      options);
  ASSERT_TRUE(child.has_value()) << child.error();
  const int pid = child->pid();
  auto out = child->take_stdout();
  LineReader reader(*out);
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i)
    if (auto line = reader.next(); line && *line) lines.push_back(**line);
  EXPECT_EQ(lines, (std::vector<std::string>{"pipe", "set replaced", "1"}));
  EXPECT_TRUE(task_testing::process_running(pid)) << "the input stays open while we hold the child";

  { platform::ChildProcess dropped = std::move(*child); }
  // The block above dropped the child, closing our end of its input, so cat sees the end and the
  // script prints its last line.
  auto last = reader.next();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, "input ended");
  // Once the last line is read, the output has ended and next gives no value.
  EXPECT_FALSE(reader.next().has_value());
}

TEST(ProcessTest, EndProcessAsksFirstAndKillsOnlyAfterTheGrace) {
  struct Case {
    const char* name;
    const char* trap;
    std::chrono::milliseconds grace;
    int exit_code;
  };
  // The first case bounds a 10-minute grace by the 60 s within below; the second waits out 300 ms
  // and then kills, giving 137.
  const Case cases[] = {
      // A grace far beyond the bound below: ending must not sit it out.
      {"a child that ends when asked ends at once", "trap 'exit 7' TERM", std::chrono::minutes(10), 7},
      {"a child that ignores the ask is killed after the grace", "trap '' TERM", std::chrono::milliseconds(300),
       128 + 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child =
        platform::start_process("/bin/sh", {"-c", std::string(c.trap) + "; echo ready; while :; do sleep 0.02; done"},
                                platform::ChildStreams::piped);
    ASSERT_TRUE(child.has_value()) << child.error();
    auto out = child->take_stdout();
    LineReader reader(*out);
    auto ready = reader.next();
    ASSERT_TRUE(ready && *ready && **ready == "ready");
    // The handle is taken before wait, so it outlives the child's collection for the second
    // end_process.
    auto handle = child->handle();
    auto ended =
        task_testing::within(std::chrono::seconds(60), [&] { return platform::end_process(*handle, c.grace); });
    EXPECT_EQ(ended, true);
    EXPECT_EQ(child->wait(), c.exit_code);
    // Collected, its id may belong to another process by now; the handle still names this one.
    EXPECT_EQ(platform::end_process(*handle, c.grace), true);
  }
}

TEST(ProcessTest, InterruptEndsABlockedRead) {
  auto child = platform::start_process("/bin/sh", {"-c", "exec sleep 30"}, platform::ChildStreams::piped);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto out = child->take_stdout();
  // After 100 ms the interrupt makes the read, blocked on a silent child, return 0 as at the end
  // of the stream.
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out->interrupt();
  });
  char buffer[16];
  EXPECT_EQ(out->read(buffer), 0u);
  interrupter.join();
  // The child still lives after the interrupt, so it is killed and collected to finish.
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_TRUE(child->wait().has_value());
}

}  // namespace
